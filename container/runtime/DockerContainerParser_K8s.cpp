// The Kubernetes context: which cluster and node this host is, and the pod
// fields of each Kubernetes container.
//
// The cluster id has three sources, strongest first: the deployment info file
// the agent's installer writes, the provider's cluster-id node label on the
// kubelet's command line, and the subject of the cluster's CA certificate.
// Node name and id are found once; only the cluster id and name may change
// later (CheckKubeletClusterIdUpdate, CheckHelmDeployInfoUpdate).
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <rapidjson/document.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "container/cri/CriBase.h"
#include "container/common/BoundedJson.h"
#include "container/common/JsonRead.h"
#include "container/runtime/DockerContainerParser.h"
#include "container/runtime/K8sSettings.h"
#include "host/Config.h"
#include "host/HlxHttp.h"
#include "host/HlxLog.h"
#include "host/HlxUtil.h"
#include "host/Monitor.h"
#include "host/Singleton.h"

// Order is priority: GetK8sCrtPath stops at the first file whose certificate yields a subject
// name, so moving an entry can change the cluster id a host reports.
std::vector<std::string> DockerContainerParser::m_vecK8sCaCandidates = {
    "/etc/kubernetes/pki/ca.crt",
    "/etc/kubernetes/ca.pem",
    "/etc/kubernetes/cluster-ca.crt",
    "/etc/kubernetes/ca.crt",
    "",  // the kubelet's --client-ca-file / clientCAFile
    "/var/lib/rancher/k3s/agent/client-ca.crt",
    "/etc/kubernetes/pki/ca.pem",
};
std::string DockerContainerParser::m_strKubeadmDropIn = "/etc/systemd/system/kubelet.service.d/10-kubeadm.conf";

namespace {

using hlx::CStringUtil;

// Two hours between attempts of Initk8sInfo while it has not succeeded, so a host without
// Kubernetes does not repeat the process and file searches for each container.
const int64_t kK8sInitRetrySeconds = 7200;
const uint64_t kDeployInfoMaxBytes = 512;
const uint64_t kCmdlineMaxBytes = 65536;
const uint64_t kDropInMaxBytes = 1048576;
const int kCriTimeoutSec = 5;
// 3 * 256 + 10 = 778, or 0x30a, so kernel versions compare as plain integers and the %x in the log
// line shows the same form.
const uint32_t kKernel3_10 = 778;

std::string Trim(const std::string& s) { return CStringUtil::stringTrimmed(s); }

// A string shorter than the prefix compares unequal, so it needs no length check; an empty prefix
// matches everything.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Skips a UTF-8 byte-order mark.
const char* JsonStart(const std::string& text, size_t& len)
{
    // The returned pointer points into text, so text must outlive it and stay unchanged while the
    // JSON is parsed.
    len = text.size();
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        len -= 3;
        return text.data() + 3;
    }
    return text.data();
}

// The provider's cluster ids: a "c" and lowercase letters or digits.
bool IsClusterIdLabelValue(const std::string& v)
{
    // "c1" passes; "c", "C1" and "c-1" do not. An empty candidate also fails here, which is how
    // ReadKubeletClusterId skips a kubelet without the label.
    if (v.size() < 2 || v.size() > 63 || v[0] != 'c') return false;
    return v.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
}

// The cluster-id candidate of one kubelet command line (NUL-separated), empty
// when it has none.
std::string KubeletLabelCandidate(const std::string& cmdline, const std::string& key)
{
    std::vector<std::string> args;
    size_t start = 0;
    while (start < cmdline.size()) {
        // Two NULs in a row give an empty argument instead of being merged, so an option stays
        // next to its own value.
        size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        args.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    if (args.empty()) return "";
    // Only the last path component counts and it must match exactly: "/usr/bin/kubelet" is
    // accepted, "kubelet-wrapper" is not.
    const std::string& exe = args[0];
    const size_t slash = exe.rfind('/');
    if ((slash == std::string::npos ? exe : exe.substr(slash + 1)) != "kubelet") return "";

    // The "=" belongs to the prefix, so a label whose key merely begins with the wanted key does
    // not match.
    const std::string prefix = key + "=";
    const std::string option = "--node-labels";
    std::string candidate;
    // Each match overwrites the one before, within one list and across repeated options:
    // "key=c1,key=c2" gives "c2".
    auto takeLabels = [&](const std::string& value) {
        for (const std::string& label : CStringUtil::stringSplit(value, ",", true)) {
            if (StartsWith(label, prefix)) candidate = label.substr(prefix.size());
        }
    };
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") break;
        if (arg == option) {
            // This is the form with the value in its own argument. A following argument that
            // starts with "--" is another option, so it is left for the next round of the loop; a
            // consumed value is skipped by the extra increment.
            if (i + 1 < args.size() && !StartsWith(args[i + 1], "--")) {
                takeLabels(args[i + 1]);
                ++i;
            }
        } else if (StartsWith(arg, option + "=")) {
            takeLabels(arg.substr(option.size() + 1));
        }
    }
    return candidate;
}

// Without a callback OpenSSL would ask for the passphrase of an encrypted PEM block on the
// terminal and could block the agent. Returning 0 supplies none, so such a block simply fails to
// parse.
int NoPassphrase(char*, int, int, void*) { return 0; }

// One subject entry as text, at most 255 characters, trimmed.
std::string SubjectText(X509_NAME* name, int nid)
{
    char buf[256];
    memset(buf, 0, sizeof buf);
    // The call returns -1 when the subject has no such entry and 0 for an empty one; both become
    // an empty string, which lets the caller try another field.
    if (X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf) <= 0) return "";
    buf[sizeof buf - 1] = '\0';
    return Trim(buf);
}

}  // namespace

// ---------------------------------------------------------------- node context

void DockerContainerParser::Initk8sInfo()
{
    // The lock is held for the whole attempt, including the reads of /proc, the certificate
    // parsing and the metadata request, so two threads never initialize at once. A return before
    // m_bK8sInited is set leaves the context unusable until a later attempt succeeds.
    hlx::CMutexLockUtil lock(m_mtxK8sInfo);
    if (m_bK8sInited) return;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // The first half lets an attempt through when the stored time is 0, meaning none was made or
    // CheckKubeletClusterIdUpdate reset it. Otherwise the wait must be over: after an attempt at
    // 1000000 the next one runs from 1007200 on.
    if (!(m_tLastK8sInit < kK8sInitRetrySeconds + 1 || now >= m_tLastK8sInit + kK8sInitRetrySeconds)) return;
    // Stamped before the work starts, so an attempt that fails counts for the waiting time too.
    m_tLastK8sInit = now;

    // Both values are needed. GetHelmDeployInfo also returns true for a file that lacks one of
    // them, and such a file must fall through to the next source.
    std::string id, name;
    if (GetHelmDeployInfo(id, name) && !id.empty() && !name.empty()) {
        m_strK8sClusterId = id;
        m_strK8sClusterName = name;
        m_bHelmClusterInfo = true;
        m_bKubeletClusterId = false;
    } else if (m_bKubeletClusterId || ReadKubeletClusterId(m_strK8sClusterId)) {
        // An id already stored by CheckKubeletClusterIdUpdate is used without reading the command
        // lines again. A label carries no cluster name, so a name left from another source is
        // cleared.
        m_bHelmClusterInfo = false;
        m_bKubeletClusterId = true;
        m_strK8sClusterName.clear();
        HLX_LOG(hlx::HLX_LOG_INFO, "get k8s cluster id from kubelet node label: %s", m_strK8sClusterId.c_str());
    } else {
        m_bHelmClusterInfo = false;
        // Must start empty, since GetK8sCrtPath judges success by whether the path was filled in.
        // The path itself is not used further.
        std::string path;
        if (!GetK8sCrtPath(path, m_strK8sClusterId)) {
            HLX_LOG(hlx::HLX_LOG_WARN,
                    "K8s initialization failed: no valid deployment info, OVT node label or usable CA certificate");
            return;
        }
        m_strK8sClusterName.clear();
        HLX_LOG(hlx::HLX_LOG_INFO, "get k8s cluster id %s", m_strK8sClusterId.c_str());
    }

    // The first running process decides the log line and nothing else; what matters below is
    // whether one of the three was found.
    static const struct {
        const char* name;
        const char* line;
    } kK8sProcesses[] = {
        {"kubelet", "k8s env (kubelet process)"},
        {"nimbo-slave", "Vesk k8s env (nimbo-slave process)"},
        {"k3s", "rancher k3s env (k3s)"},
    };
    bool found = false;
    for (const auto& p : kK8sProcesses) {
        if (!GetProcIdByName(p.name).empty()) {
            HLX_LOG(hlx::HLX_LOG_INFO, "%s", p.line);
            found = true;
            break;
        }
    }
    // The cluster id stays stored, but m_bK8sInited remains false, so IsInK8sEnv still answers no
    // for every container.
    if (!found) {
        HLX_LOG(hlx::HLX_LOG_WARN, "No k8s or k8s-like env exist");
        return;
    }

    if (GetK8sNodeName(m_strK8sNodeName))
        HLX_LOG(hlx::HLX_LOG_INFO, "get k8s node name %s", m_strK8sNodeName.c_str());
    else
        HLX_LOG(hlx::HLX_LOG_INFO, "get k8s node name fail");
    // Set even when the node name was not found, and before the node id lookup: a missing name or
    // id leaves that field empty but does not hold back the other Kubernetes fields.
    m_bK8sInited = true;

    // The metadata service is off-host: asked only when the agent configured it.
    const std::string url = CK8sSettings::InstanceIdUrl();
    if (url.empty()) {
        m_strK8sNodeId.clear();
        HLX_LOG(hlx::HLX_LOG_INFO, "k8s node id not looked up: no instance-metadata address set");
    } else if (GetK8sNodeID(url, m_strK8sNodeId)) {
        HLX_LOG(hlx::HLX_LOG_INFO, "get k8s node id %s", m_strK8sNodeId.c_str());
    } else {
        HLX_LOG(hlx::HLX_LOG_WARN, "Failed get k8s node Id");
        m_strK8sNodeId.clear();
    }

    // m_mtxK8sInfo is still held here. Code that needs both locks must take them in this order, or
    // two threads could wait for each other.
    hlx::CMutexLockUtil criLock(m_mtxCri);
    // In CRI mode the pod queries share the interface that already serves the containers, so no
    // second connection is made.
    if (IsCriMode(m_nWorkMode) && m_pCriInterface != nullptr) {
        m_pK8sCriInterface = m_pCriInterface;
    } else if (m_pK8sCriInterface != nullptr) {
        // keeps the interface made earlier
    } else if (m_nKernelVersion < kKernel3_10) {
        HLX_LOG(hlx::HLX_LOG_WARN, "kernel %x  not support cri client", m_nKernelVersion);
    } else if (IsEngineApiMode(m_nWorkMode)) {
        // An engine host has a CRI socket only where Kubernetes runs on it: asking one
        // that is not there fails on every host without Kubernetes and reports that as
        // an error. No socket, no interface; the next context update asks again.
        const std::string endpoint =
            m_nWorkMode == kWorkModeDocker ? criAPIDockerSocket : std::string("unix:///var/run/tarncri.sock");
        const std::string scheme = "unix://";
        const std::string path =
            endpoint.compare(0, scheme.size(), scheme) == 0 ? endpoint.substr(scheme.size()) : endpoint;
        if (CheckRuntimeSocket(path)) {
            m_pK8sCriInterface = CreateCriInterface(endpoint, 10);
        }
    }
    // Not fatal: AddK8sPlusInfo still fills the cluster and node fields, then returns before its
    // first pod query.
    if (m_pK8sCriInterface == nullptr) {
        HLX_LOG(hlx::HLX_LOG_WARN, "create cri interface instance failed");
        CMtIntf::AddExceptonInfo("docker_proc_failed", 14, false, false);
    }
}

// True means only that the file holds a JSON object. A field that is absent leaves its output
// untouched, so callers pass empty strings and test both afterwards.
bool DockerContainerParser::GetHelmDeployInfo(std::string& clusterId, std::string& clusterName)
{
    const std::string path = hlx::CToolUtil::GetAbsolutePath(hlx::CToolUtil::GetApplicationDirPath() +
                                                             "/../../globalcfg/brume_k8s_info.json");
    if (!hlx::CFileUtil::IsFile(path)) return false;
    std::string text;
    // Cleared so that the log line cannot show an error number left by an earlier call.
    errno = 0;
    if (!hlx::CFileUtil::ReadFullFile(path, text, kDeployInfoMaxBytes)) {
        HLX_LOG(hlx::HLX_LOG_WARN, "GetHelmDeployInfo unable to read brume_k8s_info.json, errno=%d", errno);
        return false;
    }
    if (text.empty()) {
        HLX_LOG(hlx::HLX_LOG_WARN, "GetHelmDeployInfo brume_k8s_info.json is empty");
        return false;
    }
    size_t len = 0;
    const char* json = JsonStart(text, len);
    rapidjson::Document doc;
    if (!dcp::ParseJsonBounded(doc, json, len) || !doc.IsObject()) {
        HLX_LOG(hlx::HLX_LOG_WARN, "GetHelmDeployInfo invalid JSON or non-object root in brume_k8s_info.json");
        return false;
    }
    std::string value;
    if (dcp::GetString(doc, "cluster_id", value)) clusterId = Trim(value);
    if (dcp::GetString(doc, "cluster_name", value)) clusterName = Trim(value);
    return true;
}

// Returns true only when the id or the name really changed. False covers a missing file, an
// incomplete one and unchanged values, and the first two leave the stored context as it was.
bool DockerContainerParser::CheckHelmDeployInfoUpdate()
{
    std::string id, name;
    if (!GetHelmDeployInfo(id, name)) return false;
    if (id.empty() || name.empty()) {
        HLX_LOG(hlx::HLX_LOG_WARN, "HelmDeployInfo upate get empty info cluster_id: %s, cluster_name: %s",
                id.c_str(), name.c_str());
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxK8sInfo);
    // The flags change even if the values match: when the same id came from a label or a
    // certificate, the deployment info still takes over as the source, and
    // CheckKubeletClusterIdUpdate stops replacing it.
    m_bHelmClusterInfo = true;
    m_bKubeletClusterId = false;
    if (id == m_strK8sClusterId && name == m_strK8sClusterName) return false;
    m_strK8sClusterId = id;
    m_strK8sClusterName = name;
    HLX_LOG(hlx::HLX_LOG_INFO, "HelmDeployInfo update cluster_id: %s, cluster_name: %s", id.c_str(), name.c_str());
    return true;
}

// Accepts an id only if all kubelets that carry a valid label agree. Labels c1, none, c1 give c1,
// while c1 and c2 give nothing. The output is written only on success, so Initk8sInfo can pass its
// member directly.
bool DockerContainerParser::ReadKubeletClusterId(std::string& id)
{
    const std::string key = CK8sSettings::Get().m_strClusterIdLabelKey;
    // With no label key configured this source is switched off.
    if (key.empty()) return false;
    std::string found;
    for (uint32_t pid : GetProcIdByName("kubelet")) {
        std::string cmdline;
        uint64_t size = kCmdlineMaxBytes;
        if (!hlx::CFileUtil::ReadOffsetFile("/proc/" + std::to_string(pid) + "/cmdline", 0, size, cmdline, true))
            continue;
        // A full buffer may be a cut command line; a cut label is no label.
        if (cmdline.empty() || cmdline.size() >= kCmdlineMaxBytes || cmdline.back() != '\0') continue;
        cmdline.pop_back();
        const std::string candidate = KubeletLabelCandidate(cmdline, key);
        if (!IsClusterIdLabelValue(candidate)) continue;
        if (!found.empty() && found != candidate) return false;  // kubelets disagree: trust neither
        found = candidate;
    }
    if (found.empty()) return false;
    id = found;
    return true;
}

bool DockerContainerParser::CheckKubeletClusterIdUpdate()
{
    {
        // A cheap early exit in a scope of its own, so the lock is not held while the command
        // lines are read.
        hlx::CMutexLockUtil lock(m_mtxK8sInfo);
        if (m_bHelmClusterInfo) return false;
    }
    std::string id;
    if (!ReadKubeletClusterId(id)) return false;
    hlx::CMutexLockUtil lock(m_mtxK8sInfo);
    // Tested again because CheckHelmDeployInfoUpdate may have stored the stronger source while the
    // lock was released.
    if (m_bHelmClusterInfo) return false;
    // The same id from a certificate does not stop here: the source changes to the label, and the
    // caller is told of an update.
    if (m_bKubeletClusterId && id == m_strK8sClusterId) return false;
    m_strK8sClusterId = id;
    m_bKubeletClusterId = true;
    // Lets the next Initk8sInfo run at once instead of waiting out the two hours, since the id it
    // may have failed on is now known.
    if (!m_bK8sInited) m_tLastK8sInit = 0;
    HLX_LOG(hlx::HLX_LOG_INFO, "get k8s cluster id from kubelet node label: %s", id.c_str());
    return true;
}

// Answers only while the label is the current source; an id from the deployment info or the
// certificate gives false.
bool DockerContainerParser::GetKubeletClusterId(std::string& id)
{
    hlx::CMutexLockUtil lock(m_mtxK8sInfo);
    if (!m_bKubeletClusterId || m_strK8sClusterId.empty()) return false;
    id = m_strK8sClusterId;
    return true;
}

// A file that exists but cannot be parsed, or has no usable subject, does not end the search; the
// next candidate is tried. On failure clusterId keeps its old value.
bool DockerContainerParser::GetK8sCrtPath(std::string& path, std::string& clusterId)
{
    for (const std::string& entry : m_vecK8sCaCandidates) {
        // The empty entry stands for m_strK8sCaFile, which may itself be empty; the next line then
        // skips it.
        const std::string& file = entry.empty() ? m_strK8sCaFile : entry;
        if (file.empty() || !hlx::CFileUtil::IsFile(file)) continue;
        std::string id;
        if (GetK8sClusterID(file, id)) {
            path = file;
            clusterId = id;
            break;
        }
    }
    return !path.empty();
}

bool DockerContainerParser::GetK8sClusterID(const std::string& path, std::string& clusterId)
{
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        HLX_LOG(hlx::HLX_LOG_WARN, "GetK8sClusterID unable to open CA certificate, errno=%d", errno);
        return false;
    }
    // Reads the first certificate in the file; a bundle with several is judged by that one alone.
    X509* cert = PEM_read_X509(fp, nullptr, NoPassphrase, nullptr);
    fclose(fp);
    if (cert == nullptr) {
        ERR_clear_error();  // leave no stale error to the agent's other OpenSSL users
        HLX_LOG(hlx::HLX_LOG_WARN, "GetK8sClusterID unable to parse CA certificate");
        return false;
    }
    std::string id;
    // The subject belongs to the certificate and must not be freed on its own. Its text is copied
    // into id before X509_free makes the pointer invalid.
    X509_NAME* subject = X509_get_subject_name(cert);
    if (subject != nullptr) {
        id = SubjectText(subject, NID_commonName);
        // The common name is preferred; the organizational unit serves only when that is missing
        // or blank.
        if (id.empty()) id = SubjectText(subject, NID_organizationalUnitName);
    }
    X509_free(cert);
    ERR_clear_error();
    if (id.empty()) {
        HLX_LOG(hlx::HLX_LOG_WARN, "GetK8sClusterID CA certificate has no usable subject CN/OU");
        return false;
    }
    clusterId = id;
    return true;
}

// An override in the kubeadm drop-in wins, as it is the name the kubelet registers with; otherwise
// the agent's configured machine name is used.
bool DockerContainerParser::GetK8sNodeName(std::string& name)
{
    std::string text;
    if (hlx::CFileUtil::IsFile(m_strKubeadmDropIn) &&
        hlx::CFileUtil::ReadFullFile(m_strKubeadmDropIn, text, kDropInMaxBytes)) {
        const std::string option = "--hostname-override";
        const size_t pos = text.find(option);
        if (pos != std::string::npos && pos > 0) {
            // "--hostname-override=<value>": the "=" must come before the
            // option's text ends. The value ends at a blank, or where the
            // drop-in's line or quoted assignment ends.
            const std::string rest = text.substr(pos + option.size());
            const size_t eq = rest.find('=');
            const size_t blank = rest.find_first_of(" \t\r\n");
            // For the text --hostname-override=node1" the rest is =node1", so eq is 0, the closing
            // quote is at 6 and the value is the 5 characters between. For "--hostname-override
            // node1 --x=y" the blank comes before the "=", so that later "=" is not taken as this
            // option's.
            if (eq != std::string::npos && (blank == std::string::npos || eq < blank)) {
                size_t end = rest.find_first_of(" \t\r\n\"'", eq + 1);
                if (end == std::string::npos) end = rest.size();
                const std::string value = Trim(rest.substr(eq + 1, end - eq - 1));
                if (!value.empty()) {
                    name = value;
                    return true;
                }
            }
        }
    }
    CConfig* config = CSingleton<CConfig>::m_pInstance;
    return config != nullptr && config->GetMachineName(name);
}

// The trimmed response body is the id; a blank body counts as a failure and leaves id unchanged.
// Initk8sInfo calls this with m_mtxK8sInfo held, so other users of the context wait for the
// request.
bool DockerContainerParser::GetK8sNodeID(const std::string& url, std::string& id)
{
    hlx::IHttpClient* http = hlx::GetHttpInstance();
    std::string body;
    if (http != nullptr && http->Get(url, body, 3000, 1)) {
        body = Trim(body);
        if (!body.empty()) {
            id = body;
            return true;
        }
    }
    HLX_LOG(hlx::HLX_LOG_WARN, "get none k8s node id from metaserver");
    return false;
}

// ---------------------------------------------------------------- containers

bool DockerContainerParser::IsInK8sEnv(DockerInfo& info, bool fillPodFields)
{
    Initk8sInfo();
    // Reset before any return, so a reused record carries no old mark; AddK8sPlusInfo sets it once
    // the namespace is known.
    info.m_nSystemNamespace = 0;
    {
        hlx::CMutexLockUtil lock(m_mtxK8sInfo);
        if (!m_bK8sInited) return false;
    }
    if (info.m_strName.empty()) return false;
    // CRI names do not carry the pod fields, so nothing is filled here even if asked;
    // InspectPodStatus supplies them later.
    if (IsCriMode(m_nWorkMode)) return true;
    // Engine names of pod containers: k8s_<container>_<pod>_<namespace>_<uid>_<attempt>.
    const std::vector<std::string> parts = CStringUtil::stringSplit(info.m_strName, "_", true);
    // "k8s_web_shop-1_prod_uid_0" gives pod "shop-1" and namespace "prod". The search accepts text
    // before the marker, as in "/k8s", because engine names can begin with a slash.
    if (parts.size() < 4 || parts[0].find("k8s") == std::string::npos) return false;
    if (fillPodFields) {
        info.m_strPodName = parts[2];
        info.m_strNamespace = parts[3];
    }
    return true;
}

// Works from the cheapest source to the dearest: the name, the stored context, then the CRI
// queries. Fields filled before a failing step are kept, so a record can be partly complete.
void DockerContainerParser::AddK8sPlusInfo(DockerInfo& info)
{
    if (!IsInK8sEnv(info, true)) return;
    info.m_bK8s = true;
    {
        hlx::CMutexLockUtil lock(m_mtxK8sInfo);
        info.m_strClusterId = m_strK8sClusterId;
        info.m_strClusterName = m_strK8sClusterName;
        info.m_strNodeId = m_strK8sNodeId;
        info.m_strNodeName = m_strK8sNodeName;
    }
    {
        hlx::CMutexLockUtil lock(m_mtxCri);
        if (m_pK8sCriInterface == nullptr) return;
    }

    ICRIBase::StringMap status, labels, annotations, images;
    const ICRIBase::StringMap* failed = &status;  // whose error_code step 10 reports
    // Runs once. A break leads to the shared failure report after the loop, while a return inside
    // it means success and skips that report.
    do {
        const std::string pod = !info.m_strSandboxId.empty() ? info.m_strSandboxId : info.m_strId;
        if (pod.empty()) {
            HLX_LOG(hlx::HLX_LOG_ERROR, "K8sPlusInfo pod id empty");
            break;
        }
        bool ok;
        {
            // The lock covers one query at a time, so other threads can use the interface between
            // the steps.
            hlx::CMutexLockUtil lock(m_mtxCri);
            ok = m_pK8sCriInterface->InspectPodStatus(pod, status, labels, annotations, kCriTimeoutSec);
        }
        if (!ok) {
            HLX_LOG(hlx::HLX_LOG_ERROR, "InspectPodStatus error");
            break;
        }
        auto it = status.find("ip");
        // An address found earlier is kept, whereas the pod name, uid and namespace from the
        // runtime replace those parsed from the container name.
        if (it != status.end() && info.m_strIp.empty()) info.m_strIp = it->second;
        if ((it = status.find("podName")) != status.end()) info.m_strPodName = it->second;
        if ((it = status.find("podUid")) != status.end()) info.m_strPodUid = it->second;
        if ((it = status.find("podNamespace")) != status.end()) info.m_strNamespace = it->second;
        // "kube-system" matches, "kubeflow" does not. GenerateTagList leaves the tag list empty
        // for the namespaces marked here.
        if (StartsWith(info.m_strNamespace, "kube-")) info.m_nSystemNamespace = 1;

        std::vector<_CollectRule> rules;
        if (GetPodRuleInfos(labels, annotations, rules) && !rules.empty()) {
            GetRuleInfoJsonStr(rules, info.m_strRuleData);
            for (const _CollectRule& rule : rules) {
                // Only the first rule with the heart flag is considered: the break is reached even
                // when its object id is empty.
                if (!rule.m_bHeartObj) continue;
                if (!rule.m_strObjId.empty())
                    info.m_strHeartObjId = rule.m_strObjId;
                else
                    HLX_LOG(hlx::HLX_LOG_ERROR, "AddK8sPlusInfo GetPodRuleInfos set heart objid, but get none, %s",
                            info.m_strId.c_str());
                break;
            }
        }
        // A sandbox record needs the pod fields and rules only; its labels and images are not
        // collected.
        if (info.m_bSandbox) return;

        std::string podLabels;
        for (const auto& kv : labels) {
            const std::string& key = kv.first;
            // Only prefixes are filtered: "io.kubernetes.pod.name" is dropped, but
            // "app.kubernetes.io/name" stays and can serve as the app label below.
            if (StartsWith(key, "io.kubernetes") || StartsWith(key, "kubernetes.io/") || StartsWith(key, "k8s.io/"))
                continue;
            const std::string entry = key + ":" + kv.second;
            if (!podLabels.empty()) podLabels += ",";
            podLabels += entry;
            // An exact "app" key always wins. Otherwise the first key in map order that contains
            // "app" is taken: "webapp" and "zapp" give the entry of "webapp".
            if (key == "app")
                info.m_strApp = entry;
            else if (info.m_strApp.empty() && key.find("app") != std::string::npos)
                info.m_strApp = entry;
        }
        info.m_strPodLabels = podLabels;

        // An engine container may not know its sandbox, so it is looked up by pod name; the image
        // query below needs that id.
        if (info.m_strSandboxId.empty()) {
            ICRIBase::StringMap pods;
            bool listed;
            {
                hlx::CMutexLockUtil lock(m_mtxCri);
                listed = m_pK8sCriInterface->ListPodSandboxes(pods, kCriTimeoutSec);
            }
            if (listed) {
                auto pod = pods.find(info.m_strPodName);
                if (pod == pods.end()) {
                    HLX_LOG(hlx::HLX_LOG_ERROR, "pod %s doesn't exist in pod ,map, find pod id failed",
                            info.m_strPodName.c_str());
                    break;
                }
                info.m_strSandboxId = pod->second;
            }
        }

        std::set<std::string> names;
        {
            hlx::CMutexLockUtil lock(m_mtxCri);
            ok = m_pK8sCriInterface->InspectPodImage(info.m_strSandboxId, names, images, kCriTimeoutSec);
        }
        if (!ok) {
            // Points the report at the map of the query that failed; status would show no error,
            // as its own query succeeded.
            failed = &images;
            HLX_LOG(hlx::HLX_LOG_ERROR, "InspectPodImage error");
            break;
        }
        // The set makes the images unique and sorted: nginx and redis give
        // "image:nginx,image:redis". GenerateTagList splits this text at the commas again.
        for (const std::string& name : names) {
            info.m_strPodImages += info.m_strPodImages.empty() ? "image:" : ",image:";
            info.m_strPodImages += name;
        }
        return;
    } while (false);

    // Either key may be absent, for example when no pod id was known and no query ran; the log
    // then shows an empty text.
    auto code = failed->find("error_code");
    auto message = failed->find("error_message");
    HLX_LOG(hlx::HLX_LOG_WARN, "Inspect pod failed, docker id: %s, error code: %s, error msg: %s",
            info.m_strId.c_str(), code != failed->end() ? code->second.c_str() : "",
            message != failed->end() ? message->second.c_str() : "");
    CMtIntf::AddExceptonInfo("docker_proc_failed", 12, false, true);
}
