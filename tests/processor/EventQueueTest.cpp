// The processor's event path: which records are queued, the bounds of the
// start and exit queues with the references they hold, the batch a pass
// takes, the processes registration skips, zombie expiry in exit passes, and
// which exits remove a registered pid.
#include <signal.h>
#include <unistd.h>

#include "tests/processor/ProcessorFixture.h"

namespace {

using ptest::kFakePidBase;

// A cgroup v1 text of exactly n characters whose devices line names a
// container.
std::string V1Text(size_t n, const std::string& id)
{
    std::string text = "5:devices:/docker/" + id + "\n1:cpu:/";
    text.append(n - text.size(), 'x');
    return text;
}

class EventQueueTest : public ptest::ProcessorTest {
protected:
    // The event path answers only while the processor runs. These tests drive
    // the passes themselves, so the processor is marked running without its
    // thread, which would drain the queues under the test's feet.
    CDockerProcessor& QueueOnlyProcessor(bool withRegistry)
    {
        CDockerProcessor& p = MakeProcessor(withRegistry);
        p.SetEnableProc(true);
        p.m_bThrdExit.store(0);
        return p;
    }

    uint32_t QueueCounter()
    {
        hlx::CMutexLockUtil lock(m_proc->m_lockEventQueue);
        return m_proc->m_nQueueSize;
    }
    size_t QueueLength()
    {
        hlx::CMutexLockUtil lock(m_proc->m_lockEventQueue);
        return m_proc->m_listEvents.size();
    }
};

TEST_F(EventQueueTest, OnlyLongCgroupTextsOrCgroupV2ContainerLinesAreQueued)
{
    CDockerProcessor& proc = MakeProcessor(false);
    const std::string id = CgroupDir::NewId();
    const std::string v2line = "0::/docker/" + id;  // 75 characters
    struct Case {
        std::string text;
        bool onV1;
        bool onV2;
    } cases[] = {
        {V1Text(448, id), false, false},
        {V1Text(449, id), true, true},
        {v2line, false, true},
        {v2line.substr(0, 64), false, false},
        {"0::/" + std::string(61, 'a'), false, true},  // 65: past 64, whatever it names
        {"1:cpu:/\n" + v2line, false, false},           // the v2 line must come first
        {std::string(100, 'x'), false, false},
        {"", false, false},
    };
    // Both kinds of host: the answer is computed once from the mount table,
    // then stands in the parser's flag, which no thread reads meanwhile here.
    const bool hostV2 = proc.IsCGroupV2Enable();
    for (bool v2 : {false, true}) {
        DockerContainerParser::m_bCgroupV2Enable = v2;
        ASSERT_EQ(proc.IsCGroupV2Enable(), v2);
        for (const Case& c : cases) {
            CProcInfo rec(kFakePidBase + 1, 1, 1);
            rec.m_strCgroup = c.text;
            EXPECT_EQ(proc.PreCheckContainerProcInfo(&rec), v2 ? c.onV2 : c.onV1)
                << (v2 ? "v2 host, " : "v1 host, ") << c.text.size()
                << " characters: " << c.text.substr(0, 40);
        }
    }
    DockerContainerParser::m_bCgroupV2Enable = hostV2;
    EXPECT_FALSE(proc.PreCheckContainerProcInfo(nullptr));
}

TEST_F(EventQueueTest, StartQueueTakes1029AndAcceptsAgainAfterAPassTakesFour)
{
    CDockerProcessor& proc = QueueOnlyProcessor(false);
    const std::string id = CgroupDir::NewId();
    std::vector<CProcInfo*> recs;
    for (uint32_t i = 0; i < 1031; ++i) {
        recs.push_back(ExecRecord(kFakePidBase + 100 + i, V1Text(500, id)));
        ASSERT_NE(recs.back(), nullptr);
    }
    // A record whose cgroup cannot name a container is not queued at all.
    CProcInfo* host = ExecRecord(kFakePidBase + 99, "1:cpu:/\n0::/");
    EXPECT_FALSE(proc.EventCallBack(host));
    EXPECT_EQ(QueueCounter(), 0u);

    const int32_t held = recs[0]->m_nRef;  // the table's and the test's
    for (uint32_t i = 0; i < 1029; ++i) {
        CProcInfo* p = recs[i];
        ASSERT_TRUE(proc.EventCallBack(p)) << i;
        m_pMng->GetProcInfo(p);  // the reference the manager adds for a true answer
    }
    CProcInfo* full = recs[1029];
    EXPECT_FALSE(proc.EventCallBack(full));
    const int32_t refs = full->m_nRef;
    EXPECT_FALSE(proc.InsertProcStartEvents(full));
    EXPECT_EQ(full->m_nRef, refs) << "a refused insert gives its reference back";
    EXPECT_EQ(QueueLength(), 1029u);

    // One pass takes four; their container cannot be resolved (no registry),
    // so each reference comes back, and the counter is what is left.
    proc.ParseProcEvent();
    EXPECT_EQ(QueueLength(), 1025u);
    EXPECT_EQ(QueueCounter(), 1025u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(recs[i]->m_nRef, held) << i;
    }
    EXPECT_EQ(recs[4]->m_nRef, held + 1);
    EXPECT_TRUE(proc.InsertProcStartEvents(full));
    EXPECT_EQ(full->m_nRef, refs + 1);
    CProcInfo* next = recs[1030];
    EXPECT_TRUE(proc.EventCallBack(next));
    m_pMng->GetProcInfo(next);

    for (CProcInfo* p : recs) {
        m_pMng->PutProcInfo(p);
    }
    m_pMng->PutProcInfo(host);
    // The queued references go back when the processor goes (teardown checks).
}

TEST_F(EventQueueTest, ExitQueueTakes4097AndEveryPassResetsItsCounter)
{
    CDockerProcessor& proc = QueueOnlyProcessor(true);
    for (uint32_t i = 0; i < 4097; ++i) {
        ASSERT_TRUE(proc.ProcExitEventCallBack(kFakePidBase + i)) << i;
    }
    EXPECT_FALSE(proc.ProcExitEventCallBack(kFakePidBase + 5000));
    proc.ParseProcExitEvent();
    {
        hlx::CMutexLockUtil lock(proc.m_lockExitQueue);
        EXPECT_TRUE(proc.m_listExitPids.empty());
        EXPECT_EQ(proc.m_nExitQueueSize, 0u);
    }
    EXPECT_TRUE(proc.ProcExitEventCallBack(kFakePidBase + 5000));

    proc.SetEnableProc(false);
    EXPECT_FALSE(proc.ProcExitEventCallBack(kFakePidBase + 5001));
}

TEST_F(EventQueueTest, ZombiesExpireOnlyInExitPassesThatHadExits)
{
    CDockerProcessor& proc = QueueOnlyProcessor(true);
    ptest::KernelContainer live;
    ptest::KernelContainer gone;
    ASSERT_TRUE(live.Ok() && gone.Ok());
    ASSERT_TRUE(Registry()->TryAddContainer(live.InitPid(), live.Record()));
    ASSERT_TRUE(Registry()->TryAddContainer(gone.InitPid(), gone.Record()));
    const uint32_t goneInit = gone.InitPid();
    gone.KillInit();
    ASSERT_TRUE(proc.ProcExitEventCallBack(goneInit));
    proc.ParseProcExitEvent();
    DockerInfo z;
    ASSERT_TRUE(Registry()->GetZombieDockerInfoByPid(goneInit, z));

    standin::AdvanceTickClock(DockerMng::kZombieLifeMs + 1);
    proc.ParseProcExitEvent();  // no exits: nothing expires
    EXPECT_TRUE(Registry()->GetZombieDockerInfoByPid(goneInit, z));

    // An exit the registry does not know changes nothing but the expiry.
    ASSERT_TRUE(proc.ProcExitEventCallBack(kFakePidBase + 7));
    proc.ParseProcExitEvent();
    EXPECT_FALSE(Registry()->GetZombieDockerInfoByPid(goneInit, z));
    EXPECT_TRUE(Registered(live.InitPid()));
    EXPECT_EQ(ContainerCount(), 1u);
}

char StateOf(uint32_t pid)
{
    std::string stat;
    if (!CProcOs::ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", stat)) {
        return '\0';
    }
    const char* f = CProcOs::StatFieldsAfterComm(stat.data(), stat.size());
    return f != nullptr ? *f : '\0';
}

// An exit names a pid, and by then the pid may be another process's: an exit
// report comes for an earlier process under a reused pid, and a manager record
// is destroyed minutes after its process ended, or (replaced, evicted) while
// it still runs. The pass removes a pid only for the exit of the process
// registered under it, once that process has ended.
TEST_F(EventQueueTest, ExitPassRemovesAPidOnlyForItsOwnEndedProcess)
{
    CDockerProcessor& proc = QueueOnlyProcessor(true);
    ptest::KernelContainer c;
    ASSERT_TRUE(c.Ok());
    ASSERT_TRUE(Registry()->TryAddContainer(c.InitPid(), c.Record()));
    // Record destruction reaches the processor as a handler of the manager.
    m_pMng->RegisterEventHndl(&proc);
    struct Unregister {
        CProcMngPri* mng;
        CDockerProcessor* proc;
        ~Unregister() { mng->UnRegisterEventHndl(proc); }
    } unregister {m_pMng, &proc};
    // A record of pid for the process that started at startTicks; lookup:
    // the container lookup its exec event makes, before it is destroyed.
    auto destroyRecord = [&](uint32_t pid, uint64_t startTicks, bool lookup = false) {
        stSimpleExecInfo e;
        e.m_nPid = pid;
        e.m_nPPid = 1;
        e.m_strCmdLine = "sleep 100000";
        e.m_strPath = "/usr/bin/sleep";
        e.m_strName = "sleep";
        e.m_strComm = "sleep";
        CProcInfo* rec = nullptr;
        ASSERT_TRUE(m_pMng->CreateProc(pid, startTicks * 10000000ull, 0, e, rec));
        if (lookup) {
            m_pMng->GetDockerByPid(pid, rec);
            EXPECT_EQ(rec->m_strContainerId, c.Id());
        }
        m_pMng->PutProcInfo(rec);
        m_pMng->DelProcInfo(pid);
        standin::AdvanceTickClock(301000);
        CProcInfo* none = nullptr;
        m_pMng->CreateProc(4194303, 0, none, false);  // reaps it
    };
    enum How { kEarlierRecord, kEarlierRecordOnceReaped, kReportWhileRunning,
               kOwnRecordWhileRunning, kOwnRecordOfZombie, kReportOnceReaped };
    struct Case {
        const char* what;
        How how;
        bool removed;
        // Registered by the lookup of its exec event's record (which takes
        // the start the record carries), not by TryAddContainerProc.
        bool byLookup = false;
    };
    const Case cases[] = {
        {"an earlier process's record under the pid is destroyed", kEarlierRecord, false},
        // Not its exit: its own exit report removes it.
        {"an earlier process's record is destroyed once it is reaped", kEarlierRecordOnceReaped, false},
        {"an exit report without a start time while it runs", kReportWhileRunning, false},
        {"its own record is destroyed while it runs", kOwnRecordWhileRunning, false},
        {"its own record is destroyed once it has exited, not yet reaped", kOwnRecordOfZombie, true},
        {"an exit report without a start time once it is reaped", kReportOnceReaped, true},
        {"looked up: an earlier process's record is destroyed", kEarlierRecord, false, true},
        {"looked up: its own record is destroyed once it has exited", kOwnRecordOfZombie, true, true},
    };
    for (const Case& k : cases) {
        ChildProcess child({"sleep", "100000"});
        ASSERT_TRUE(child.WaitExec() && c.Enter(child.Pid())) << k.what;
        const uint32_t pid = static_cast<uint32_t>(child.Pid());
        const uint64_t start = CProcOs::GetProcStartTime(pid, true);
        ASSERT_NE(start, 0u) << k.what;
        if (k.byLookup) {
            destroyRecord(pid, start, true);
            proc.ParseProcExitEvent();  // that record's exit: it still runs
        } else {
            ASSERT_TRUE(Registry()->TryAddContainerProc(c.Id(), pid)) << k.what;
        }
        ASSERT_TRUE(Registered(pid)) << k.what;
        switch (k.how) {
        case kEarlierRecord:
            destroyRecord(pid, start - 1);
            break;
        case kEarlierRecordOnceReaped:
            child.Kill();
            destroyRecord(pid, start - 1);
            break;
        case kReportWhileRunning:
            ASSERT_TRUE(proc.ProcExitEventCallBack(pid)) << k.what;
            break;
        case kOwnRecordWhileRunning:
            destroyRecord(pid, start);
            break;
        case kOwnRecordOfZombie:
            ASSERT_EQ(kill(child.Pid(), SIGKILL), 0) << k.what;
            ASSERT_TRUE(ptest::WaitUntil([&] { return StateOf(pid) == 'Z'; })) << k.what;
            destroyRecord(pid, start);
            break;
        case kReportOnceReaped:
            child.Kill();
            ASSERT_TRUE(proc.ProcExitEventCallBack(pid)) << k.what;
            break;
        }
        {
            hlx::CMutexLockUtil lock(proc.m_lockExitQueue);
            ASSERT_EQ(proc.m_listExitPids.size(), 1u) << k.what << ": the exit was queued";
        }
        proc.ParseProcExitEvent();
        EXPECT_EQ(Registered(pid), !k.removed) << k.what;
        EXPECT_TRUE(Registered(c.InitPid())) << k.what;
        child.Kill();
        Registry()->TryDelProc(pid);
    }
}

TEST_F(EventQueueTest, SandboxShimsCountAsHandledAndAreNeverRegistered)
{
    CDockerProcessor& proc = MakeProcessor(true);
    proc.SetEnableProc(true);
    ptest::KernelContainer c;
    ASSERT_TRUE(c.Ok());
    ASSERT_TRUE(Registry()->TryAddContainer(c.InitPid(), c.Record()));
    // A shim by the shim reader's checks: a root-owned process whose executable
    // is containerd-shim-vexd-v2 and whose command line names its runtime. Any
    // process may call itself "vexd-...", which makes it no shim.
    std::string shimExe = m_strDir + "/containerd-shim-vexd-v2";
    {
        std::ifstream in("/bin/dash", std::ios::binary);
        std::ofstream out(shimExe, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(chmod(shimExe.c_str(), 0755), 0);
    std::string named = m_strDir + "/vexd-proctest";
    ASSERT_EQ(symlink("/bin/sleep", named.c_str()), 0);
    const char* rename = "printf vexd-shim > /proc/$$/comm; while :; do sleep 1; done";
    const uint32_t shimPid = c.Exec({shimExe, "-c", rename, "sh", "-id", "p1", "-namespace", "k8s.io",
                                     "-address", "/run/none.sock"});
    const uint32_t namedPid = c.Exec({named, "100000"});
    const uint32_t plainPid = c.Exec();
    ASSERT_NE(shimPid, 0u);
    ASSERT_NE(namedPid, 0u);
    ASSERT_TRUE(ptest::WaitUntil([&] {
        std::string comm;
        return CProcOs::GetProcComm(shimPid, comm) && comm == "vexd-shim";
    }));
    ASSERT_NE(plainPid, 0u);
    ChildProcess outside({"sleep", "100000"});
    ASSERT_TRUE(outside.WaitExec());

    struct Case {
        const char* what;
        uint32_t pid;
        std::string comm;  // the caller's command name
        bool handled;
        bool registered;
    } cases[] = {
        {"shim in the container", shimPid, "", true, false},
        {"named like a shim, is none", namedPid, "", true, true},
        {"plain process of the container", plainPid, "", true, true},
        {"gone, caller names a shim", kFakePidBase + 3, "vexd-runtime", false, false},
        {"host process", static_cast<uint32_t>(outside.Pid()), "", false, false},
    };
    for (const Case& k : cases) {
        uint32_t init = 0;
        EXPECT_EQ(proc.ProcessPidIfNotExist(k.pid, "", "", k.comm), k.handled) << k.what;
        EXPECT_EQ(Registered(k.pid, &init), k.registered) << k.what;
        if (k.registered) {
            EXPECT_EQ(init, c.InitPid()) << k.what;
        }
    }
}

}  // namespace
