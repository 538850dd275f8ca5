/*
 * Answers questions about containers, pod sandboxes and images by calling a container runtime over
 * gRPC on a local unix socket. SetEndpoint builds a connection, probes it and publishes it; the
 * CRI queries each take their own reference to the published connection and turn the protobuf
 * answer into string maps or sets. InspectNativeContainer goes round that connection and asks
 * containerd's own containers service, over channels cached per address and size limit. One mutex
 * guards the published connection, the version and the channel cache, and no RPC runs while it is
 * held. Until SetEndpoint has been given a usable endpoint, the CRI queries fail without any
 * network traffic.
 */
#include "container/cri/libcri/CriClient.h"

#include <grpcpp/grpcpp.h>

#include <rapidjson/document.h>

#include "container/common/BoundedJson.h"
#include "containers_v1.grpc.pb.h"
#include "runtime_v1.grpc.pb.h"

namespace criclient {

namespace rt = ::runtime::v1;
namespace ctrd = ::containerd::services::containers::v1;

namespace {

// Verbose answers carry the whole runtimeSpec document; leave room above gRPC's
// default 4 MiB.
constexpr int kCriMaxResponseBytes = 16 << 20;
// IsReady has no time-out of its own; a healthy runtime answers Status in
// milliseconds, and the caller's budget is a few seconds.
constexpr int kReadyTimeoutMs = 1000;
// Label keys as found on the containers themselves, so they must match byte for byte. With a
// changed key the lookup finds nothing and the pod fields silently go missing from the answer.
constexpr const char* kPodNameLabel = "io.kubernetes.pod.name";
constexpr const char* kPodNamespaceLabel = "io.kubernetes.pod.namespace";
constexpr const char* kPodUidLabel = "io.kubernetes.pod.uid";

// Turns a relative time-out into one absolute point in time, so several RPCs of one operation can
// share a single budget. Zero or a negative number gives a deadline of now, which makes the call
// fail at once rather than wait forever.
Deadline After(int timeoutSec)
{
    return std::chrono::system_clock::now() + std::chrono::seconds(timeoutSec > 0 ? timeoutSec : 0);
}

// Asked before optional follow-up calls, so a spent budget skips them instead of starting an RPC
// that can only time out.
bool TimeLeft(const Deadline& d) { return std::chrono::system_clock::now() < d; }

// The code is stored as decimal text because the map holds strings only: status 12, unimplemented,
// becomes "12".
void SetError(ICRIBase::StringMap& out, int code, const std::string& message)
{
    out["error_code"] = std::to_string(code);
    out["error_message"] = message;
}

void SetError(ICRIBase::StringMap& out, const grpc::Status& st)
{
    SetError(out, static_cast<int>(st.error_code()), st.error_message());
}

// The answer to a call made before any SetEndpoint.
bool NoEndpoint(ICRIBase::StringMap& out)
{
    SetError(out, static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION), "no CRI endpoint set");
    return false;
}

// A status call's answer: the call succeeded and carried a status; else the
// error is set in out.
template <typename Response>
bool StatusAnswered(const grpc::Status& st, const Response& resp, ICRIBase::StringMap& out)
{
    if (!st.ok()) {
        SetError(out, st);
        return false;
    }
    if (!resp.has_status()) {
        SetError(out, static_cast<int>(grpc::StatusCode::INTERNAL), "answer without status");
        return false;
    }
    return true;
}

// Arguments common to the CRI and the native channels. The receive limit is in bytes and is fixed
// once a channel exists, so a different limit needs another channel.
grpc::ChannelArguments BaseArgs(int maxReceive)
{
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(maxReceive);
    // Local sockets only: never route through a proxy taken from the environment.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    return args;
}

// compare() clamps the length to what s has, so a string shorter than the prefix is simply
// unequal: "uni" against "unix:" gives false, and an empty string does too.
bool StartsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// A string member of the runtime's verbose JSON, empty when absent.
std::string JsonString(const std::string& json, const char* member)
{
    if (json.empty()) {
        return std::string();
    }
    // Only a top-level string member is found. Malformed JSON, a root that is no object and a
    // member of another type all end as an empty string, so callers treat them just like an absent
    // value.
    rapidjson::Document doc;
    if (!dcp::ParseJsonBounded(doc, json.c_str(), json.size()) || !doc.IsObject()) {
        return std::string();
    }
    auto it = doc.FindMember(member);
    if (it == doc.MemberEnd() || !it->value.IsString()) {
        return std::string();
    }
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

// Merges into the target: existing keys are overwritten and others stay, which is why callers hand
// in empty maps.
void CopyMap(const google::protobuf::Map<std::string, std::string>& from, ICRIBase::StringMap& to)
{
    for (const auto& kv : from) {
        to[kv.first] = kv.second;
    }
}

std::string LabelOr(const google::protobuf::Map<std::string, std::string>& labels,
                    const char* key)
{
    auto it = labels.find(key);
    return it == labels.end() ? std::string() : it->second;
}

}  // namespace

bool EndpointToTarget(const std::string& endpoint, std::string& target)
{
    std::string path;
    if (StartsWith(endpoint, "unix://")) {
        path = endpoint.substr(7);
    } else if (StartsWith(endpoint, "unix:")) {
        path = endpoint.substr(5);
    } else {
        path = endpoint;
    }
    if (path.size() < 2 || path[0] != '/' || path.find('\0') != std::string::npos) {
        return false;
    }
    target = "unix://" + path;
    return true;
}

// One channel with the two stubs that share it. It is filled completely before SetEndpoint
// publishes it and not modified afterwards, so several threads can call through it without taking
// the mutex.
struct CCriClient::Connection {
    std::string m_strEndpoint;
    std::shared_ptr<grpc::Channel> m_pChannel;
    std::unique_ptr<rt::RuntimeService::Stub> m_pRuntime;
    std::unique_ptr<rt::ImageService::Stub> m_pImage;

    // Image id and first tag of an image reference; false when the runtime
    // does not know it or time ran out.
    bool ImageOf(const std::string& ref, const Deadline& d, std::string& id, std::string& tag)
    {
        if (ref.empty() || !TimeLeft(d)) {
            return false;
        }
        // A ClientContext serves a single RPC; every call here, follow-ups included, needs a fresh
        // one with the deadline set again.
        grpc::ClientContext ctx;
        ctx.set_deadline(d);
        rt::ImageStatusRequest req;
        req.mutable_image()->set_image(ref);
        rt::ImageStatusResponse resp;
        // A runtime may answer OK and still carry no image when the reference is unknown to it, so
        // both conditions are checked. The output strings are unchanged on false.
        if (!m_pImage->ImageStatus(&ctx, req, &resp).ok() || !resp.has_image()) {
            return false;
        }
        id = resp.image().id();
        // An image without tags still counts as found; the tag is then empty, and callers test for
        // that before using it as a name.
        tag = resp.image().repo_tags_size() > 0 ? resp.image().repo_tags(0) : std::string();
        return true;
    }

    // The caller supplies the deadline, so the lookup can be an operation of its own or the last
    // step within another one's budget. Verbose is needed only where the info JSON is read.
    grpc::Status SandboxStatus(const std::string& sandboxId, bool verbose, const Deadline& d,
                               rt::PodSandboxStatusResponse& resp)
    {
        grpc::ClientContext ctx;
        ctx.set_deadline(d);
        rt::PodSandboxStatusRequest req;
        req.set_pod_sandbox_id(sandboxId);
        req.set_verbose(verbose);
        return m_pRuntime->PodSandboxStatus(&ctx, req, &resp);
    }
};

CCriClient::CCriClient() = default;
CCriClient::~CCriClient() = default;

// Copies the shared pointer under the lock and returns it. The caller then works without the lock,
// and its copy keeps the connection alive even if SetEndpoint swaps in another one in the middle
// of an RPC.
std::shared_ptr<CCriClient::Connection> CCriClient::Current()
{
    std::lock_guard<std::mutex> g(m_mtx);
    return m_pConn;
}

// A malformed endpoint is refused before anything is replaced, so the earlier connection and
// version remain in force. A well-formed one replaces the connection whether or not the runtime
// answers, and the return value tells only if it did.
bool CCriClient::SetEndpoint(const std::string& endpoint, int& errorCode,
                             std::string& errorMessage, int timeoutSec)
{
    std::string target;
    if (!EndpointToTarget(endpoint, target)) {
        errorCode = static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT);
        errorMessage = "not a unix socket endpoint: " + endpoint;
        return false;
    }
    auto conn = std::make_shared<Connection>();
    conn->m_strEndpoint = endpoint;
    // Creating a channel does not connect yet. The Version call below is the first traffic, so a
    // missing or dead socket shows up there.
    conn->m_pChannel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                                 BaseArgs(kCriMaxResponseBytes));
    conn->m_pRuntime = rt::RuntimeService::NewStub(conn->m_pChannel);
    conn->m_pImage = rt::ImageService::NewStub(conn->m_pChannel);

    grpc::ClientContext ctx;
    ctx.set_deadline(After(timeoutSec));
    rt::VersionRequest req;
    req.set_version("v1");
    rt::VersionResponse resp;
    grpc::Status st = conn->m_pRuntime->Version(&ctx, req, &resp);

    // The connection stays in use even when the runtime did not answer yet:
    // the caller retries SetEndpoint on its own schedule, and calls made in
    // between may well succeed once the runtime is up.
    std::lock_guard<std::mutex> g(m_mtx);
    m_pConn = conn;
    // The version is reset along with the failed probe, or GetVersion would go on reporting the
    // previous runtime's number for the new connection.
    if (!st.ok()) {
        m_nVersion = 0;
        errorCode = static_cast<int>(st.error_code());
        errorMessage = st.error_message();
        return false;
    }
    // "v1", "v1alpha2", ...: the major number of the CRI API.
    const std::string& api = resp.runtime_api_version();
    // atoi stops at the first non-digit: "v1alpha2" gives 1 and "v1" gives 1, while an empty
    // answer or one without the leading v, such as "0.1.0", gives 0.
    m_nVersion = (api.size() > 1 && api[0] == 'v') ? std::atoi(api.c_str() + 1) : 0;
    errorCode = 0;
    errorMessage.clear();
    return true;
}

int CCriClient::GetVersion()
{
    std::lock_guard<std::mutex> g(m_mtx);
    return m_nVersion;
}

// The first RuntimeReady condition decides. No endpoint, a failed or late call and an answer
// lacking that condition all count as not ready.
bool CCriClient::IsReady()
{
    auto conn = Current();
    if (!conn) {
        return false;
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs));
    rt::StatusRequest req;
    rt::StatusResponse resp;
    if (!conn->m_pRuntime->Status(&ctx, req, &resp).ok()) {
        return false;
    }
    // Pods on the host network need no CNI, so NetworkReady is not required.
    for (const auto& c : resp.status().conditions()) {
        if (c.type() == "RuntimeReady") {
            return c.status();
        }
    }
    return false;
}

// Makes up to three RPCs under one deadline: the container status, then an image lookup and a
// sandbox lookup where needed. Only the first can fail the operation; if a later one fails, the
// result is still true with a weaker image name or without "ip".
bool CCriClient::InspectContainer(const std::string& containerId, StringMap& out, int timeoutSec)
{
    auto conn = Current();
    if (!conn) {
        return NoEndpoint(out);
    }
    const Deadline deadline = After(timeoutSec);
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    rt::ContainerStatusRequest req;
    req.set_container_id(containerId);
    req.set_verbose(true);
    rt::ContainerStatusResponse resp;
    grpc::Status st = conn->m_pRuntime->ContainerStatus(&ctx, req, &resp);
    if (!StatusAnswered(st, resp, out)) {
        return false;
    }
    const rt::ContainerStatus& s = resp.status();
    out["container_id"] = s.id();
    out["container_name"] = s.metadata().name();
    out["started_at"] = std::to_string(s.started_at());
    // The runtime names no process for a created container nor for an exited
    // one: only the state tells them apart.
    switch (s.state()) {
    case rt::CONTAINER_CREATED: out["state"] = "created"; break;
    case rt::CONTAINER_RUNNING: out["state"] = "running"; break;
    case rt::CONTAINER_EXITED: out["state"] = "exited"; break;
    default: out["state"] = "unknown"; break;
    }

    // The digested reference is the image id for a local image and a
    // repository digest for a pulled one; the image service tells the id and
    // the tag when the answer itself does not.
    std::string imageId = s.image_id();
    std::string imageName = s.image().image();
    const std::string& ref = s.image_ref();
    if (imageId.empty() && StartsWith(ref, "sha256:")) {
        imageId = ref;
    }
    if (imageId.empty() || imageName.empty() || StartsWith(imageName, "sha256:")) {
        std::string id, tag;
        if (conn->ImageOf(ref.empty() ? imageName : ref, deadline, id, tag)) {
            if (imageId.empty()) {
                imageId = id;
            }
            // A readable name from the answer itself is kept; the tag replaces only a missing name
            // or a bare digest.
            if ((imageName.empty() || StartsWith(imageName, "sha256:")) && !tag.empty()) {
                imageName = tag;
            }
        }
    }
    // Last resort when the lookup gave no id: the reference is reported as it stands, which may be
    // a repository digest rather than an image id.
    if (imageId.empty()) {
        imageId = ref;
    }
    out["image_id"] = imageId;
    out["image_name"] = imageName;

    auto info = resp.info().find("info");
    std::string sandboxId;
    // The runtime fills this map only for a verbose request. Without the entry the sandbox id
    // stays unknown, and the IP lookup further down is skipped as well.
    if (info != resp.info().end()) {
        out["info"] = info->second;
        sandboxId = JsonString(info->second, "sandboxID");
    }
    if (!sandboxId.empty()) {
        out["sandboxID"] = sandboxId;
    }
    // The kubelet labels every container with its pod.
    std::string v;
    // Keys are written only for non-empty labels, so a missing key means the container did not
    // carry the label.
    if (!(v = LabelOr(s.labels(), kPodNameLabel)).empty()) out["podName"] = v;
    if (!(v = LabelOr(s.labels(), kPodNamespaceLabel)).empty()) out["podNamespace"] = v;
    if (!(v = LabelOr(s.labels(), kPodUidLabel)).empty()) out["podUid"] = v;

    // The container shares its sandbox's network: the pod IP is the sandbox's.
    if (!sandboxId.empty() && TimeLeft(deadline)) {
        rt::PodSandboxStatusResponse presp;
        // A response without status or network reads as protobuf defaults, so the ip is empty and
        // the key is left out.
        if (conn->SandboxStatus(sandboxId, false, deadline, presp).ok() &&
            !presp.status().network().ip().empty()) {
            out["ip"] = presp.status().network().ip();
        }
    }
    return true;
}

bool CCriClient::InspectPodSandbox(const std::string& sandboxId, StringMap& out, int timeoutSec)
{
    auto conn = Current();
    if (!conn) {
        return NoEndpoint(out);
    }
    rt::PodSandboxStatusResponse resp;
    grpc::Status st = conn->SandboxStatus(sandboxId, true, After(timeoutSec), resp);
    if (!StatusAnswered(st, resp, out)) {
        return false;
    }
    const rt::PodSandboxStatus& s = resp.status();
    out["container_id"] = s.id();
    out["container_name"] = s.metadata().name();
    out["podName"] = s.metadata().name();
    out["podNamespace"] = s.metadata().namespace_();
    out["podUid"] = s.metadata().uid();
    out["sandboxID"] = s.id();
    // A sandbox is started when it is created.
    out["started_at"] = std::to_string(s.created_at());
    if (!s.network().ip().empty()) {
        out["ip"] = s.network().ip();
    }
    auto info = resp.info().find("info");
    if (info != resp.info().end()) {
        out["info"] = info->second;
        // The status message has no image field for a sandbox, so the name is taken from the
        // verbose JSON and is absent when that does not hold it.
        std::string image = JsonString(info->second, "image");
        if (!image.empty()) {
            out["image_name"] = image;
        }
    }
    return true;
}

// The lighter sandbox query: not verbose, with labels and annotations handed over in maps of their
// own. Errors go into info. On success "ip" is present even when it is empty, unlike in
// InspectPodSandbox.
bool CCriClient::InspectPodStatus(const std::string& sandboxId, StringMap& info, StringMap& labels,
                                  StringMap& annotations, int timeoutSec)
{
    auto conn = Current();
    if (!conn) {
        return NoEndpoint(info);
    }
    rt::PodSandboxStatusResponse resp;
    grpc::Status st = conn->SandboxStatus(sandboxId, false, After(timeoutSec), resp);
    if (!st.ok()) {
        SetError(info, st);
        return false;
    }
    const rt::PodSandboxStatus& s = resp.status();
    info["container_id"] = s.id();
    info["podUid"] = s.metadata().uid();
    info["podName"] = s.metadata().name();
    info["podNamespace"] = s.metadata().namespace_();
    info["ip"] = s.network().ip();
    info["created_at"] = std::to_string(s.created_at());
    CopyMap(s.labels(), labels);
    CopyMap(s.annotations(), annotations);
    return true;
}

bool CCriClient::ListPodSandboxes(StringMap& podNameToSandboxId, int timeoutSec)
{
    auto conn = Current();
    if (!conn) {
        return false;
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(After(timeoutSec));
    rt::ListPodSandboxRequest req;
    rt::ListPodSandboxResponse resp;
    if (!conn->m_pRuntime->ListPodSandbox(&ctx, req, &resp).ok()) {
        return false;
    }
    // A pod keeps its stopped sandboxes until they are removed; the ready one
    // is the pod's.
    std::set<std::string> ready;
    for (const auto& p : resp.items()) {
        const std::string& name = p.metadata().name();
        if (name.empty()) {
            continue;
        }
        bool isReady = p.state() == rt::SANDBOX_READY;
        // The result does not depend on the listing order: stopped A, ready B, stopped C gives A,
        // then B, and C is ignored because the name is already in ready. With no ready sandbox the
        // last one listed wins.
        if (isReady || ready.count(name) == 0) {
            podNameToSandboxId[name] = p.id();
        }
        if (isReady) {
            ready.insert(name);
        }
    }
    return true;
}

bool CCriClient::InspectPodImage(const std::string& sandboxId, std::set<std::string>& imageNames,
                                 StringMap& out, int timeoutSec)
{
    auto conn = Current();
    if (!conn) {
        return NoEndpoint(out);
    }
    const Deadline deadline = After(timeoutSec);
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    rt::ListContainersRequest req;
    req.mutable_filter()->set_pod_sandbox_id(sandboxId);
    rt::ListContainersResponse resp;
    grpc::Status st = conn->m_pRuntime->ListContainers(&ctx, req, &resp);
    if (!st.ok()) {
        SetError(out, st);
        return false;
    }
    // The kubelet creates containers by image id; the names are the tags.
    std::map<std::string, std::string> resolved;
    for (const auto& c : resp.containers()) {
        std::string ref = c.image().image().empty() ? c.image_ref() : c.image().image();
        if (ref.empty()) {
            continue;
        }
        auto it = resolved.find(ref);
        if (it == resolved.end()) {
            std::string name = ref;
            std::string id, tag;
            // Only digests are looked up; other references are already names. A digest that cannot
            // be resolved, or whose image has no tag, is reported as it is.
            if (StartsWith(ref, "sha256:") && conn->ImageOf(ref, deadline, id, tag) && !tag.empty()) {
                name = tag;
            }
            it = resolved.emplace(ref, name).first;
        }
        imageNames.insert(it->second);
    }
    return true;
}

std::shared_ptr<grpc::Channel> CCriClient::NativeChannel(const std::string& target,
                                                         uint64_t maxResponseBytes)
{
    // gRPC takes the limit as an int, so 0, meaning no limit of the caller's own, and values above
    // INT32_MAX are both cut to INT32_MAX before the narrowing cast.
    int maxReceive = maxResponseBytes == 0 || maxResponseBytes > INT32_MAX
                         ? INT32_MAX
                         : static_cast<int>(maxResponseBytes);
    std::lock_guard<std::mutex> g(m_mtx);
    // The limit is part of the key because it is built into the channel: reusing one by address
    // alone would apply an earlier caller's limit.
    auto key = std::make_pair(target, maxResponseBytes);
    auto it = m_mapNative.find(key);
    if (it != m_mapNative.end()) {
        return it->second;
    }
    // Shim command lines name few distinct addresses; keep the table small anyway.
    if (m_mapNative.size() >= 16) {
        // Dropping the whole table does not disturb calls under way, since each stub holds its own
        // reference to its channel; later calls just create theirs again.
        m_mapNative.clear();
    }
    auto ch = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                        BaseArgs(maxReceive));
    m_mapNative.emplace(key, ch);
    return ch;
}

// Needs no earlier SetEndpoint, as the address comes with the call. The time-out is in
// milliseconds here, and zero or less expires at once.
bool CCriClient::InspectNativeContainer(const std::string& containerdAddress,
                                        const std::string& ns, const std::string& containerId,
                                        ContainerdNativeInfo& out, int& errorCode,
                                        std::string& errorMessage, int timeoutMs,
                                        uint64_t maxResponseBytes)
{
    std::string target;
    if (!EndpointToTarget(containerdAddress, target) || ns.empty() || containerId.empty()) {
        errorCode = static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT);
        errorMessage = "need a unix socket address, a namespace and an id";
        return false;
    }
    auto stub = ctrd::Containers::NewStub(NativeChannel(target, maxResponseBytes));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0));
    // containerd keeps containers apart by namespace and reads it from this request header, so the
    // same id can be unknown in one namespace and present in another.
    ctx.AddMetadata("containerd-namespace", ns);
    ctrd::GetContainerRequest req;
    req.set_id(containerId);
    ctrd::GetContainerResponse resp;
    grpc::Status st = stub->Get(&ctx, req, &resp);
    if (!st.ok()) {
        errorCode = static_cast<int>(st.error_code());
        errorMessage = st.error_message();
        return false;
    }
    const ctrd::Container& c = resp.container();
    // Reset only after a successful answer: the maps and sets below are added to, so leftovers of
    // an earlier use would mix in. On failure out stays as the caller passed it.
    out = ContainerdNativeInfo();
    out.m_strId = c.id();
    out.m_strRuntime = c.runtime().name();
    out.m_strImage = c.image();
    out.m_strExtra1 = c.snapshotter();
    out.m_strExtra2 = c.snapshot_key();
    for (const auto& kv : c.labels()) {
        out.m_mapLabels[kv.first] = kv.second;
    }
    for (const auto& kv : c.extensions()) {
        out.m_setExtensions.insert(kv.first);
    }
    out.m_strSpecTypeUrl = c.spec().type_url();
    out.m_strSpecValue = c.spec().value();
    // Kept apart from the numbers because an absent timestamp reads as 0 seconds and 0 nanos, the
    // same as the epoch itself.
    out.m_bHasCreatedAt = c.has_created_at();
    out.m_llCreatedAtSec = c.created_at().seconds();
    out.m_nCreatedAtNanos = c.created_at().nanos();
    errorCode = 0;
    errorMessage.clear();
    return true;
}

}  // namespace criclient

// C linkage keeps the symbol name unmangled, so that the loader's lookup of "GetModuleBase" finds
// it, and the visibility attribute exports it even when the library is built with hidden symbols.
// Initialising the static is thread-safe, so simultaneous first calls get the same client.
extern "C" __attribute__((visibility("default"))) ICRIBase* GetModuleBase()
{
    // One client per process, never released: the library keeps the pointer
    // for the life of the process.
    static criclient::CCriClient* s_pClient = new criclient::CCriClient();
    return s_pClient;
}
