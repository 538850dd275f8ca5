// Work mode 3 end to end against a real containerd, through the real dlopen
// of our client: the full container record with the upper directory of the
// container's real overlay root, the pause sandbox, an id containerd does not
// know, the sandbox flip, and the metadata worker pass feeding the registry.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "CriTestEnv.h"
#include "container/cri/CriBase.h"
#include "container/messages/DockerMetaSender.h"
#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/HlxTickClock.h"
#include "host/HlxUtil.h"
#include "host/standin/Standin.h"
#include "support/ChildProcess.h"
#include "tests/runtime/RuntimeFixture.h"

namespace {

using Cache = CContainerMetadataCache;

// Sixty-four hex digits, the shape of a real container id, so the runtime has to look it up and
// the failure is "not found" rather than a malformed id.
const char* kUnknownId = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Reads through the stream buffer until end of file, which suits /proc files because they report a
// size of zero. A file that cannot be opened gives an empty string and no error, so callers notice
// only through their own checks.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The upper directory of the overlay mounted at the process's root, read
// straight from its mount table.
std::string RootUpperDir(uint32_t pid)
{
    // The mount table is the one the given process sees, so the container's own root appears here
    // and not the host's.
    std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/mountinfo"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, parent, dev, root, mountPoint;
        // The first five fields of a mountinfo line are mount id, parent id, device, root and
        // mount point; the overlay options come later in the line. Only the fifth field has to be
        // "/", since a container may have other mounts besides its root.
        f >> id >> parent >> dev >> root >> mountPoint;
        size_t at = line.find("upperdir=");
        if (mountPoint == "/" && at != std::string::npos) {
            size_t end = line.find(',', at);
            // Nine is the length of "upperdir=". For "upperdir=/x/fs,workdir=/y" found at 0, the
            // comma is at 14 and 14 - 0 - 9 = 5 characters, "/x/fs", are returned. Without a
            // following comma the rest of the line is taken.
            return line.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
        }
    }
    // Reached when the process is gone or its root is not an overlay. An empty string can equal an
    // empty record field, so a caller needs a second check beside the comparison.
    return std::string();
}

// Holds a parser of its own for each test, while the containerd and the pod are borrowed from the
// shared environment and outlive the test. Tests must therefore leave the shared pod running and
// unchanged in the properties that others compare.
class ContainerdInspectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        containerd = critest::SharedContainerd(why);
        ASSERT_NE(containerd, nullptr) << why;
        pod = critest::SharedWebPod(why);
        ASSERT_NE(pod, nullptr) << why;
        // Has to be set before the parser's first CRI call, because the client library is looked
        // up in the application directory at that moment.
        standin::SetApplicationDirPath(critest::AppDirWithClient());
        // Tests compare exact report counts, so reports left by an earlier test would make them
        // fail.
        standin::ClearExceptionReports();
        // A static member that outlives each test's parser; zeroing it gives every test the same
        // starting point for the CRI error log.
        DockerContainerParser::m_tCriErrorLogTime = 0;
        parser.m_nWorkMode = 3;
        parser.m_strK8sRuntimeEndpoint = containerd->Socket();
        parser.m_strK8sNodeName = "node-a";
    }
    void TearDown() override { standin::SetApplicationDirPath(""); }

    fixture::Containerd* containerd = nullptr;
    const critest::SharedPod* pod = nullptr;
    DockerContainerParser parser;
};

// Success is signalled by returning the init pid that was passed in; the not-found test below
// shows 0 for failure. The record is compared partly with fixture values and partly with what the
// runtime and the kernel report independently.
TEST_F(ContainerdInspectTest, ContainerRecordIsComplete)
{
    DockerInfo info;
    uint32_t failKind = 0;
    ASSERT_EQ(parser.CreateContainerdInfoByID(pod->containerId, pod->containerPid, info, failKind, ""),
              pod->containerPid);
    EXPECT_EQ(failKind, 0u);
    // The Kubernetes pointer and the general one must name the same client, so that both uses talk
    // to the endpoint configured here.
    EXPECT_EQ(parser.m_pK8sCriInterface, parser.m_pCriInterface);
    EXPECT_EQ(parser.m_strCriEndpoint, containerd->Endpoint());

    EXPECT_EQ(info.m_strId, pod->containerId);
    EXPECT_EQ(info.m_strName, "app");
    EXPECT_EQ(info.m_strImage, containerd->ToolsImage());
    EXPECT_EQ(info.m_strImageId.compare(0, 7, "sha256:"), 0);
    EXPECT_EQ(info.m_strSandboxId, pod->pod.id);
    EXPECT_EQ(info.m_nInitPid, pod->containerPid);
    EXPECT_FALSE(info.m_bSandbox);
    // Only the length is checked because the time varies by run; a UTC stamp to the second such as
    // 2024-01-02T03:04:05Z has 10 + 1 + 8 + 1 = 20 characters.
    EXPECT_EQ(info.m_strStartTime.size(), 20u) << info.m_strStartTime;
    EXPECT_EQ(info.m_vecArgs, (std::vector<std::string>{"/bin/sleep", "3600"}));
    EXPECT_EQ(info.m_strWorkDir, "/tmp");
    EXPECT_EQ(info.m_strContainerType, "batch");
    // Compares from position 0, so an entry shorter than the prefix simply does not match. Passing
    // "NAME=" matches any value, while "NAME=value" also matches longer values that start the same
    // way.
    auto hasEnv = [&](const std::string& prefix) {
        return std::any_of(info.m_vecEnvs.begin(), info.m_vecEnvs.end(),
                           [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
    };
    EXPECT_TRUE(hasEnv("PATH="));
    EXPECT_TRUE(hasEnv("KUBERNETES_SERVICE_HOST=10.96.0.1"));
    // The container type is checked in its own field above; this variable must not appear in the
    // recorded environment.
    EXPECT_FALSE(hasEnv("QPX_CONTAINER_TYPE"));
    // The permitted set as the runtime reports it, cut after the entry that
    // passes 126 characters (the default set alone is longer than that).
    ICRIBase::StringMap answer;
    {
        // Calls on the shared client go under the parser's CRI lock. The inner block releases it
        // before the JSON work, which needs only the local copy of the answer.
        hlx::CMutexLockUtil g(parser.m_mtxCri);
        ASSERT_TRUE(parser.m_pCriInterface->InspectContainer(pod->containerId, answer, 5));
    }
    Json::Value spec;
    ASSERT_TRUE(Json::Reader().parse(answer["info"], spec));
    std::string caps;
    for (const auto& c : spec["runtimeSpec"]["process"]["capabilities"]["permitted"]) {
        // The length is tested after the append, so the last name stays whole and the text may
        // exceed the limit. At 120 characters, adding ",CAP_KILL" gives 129, which is over 126 and
        // ends the loop.
        caps += (caps.empty() ? "" : ",") + c.asString();
        if (caps.size() > 126) {
            break;
        }
    }
    EXPECT_EQ(info.m_strCapAdd, caps);
    // Names the field that was cut. It is expected only because the permitted set is long enough
    // to hit the limit; a fixture with few capabilities would need another expectation here.
    EXPECT_EQ(info.m_strTruncInfo, "cap");
    // The record may list other mounts too, so one entry with both the right source and the right
    // destination is enough, in any position.
    bool volume = false;
    for (const auto& v : info.m_vecVolumes) {
        volume |= v.m_strSource == pod->hostMount && v.m_strDestination == "/data";
    }
    EXPECT_TRUE(volume);
    EXPECT_FALSE(info.m_bPrivileged);
    // gethostname need not terminate a truncated name; the zeroed buffer and the size reduced by
    // one guarantee a terminator.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(info.m_strHostName, host);  // the runtime's HOSTNAME entry

    // The upper directory is the container's real one: what the container
    // writes shows up there.
    EXPECT_EQ(info.m_strFsType, "overlay");
    // Stops the test on a mismatch, because the marker check below only means something with the
    // right directory.
    ASSERT_EQ(info.m_strUpperDir, RootUpperDir(pod->containerPid));
    // Also rules out the case where both sides of the comparison above are empty, and shows that
    // the layer belongs to the fixture's own containerd.
    EXPECT_EQ(info.m_strUpperDir.compare(0, containerd->Dir().size(), containerd->Dir()), 0);
    const std::string marker = "marker-" + std::to_string(::getpid());
    // The /proc root link leads into the container's mount namespace, so the write goes through
    // its overlay. The temporary stream closes at the end of the statement, which puts the file in
    // place before the stat.
    std::ofstream("/proc/" + std::to_string(pod->containerPid) + "/root/" + marker) << "x";
    struct stat st;
    EXPECT_EQ(::stat((info.m_strUpperDir + "/" + marker).c_str(), &st), 0);
}

// The engine inspection's entry point takes the CRI path in mode 3 and
// completes the record (identity checks on the real cgroup and namespaces),
// then hands it to the metadata cache.
TEST_F(ContainerdInspectTest, InspectionEntryPointInMode3)
{
    DockerMng registry;
    registry.m_metadataCache.SetEnabled(true);
    // The entry point takes the cgroup text from its caller, so the test reads the real one here,
    // just as it passes the real pid.
    const std::string cgroupText = ReadText("/proc/" + std::to_string(pod->containerPid) + "/cgroup");
    DockerInfo info;
    uint32_t status = 0;
    ASSERT_EQ(parser.CreateDockerInfoByID(pod->containerId, pod->containerPid, info, status, cgroupText,
                                          "sleep"),
              pod->containerPid);
    EXPECT_TRUE(info.m_bComplete);
    EXPECT_EQ(info.m_strId, pod->containerId);
    EXPECT_EQ(info.m_strSandboxId, pod->pod.id);
    // The id is only a part of the cgroup path, so it is searched for and not compared whole.
    EXPECT_NE(info.m_strCgroup.find(pod->containerId), std::string::npos) << info.m_strCgroup;
    EXPECT_EQ(info.m_strFsType, "overlay");
    EXPECT_EQ(info.m_strUpperDir, RootUpperDir(pod->containerPid));
    // The start time and the namespace link differ on each run; being filled in shows that the
    // process behind the pid was examined.
    EXPECT_NE(info.m_ulInitStartTime, 0u);
    EXPECT_FALSE(info.m_strMntNsLink.empty());
}

// The same call serves sandboxes: given the pod's id and the pause process, it must return a
// record marked as a sandbox. Its name is then the pod's, "web", where the container's record has
// "app".
TEST_F(ContainerdInspectTest, PauseProcessGivesTheSandboxRecord)
{
    std::string comm;
    // Confirms that the fixture's pid really is the pause process; otherwise the sandbox checks
    // below would be made against the wrong process.
    ASSERT_TRUE(hlx::CFileUtil::ReadLine("/proc/" + std::to_string(pod->pausePid) + "/comm", comm, true));
    ASSERT_EQ(comm, "pause");
    DockerInfo info;
    uint32_t failKind = 0;
    ASSERT_EQ(parser.CreateContainerdInfoByID(pod->pod.id, pod->pausePid, info, failKind, "sleep"),
              pod->pausePid);
    EXPECT_TRUE(info.m_bSandbox);
    EXPECT_EQ(info.m_strId, pod->pod.id);
    EXPECT_EQ(info.m_strName, "web");
    EXPECT_EQ(info.m_strImage, containerd->PauseImage());
    EXPECT_EQ(info.m_strFsType, "overlay");
    EXPECT_EQ(info.m_strUpperDir, RootUpperDir(pod->pausePid));
}

TEST_F(ContainerdInspectTest, UnknownContainerIsNotFound)
{
    DockerInfo info;
    // An arbitrary start value: finding 42 afterwards proves that this failure leaves the caller's
    // variable alone, which a start value of 0 could not show.
    uint32_t failKind = 42;
    standin::LogCapture log;
    EXPECT_EQ(parser.CreateContainerdInfoByID(kUnknownId, pod->containerPid, info, failKind, ""), 0u);
    EXPECT_EQ(failKind, 42u);
    // One failed lookup yields two reports, a general one and one that carries the runtime's
    // status; 5 is gRPC's NOT_FOUND, the same number as in the log line.
    EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 20), 1);
    EXPECT_EQ(standin::CountExceptions("container_info_errno", 5), 1);
    EXPECT_TRUE(log.Contains(std::string("cri interface get container info error, err_code: 5 id: ") +
                             kUnknownId));
    EXPECT_EQ(info.m_strId, "");
    // A missing container is an ordinary answer from a working runtime, so it does not stay behind
    // as the parser's last CRI error.
    EXPECT_EQ(parser.m_nCriLastError, 0);
}

class ContainerdMetadataTest : public ContainerdInspectTest {
protected:
    void SetUp() override
    {
        ContainerdInspectTest::SetUp();
        // A failed ASSERT in the base only leaves the base's function, so without this check the
        // set-up would carry on with no containerd or pod.
        if (HasFatalFailure()) {
            return;
        }
        registry = std::make_unique<DockerMng>();
        registry->m_metadataCache.SetEnabled(true);
    }
    void TearDown() override
    {
        // Takes things down in the reverse order of SetUp, the registry before the base's state.
        registry.reset();
        ContainerdInspectTest::TearDown();
    }

    // Builds by hand a task that can be passed straight to the parser without going through the
    // queue. The deadline lies 60000 clock units ahead, and the generation is the cache's current
    // one, so the task does not count as outdated.
    Cache::Task TaskFor(const std::string& id, bool sandbox)
    {
        Cache::Task t;
        t.m_strId = id;
        t.m_bSandbox = sandbox;
        t.m_ulDeadline = hlx::CGetTickClock::GetOsClock() + 60000;
        t.m_ulGeneration = registry->m_metadataCache.Generation();
        return t;
    }

    // Connects the cache's worker to the parser. The function captures the fixture, so it must not
    // be kept beyond the test.
    Cache::QueryFn Query()
    {
        return [this](Cache::Task& t, ContainerMetadata& m, ContainerMetadata& s) {
            return parser.QueryContainerMetadata(t, m, s);
        };
    }

    std::unique_ptr<DockerMng> registry;
};

// A sandbox id is queued with the wrong kind. The container lookup does not know it, so the query
// has to turn to the sandbox and correct the task in place, letting the caller see which kind it
// was.
TEST_F(ContainerdMetadataTest, SandboxQueuedAsContainerFlips)
{
    Cache::Task t = TaskFor(pod->pod.id, false);
    ContainerMetadata meta, sandboxMeta;
    ASSERT_TRUE(parser.QueryContainerMetadata(t, meta, sandboxMeta));
    EXPECT_TRUE(t.m_bSandbox);
    EXPECT_TRUE(t.m_bKindKnown);
    EXPECT_EQ(meta.m_nKind, 1);
    EXPECT_EQ(meta.m_strPodName, "web");
    EXPECT_EQ(meta.m_strNamespace, "shop");
    EXPECT_EQ(meta.m_strPodUid, pod->pod.uid);
    EXPECT_EQ(meta.m_strNodeName, "node-a");

    // An id that is neither container nor sandbox settles nothing: the query fails and the kind
    // stays open.
    Cache::Task unknown = TaskFor(kUnknownId, false);
    EXPECT_FALSE(parser.QueryContainerMetadata(unknown, meta, sandboxMeta));
    EXPECT_FALSE(unknown.m_bKindKnown);
}

TEST_F(ContainerdMetadataTest, ProcessEventToPodFieldsThroughTheWorkerPass)
{
    // The process's cgroup names its container, as the event path sees it.
    const std::string cgroup = ReadText("/proc/" + std::to_string(pod->containerPid) + "/cgroup");
    // Parent, id and line end are matched together, so the id must be the last component of the
    // path and lie directly under the pod's cgroup.
    ASSERT_NE(cgroup.find(pod->pod.cgroupParent + "/" + pod->containerId + "\n"), std::string::npos)
        << cgroup;
    std::string comm;
    ASSERT_TRUE(hlx::CFileUtil::ReadLine("/proc/" + std::to_string(pod->containerPid) + "/comm", comm, true));
    Cache& cache = registry->m_metadataCache;
    ASSERT_TRUE(cache.QueueForProcess(pod->containerId, comm, hlx::CGetTickClock::GetOsClock()));
    EXPECT_EQ(cache.GetCounters().m_nPending, 1u);

    // The pass runs on the test's own thread, so its results can be checked at once, without
    // waiting.
    ASSERT_TRUE(cache.RunWorkerPass(Query()));
    Cache::Counters c = cache.GetCounters();
    EXPECT_EQ(c.m_nPending, 0u);
    EXPECT_EQ(c.m_nEntries, 1u);  // the labels named the pod: no sandbox call
    EXPECT_GT(c.m_nMetadataBytes, 389u);

    DockerInfo info;
    ASSERT_TRUE(registry->GetDockerMetadataByContainerID(pod->containerId, info));
    EXPECT_TRUE(info.m_bK8s);
    EXPECT_EQ(info.m_strPodName, "web");
    EXPECT_EQ(info.m_strNamespace, "shop");
    EXPECT_EQ(info.m_strPodUid, pod->pod.uid);
    EXPECT_EQ(info.m_strSandboxId, pod->pod.id);
    EXPECT_EQ(info.m_strName, "app");
    EXPECT_EQ(info.m_strImage, containerd->ToolsImage());
    EXPECT_EQ(info.m_strNodeName, "node-a");
    // Known now: a later event queues nothing.
    EXPECT_TRUE(cache.QueueForProcess(pod->containerId, comm, hlx::CGetTickClock::GetOsClock()));
    // The queue call above returns true although it adds nothing, so only the pending count shows
    // that a known id is not fetched again.
    EXPECT_EQ(cache.GetCounters().m_nPending, 0u);
}

// Uses a pod of its own, because the shared one has labelled containers. The pass must notice that
// the container's answer names no pod and query its sandbox as well, which leaves two entries
// where the labelled case leaves one.
TEST_F(ContainerdMetadataTest, PodFieldsFromTheSandboxWhenTheContainerHasNoLabels)
{
    fixture::CriPodSpec ps;
    ps.name = "batch";
    ps.ns = "jobs";
    fixture::CriPod batch;
    std::string error;
    ASSERT_TRUE(containerd->RunPod(ps, batch, error)) << error;
    fixture::CriContainerSpec cs;
    cs.name = "worker";
    cs.kubeletLabels = false;
    std::string id;
    ASSERT_TRUE(containerd->RunContainer(batch, cs, id, error)) << error;

    Cache& cache = registry->m_metadataCache;
    ASSERT_TRUE(cache.QueueForProcess(id, "sleep", hlx::CGetTickClock::GetOsClock()));
    ASSERT_TRUE(cache.RunWorkerPass(Query()));
    EXPECT_EQ(cache.GetCounters().m_nEntries, 2u);  // the container and its sandbox
    DockerInfo info;
    ASSERT_TRUE(registry->GetDockerMetadataByContainerID(id, info));
    EXPECT_EQ(info.m_strPodName, "batch");
    EXPECT_EQ(info.m_strNamespace, "jobs");
    EXPECT_EQ(info.m_strPodUid, batch.uid);
    EXPECT_EQ(info.m_strSandboxId, batch.id);
    DockerInfo sandbox;
    // The sandbox was cached under its own id, so it can be looked up directly although no event
    // named it.
    ASSERT_TRUE(registry->GetDockerMetadataByContainerID(batch.id, sandbox));
    EXPECT_EQ(sandbox.m_strPodName, "batch");
    EXPECT_TRUE(containerd->RemovePod(batch.id));
}

// End to end through the processor: a process event names a container of a
// pod, and the processor's own thread fetches its metadata from containerd
// into the registry's cache, where lookups by id find the pod.
TEST_F(ContainerdMetadataTest, TheProcessorsThreadFetchesWhatAnEventQueued)
{
    registry.reset();  // the processor's Init makes the registry and the sender
    rtest::OwnProcessesUtil none;  // no other test's shims or kubelets
    // The override lives on this function's stack, so the default has to be put back before the
    // function returns.
    standin::SetProcessUtil(&none);
    standin::SetSleepScalePercent(1);
    auto proc = std::make_unique<CDockerProcessor>();
    // The parser is set up before Init, since the processor's thread will use these settings.
    proc->m_parser.m_nWorkMode = 3;
    proc->m_parser.m_strK8sRuntimeEndpoint = containerd->Socket();
    proc->m_parser.m_bK8sInited = true;
    proc->m_parser.m_strK8sNodeName = "node-a";
    proc->SetEnableProc(true);
    ASSERT_TRUE(proc->Init());
    DockerMng* mng = CSingleton<DockerMng>::m_pInstance;
    ASSERT_NE(mng, nullptr);

    // A short cgroup text: the event is not queued for registration, only
    // its container's metadata.
    CProcInfo rec(pod->containerPid, 1, 1);
    rec.m_strContainerId = pod->containerId;
    rec.m_strComm = "sleep";
    rec.m_strCgroup = "0::/";
    CProcInfo* p = &rec;
    EXPECT_FALSE(proc->EventCallBack(p));
    DockerInfo info;
    const bool fetched = ChildProcess::WaitFor([&] {
        // Cleared on each poll so that fields from an earlier attempt cannot satisfy the test. A
        // pod name is required as well, because finding a record does not yet mean that its pod
        // fields have arrived.
        info = DockerInfo();
        return mng->GetDockerMetadataByContainerID(pod->containerId, info) && !info.m_strPodName.empty();
    }, 30000);
    // The processor goes first, since its thread uses the registry and the sender deleted below.
    // The result is held in a flag and asserted only after the clean-up, so a time-out cannot skip
    // these steps.
    proc->UnInit();
    proc.reset();
    if (CDockerMetaSender* sender = CSingleton<CDockerMetaSender>::m_pInstance) {
        sender->UnInit();
        delete sender;
    }
    // The singletons are deleted directly and not released through their reference counts, so the
    // counts are reset by hand.
    CSingleton<CDockerMetaSender>::m_nRef = 0;
    delete CSingleton<DockerMng>::m_pInstance;
    CSingleton<DockerMng>::m_nRef = 0;
    standin::SetSleepScalePercent(100);
    standin::SetProcessUtil(standin::DefaultProcessUtil());

    ASSERT_TRUE(fetched);
    EXPECT_EQ(info.m_strPodName, "web");
    EXPECT_EQ(info.m_strNamespace, "shop");
    EXPECT_EQ(info.m_strPodUid, pod->pod.uid);
    EXPECT_EQ(info.m_strSandboxId, pod->pod.id);
    EXPECT_EQ(info.m_strNodeName, "node-a");
}

}  // namespace
