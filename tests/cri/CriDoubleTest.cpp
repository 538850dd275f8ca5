// The binding, the CRI inspection and the metadata fetch against an
// in-process ICRIBase double: what a real runtime will not do on request
// (deadline exceeded, unimplemented, not ready, slow answers), with time from
// a clock the test drives.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "CriTestEnv.h"
#include "container/cri/CriBase.h"
#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "container/runtime/K8sSettings.h"
#include "host/HlxUtil.h"
#include "host/standin/Standin.h"

namespace {

using Cache = CContainerMetadataCache;
using StringMap = ICRIBase::StringMap;

// Driven clock in milliseconds. SetUp installs it as the OS clock and FakeCri::Answer adds
// msPerInspection to it, so a slow runtime or an elapsed retry delay costs the test no real time.
std::atomic<uint64_t> g_now{0};

// Builds an id of 64 lowercase hex digits, zero-padded on the left: Id(10) is 63 zeros followed by
// "a". Found() cuts the container name from position 60, so the full length matters there.
std::string Id(int n)
{
    // 64 digits and the terminator need 65 bytes, so the buffer has room to spare.
    char buf[80];
    std::snprintf(buf, sizeof buf, "%064x", n);
    return buf;
}

// A pid no process has (pid_max is far below): the command name then comes
// from the caller's fallback.
constexpr uint32_t kNoSuchPid = 4000000;

// A scripted reply: ok becomes the return value of the inspection and map the whole output. A
// default-constructed one is a failure without any error code.
struct Answer {
    bool ok = false;
    StringMap map;
};

// Scripted runtime client. A test fills the tables and the switches, hands the object to the
// parser, and afterwards reads from calls what was asked, in which order and with which timeout.
class FakeCri final : public ICRIBase {
public:
    // One recorded call. For SetEndpoint, id holds the endpoint string, and for IsReady it is
    // empty and the timeout is 0.
    struct Call {
        std::string method;
        std::string id;
        int timeout;
    };

    bool IsReady() override
    {
        calls.push_back({"IsReady", "", 0});
        return ready;
    }
    // Succeeds or fails by setEndpointError alone. The endpoint is recorded before the result is
    // decided, so refused attempts count as well.
    bool SetEndpoint(const std::string& endpoint, int& errorCode, std::string& errorMessage,
                     int timeoutSec) override
    {
        calls.push_back({"SetEndpoint", endpoint, timeoutSec});
        errorCode = setEndpointError;
        errorMessage = setEndpointError != 0 ? "refused" : "";
        return setEndpointError == 0;
    }
    bool InspectContainer(const std::string& id, StringMap& out, int timeoutSec) override
    {
        return Answer("InspectContainer", containers, id, out, timeoutSec);
    }
    bool InspectPodSandbox(const std::string& id, StringMap& out, int timeoutSec) override
    {
        return Answer("InspectPodSandbox", sandboxes, id, out, timeoutSec);
    }
    // The parser has no business in this slot. A call is reported as a non-fatal test failure, so
    // the test goes on and its other expectations are still checked.
    bool Reserved4() override
    {
        ADD_FAILURE() << "slot 4 called";
        return false;
    }
    // This stub and the other fixed-result ones below leave no entry in calls, so a test cannot
    // conclude from Count() or Inspections() that they were not used.
    bool InspectPodImage(const std::string&, std::set<std::string>&, StringMap&, int) override
    {
        return false;
    }
    bool ListPodSandboxes(StringMap&, int) override { return false; }
    int GetVersion() override { return 1; }
    bool InspectPodStatus(const std::string&, StringMap&, StringMap&, StringMap&, int) override
    {
        return false;
    }
    bool InspectNativeContainer(const std::string&, const std::string&, const std::string&,
                                ContainerdNativeInfo&, int&, std::string&, int, uint64_t) override
    {
        return false;
    }

    // Adds the comparison result as 0 or 1. The count runs over the whole life of calls, so tests
    // that go through several steps compare cumulative numbers or clear calls in between.
    int Count(const std::string& method) const
    {
        int n = 0;
        for (const auto& c : calls) {
            n += c.method == method;
        }
        return n;
    }
    // Copies the inspection calls in the order they were made. It selects by the first seven
    // characters, "Inspect", which leaves out IsReady and SetEndpoint.
    std::vector<Call> Inspections() const
    {
        std::vector<Call> out;
        for (const auto& c : calls) {
            if (c.method.compare(0, 7, "Inspect") == 0) {
                out.push_back(c);
            }
        }
        return out;
    }

    bool ready = true;
    int setEndpointError = 0;
    uint64_t msPerInspection = 0;  // a slow runtime
    // The leading :: is needed because the member function Answer hides the struct of the same
    // name inside this class.
    std::map<std::string, ::Answer> containers;
    std::map<std::string, ::Answer> sandboxes;
    std::vector<Call> calls;

private:
    // Shared body of the two scripted inspections. The call is recorded and the clock advanced
    // before the lookup, so a failing inspection is counted and costs time too, and the caller
    // sees that time as spent when it gets control back.
    bool Answer(const char* method, const std::map<std::string, ::Answer>& table,
                const std::string& id, StringMap& out, int timeoutSec)
    {
        calls.push_back({method, id, timeoutSec});
        g_now += msPerInspection;
        auto it = table.find(id);
        // An id missing from the table gives code 5, "not found". Tests use this to make the
        // parser try the other kind of inspection: they put the id into one table and leave it out
        // of the other.
        if (it == table.end()) {
            out["error_code"] = "5";
            out["error_message"] = "not found";
            return false;
        }
        // Replaces the caller's map entirely, unlike the not-found branch, which adds its two keys
        // to whatever is there.
        out = it->second.map;
        return it->second.ok;
    }
};

::Answer Found(const std::string& id, const std::string& pod, const std::string& ns,
               const std::string& sandboxId = "")
{
    ::Answer a;
    a.ok = true;
    a.map["container_id"] = id;
    // The name ends in the last four digits of the id: Id(1) gives "c-0001".
    a.map["container_name"] = "c-" + id.substr(60);
    // An empty argument leaves the key out instead of storing an empty value. That is how a test
    // scripts a container that does not know its pod and so needs a sandbox inspection.
    if (!pod.empty()) {
        a.map["podName"] = pod;
    }
    if (!ns.empty()) {
        a.map["podNamespace"] = ns;
    }
    if (!sandboxId.empty()) {
        a.map["sandboxID"] = sandboxId;
    }
    return a;
}

::Answer Failed(const char* code)
{
    ::Answer a;
    // A null code yields a failed answer with an empty map, which is different from a code that is
    // present but not a number. ok keeps its default of false in both cases.
    if (code != nullptr) {
        a.map["error_code"] = code;
        a.map["error_message"] = "failed";
    }
    return a;
}

// Wires a parser to the fake client, with an existing socket as endpoint, the driven clock and an
// enabled metadata cache. Tests reach into the members directly to set up a state or to check one.
class CriDoubleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 5000000;
        // The lambda captures nothing and reads the global, so later changes to g_now take effect
        // at once for code that asks the overridden clock.
        standin::SetOsClockOverride([] { return g_now.load(); });
        standin::ClearExceptionReports();
        // The endpoint must be a socket that exists; nothing needs to listen.
        socketPath = critest::MakeTempDir("double") + "/cri.sock";
        // bind() on a Unix socket creates the file at the path, which is all the endpoint needs
        // here. The descriptor stays open until TearDown.
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // sun_path is a small fixed array and snprintf cuts what does not fit, so the temporary
        // directory must have a short path. Otherwise the socket would be bound under a name other
        // than socketPath.
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socketPath.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        parser.m_nWorkMode = 3;
        parser.m_strK8sRuntimeEndpoint = socketPath;
        // The fake takes the place of the client module. The parser holds a plain pointer to it,
        // and the fixture owns both.
        parser.m_pCriModule = &fake;
        parser.m_strK8sClusterId = "cluster-1";
        parser.m_strK8sNodeId = "i-123";
        parser.m_strK8sNodeName = "node-a";
        // These three are static and so shared by every parser in the process. Without the reset,
        // the back-off and the log limit left by one test would decide what the next one sees.
        DockerContainerParser::m_nCriRecreateCount = 0;
        DockerContainerParser::m_tCriLastRecreate = 0;
        DockerContainerParser::m_tCriErrorLogTime = 0;
        // The parser is given no pointer to the registry, yet its metadata fetch depends on one
        // being alive: NotReadyOrResetRuntimeIsNotAsked destroys it and the fetch fails.
        registry = std::make_unique<DockerMng>();
        registry->m_metadataCache.SetEnabled(true);
    }
    void TearDown() override
    {
        // The registry goes first, while the driven clock is still installed, so that its cache
        // does not see time jump from g_now to the real clock.
        registry.reset();
        ::close(fd);
        standin::SetOsClockOverride(nullptr);
    }

    // Takes m_mtxCri first, because the method it calls expects its caller to hold that lock. A
    // true result means that a client is in use, not that its configuration succeeded.
    bool Init(int timeout = 10)
    {
        hlx::CMutexLockUtil g(parser.m_mtxCri);
        return parser.InitAndConfigCriInterfaceLocked(timeout);
    }

    // A task as the cache would issue it now: 60 s until its deadline and the current generation.
    // A task built before the generation changes is stale and is refused by the fetch.
    Cache::Task TaskFor(const std::string& id, bool sandbox = false)
    {
        Cache::Task t;
        t.m_strId = id;
        t.m_bSandbox = sandbox;
        t.m_ulDeadline = g_now + 60000;
        t.m_ulGeneration = registry->m_metadataCache.Generation();
        return t;
    }

    std::string socketPath;
    int fd = -1;
    FakeCri fake;
    DockerContainerParser parser;
    std::unique_ptr<DockerMng> registry;
};

// Checks when SetEndpoint is repeated for an unchanged endpoint, and that a changed endpoint
// bypasses those limits. The expected numbers are cumulative: one first configuration, three
// re-creations, then one for the new endpoint, five in total.
TEST_F(CriDoubleTest, ConfiguresOnceAndRecreatesWithBackOff)
{
    ASSERT_TRUE(Init());
    EXPECT_EQ(fake.Count("SetEndpoint"), 1);
    EXPECT_EQ(fake.calls[0].id, "unix://" + socketPath);
    EXPECT_EQ(fake.calls[0].timeout, 10);
    EXPECT_EQ(parser.m_pCriInterface, &fake);
    EXPECT_EQ(parser.m_pK8sCriInterface, &fake);
    ASSERT_TRUE(Init());
    EXPECT_EQ(fake.Count("SetEndpoint"), 1);  // configured: nothing to do

    // An unimplemented answer asks for a new client: at once, then 8 h, then
    // 12 h later, never a fourth time.
    parser.m_nCriLastError = 12;
    // The back-off is measured against the wall clock in seconds, not against g_now, so the steps
    // move the stored time of the last re-creation into the past instead of advancing a clock.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    struct Step {
        int64_t lastAgo;  // seconds since the previous re-creation, -1: leave as is
        int expectedSetEndpoints;
    };
    // 8 h are 28800 s and 12 h are 43200 s. The values just above the limits can only grow while
    // the test runs, and those below leave 800 s and 200 s of slack, so a slow machine does not
    // change the outcome.
    const Step steps[] = {
        {-1, 2},         // the first re-creation happens at once
        {-1, 2},         // not again right away
        {28000, 2},      // the second waits for more than 8 h
        {28801, 3},
        {43000, 3},      // the third for more than 12 h
        {43201, 4},
        {10000000, 4},   // and there is no fourth
    };
    // m_nCriLastError is set once before the loop and stays 12 throughout, so each step is asking
    // for a new client and only the back-off decides whether it gets one.
    for (const Step& s : steps) {
        // With -1 the time stored by the previous step stays. In the second step that is the
        // moment of the first re-creation, so almost no time has passed and the request is held
        // back.
        if (s.lastAgo >= 0) {
            DockerContainerParser::m_tCriLastRecreate = now - s.lastAgo;
        }
        EXPECT_TRUE(Init());
        EXPECT_EQ(fake.Count("SetEndpoint"), s.expectedSetEndpoints) << s.lastAgo;
    }
    EXPECT_EQ(DockerContainerParser::m_nCriRecreateCount, 3u);

    // A new endpoint is configured whatever the back-off says.
    const std::string other = critest::MakeTempDir("double2") + "/cri.sock";
    // The second endpoint needs a socket file of its own, for the same reason as the one in SetUp.
    int fd2 = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", other.c_str());
    ASSERT_EQ(::bind(fd2, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    parser.m_strK8sRuntimeEndpoint = other;
    // The generation is read before the switch, because the check below is on its increase and not
    // on a fixed number.
    const uint64_t gen = registry->m_metadataCache.Generation();
    EXPECT_TRUE(Init());
    EXPECT_EQ(fake.Count("SetEndpoint"), 5);
    EXPECT_EQ(parser.m_strCriEndpoint, "unix://" + other);
    // Metadata of the old endpoint's runtime is dropped, the cache stays on.
    EXPECT_GT(registry->m_metadataCache.Generation(), gen);
    EXPECT_TRUE(registry->m_metadataCache.m_bEnabled);
    ::close(fd2);
}

// A refused SetEndpoint leaves an error in m_nCriInitError, which makes the next Init try again.
// The first retry comes at once, and a success clears the error, so the third Init has nothing
// left to do.
TEST_F(CriDoubleTest, FailedConfigurationIsRetriedOnTheSameSchedule)
{
    fake.setEndpointError = 14;
    standin::LogCapture log;
    ASSERT_TRUE(Init());  // the interface stays in use
    EXPECT_EQ(parser.m_nCriInitError, 14);
    EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 22), 1);
    EXPECT_TRUE(log.Contains("Failed set cri endpoint unix://" + socketPath +
                             ", pCRIBase: 1, errcode: 14, errmsg: refused"));
    fake.setEndpointError = 0;
    ASSERT_TRUE(Init());
    EXPECT_EQ(fake.Count("SetEndpoint"), 2);
    EXPECT_EQ(parser.m_nCriInitError, 0);
    ASSERT_TRUE(Init());
    EXPECT_EQ(fake.Count("SetEndpoint"), 2);
}

TEST_F(CriDoubleTest, NoEndpointOrNoClient)
{
    // With work mode 0 there is no endpoint to use, so Init fails before it touches the client,
    // even though the fake is in place.
    parser.m_nWorkMode = 0;
    EXPECT_FALSE(Init());
    EXPECT_TRUE(fake.calls.empty());

    // A parser without an injected module has to create a client itself. The application directory
    // is pointed at an empty one, so there is nothing to create it from.
    DockerContainerParser bare;
    bare.m_nWorkMode = 3;
    bare.m_strK8sRuntimeEndpoint = socketPath;
    standin::SetApplicationDirPath(critest::MakeTempDir("empty-app"));
    standin::LogCapture log;
    // Init() works on the fixture's parser, so the lock of this one is taken by hand.
    hlx::CMutexLockUtil g(bare.m_mtxCri);
    EXPECT_FALSE(bare.InitAndConfigCriInterfaceLocked(10));
    EXPECT_TRUE(log.Contains("create containerd cri interface(type: 3) instance failed"));
    EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 13), 1);
    EXPECT_EQ(bare.m_pK8sCriInterface, nullptr);
    standin::SetApplicationDirPath("");
}

// CreateContainerdInfoByID returns the pid on success and 0 on failure. The cases show where the
// values come from when the answer has gaps, and that a result of 0 can still leave a filled
// record.
TEST_F(CriDoubleTest, InspectionResults)
{
    const std::string c1 = Id(1);
    ::Answer pause = Found(c1, "web", "shop");
    // The sandbox names itself as its sandbox. As no pid is given, the one passed by the caller is
    // used and returned.
    pause.map["info"] = R"({"sandboxID":")" + c1 + R"("})";  // no pid
    fake.sandboxes[c1] = pause;
    ::Answer nopid = Found(Id(2), "web", "shop");
    nopid.map["info"] = R"({"sandboxID":")" + c1 + R"(","runtimeSpec":{}})";
    nopid.map["image_id"] = "sha256:feed";
    nopid.map["image_name"] = "img:2";
    nopid.map["started_at"] = "1700000000123456789";
    fake.containers[Id(2)] = nopid;

    DockerInfo sandbox;
    uint32_t failKind = 0;
    standin::LogCapture log;
    // c1 is only in the sandboxes table, so this can succeed only through InspectPodSandbox. The
    // sole hint the parser gets about the kind is the fallback name "pause".
    EXPECT_EQ(parser.CreateContainerdInfoByID(c1, kNoSuchPid, sandbox, failKind, "pause"), kNoSuchPid);
    EXPECT_TRUE(sandbox.m_bSandbox);
    EXPECT_EQ(sandbox.m_nInitPid, kNoSuchPid);
    // The scripted answer has no image keys, so the image name of a sandbox comes from the
    // settings.
    EXPECT_EQ(sandbox.m_strImage, CK8sSettings::PauseImage());
    EXPECT_EQ(sandbox.m_strSandboxId, c1);
    EXPECT_EQ(sandbox.m_strName, "c-" + c1.substr(60));
    EXPECT_EQ(failKind, 0u);
    EXPECT_TRUE(log.Contains("suc InspectContainer by container id " + c1));
    EXPECT_EQ(fake.Count("InspectPodSandbox"), 1);

    DockerInfo container;
    container.m_strLocalImageId = "sha256:local";
    // Unlike for the sandbox, a missing pid is a failure for a container: the result is 0 and
    // failKind 3. The image and start time from the answer are stored nevertheless.
    EXPECT_EQ(parser.CreateContainerdInfoByID(Id(2), kNoSuchPid, container, failKind, "nginx"), 0u);
    EXPECT_EQ(failKind, 3u);
    EXPECT_EQ(container.m_strImageId, "sha256:feed");
    // The local image id set above is emptied once the runtime has supplied an image id.
    EXPECT_EQ(container.m_strLocalImageId, "");
    EXPECT_EQ(container.m_strImage, "img:2");
    // started_at is in nanoseconds since the epoch. 1700000000123456789 is cut to 1700000000 whole
    // seconds and then formatted as a UTC-style string.
    EXPECT_EQ(container.m_strStartTime,
              hlx::CTimeUtil(1700000000).ToString("%Y-%m-%dT%H:%M:%SZ"));
    EXPECT_EQ(fake.Inspections().back().timeout, 5);

    // Nothing is asked for a missing pid or no name at all. A "vexd-" name is
    // no proof of a VM-sandbox shim (any process may take it): unless the shim
    // reader recognises the process, it is inspected like any other.
    const size_t before = fake.calls.size();
    EXPECT_EQ(parser.CreateContainerdInfoByID(Id(3), 0, container, failKind, "nginx"), 0u);
    EXPECT_EQ(parser.CreateContainerdInfoByID(Id(3), kNoSuchPid, container, failKind, ""), 0u);
    EXPECT_EQ(fake.calls.size(), before);
    EXPECT_EQ(parser.CreateContainerdInfoByID(Id(3), kNoSuchPid, container, failKind, "vexd-shim"), 0u);
    EXPECT_EQ(fake.calls.size(), before + 1);
}

// Runs one failing inspection per error code and checks the three things that depend on it:
// failKind, the remembered last error and the reported exceptions. Exception 20 comes with every
// failure here, 21 with an exceeded deadline.
TEST_F(CriDoubleTest, InspectionErrorCodes)
{
    struct Case {
        const char* name;
        const char* code;  // null: no "error_code" in the answer
        uint32_t failKind;
        int lastError;
        int deadlineExceptions;
    };
    // failKind starts at 99, so 99 in a row means that the parser left it alone: of these codes,
    // just "4" sets it. Likewise just "12" is remembered as last error, since that is what asks
    // for a new client.
    const Case cases[] = {
        {"deadline exceeded", "4", 1, 0, 1},
        {"unimplemented", "12", 99, 12, 0},
        {"not found", "5", 99, 0, 0},
        {"no code", nullptr, 99, 0, 0},
        {"garbage code", "4x", 99, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin::ClearExceptionReports();
        // Clears the time of the last error line. Otherwise the limit on that line would silence
        // every case after the first.
        DockerContainerParser::m_tCriErrorLogTime = 0;
        parser.m_nCriLastError = 0;
        fake.containers[Id(7)] = Failed(c.code);
        standin::LogCapture log;
        DockerInfo info;
        uint32_t failKind = 99;
        EXPECT_EQ(parser.CreateContainerdInfoByID(Id(7), kNoSuchPid, info, failKind, "nginx"), 0u);
        EXPECT_EQ(failKind, c.failKind);
        EXPECT_EQ(parser.m_nCriLastError, c.lastError);
        EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 20), 1);
        EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 21), c.deadlineExceptions);
        // A code has to be a number as a whole: "4x" is not read as 4, so it counts neither as an
        // exceeded deadline nor as an errno report.
        bool numeric = c.code != nullptr && std::string(c.code) != "4x";
        EXPECT_EQ(standin::CountExceptions("container_info_errno"), numeric ? 1 : 0);
        if (numeric) {
            EXPECT_EQ(standin::CountExceptions("container_info_errno", std::atoi(c.code)), 1);
        }
        EXPECT_TRUE(log.Contains(std::string("cri interface get container info error, err_code: ") +
                                 (c.code != nullptr ? c.code : "") + " id: " + Id(7)));
        // One such line per 900 s.
        log.Clear();
        parser.CreateContainerdInfoByID(Id(7), kNoSuchPid, info, failKind, "nginx");
        EXPECT_FALSE(log.Contains("cri interface get container info error"));
    }

    // After "unimplemented" the next use re-creates the client (first time: at once).
    DockerContainerParser::m_nCriRecreateCount = 0;
    DockerContainerParser::m_tCriLastRecreate = 0;
    fake.containers[Id(7)] = Failed("12");
    DockerInfo info;
    uint32_t failKind = 0;
    parser.CreateContainerdInfoByID(Id(7), kNoSuchPid, info, failKind, "nginx");
    // How often the client was configured so far depends on the cases above, one of which also
    // answered "unimplemented", so only the increase by one is checked.
    const int configured = fake.Count("SetEndpoint");
    ASSERT_TRUE(Init());
    EXPECT_EQ(fake.Count("SetEndpoint"), configured + 1);
    // A successful inspection clears the state.
    fake.containers[Id(7)] = Found(Id(7), "web", "shop");
    parser.CreateContainerdInfoByID(Id(7), kNoSuchPid, info, failKind, "nginx");
    EXPECT_EQ(parser.m_nCriLastError, 0);
}

// Needs no fixture, as the parsing works on the text alone, without client, clock or cache. One
// rich document checks the mapping into the record, then short ones check which gaps are fatal.
TEST(CriInfoJson, ParsedIntoTheRecord)
{
    DockerContainerParser parser;
    const std::string caps[] = {"CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_FSETID", "CAP_FOWNER",
                                "CAP_MKNOD", "CAP_NET_RAW", "CAP_SETGID", "CAP_SETUID",
                                "CAP_SETFCAP", "CAP_SETPCAP", "CAP_NET_BIND_SERVICE",
                                "CAP_SYS_CHROOT", "CAP_KILL", "CAP_AUDIT_WRITE"};
    std::string capJson;
    for (const auto& c : caps) {
        capJson += (capJson.empty() ? "\"" : ",\"") + c + "\"";
    }
    // Unusable entries are mixed in on purpose: an environment entry without "=", a number among
    // the strings, a boolean argument and a mount without container_path. Each must be skipped
    // without losing its neighbours.
    const std::string doc =
        R"({"sandboxID":"sb1","pid":4242,"runtimeSpec":{"process":{)"
        R"("env":["PATH=/usr/bin","HOME=/root","KUBERNETES_SERVICE_HOST=10.96.0.1",)"
        R"("QPX_CONTAINER_TYPE=web","QPX_CONTAINER_TYPE",7],)"
        R"("args":["/bin/sleep","3600",false],"cwd":"/srv",)"
        R"("capabilities":{"permitted":[)" + capJson + R"(]}},)"
        R"("annotations":{"io.kubernetes.product.instance-id":"inst-9"}},)"
        R"("config":{"mounts":[{"host_path":"/h","container_path":"/c"},{"host_path":"/x"}],)"
        R"("linux":{"security_context":{"privileged":true}}}})";
    DockerInfo info;
    // A truncation note that is already there must survive: the one for capabilities is appended
    // to it as "env|cap".
    info.m_strTruncInfo = "env";
    std::string sandboxId;
    EXPECT_TRUE(parser.ParseContainerdInfoInspect(doc, sandboxId, info));
    EXPECT_EQ(sandboxId, "sb1");
    EXPECT_EQ(info.m_strSandboxId, "sb1");
    EXPECT_EQ(info.m_nInitPid, 4242u);
    // The environment is filtered: HOME is dropped, and QPX_CONTAINER_TYPE goes into its own field
    // instead of the list.
    EXPECT_EQ(info.m_vecEnvs,
              (std::vector<std::string>{"PATH=/usr/bin", "KUBERNETES_SERVICE_HOST=10.96.0.1"}));
    EXPECT_EQ(info.m_strContainerType, "web");
    EXPECT_EQ(info.m_vecArgs, (std::vector<std::string>{"/bin/sleep", "3600"}));
    EXPECT_EQ(info.m_strWorkDir, "/srv");
    EXPECT_EQ(info.m_strInstanceId, "inst-9");
    ASSERT_EQ(info.m_vecVolumes.size(), 1u);
    EXPECT_EQ(info.m_vecVolumes[0].m_strSource, "/h");
    EXPECT_EQ(info.m_vecVolumes[0].m_strDestination, "/c");
    EXPECT_TRUE(info.m_bPrivileged);
    // The entry that crosses 126 characters is kept, the rest dropped.
    std::string expected;
    // Rebuilds the expected text by the same rule. Ten names with their commas make 116
    // characters, the eleventh, CAP_NET_BIND_SERVICE, brings it to 137, and the last three names
    // are left out.
    for (const auto& c : caps) {
        expected += (expected.empty() ? "" : ",") + c;
        if (expected.size() > 126) {
            break;
        }
    }
    EXPECT_EQ(info.m_strCapAdd, expected);
    EXPECT_GT(info.m_strCapAdd.size(), 126u);
    EXPECT_LT(info.m_strCapAdd.size(), 126u + 20u);
    EXPECT_EQ(info.m_strTruncInfo, "env|cap");

    struct Case {
        const char* name;
        const char* json;
        bool result;
        const char* line;  // a line that must be logged, or null
    };
    // Not every gap is fatal: without "config" the line is logged but parsing succeeds, while a
    // "config" without "mounts" fails. The text null is valid JSON, yet it is refused like a
    // broken document because it is no object.
    const Case cases[] = {
        {"empty", "", false, nullptr},
        {"not json", "{oops", false, "failed to parse doc {oops"},
        {"null", "null", false, "failed to parse doc null"},
        {"no config", R"({"runtimeSpec":{"process":{"env":["PATH=/x"]}}})", true,
         "Failed to find config"},
        {"config without mounts", R"({"runtimeSpec":{"process":{"env":["PATH=/x"]}},"config":{}})",
         false, "Failed to find config->mounts"},
        {"no runtime spec", R"({"config":{"mounts":[]}})", false, "Failed to find runtimeSpec"},
        {"no process", R"({"runtimeSpec":{},"config":{"mounts":[]}})", false,
         "Failed to find runtimeSpec->process"},
        {"wrong types", R"({"sandboxID":1,"pid":"12","runtimeSpec":{"process":[]},"config":[]})",
         false, "Failed to find pid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin::LogCapture log;
        DockerInfo r;
        std::string sb;
        EXPECT_EQ(parser.ParseContainerdInfoInspect(c.json, sb, r), c.result);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.Contains(c.line));
        }
        // None of the documents has a numeric pid. The string "12" in the last one is treated as
        // missing and is not converted.
        EXPECT_EQ(r.m_nInitPid, 0u);
    }
}

// Checks how the time left is turned into the timeout of each call. Whole seconds are passed on,
// rounded down, and counted against the nearer of the 5 s budget and the task's deadline.
TEST_F(CriDoubleTest, FetchBudgetFollowsTheDrivenClock)
{
    struct Case {
        const char* name;
        uint64_t taskLeftMs;   // until the task's own deadline
        uint64_t msPerCall;    // how slow the runtime answers
        bool result;
        std::vector<int> timeouts;  // of the inspections, in order
    };
    // In "slow" the first answer takes 1600 ms, which leaves 3400 ms and so a timeout of 3. In
    // "too slow" 2000 ms are left after the first answer, and the second takes 3000 ms, so its
    // result comes too late although the lookup succeeded.
    const Case cases[] = {
        // 5 s budget: the container call gets 5, the sandbox call what is left.
        {"quick", 60000, 0, true, {5, 5}},
        {"slow", 60000, 1600, true, {5, 3}},
        // Answers that use up the budget end the fetch without a result.
        {"too slow", 60000, 3000, false, {5, 2}},
        // The task's deadline is nearer than the budget.
        {"near deadline", 3999, 0, true, {3, 3}},
        // Less than two whole seconds left: not even the client is configured.
        {"no time", 1999, 0, false, {}},
    };
    const std::string c = Id(10), sb = Id(11);
    fake.containers[c] = Found(c, "", "", sb);  // no pod fields: ask the sandbox
    fake.sandboxes[sb] = Found(sb, "web", "shop");
    fake.sandboxes[sb].map["podUid"] = "uid-1";
    fake.sandboxes[sb].map["ip"] = "10.1.1.1";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new parser for each case has no configured client yet, so SetEndpoint is called again
        // and its timeout can be checked.
        DockerContainerParser p;
        p.m_nWorkMode = 3;
        p.m_strK8sRuntimeEndpoint = socketPath;
        p.m_pCriModule = &fake;
        p.m_strK8sClusterId = "cluster-1";
        fake.calls.clear();
        fake.msPerInspection = k.msPerCall;
        Cache::Task t = TaskFor(c);
        // Set relative to the current time, because g_now keeps what the earlier cases added to
        // it.
        t.m_ulDeadline = g_now + k.taskLeftMs;
        ContainerMetadata meta, sandboxMeta;
        EXPECT_EQ(p.QueryContainerMetadata(t, meta, sandboxMeta), k.result);
        std::vector<int> timeouts;
        for (const auto& call : fake.Inspections()) {
            timeouts.push_back(call.timeout);
        }
        EXPECT_EQ(timeouts, k.timeouts);
        if (!k.timeouts.empty()) {
            // The client is configured with half of what is left.
            ASSERT_GE(fake.Count("SetEndpoint"), 1);
            // Integer division: 5 s left give 2, and 3 s left give 1. The entry at index 0 is
            // SetEndpoint, since the client is configured before it is asked anything.
            EXPECT_EQ(fake.calls[0].timeout, k.timeouts[0] / 2);
        } else {
            EXPECT_TRUE(fake.calls.empty());
        }
        if (k.result) {
            // The container's own answer has no pod fields, so all four of these values were taken
            // over from the sandbox.
            EXPECT_EQ(meta.m_strPodName, "web");
            EXPECT_EQ(meta.m_strNamespace, "shop");
            EXPECT_EQ(meta.m_strPodUid, "uid-1");
            EXPECT_EQ(meta.m_strIp, "10.1.1.1");
            // The cluster id is in neither answer. It comes from the parser's settings and is put
            // into both records.
            EXPECT_EQ(meta.m_strClusterId, "cluster-1");
            EXPECT_EQ(sandboxMeta.m_strId, sb);
            EXPECT_EQ(sandboxMeta.m_nKind, 1);
            EXPECT_EQ(sandboxMeta.m_strClusterId, "cluster-1");
            EXPECT_TRUE(t.m_bKindKnown);
        }
    }
}

// Checks when a fetch asks the other kind of inspection and when it follows a container to its
// sandbox. The list of methods asked matters as much as the result: a needless call would spend
// budget.
TEST_F(CriDoubleTest, KindFlipAndSandboxFollowUp)
{
    struct Case {
        const char* name;
        bool askSandbox;
        bool kindKnown;
        std::function<void(FakeCri&)> script;
        bool result;
        std::vector<std::string> asked;  // methods, in order
        // Compared only when the fetch succeeds, so the value in the failing rows has no effect.
        bool sandboxAfter;
    };
    const std::string id = Id(20), sb = Id(21);
    // A flip needs a "not found" answer and a kind that is not confirmed yet. It happens once: in
    // "unknown both ways" both methods say "not found" and the fetch ends after two calls.
    const Case cases[] = {
        {"sandbox asked as container flips once", false, false,
         [&](FakeCri& f) { f.sandboxes[id] = Found(id, "web", "shop"); }, true,
         {"InspectContainer", "InspectPodSandbox"}, true},
        {"confirmed kind does not flip", false, true,
         [&](FakeCri& f) { f.sandboxes[id] = Found(id, "web", "shop"); }, false,
         {"InspectContainer"}, false},
        {"other errors do not flip", false, false,
         [&](FakeCri& f) {
             // Code 14 says nothing about whether the id exists, so the scripted sandbox is not
             // tried although it would have answered.
             f.containers[id] = Failed("14");
             f.sandboxes[id] = Found(id, "web", "shop");
         },
         false, {"InspectContainer"}, false},
        {"unknown both ways", true, false, [](FakeCri&) {}, false,
         {"InspectPodSandbox", "InspectContainer"}, true},
        {"container with pod fields needs no sandbox", false, false,
         [&](FakeCri& f) { f.containers[id] = Found(id, "web", "shop", sb); }, true,
         {"InspectContainer"}, false},
        {"sandbox id is its own id", false, false,
         [&](FakeCri& f) { f.containers[id] = Found(id, "", "", id); }, false,
         {"InspectContainer"}, false},
        {"invalid sandbox id", false, false,
         [&](FakeCri& f) { f.containers[id] = Found(id, "", "", "../etc"); }, false,
         {"InspectContainer"}, false},
        {"sandbox of another pod", false, false,
         [&](FakeCri& f) {
             // The container claims pod "web" and its sandbox says "db". The missing namespace
             // must not be filled in from a sandbox that contradicts the container, so the fetch
             // fails.
             f.containers[id] = Found(id, "web", "", sb);
             f.sandboxes[sb] = Found(sb, "db", "shop");
         },
         false, {"InspectContainer", "InspectPodSandbox"}, false},
        {"sandbox answer without namespace", true, false,
         [&](FakeCri& f) { f.sandboxes[id] = Found(id, "web", ""); }, false,
         {"InspectPodSandbox"}, true},
        {"answer about another id", false, false,
         [&](FakeCri& f) { f.containers[id] = Found(Id(99), "web", "shop"); }, false,
         {"InspectContainer"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCri f;
        c.script(f);
        parser.m_pCriModule = &f;
        // Clearing the interface in use makes the parser take up the new module. Otherwise it
        // would go on calling the fake of the previous round.
        parser.m_pCriInterface = nullptr;
        Cache::Task t = TaskFor(id, c.askSandbox);
        t.m_bKindKnown = c.kindKnown;
        ContainerMetadata meta, sandboxMeta;
        EXPECT_EQ(parser.QueryContainerMetadata(t, meta, sandboxMeta), c.result);
        std::vector<std::string> asked;
        for (const auto& call : f.Inspections()) {
            asked.push_back(call.method);
        }
        EXPECT_EQ(asked, c.asked);
        if (c.result) {
            EXPECT_EQ(t.m_bSandbox, c.sandboxAfter);
            EXPECT_TRUE(t.m_bKindKnown);
            // The kind in the metadata follows the kind the task ended with, after a possible
            // flip: 1 for a sandbox, 0 for a container.
            EXPECT_EQ(meta.m_nKind, c.sandboxAfter ? 1 : 0);
        }
    }
}

// Three reasons to give up before any inspection: a runtime that is not ready, a task from an
// older cache generation, and no registry at all. The container is scripted to be found, so a
// success would show if a check were skipped.
TEST_F(CriDoubleTest, NotReadyOrResetRuntimeIsNotAsked)
{
    fake.ready = false;
    fake.containers[Id(30)] = Found(Id(30), "web", "shop");
    Cache::Task t = TaskFor(Id(30));
    ContainerMetadata meta, sandboxMeta;
    EXPECT_FALSE(parser.QueryContainerMetadata(t, meta, sandboxMeta));
    EXPECT_EQ(fake.Count("IsReady"), 1);
    EXPECT_TRUE(fake.Inspections().empty());

    fake.ready = true;
    Cache::Task old = TaskFor(Id(30));
    // Turning the cache off and on starts a new generation. The task taken just before still
    // carries the old one, so its result would no longer belong in the cache.
    registry->m_metadataCache.SetEnabled(false);
    registry->m_metadataCache.SetEnabled(true);
    EXPECT_FALSE(parser.QueryContainerMetadata(old, meta, sandboxMeta));
    EXPECT_TRUE(fake.Inspections().empty());

    // Without a registry there is no cache to fetch for.
    registry.reset();
    Cache::Task orphan = t;
    EXPECT_FALSE(parser.QueryContainerMetadata(orphan, meta, sandboxMeta));
    EXPECT_TRUE(fake.Inspections().empty());
}

// The worker pass with the real fetch: a failed fetch keeps what it learned
// about the kind for the retry 5000 ms later.
TEST_F(CriDoubleTest, WorkerPassRetriesWithTheLearnedKind)
{
    // Two passes over one id: the first ends without a namespace and puts the task back, the
    // second completes it. The kind learned in the first saves the second a call.
    const std::string id = Id(40);
    fake.sandboxes[id] = Found(id, "web", "");  // a sandbox, but no namespace yet
    Cache& cache = registry->m_metadataCache;
    ASSERT_TRUE(cache.QueueForProcess(id, "nginx", g_now));
    // The same call the worker would be given, passed as a function. The task goes in by
    // reference, which is how the kind learned during the fetch gets back into the cache.
    auto query = [&](Cache::Task& t, ContainerMetadata& m, ContainerMetadata& s) {
        return parser.QueryContainerMetadata(t, m, s);
    };
    // True means that a task was due and was handled, not that its fetch succeeded: this one fails
    // for lack of a namespace.
    ASSERT_TRUE(cache.RunWorkerPass(query));
    EXPECT_EQ(fake.Inspections().size(), 2u);  // container, then the flip
    {
        // The pending map is read under the cache's lock. The block ends before the next
        // RunWorkerPass, which works on the same map.
        hlx::CMutexLockUtil g(cache.m_mtxCache);
        const Cache::Task& task = cache.m_mapPending.at(id).m_task;
        EXPECT_TRUE(task.m_bSandbox);
        EXPECT_TRUE(task.m_bKindKnown);
        EXPECT_EQ(task.m_ulNotBefore, g_now + 5000);
    }
    fake.sandboxes[id] = Found(id, "web", "shop");
    // One millisecond short of the retry time. The pass finds nothing due, and the next step of 1
    // ms makes the task due exactly at its limit.
    g_now += 4999;
    EXPECT_FALSE(cache.RunWorkerPass(query));
    g_now += 1;
    ASSERT_TRUE(cache.RunWorkerPass(query));
    // Two inspections from the first pass and one from this one. The kind is confirmed, so the
    // sandbox is asked directly without trying the container first.
    EXPECT_EQ(fake.Inspections().size(), 3u);
    EXPECT_EQ(fake.Inspections().back().method, "InspectPodSandbox");
    DockerInfo info;
    ASSERT_TRUE(registry->GetDockerMetadataByContainerID(id, info));
    EXPECT_EQ(info.m_strPodName, "web");
    EXPECT_EQ(info.m_strNamespace, "shop");
    // The node name is not part of the runtime's answer. It comes from the parser's settings.
    EXPECT_EQ(info.m_strNodeName, "node-a");
    EXPECT_TRUE(info.m_bK8s);
}

}  // namespace
