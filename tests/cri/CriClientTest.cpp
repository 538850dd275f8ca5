// Our libcri.so against a real containerd: loaded by the binding with the
// host's library loader from an application directory, configured for the
// fixture's socket, and every slot asked about a real pod.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "CriTestEnv.h"
#include "container/cri/CriBase.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/standin/Standin.h"

namespace {

using critest::SharedPod;

// Well formed at 64 hex digits, so lookups fail with "not found" and not because of the id's
// shape.
const char* kUnknownId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The client is one object per process and keeps its last configuration, even a failed one. SetUp
// therefore points it at the real containerd before each test, which lets a test leave it on a bad
// endpoint. The pointer is borrowed from the parser and not freed here.
class CriClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        containerd = critest::SharedContainerd(why);
        ASSERT_NE(containerd, nullptr) << why;
        pod = critest::SharedWebPod(why);
        ASSERT_NE(pod, nullptr) << why;
        standin::SetApplicationDirPath(critest::AppDirWithClient());
        // Loading and configuring are done under the CRI lock. The guard ends with SetUp, so the
        // tests can take the lock themselves.
        hlx::CMutexLockUtil g(parser.m_mtxCri);
        client = parser.CreateCriInterface(containerd->Endpoint(), 5);
        ASSERT_NE(client, nullptr);
        // A pointer alone does not prove success, because a failed configuration still returns the
        // interface; the error code decides.
        ASSERT_EQ(parser.m_nCriInitError, 0);
    }
    void TearDown() override { standin::SetApplicationDirPath(""); }

    fixture::Containerd* containerd = nullptr;
    const SharedPod* pod = nullptr;
    DockerContainerParser parser;
    ICRIBase* client = nullptr;
};

// Needs no runtime, so it uses no fixture. Each bad case gets a fresh directory and a fresh
// parser, and both loading and configuring must then yield null. The good library comes last.
TEST(CriLoading, LibraryFromTheApplicationDirectory)
{
    struct Case {
        const char* name;
        const char* file;  // what lies in the directory as libcri.so; null: nothing
        // The start of the expected log line, which tells the failing step apart, since the return
        // value is null in each case.
        const char* line;
    };
    const std::string textFile = critest::MakeTempDir("text") + "/x";
    std::ofstream(textFile) << "not a library\n";
    // A real shared library without the entry point (not one this program
    // already has loaded: a second copy of that would run its initialisers twice).
    const std::string apiLib = "/lib/x86_64-linux-gnu/libz.so.1";
    // The cases fail at successive steps: finding the file, loading it, and resolving its entry
    // point. The table borrows the strings' buffers, so the strings above must outlive it.
    const Case cases[] = {
        {"missing", nullptr, "Can't find load file "},
        {"not a library", textFile.c_str(), "ModuleLoad Fail :"},
        {"no entry point", apiLib.c_str(), "Failed resolve GetModuleBase"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = critest::MakeTempDir("load");
        if (c.file != nullptr) {
            // The file is copied under the name the loader looks for; the quotes keep a path with
            // spaces in one piece.
            std::string cmd = std::string("cp '") + c.file + "' '" + dir + "/libcri.so'";
            ASSERT_EQ(std::system(cmd.c_str()), 0);
        }
        standin::SetApplicationDirPath(dir);
        standin::LogCapture log;
        DockerContainerParser parser;
        hlx::CMutexLockUtil g(parser.m_mtxCri);
        EXPECT_EQ(parser.LoadCriInterface(), nullptr);
        EXPECT_TRUE(log.Contains(c.line)) << log.Lines().size();
        // With no library there is no interface to keep, so the result is null, unlike a bad
        // endpoint on a loaded client.
        EXPECT_EQ(parser.CreateCriInterface("unix:///nonexistent.sock", 1), nullptr);
        EXPECT_EQ(parser.m_pCriInterface, nullptr);
        // Compares pointers, not text: the table holds this very buffer, so only the case without
        // an entry point matches.
        if (c.file == apiLib.c_str()) {
            // The loader stays loaded; asking again does not load twice.
            log.Clear();
            EXPECT_EQ(parser.LoadCriInterface(), nullptr);
            EXPECT_TRUE(log.Contains("already Loaded."));
        }
    }

    standin::SetApplicationDirPath(critest::AppDirWithClient());
    DockerContainerParser a, b;
    hlx::CMutexLockUtil ga(a.m_mtxCri);
    hlx::CMutexLockUtil gb(b.m_mtxCri);
    ICRIBase* first = a.LoadCriInterface();
    ASSERT_NE(first, nullptr);
    // A repeated load on the same parser hands back the existing client, so callers may ask again
    // without creating a second one.
    EXPECT_EQ(a.LoadCriInterface(), first);
    // One client per process, whoever loads it.
    EXPECT_EQ(b.LoadCriInterface(), first);
    standin::SetApplicationDirPath("");
}

TEST_F(CriClientTest, EndpointConfiguration)
{
    standin::LogCapture log;
    // The exact count of three further down must cover only the failures caused in this test.
    standin::ClearExceptionReports();
    hlx::CMutexLockUtil g(parser.m_mtxCri);
    // Configuring again for the same endpoint must return the same object, as callers may still
    // hold the pointer.
    ASSERT_EQ(parser.CreateCriInterface(containerd->Endpoint(), 5), client);
    EXPECT_TRUE(log.Contains("Success load cri interface, endpoint: " + containerd->Endpoint() +
                             " , cri ver: 1"));
    EXPECT_EQ(client->GetVersion(), 1);
    EXPECT_EQ(parser.m_strCriEndpoint, containerd->Endpoint());

    struct Case {
        std::string endpoint;
        int code;
    };
    // The expected codes are gRPC's: 14 is UNAVAILABLE, for a well-formed path where nothing
    // listens, and 3 is INVALID_ARGUMENT, for an address that is refused for its form.
    const Case cases[] = {
        {"unix://" + containerd->Dir() + "/nothing-here.sock", 14},  // unavailable
        {"tcp://127.0.0.1:1", 3},                                     // not a local socket
        {"relative/path.sock", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        log.Clear();
        ICRIBase* kept = parser.CreateCriInterface(c.endpoint, 1);
        // A failed configuration keeps the interface in use for a later retry.
        EXPECT_EQ(kept, client);
        EXPECT_EQ(parser.m_pCriInterface, client);
        EXPECT_EQ(parser.m_nCriInitError, c.code);
        EXPECT_TRUE(log.Contains("Failed set cri endpoint " + c.endpoint + ", pCRIBase: 1, errcode: " +
                                 std::to_string(c.code)));
    }
    // One report for each of the three bad endpoints; the successful configuration at the start
    // adds none.
    EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 22), 3);

    // Both spellings of a socket path reach the runtime.
    for (const std::string& ep : {containerd->Socket(), "unix:" + containerd->Socket()}) {
        ASSERT_EQ(parser.CreateCriInterface(ep, 5), client);
        EXPECT_EQ(parser.m_nCriInitError, 0) << ep;
        EXPECT_TRUE(client->IsReady()) << ep;
    }
}

TEST_F(CriClientTest, InspectContainerAnswersTheKeys)
{
    ICRIBase::StringMap m;
    // The message is looked up only if the assertion fails, so a successful run does not add an
    // error key to the map.
    ASSERT_TRUE(client->InspectContainer(pod->containerId, m, 5)) << m["error_message"];
    EXPECT_EQ(m["container_id"], pod->containerId);
    EXPECT_EQ(m["container_name"], "app");
    EXPECT_EQ(m["image_name"], containerd->ToolsImage());
    EXPECT_EQ(m["image_id"].compare(0, 7, "sha256:"), 0) << m["image_id"];
    // The prefix "sha256:" takes 7 characters and the hex digest 64, which makes 71.
    EXPECT_EQ(m["image_id"].size(), 71u);
    EXPECT_EQ(m["podName"], "web");
    EXPECT_EQ(m["podNamespace"], "shop");
    EXPECT_EQ(m["podUid"], pod->pod.uid);
    EXPECT_EQ(m["sandboxID"], pod->pod.id);
    // Started within the last hour, in nanoseconds since the epoch.
    const double started = std::strtod(m["started_at"].c_str(), nullptr) / 1e9;
    EXPECT_NEAR(started, static_cast<double>(time(nullptr)), 3600.0);
    Json::Value info;
    // The "info" value is itself a JSON document inside the string map, so it has to be parsed
    // before its pid can be compared.
    ASSERT_TRUE(Json::Reader().parse(m["info"], info));
    EXPECT_EQ(info["pid"].asUInt(), pod->containerPid);
    EXPECT_EQ(info["sandboxID"].asString(), pod->pod.id);
    // Uses count because the index operator would insert the missing key.
    EXPECT_EQ(m.count("error_code"), 0u);
}

// For a sandbox both id keys hold the same value, and the pid inside "info" is that of the pause
// process.
TEST_F(CriClientTest, InspectPodSandboxAnswersTheKeys)
{
    ICRIBase::StringMap m;
    ASSERT_TRUE(client->InspectPodSandbox(pod->pod.id, m, 5)) << m["error_message"];
    EXPECT_EQ(m["container_id"], pod->pod.id);
    EXPECT_EQ(m["sandboxID"], pod->pod.id);
    EXPECT_EQ(m["podName"], "web");
    EXPECT_EQ(m["podNamespace"], "shop");
    EXPECT_EQ(m["podUid"], pod->pod.uid);
    EXPECT_EQ(m["image_name"], containerd->PauseImage());
    EXPECT_FALSE(m["started_at"].empty());
    Json::Value info;
    ASSERT_TRUE(Json::Reader().parse(m["info"], info));
    EXPECT_EQ(info["pid"].asUInt(), pod->pausePid);
}

TEST_F(CriClientTest, FailuresCarryTheGrpcStatus)
{
    struct Case {
        const char* name;
        bool sandbox;
        std::string id;
        int timeout;
        // Codes come back as text in the answer map, so they are compared as strings; "5" is
        // NOT_FOUND.
        const char* code;
    };
    const Case cases[] = {
        {"unknown container", false, kUnknownId, 5, "5"},
        {"unknown sandbox", true, kUnknownId, 5, "5"},
        // A sandbox is not a container in the CRI's container store.
        {"sandbox asked as container", false, pod->pod.id, 5, "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new map for each case, so that keys from an earlier answer cannot hide a missing
        // error.
        ICRIBase::StringMap m;
        bool ok = c.sandbox ? client->InspectPodSandbox(c.id, m, c.timeout)
                            : client->InspectContainer(c.id, m, c.timeout);
        EXPECT_FALSE(ok);
        EXPECT_EQ(m["error_code"], c.code);
        EXPECT_FALSE(m["error_message"].empty());
        // A failed answer carries the error keys and no id, so callers cannot take it for a partly
        // filled record.
        EXPECT_EQ(m.count("container_id"), 0u);
    }
}

// A peer that accepts the connection and never answers: the caller's
// time-outs end every call.
TEST_F(CriClientTest, SilentRuntimeEndsCallsAtTheCallersTimeout)
{
    const std::string path = critest::MakeTempDir("silent") + "/cri.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path must fit into the small fixed array of the address; snprintf cuts a longer one but
    // keeps it terminated.
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // No accept is needed: the kernel completes local connections into the backlog. Clients can
    // therefore connect and send, and then wait for an answer that does not come; 16 leaves room
    // for the connections made below.
    ASSERT_EQ(::listen(fd, 16), 0);

    hlx::CMutexLockUtil g(parser.m_mtxCri);
    EXPECT_EQ(parser.CreateCriInterface("unix://" + path, 1), client);
    // 4 is gRPC's DEADLINE_EXCEEDED. A missing socket gives 14 instead, so the code separates a
    // silent runtime from an absent one.
    EXPECT_EQ(parser.m_nCriInitError, 4);
    ICRIBase::StringMap m;
    EXPECT_FALSE(client->InspectContainer(pod->containerId, m, 1));
    EXPECT_EQ(m["error_code"], "4");
    ContainerdNativeInfo native;
    int error = 0;
    std::string message;
    // The native call takes its own address and time-out, here 300 against the 2000 used
    // elsewhere, and reports through separate arguments instead of a map.
    EXPECT_FALSE(client->InspectNativeContainer(path, "k8s.io", pod->pod.id, native, error, message,
                                                300, 4194304));
    EXPECT_EQ(error, 4);
    ::close(fd);
}

// The native call runs without the binding's lock, beside calls under it
// and a re-configuration.
TEST_F(CriClientTest, NativeCallsBesideLockedCalls)
{
    // Counted atomically from several threads and checked once at the end. Failures are not
    // asserted on the way, because leaving the function before the joins would destroy running
    // threads and end the program.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        // Each thread keeps its result, code and message to itself and shares only the client and
        // the counter. The captured locals stay valid because the threads are joined before the
        // function ends.
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                ContainerdNativeInfo out;
                int error = 0;
                std::string message;
                if (!client->InspectNativeContainer(containerd->Socket(), "k8s.io", pod->pod.id, out,
                                                    error, message, 2000, 4194304)) {
                    ++failures;
                }
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        // Taken anew in each round, so the lock is free between calls.
        hlx::CMutexLockUtil g(parser.m_mtxCri);
        // Reconfigures in rounds 0, 10, 20, 30 and 40, so the client's endpoint is set again while
        // native calls may be under way; none of them may fail because of it.
        if (i % 10 == 0) {
            parser.CreateCriInterface(containerd->Endpoint(), 5);
        }
        ICRIBase::StringMap m;
        if (!client->InspectContainer(pod->containerId, m, 5)) {
            ++failures;
        }
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures, 0);
}

TEST_F(CriClientTest, PodImagesListAndStatus)
{
    std::set<std::string> images;
    ICRIBase::StringMap m;
    ASSERT_TRUE(client->InspectPodImage(pod->pod.id, images, m, 5));
    // Equality and not mere membership: the pause image of the sandbox must not be listed among
    // the pod's images.
    EXPECT_EQ(images, std::set<std::string>{containerd->ToolsImage()});

    ICRIBase::StringMap pods;
    ASSERT_TRUE(client->ListPodSandboxes(pods, 5));
    // The list maps pod names to ids. It is read by name because the shared containerd may hold
    // other pods too.
    EXPECT_EQ(pods["web"], pod->pod.id);

    ICRIBase::StringMap info, labels, annotations;
    ASSERT_TRUE(client->InspectPodStatus(pod->pod.id, info, labels, annotations, 5));
    EXPECT_EQ(info["container_id"], pod->pod.id);
    EXPECT_EQ(info["podName"], "web");
    EXPECT_EQ(info["podNamespace"], "shop");
    EXPECT_EQ(info["podUid"], pod->pod.uid);
    EXPECT_EQ(info.count("ip"), 1u);  // empty on the host network
    EXPECT_FALSE(info["created_at"].empty());
    EXPECT_EQ(labels["app"], "web");
    EXPECT_EQ(labels["io.kubernetes.pod.name"], "web");
    EXPECT_EQ(annotations["example.com/owner"], "team-a");

    // Fresh maps, so the error code can only come from this call and not be mixed with the good
    // answer above.
    ICRIBase::StringMap bad, l2, a2;
    EXPECT_FALSE(client->InspectPodStatus(kUnknownId, bad, l2, a2, 5));
    EXPECT_EQ(bad["error_code"], "5");
}

TEST_F(CriClientTest, NativeContainerRecord)
{
    ContainerdNativeInfo sandbox;
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int error = -1;
    std::string message;
    // The last two arguments are the time-out and the largest response accepted; 4194304 is 4 *
    // 1024 * 1024 bytes, or 4 MiB.
    ASSERT_TRUE(client->InspectNativeContainer(containerd->Socket(), "k8s.io", pod->pod.id, sandbox,
                                               error, message, 2000, 4194304))
        << message;
    EXPECT_EQ(error, 0);
    EXPECT_EQ(sandbox.m_strId, pod->pod.id);
    EXPECT_EQ(sandbox.m_strRuntime, "io.containerd.runc.v2");
    EXPECT_EQ(sandbox.m_strImage, containerd->PauseImage());
    EXPECT_EQ(sandbox.m_strExtra1, "overlayfs");
    EXPECT_EQ(sandbox.m_mapLabels["io.cri-containerd.kind"], "sandbox");
    EXPECT_EQ(sandbox.m_mapLabels["app"], "web");
    EXPECT_EQ(sandbox.m_setExtensions.count("io.cri-containerd.sandbox.metadata"), 1u);
    EXPECT_EQ(sandbox.m_strSpecTypeUrl, "types.containerd.io/opencontainers/runtime-spec/1/Spec");
    Json::Value spec;
    // The spec arrives as a type URL with a raw value; the value is JSON and must parse before its
    // fields can be used.
    ASSERT_TRUE(Json::Reader().parse(sandbox.m_strSpecValue, spec));
    EXPECT_TRUE(spec["ociVersion"].isString());
    // The flag says whether a creation time was present at all; the seconds mean something only
    // when it is set.
    EXPECT_TRUE(sandbox.m_bHasCreatedAt);
    EXPECT_NEAR(static_cast<double>(sandbox.m_llCreatedAtSec), static_cast<double>(time(nullptr)),
                3600.0);

    ContainerdNativeInfo container;
    ASSERT_TRUE(client->InspectNativeContainer("unix://" + containerd->Socket(), "k8s.io",
                                               pod->containerId, container, error, message, 2000,
                                               4194304));
    EXPECT_EQ(container.m_mapLabels["io.cri-containerd.kind"], "container");
    EXPECT_EQ(container.m_setExtensions.count("io.cri-containerd.container.metadata"), 1u);

    struct Case {
        const char* name;
        std::string address;
        std::string ns;
        std::string id;
        uint64_t maxBytes;
        int code;
    };
    // Each row changes one argument of a call that works. containerd keeps containers per
    // namespace, so a valid id is unknown in another one and gives 5. A bad address gives 3, and a
    // reply above the 64-byte limit gives 8, gRPC's RESOURCE_EXHAUSTED.
    const Case cases[] = {
        {"unknown id", containerd->Socket(), "k8s.io", kUnknownId, 4194304, 5},
        {"other namespace", containerd->Socket(), "moby", pod->pod.id, 4194304, 5},
        {"not a socket path", "127.0.0.1:1", "k8s.io", pod->pod.id, 4194304, 3},
        // The runtimeSpec document alone is a few KB: a tiny response limit refuses it.
        {"response too large", containerd->Socket(), "k8s.io", pod->pod.id, 64, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContainerdNativeInfo out;
        // A marker in the output record: if it survives, the failed call did not overwrite what
        // the caller already had.
        out.m_strId = "untouched";
        EXPECT_FALSE(client->InspectNativeContainer(c.address, c.ns, c.id, out, error, message, 2000,
                                                    c.maxBytes));
        EXPECT_EQ(error, c.code) << message;
        EXPECT_EQ(out.m_strId, "untouched");
    }
}

}  // namespace
