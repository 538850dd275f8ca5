// The processor's start and stop, its switches and the passes of its thread:
// what Init brings up (and what it leaves alone on a host without container
// support), repeated Init and UnInit, switching processing off and on while
// running, and collection rules leading to one rescan at the tenth pass.
#include <dirent.h>
#include <sys/personality.h>

#include <fstream>

#include "tests/processor/ProcessorFixture.h"

namespace {

using ptest::kFakePidBase;
using ptest::WaitUntil;

const char* const kK8sInfo = "T_MSG_NEW_BRUME_INFO";
const char* const kRequest = "INTERNAL_MSG_REQUEST_CONTAINER_INFO";
const char* const kRescan = "start to refresh sys docker";

class LifecycleTest : public FakeEngineFixture<ptest::ProcessorTest> {
protected:
    // One ten-second pass of the thread: an exit is queued, the tick clock
    // moves past the mark, and the pass has run once the queue is empty.
    void RunOnePass()
    {
        ASSERT_TRUE(m_proc->ProcExitEventCallBack(kFakePidBase + 1));
        standin::AdvanceTickClock(10001);
        ASSERT_TRUE(WaitUntil([this] {
            hlx::CMutexLockUtil lock(m_proc->m_lockExitQueue);
            return m_proc->m_listExitPids.empty();
        }));
    }
};

TEST_F(LifecycleTest, InitOnAHostWithoutContainerSupportStartsNothing)
{
    CDockerProcessor& proc = MakeProcessor(false);
    const size_t points = standin::MonitorPointCount();
    // The kernel reports a 2.6 release to this thread, as on a host too old
    // for containers.
    const int saved = personality(0xffffffff);
    ASSERT_NE(personality(static_cast<unsigned long>(saved) | UNAME26), -1);
    const bool started = proc.Init();
    personality(static_cast<unsigned long>(saved));

    EXPECT_FALSE(started);
    EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 1), 1);
    EXPECT_FALSE(proc.IsThreadRunning());
    EXPECT_EQ(proc.m_bThrdExit.load(), 1);
    EXPECT_EQ(proc.m_pPodWorker, nullptr);
    EXPECT_EQ(CSingleton<CDockerMetaSender>::m_pInstance, nullptr);
    EXPECT_EQ(Registry(), nullptr);
    EXPECT_EQ(standin::HandlerCount(kK8sInfo), 0u);
    EXPECT_EQ(standin::MonitorPointCount(), points);
}

TEST_F(LifecycleTest, InitTwiceStartsOnceAndUnInitOnAStoppedProcessorDoesNothing)
{
    const size_t points = standin::MonitorPointCount();
    CDockerProcessor& proc = StartProcessor();
    ASSERT_TRUE(proc.IsThreadRunning());
    CVexdPodWorker* worker = proc.m_pPodWorker;
    ASSERT_NE(worker, nullptr);
    EXPECT_TRUE(proc.Init());
    EXPECT_EQ(proc.m_pPodWorker, worker);
    EXPECT_EQ(standin::HandlerCount(kK8sInfo), 1u);
    EXPECT_EQ(standin::HandlerCount(kRequest), 1u);
    EXPECT_EQ(standin::MonitorPointCount(), points + 1);

    proc.UnInit();
    EXPECT_FALSE(proc.IsThreadRunning());
    EXPECT_EQ(proc.m_pPodWorker, nullptr);
    EXPECT_EQ(standin::HandlerCount(kK8sInfo), 0u);
    EXPECT_EQ(standin::MonitorPointCount(), points);

    // A second UnInit leaves the registry alone.
    ptest::KernelContainer c;
    ASSERT_TRUE(c.Ok());
    ASSERT_TRUE(Registry()->TryAddContainer(c.InitPid(), c.Record()));
    proc.UnInit();
    EXPECT_TRUE(Registered(c.InitPid()));

    // And the processor starts again.
    EXPECT_TRUE(proc.Init());
    EXPECT_TRUE(WaitUntil([&] { return proc.IsThreadRunning(); }));
    EXPECT_EQ(standin::HandlerCount(kK8sInfo), 1u);
}

TEST_F(LifecycleTest, InitGoesOnWithoutTheK8sInfoHandlerWhenItCannotBeMade)
{
    standin::LogCapture log;
    CDockerProcessor& proc = MakeProcessor(false);
    proc.SetK8sHandlerAllocForTest([]() -> CK8sInfoUpdateProtocolHandler* { return nullptr; });
    proc.SetEnableProc(true);
    ASSERT_TRUE(proc.Init());
    EXPECT_EQ(log.Count("dockerprocessor get k8s info update handler error.", 3), 1);
    EXPECT_EQ(log.Count("dockerprocessor add k8s info update handler error."), 0);
    EXPECT_EQ(proc.m_pK8sHandler, nullptr);
    EXPECT_EQ(standin::HandlerCount(kK8sInfo), 0u) << "nothing registered in its place";
    // The rest of Init went on: the pod worker and the thread run.
    EXPECT_NE(proc.m_pPodWorker, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("DockerProcessor run enter"); }));
    proc.UnInit();
    EXPECT_FALSE(proc.IsThreadRunning());

    // The seam removed: the handler is made and registered again.
    proc.SetK8sHandlerAllocForTest(nullptr);
    ASSERT_TRUE(proc.Init());
    EXPECT_NE(proc.m_pK8sHandler, nullptr);
    EXPECT_EQ(standin::HandlerCount(kK8sInfo), 1u);
    EXPECT_EQ(log.Count("dockerprocessor get k8s info update handler error."), 1);
}

// Threads of this program with the given name (as the kernel keeps it: the
// first 15 characters).
int ThreadsNamed(const std::string& name)
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) {
        return -1;
    }
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(in, comm);
        n += comm == name.substr(0, 15);
    }
    closedir(d);
    return n;
}

TEST_F(LifecycleTest, UnInitStopsTheHeartbeatThread)
{
    CDockerProcessor& proc = StartProcessor();
    const int before = ThreadsNamed("docker_heartbeat");
    proc.SetRunCContainerHeartbeatEnable(true);
    ASSERT_TRUE(WaitUntil([&] { return ThreadsNamed("docker_heartbeat") == before + 1; }));
    ASSERT_TRUE(Registry()->IsThreadRunning());
    proc.UnInit();
    EXPECT_FALSE(Registry()->IsThreadRunning());
    EXPECT_EQ(ThreadsNamed("docker_heartbeat"), before);
    // Switched on again by the host, it runs again.
    proc.SetRunCContainerHeartbeatEnable(true);
    EXPECT_TRUE(WaitUntil([&] { return Registry()->IsThreadRunning(); }));
    proc.SetRunCContainerHeartbeatEnable(false);
    EXPECT_FALSE(Registry()->IsThreadRunning());
}

// The upkeep passes read the registry's counts; the tables they react to are
// too large to build, so the counts read are the registry's own plus a pad.
class UpkeepTest : public LifecycleTest {
protected:
    void SetUp() override
    {
        LifecycleTest::SetUp();
        MakeProcessor(true).SetEnableProc(true);
        ASSERT_TRUE(m_served.Ok() && m_unserved.Ok());
        ptest::ServeContainer(m_engine, m_served);  // the engine knows only this one
    }
    // Both containers registered, as a rescan long ago left them.
    void Register()
    {
        Registry()->ClearCache();
        ASSERT_TRUE(Registry()->TryAddContainer(m_served.InitPid(), m_served.Record()));
        ASSERT_TRUE(Registry()->TryAddContainer(m_unserved.InitPid(), m_unserved.Record()));
    }
    // The first `reads` reads of the counts get the pads added.
    void Pad(uint32_t procs, uint32_t containers, int reads)
    {
        m_nReads = 0;
        m_proc->SetRegistryCountsForTest([this, procs, containers, reads](uint32_t& p, uint32_t& c) {
            Registry()->GetPidDockerCount(p, c);
            if (m_nReads++ < reads) {
                p += procs;
                c += containers;
            }
        });
    }

    ptest::KernelContainer m_served;
    ptest::KernelContainer m_unserved;
    int m_nReads = 0;
};

TEST_F(UpkeepTest, CacheCapacityRescansAndClearsWhatStaysOver)
{
    const uint32_t maxPids = DockerMng::kMaxPidMap;
    const uint32_t maxContainers = DockerMng::kMaxDockerMap;
    struct Case {
        const char* what;
        uint32_t padProcs;       // on top of the registry's 2 pids
        uint32_t padContainers;  // on top of its 2 containers
        int overReads;           // reads that see the pad
        bool over;
        bool stillOver;
    } cases[] = {
        {"pids at the limit", maxPids - 2, 0, 2, false, false},
        {"containers at the limit", 0, maxContainers - 2, 2, false, false},
        {"pids over, the rescan ends it", maxPids - 1, 0, 1, true, false},
        {"containers over, the rescan ends it", 0, maxContainers - 1, 1, true, false},
        {"still over after the rescan", maxPids, 0, 2, true, true},  // 1 pid left: still over
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Register();
        Pad(c.padProcs, c.padContainers, c.overReads);
        standin::ClearExceptionReports();
        standin::LogCapture log;
        m_proc->CheckCacheCapacity();
        EXPECT_EQ(log.Count("checkCacheCapacity docker mng cache excceed max, need reset", 3), c.over ? 1 : 0);
        EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 3), c.over ? 1 : 0);
        EXPECT_EQ(log.Count(kRescan), c.over ? 1 : 0);
        EXPECT_EQ(log.Count("checkCacheCapacity after refreshsysdocker, exceed max capacity", 3), c.stillOver ? 1 : 0);
        // Untouched, rebuilt from what the engine knows, or emptied.
        EXPECT_EQ(Registered(m_served.InitPid()), !c.stillOver);
        EXPECT_EQ(Registered(m_unserved.InitPid()), !c.over);
    }
}

TEST_F(UpkeepTest, SanityRescansWhenTheRegistryHoldsMoreThanRuns)
{
    struct Case {
        const char* what;
        uint32_t padProcs;
        uint32_t padContainers;
        bool enabled;
        bool insane;
    } cases[] = {
        {"agrees with the host", 0, 0, true, false},
        {"more containers than run", 0, 1000, true, true},
        {"65536 pids", 65536 - 2, 0, true, false},
        {"more than 65536 pids", 65536 - 1, 0, true, true},
        {"processing off", 0, 1000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_proc->SetEnableProc(c.enabled);
        Register();
        Pad(c.padProcs, c.padContainers, 1);
        standin::ClearExceptionReports();
        standin::LogCapture log;
        m_proc->CheckSanity();
        const std::string instances = std::to_string(2 + c.padContainers);
        EXPECT_EQ(log.Count("Docker Processor CheckSanity false, " + instances + ", ", 3), c.insane ? 1 : 0);
        EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 11), c.insane ? 1 : 0);
        EXPECT_EQ(log.Count(kRescan), c.insane ? 1 : 0);
        EXPECT_EQ(Registered(m_unserved.InitPid()), !c.insane) << "a rescan keeps what the engine knows";
        EXPECT_TRUE(Registered(m_served.InitPid()));
        const std::string last = "Docker Processor CheckSanity instance " + instances + ", rinstance ";
        const std::string procs = ", proc " + std::to_string(2 + c.padProcs);
        int lines = 0;
        for (const std::string& line : log.Lines()) {
            if (line.find(last) != std::string::npos) {
                ++lines;
                EXPECT_EQ(line.compare(line.size() - procs.size(), procs.size(), procs), 0) << line;
            }
        }
        EXPECT_EQ(lines, c.enabled ? 1 : 0);
    }
}

TEST_F(LifecycleTest, SwitchingOffEmptiesRegistryAndCacheAndOnRescansFirst)
{
    CDockerProcessor& proc = StartProcessor();
    ptest::KernelContainer c;
    ASSERT_TRUE(c.Ok());
    ptest::ServeContainer(m_engine, c);
    const uint32_t second = c.Exec();
    ASSERT_NE(second, 0u);
    ASSERT_TRUE(proc.ProcessPidIfNotExist(second, "", "", ""));
    ASSERT_TRUE(Registered(c.InitPid()));
    ASSERT_TRUE(Registered(second));
    CContainerMetadataCache& cache = Registry()->m_metadataCache;
    CContainerMetadataCache::Counters before = cache.GetCounters();
    EXPECT_NE(before.m_nPending + before.m_nEntries, 0u) << "registration queued metadata work";
    const std::string line = "DockerProcessor==>Docker_Proc:2,Docker_Instance:1,Zombie:0,Image:1,CRI_Pending:" +
                             std::to_string(before.m_nPending) + ",";
    EXPECT_EQ(proc.GetMonitorInfo().compare(0, line.size(), line), 0) << proc.GetMonitorInfo();

    proc.SetEnableProc(false);
    EXPECT_EQ(ContainerCount(), 0u);
    EXPECT_FALSE(Registered(second));
    CContainerMetadataCache::Counters after = cache.GetCounters();
    EXPECT_EQ(after.m_nPending + after.m_nEntries + after.m_nTaskBytes + after.m_nMetadataBytes, 0u);
    {
        hlx::CMutexLockUtil lock(cache.m_mtxCache);
        EXPECT_FALSE(cache.m_bEnabled);
    }
    EXPECT_EQ(proc.GetMonitorInfo(), "");
    CProcInfo* rec = RecordOf(second);
    ASSERT_NE(rec, nullptr);
    EXPECT_FALSE(proc.EventCallBack(rec));
    EXPECT_FALSE(proc.ProcExitEventCallBack(second));
    EXPECT_EQ(proc.TryCreatDockerPid(second, rec), 0u);
    m_pMng->PutProcInfo(rec);

    // On again: the host is rescanned before the call returns, so the
    // container is back before any event of it is handled.
    standin::LogCapture log;
    proc.SetEnableProc(true);
    EXPECT_EQ(log.Count(kRescan), 1);
    EXPECT_TRUE(Registered(c.InitPid()));
    {
        hlx::CMutexLockUtil lock(cache.m_mtxCache);
        EXPECT_TRUE(cache.m_bEnabled);
    }
}

TEST_F(LifecycleTest, NewCollectionRulesLeadToOneRescanAtTheNextTenthPass)
{
    standin::LogCapture log;
    CDockerProcessor& proc = StartProcessor();
    // The thread reads its pass clock before this line.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("DockerProcessor run enter"); }));
    std::vector<_CollectRule> rules(1);
    rules[0].m_strMatchKey = "app";
    EXPECT_TRUE(proc.SetContainerDataCollectRules(rules));
    std::vector<_CollectRule> more(1);
    more[0].m_strMatchKey = "tier";
    EXPECT_TRUE(proc.SetContainerDataCollectRules(more));
    EXPECT_EQ(log.Count(kRescan), 0) << "not at once";

    for (int pass = 1; pass <= 9; ++pass) {
        RunOnePass();
    }
    EXPECT_EQ(log.Count(kRescan), 0) << "not before the tenth pass";
    RunOnePass();
    ASSERT_TRUE(WaitUntil([&] { return log.Count(kRescan) == 1; }));
    // Passes 11 to 20 and the start of 21: the second call did not ask again.
    for (int pass = 11; pass <= 21; ++pass) {
        RunOnePass();
    }
    EXPECT_EQ(log.Count(kRescan), 1);
}

}  // namespace
