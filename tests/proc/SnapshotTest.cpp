// The /proc snapshot: the start-up snapshot of the live host, periodic
// refreshes with their due test and snapshot lock, the sweep of vanished
// processes, replaced executables, and the high-priority paths.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "OpenCounter.h"
#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerMng.h"
#include "ProcCacheFixture.h"
#include "support/ChildProcess.h"

using proctest::ExecSpec;
using proctest::kFakePidBase;
using proctest::kRetentionMs;
using proctest::ProcCacheTest;
using proctest::RecordingHandler;

namespace {

// A kernel thread of this host (its stat flags carry PF_KTHREAD), or 0.
uint32_t SomeKernelThread()
{
    for (uint32_t pid = 2; pid < 200; ++pid) {
        char path[64];
        snprintf(path, sizeof(path), "/proc/%u/stat", pid);
        FILE* f = fopen(path, "r");
        if (f == nullptr) {
            continue;
        }
        char line[512] = {};
        size_t n = fread(line, 1, sizeof(line) - 1, f);
        fclose(f);
        const char* close = strrchr(line, ')');
        unsigned long flags = 0;
        if (n > 0 && close != nullptr &&
            sscanf(close + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) == 1 && (flags & 0x00200000) != 0) {
            return pid;
        }
    }
    return 0;
}

// Pids ps lists, each with its start time and command name: a pid whose line
// is the same before and after a scan is one process that lived through it.
std::map<uint32_t, std::string> PsProcesses()
{
    std::map<uint32_t, std::string> procs;
    FILE* ps = popen("ps -e -o pid=,lstart=,comm=", "r");
    if (ps == nullptr) {
        return procs;
    }
    char line[512];
    while (fgets(line, sizeof(line), ps) != nullptr) {
        unsigned pid = 0;
        if (sscanf(line, "%u", &pid) == 1) {
            procs[pid] = line;
        }
    }
    pclose(ps);
    return procs;
}

// pid -> parent pid of every process ps lists whose line (with its start
// time) is the same before and after fn ran: the processes that lived
// through it, with the tree the kernel shows.
std::map<uint32_t, uint32_t> StableParents(const std::function<void()>& fn)
{
    auto lines = [] {
        std::map<uint32_t, std::string> out;
        FILE* ps = popen("ps -e -o pid=,ppid=,lstart=,comm=", "r");
        if (ps == nullptr) {
            return out;
        }
        char line[512];
        while (fgets(line, sizeof(line), ps) != nullptr) {
            unsigned pid = 0;
            if (sscanf(line, "%u", &pid) == 1) {
                out[pid] = line;
            }
        }
        pclose(ps);
        return out;
    };
    std::map<uint32_t, std::string> before = lines();
    fn();
    std::map<uint32_t, std::string> after = lines();
    std::map<uint32_t, uint32_t> parents;
    for (const auto& kv : before) {
        auto it = after.find(kv.first);
        unsigned pid = 0, ppid = 0;
        if (it != after.end() && it->second == kv.second && sscanf(kv.second.c_str(), "%u %u", &pid, &ppid) == 2) {
            parents[pid] = ppid;
        }
    }
    return parents;
}

bool Contains(const std::vector<uint32_t>& v, uint32_t x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

// Thousands of real processes at the cost of their kernel tasks: clones that
// share this process's memory and only sleep, each on a small stack of its
// own. They run no library code (nothing of the parent's thread state).
class IdleSwarm {
public:
    explicit IdleSwarm(size_t n) : m_size(n * kStack)
    {
        void* mem = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mem == MAP_FAILED) {
            return;
        }
        m_stacks = static_cast<char*>(mem);
        for (size_t i = 0; i < n; ++i) {
            pid_t pid = clone(&Idle, m_stacks + (i + 1) * kStack, CLONE_VM | SIGCHLD, nullptr);
            if (pid <= 0) {
                break;
            }
            m_pids.push_back(pid);
        }
    }
    ~IdleSwarm()
    {
        for (pid_t pid : m_pids) {
            kill(pid, SIGKILL);
        }
        for (pid_t pid : m_pids) {
            waitpid(pid, nullptr, 0);
        }
        if (m_stacks != nullptr) {
            munmap(m_stacks, m_size);
        }
    }
    IdleSwarm(const IdleSwarm&) = delete;
    IdleSwarm& operator=(const IdleSwarm&) = delete;
    size_t Size() const { return m_pids.size(); }

private:
    static constexpr size_t kStack = 16384;
    __attribute__((no_sanitize_address)) static int Idle(void*)
    {
        for (;;) {
            syscall(SYS_pause);
        }
        return 0;
    }
    size_t m_size;
    char* m_stacks = nullptr;
    std::vector<pid_t> m_pids;
};

class SnapshotTest : public ProcCacheTest {
protected:
    bool SnapshotFull()
    {
        std::vector<uint32_t> snap;
        m_pMng->GetProcSnap(snap);
        return snap.size() > 4096;
    }
};

// The start-up snapshot of the live host: every process ps sees before and
// after is in the table, each with its command chain and text; thread ids
// map to their process; kernel swap threads are handed to the monitor.
TEST_F(SnapshotTest, StartUpSnapshotOfTheLiveHost)
{
    RecordingHandler* h = AddHandler(true);
    std::map<uint32_t, std::string> beforeProcs = PsProcesses();
    ASSERT_FALSE(beforeProcs.empty());
    standin::LogCapture log;
    m_pMng->InitSnap(true, false);
    std::map<uint32_t, std::string> afterProcs = PsProcesses();
    std::set<uint32_t> before;
    std::set<uint32_t> after;
    for (const auto& kv : beforeProcs) {
        before.insert(kv.first);
        auto it = afterProcs.find(kv.first);
        if (it != afterProcs.end() && it->second == kv.second) {
            after.insert(kv.first);  // the same process before and after
        }
    }
    EXPECT_TRUE(log.Contains("on start init proc snap."));
    EXPECT_TRUE(log.Contains("on finish init proc snap."));
    EXPECT_TRUE(h->reported.empty()) << "nothing is reported before the first update ends";

    std::vector<uint32_t> table;
    m_pPri->GetTablePids(table);
    for (uint32_t pid : before) {
        if (after.count(pid) == 0) {
            continue;  // came and went meanwhile
        }
        // A host of more processes than the snapshot list holds keeps some out.
        EXPECT_TRUE(Contains(table, pid) || SnapshotFull()) << "ps shows " << pid;
    }
    for (uint32_t pid : before) {
        if (after.count(pid) == 0 || !Contains(table, pid)) {
            continue;
        }
        CProcInfo* p = Find(pid);
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(p->m_listCmdChain.empty()) << pid;
        EXPECT_FALSE(p->m_strCmdChain.empty()) << pid;
        EXPECT_EQ(p->m_listCmdChain.front().m_nPid, pid);
        EXPECT_NE(p->m_pService, nullptr) << pid;
        m_pMng->PutProcInfo(p);
    }
    CProcInfo* self = Find(static_cast<uint32_t>(getpid()));
    ASSERT_NE(self, nullptr);
    EXPECT_NE(self->m_ulTimeStamp, 0u);
    ASSERT_NE(self->m_pExtInfo, nullptr);
    EXPECT_EQ(self->m_pExtInfo->m_nUid, static_cast<int32_t>(getuid()));
    EXPECT_EQ(self->m_ulTimeStamp, self->m_ulStartTicks * 10000);
    m_pMng->PutProcInfo(self);

    uint32_t tgid = 0;
    uint64_t start = 0;
    ASSERT_TRUE(m_pMng->GetTgidByTid(static_cast<uint32_t>(getpid()), tgid, start));
    EXPECT_EQ(tgid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(start, CProcOs::GetProcStartTime(static_cast<uint32_t>(getpid()), true) * 10000);

    for (const auto& w : standin::WatcherProcesses()) {
        EXPECT_EQ(w.second.rfind("kswapd", 0), 0u);
        EXPECT_TRUE(Contains(table, w.first));
    }
    EXPECT_TRUE(standin::MonitorIOEnabled());
    std::string line = m_pPri->GetMonitorInfo();
    EXPECT_NE(line.find(",ProcSnapInit:3"), std::string::npos) << line;

    // Not forced: the start-up snapshot runs once per process.
    standin::LogCapture again;
    m_pMng->InitSnap(false, false);
    EXPECT_FALSE(again.Contains("on start init proc snap."));

    // From now on each process entering the snapshot is reported once; the
    // records already there are not reported again.
    std::vector<uint32_t> snap;
    m_pMng->GetProcSnap(snap);
    std::map<uint32_t, uint32_t> seqOf;
    for (uint32_t pid : snap) {
        seqOf[pid] = Peek(pid)->m_nSeq;
    }
    ChildProcess child({"sleep", "600"});
    ASSERT_TRUE(child.WaitExec());
    ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false));
    EXPECT_EQ(h->ReportsOf(static_cast<uint32_t>(child.Pid())), 1);
    for (const auto& entry : seqOf) {
        CProcInfo* now = Peek(entry.first);
        if (now != nullptr && now->m_nSeq == entry.second) {
            EXPECT_EQ(h->ReportsOf(entry.first), 0) << "already in the snapshot: " << entry.first;
        }
    }
}

// The start-up snapshot against the tree ps shows: each process has its real
// parent, its chain runs through its real ancestors up to the first service
// process (pid 1 or a child of pid 0 or 1), and that one is its service.
TEST_F(SnapshotTest, StartUpSnapshotHasTheLiveTree)
{
    std::map<uint32_t, uint32_t> parents = StableParents([this] { m_pMng->InitSnap(true, false); });
    ASSERT_GT(parents.size(), 3u);
    size_t compared = 0;
    for (const auto& kv : parents) {
        // The chain ps gives: up the parents to the first service process.
        std::vector<uint32_t> chain{kv.first};
        bool known = true;
        while (known && chain.back() > 1 && parents.at(chain.back()) > 1 && chain.size() <= 30) {
            auto up = parents.find(parents.at(chain.back()));
            known = up != parents.end();
            if (known) {
                chain.push_back(up->first);
            }
        }
        if (!known || chain.size() > 30) {
            continue;  // an ancestor came or went meanwhile, or deeper than a chain holds
        }
        CProcInfo* p = Find(kv.first);
        if (p == nullptr && SnapshotFull()) {
            continue;  // more processes than the snapshot list holds
        }
        ASSERT_NE(p, nullptr) << "ps shows " << kv.first;
        EXPECT_EQ(p->m_nPPid, kv.second) << kv.first;
        std::vector<uint32_t> got;
        for (const CProcTreeNode& n : p->m_listCmdChain) {
            got.push_back(n.m_nPid);
        }
        EXPECT_EQ(got, chain) << "chain of " << kv.first;
        ASSERT_NE(p->m_pService, nullptr) << kv.first;
        EXPECT_EQ(p->m_pService->m_nPid, chain.back()) << "service of " << kv.first;
        if (chain.size() > 1) {
            ASSERT_NE(p->m_pParent, nullptr) << kv.first;
            EXPECT_EQ(p->m_pParent->m_nPid, chain[1]) << "parent link of " << kv.first;
        }
        m_pMng->PutProcInfo(p);
        ++compared;
    }
    EXPECT_GT(compared, 3u);
}

// The enrichment covers the records the loop itself creates: in a table too
// small for the host (these children fill it) the scan keeps only its last
// processes, and the chain computation reads their parents from /proc again.
TEST_F(SnapshotTest, StartUpSnapshotEnrichesParentsCreatedDuringIt)
{
    m_pMng->SetQueueSizeRatio(1);  // 61 records
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < 70; ++i) {
        children.emplace_back(new ChildProcess({"sleep", "600"}));
    }
    for (auto& c : children) {
        ASSERT_TRUE(c->WaitExec());
    }
    m_pMng->InitSnap(true, false);
    std::vector<uint32_t> pids;
    m_pPri->GetTablePids(pids);
    size_t checked = 0, createdByLoop = 0;
    for (uint32_t pid : pids) {
        CProcInfo* p = Peek(pid);
        CProcExtInfo probe;
        std::string ignored;
        if (CProcOs::GetProcStartTime(pid, true) != p->m_ulStartTicks ||
            !CProcOs::GetProcExtInfo(pid, ignored, &probe)) {
            continue;  // gone, exiting (no cwd any more) or another process meanwhile
        }
        EXPECT_NE(p->m_pExtInfo, nullptr) << "no extended information: " << pid;
        EXPECT_NE(p->m_ulTimeStamp, 0u) << pid;
        EXPECT_EQ(p->m_ulTimeStamp, p->m_ulStartTicks * 10000) << pid;
        EXPECT_FALSE(p->m_strCmdChain.empty()) << pid;
        ++checked;
        // Off the snapshot list: no scan made it, the loop did.
        createdByLoop += p->m_bInSnap ? 0 : 1;
    }
    EXPECT_GT(checked, 10u);
    EXPECT_GT(createdByLoop, 0u) << "no parent was read again: the table held them all";
}

// One snapshot reads each file of a process once: the scan's stat and cgroup
// texts carry into the enrichment that follows, and the command name comes
// from stat. A refresh reads them once too.
TEST_F(SnapshotTest, SnapshotReadsEachFileOfAProcessOnce)
{
    ChildProcess first({"sleep", "600"});
    ASSERT_TRUE(first.WaitExec());
    const uint32_t pid = static_cast<uint32_t>(first.Pid());
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    std::string cgroup;
    ASSERT_TRUE(CProcOs::GetCgroup(pid, cgroup));
    // The container side on, as in an agent: its lookups read in the same pass.
    CSingleton<DockerMng>::GetInstance();
    CSingleton<CDockerProcessor>::GetInstance()->m_bEnableProc = 1;
    // A kernel thread's empty command line is not read a second time either.
    const uint32_t kernelThread = SomeKernelThread();
    ASSERT_NE(kernelThread, 0u);
    {
        proctest::OpenCounter opens;
        m_pMng->InitSnap(true, false);
        for (const char* leaf : {"stat", "status", "cgroup", "cmdline"}) {
            EXPECT_EQ(opens.Count(dir + leaf), 1) << leaf;
        }
        EXPECT_EQ(opens.Count(dir + "comm"), 0);
        EXPECT_EQ(opens.Count("/proc/" + std::to_string(kernelThread) + "/cmdline"), 1);
    }
    CProcInfo* kthread = Find(kernelThread);
    ASSERT_NE(kthread, nullptr);
    EXPECT_EQ(kthread->m_strCmdLine, "");
    EXPECT_EQ(kthread->m_strCmdIndex, "");
    m_pMng->PutProcInfo(kthread);
    CSingleton<CDockerProcessor>::ReleaseInstance();
    CSingleton<DockerMng>::ReleaseInstance();
    // The record has what those reads hold, as a second reading would give.
    CProcInfo* p = Find(pid);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_strComm, "sleep");
    EXPECT_EQ(p->m_strCgroup, cgroup);
    EXPECT_EQ(p->m_ulStartTicks, CProcOs::GetProcStartTime(pid, true));
    EXPECT_EQ(p->m_ulTimeStamp, p->m_ulStartTicks * 10000);
    ASSERT_NE(p->m_pExtInfo, nullptr);
    EXPECT_EQ(p->m_pExtInfo->m_nSid, static_cast<int32_t>(getsid(first.Pid())));
    EXPECT_EQ(p->m_pExtInfo->m_nUid, static_cast<int32_t>(getuid()));
    EXPECT_EQ(p->m_pExtInfo->m_nGid, static_cast<int32_t>(getgid()));
    EXPECT_EQ(p->m_pParent, Peek(static_cast<uint32_t>(getpid())));
    EXPECT_FALSE(p->m_strCmdChain.empty());
    m_pMng->PutProcInfo(p);

    ChildProcess second({"sleep", "601"});
    ASSERT_TRUE(second.WaitExec());
    const std::string dir2 = "/proc/" + std::to_string(second.Pid()) + "/";
    proctest::OpenCounter opens;
    ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false));
    for (const char* leaf : {"stat", "cgroup", "cmdline"}) {
        EXPECT_EQ(opens.Count(dir2 + leaf), 1) << leaf;
    }
    EXPECT_EQ(opens.Count(dir2 + "comm"), 0);
    EXPECT_LE(opens.Count(dir2 + "status"), 1);
}

// Every thread of every process is in the thread-id cache after the
// start-up snapshot: a single-threaded child by its status alone, this
// process with ten extra threads ("Threads:\t11" begins as a lone one does)
// by its task directory.
TEST_F(SnapshotTest, StartUpSnapshotKnowsEveryThread)
{
    ChildProcess child({"sleep", "600"});
    ASSERT_TRUE(child.WaitExec());
    const uint32_t self = static_cast<uint32_t>(getpid());
    std::mutex mtx;
    std::condition_variable cv;
    bool release = false;
    std::vector<uint32_t> tids(10, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < tids.size(); ++i) {
        threads.emplace_back([&, i] {
            std::unique_lock<std::mutex> lk(mtx);
            tids[i] = static_cast<uint32_t>(syscall(SYS_gettid));
            cv.notify_all();
            cv.wait(lk, [&] { return release; });
        });
    }
    {
        std::unique_lock<std::mutex> lk(mtx);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] {
            return std::find(tids.begin(), tids.end(), 0u) == tids.end();
        }));
    }
    m_pMng->InitSnap(true, false);
    {
        std::lock_guard<std::mutex> lk(mtx);
        release = true;
    }
    cv.notify_all();
    for (std::thread& t : threads) {
        t.join();
    }
    struct Want {
        uint32_t tid;
        uint32_t tgid;
    };
    std::vector<Want> wants = {{self, self}, {static_cast<uint32_t>(child.Pid()), static_cast<uint32_t>(child.Pid())}};
    for (uint32_t tid : tids) {
        wants.push_back({tid, self});
    }
    for (const Want& w : wants) {
        uint32_t tgid = 0;
        uint64_t start = 0;
        ASSERT_TRUE(m_pMng->GetTgidByTid(w.tid, tgid, start)) << w.tid;
        EXPECT_EQ(tgid, w.tgid) << w.tid;
        EXPECT_EQ(start, CProcOs::GetProcStartTime(w.tgid, true) * 10000) << w.tid;
    }
}

// The snapshot list takes no new record while it holds more than 4096: on a
// host of more processes a scan tracks 4097 of them, and a second scan keeps
// refusing the others.
TEST_F(SnapshotTest, SnapshotListStopsTakingRecordsAbove4096)
{
    IdleSwarm swarm(4300);
    ASSERT_EQ(swarm.Size(), 4300u);
    RecordingHandler* h = AddHandler(false);
    ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false));
    std::vector<uint32_t> first;
    m_pMng->GetProcSnap(first);
    EXPECT_EQ(first.size(), 4097u);
    EXPECT_EQ(TableSize(), 4097u) << "refused processes get no record";

    // The list is still full while the second scan reconciles (the records of
    // processes gone meanwhile leave only in the sweep after it): it takes
    // nobody new and reports nothing.
    ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false));
    std::vector<uint32_t> second;
    m_pMng->GetProcSnap(second);
    std::set<uint32_t> known(first.begin(), first.end());
    for (uint32_t pid : second) {
        EXPECT_EQ(known.count(pid), 1u) << pid << " entered a full list";
    }
    EXPECT_GT(second.size(), 4000u);
    EXPECT_TRUE(h->reported.empty());
}

TEST_F(SnapshotTest, RefreshDueOncePerMinuteUnlessForced)
{
    ASSERT_TRUE(m_pMng->UpdateProcSnap(false, false, false)) << "never refreshed: due";
    EXPECT_FALSE(m_pMng->UpdateProcSnap(false, false, false));
    standin::AdvanceTickClock(59999);
    EXPECT_FALSE(m_pMng->UpdateProcSnap(false, false, false));
    EXPECT_TRUE(m_pMng->UpdateProcSnap(true, false, false));
    standin::AdvanceTickClock(60000);
    EXPECT_TRUE(m_pMng->UpdateProcSnap(false, false, false));
}

// Which refresh a thread runs in the test below: 1 the first, 2 the second.
thread_local int t_refresh = 0;

// A forced refresh asked for while another one runs waits for it to end and
// then runs; a periodic one gives up. The first refresh is held at its sleep
// after the scan (no lock held, the update marked running) until the second
// one has been seen sleeping: in its wait, not in a scan of its own (a scan
// sleeps 250 ms every 64 processes, the wait 200 ms a round).
TEST_F(SnapshotTest, ForcedRefreshWaitsForTheRunningOne)
{
    std::mutex mtx;
    std::condition_variable cv;
    bool firstHeld = false, secondSlept = false, secondScanned = false;
    standin::SetSleepHook([&](uint64_t ms) {
        std::unique_lock<std::mutex> l(mtx);
        if (t_refresh == 1 && !firstHeld && ms == 200) {
            firstHeld = true;
            cv.notify_all();
            cv.wait_for(l, std::chrono::seconds(30), [&] { return secondSlept; });
        } else if (t_refresh == 2 && firstHeld && !secondSlept) {
            secondScanned = secondScanned || ms == 250;
            if (ms == 200) {
                secondSlept = true;
                cv.notify_all();
            }
        }
    });
    bool firstResult = false, secondResult = false;
    std::thread first([&] {
        t_refresh = 1;
        firstResult = m_pMng->UpdateProcSnap(true, false, false);
    });
    {
        std::unique_lock<std::mutex> l(mtx);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return firstHeld; }));
    }
    EXPECT_FALSE(m_pMng->UpdateProcSnap(false, false, false)) << "a periodic refresh gives up";
    std::thread second([&] {
        t_refresh = 2;
        secondResult = m_pMng->UpdateProcSnap(true, false, false);
    });
    first.join();
    second.join();
    standin::SetSleepHook(nullptr);
    EXPECT_TRUE(firstResult);
    EXPECT_TRUE(secondResult) << "the forced refresh gave up";
    EXPECT_TRUE(secondSlept) << "the forced refresh never waited";
    EXPECT_FALSE(secondScanned) << "the forced refresh scanned while the other one ran";
}

// The snapshot lock belongs to the thread that took it; meanwhile every
// refresh is refused, forced or not.
TEST_F(SnapshotTest, SnapshotLockRefusesRefreshesUntilItsOwnerReleasesIt)
{
    ASSERT_TRUE(m_pMng->UpdateProcSnap(true, true, false));
    EXPECT_FALSE(m_pMng->UpdateProcSnap(true, false, false));
    EXPECT_FALSE(m_pMng->UpdateProcSnap(true, true, false));
    std::thread other([this] {
        m_pMng->UnLockProcSnap();  // not the owner: no effect
        EXPECT_FALSE(m_pMng->UpdateProcSnap(true, false, false));
    });
    other.join();
    m_pMng->UnLockProcSnap();
    EXPECT_TRUE(m_pMng->UpdateProcSnap(true, false, false));
}

TEST_F(SnapshotTest, VanishedProcessIsSweptThenReaped)
{
    ChildProcess child({"sleep", "600"});
    ASSERT_TRUE(child.WaitExec());
    uint32_t pid = static_cast<uint32_t>(child.Pid());
    ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false));
    CProcInfo* snap = nullptr;
    ASSERT_TRUE(m_pMng->FindSnapProcInfo(pid, snap));
    EXPECT_EQ(snap->m_nStatus, 1) << "confirmed, to be confirmed again by the next scan";
    m_pMng->PutProcInfo(snap);

    // An event-created record that no scan confirms is swept too.
    ExecAndPut({kFakePidBase, 1, "event only"});
    CProcInfo* live = reinterpret_cast<CProcInfo*>(0x1);
    EXPECT_FALSE(m_pMng->FindSnapProcInfo(kFakePidBase, live));
    EXPECT_EQ(live, nullptr) << "a record off the snapshot list is answered with null";

    child.Kill();
    ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false));
    CProcInfo* gone = Peek(pid);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->m_nStatus, 2);
    EXPECT_FALSE(gone->m_bInSnap);
    EXPECT_EQ(Peek(kFakePidBase)->m_nStatus, 2);
    std::vector<uint32_t> snapPids;
    m_pMng->GetProcSnap(snapPids);
    EXPECT_FALSE(Contains(snapPids, pid));

    standin::AdvanceTickClock(kRetentionMs - 1000);
    TriggerReap();
    EXPECT_TRUE(InTable(pid)) << "kept for five minutes";
    standin::AdvanceTickClock(1000);
    TriggerReap();
    EXPECT_FALSE(InTable(pid));
    EXPECT_FALSE(InTable(kFakePidBase));
}

// A scan takes an exited record back only when its start time is the
// process's (the pid was not reused); a live record is confirmed by its
// program alone and takes the scan's start time.
TEST_F(SnapshotTest, ScanConfirmsAnExitedRecordOnlyWithItsStartTime)
{
    ChildProcess child({"sleep", "600"});
    ASSERT_TRUE(child.WaitExec());
    const uint32_t pid = static_cast<uint32_t>(child.Pid());
    struct Case {
        const char* name;
        bool exited;
        uint64_t shift;  // seconds the record's start time is off
        bool confirmed;
    };
    static const Case cases[] = {
        {"exited, same start", true, 0, true},
        {"exited, another start: pid reused", true, 1, false},
        {"live, another start", false, 1, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false)) << c.name;
        CProcInfo* rec = Peek(pid);
        ASSERT_NE(rec, nullptr) << c.name;
        const uint32_t seq = rec->m_nSeq;
        const uint64_t start = rec->m_ulStartTime;
        rec->m_ulStartTime = start - c.shift;
        if (c.exited) {
            m_pMng->DelProcInfo(pid);
            ASSERT_EQ(rec->m_nStatus, 2) << c.name;
        }
        ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false)) << c.name;
        CProcInfo* now = Peek(pid);
        ASSERT_NE(now, nullptr) << c.name;
        EXPECT_EQ(now->m_nSeq == seq, c.confirmed) << c.name;
        EXPECT_EQ(now->m_ulStartTime, start) << c.name;
        EXPECT_EQ(now->m_nStatus, 1) << c.name;
        EXPECT_TRUE(now->m_bInSnap) << c.name;
    }
}

// A process whose executable changed between two scans gets a new record;
// whoever held the old one keeps its data.
TEST_F(SnapshotTest, ExecBetweenScansReplacesTheRecord)
{
    char dir[] = "/tmp/procmng_proc_snap_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string go = std::string(dir) + "/go";
    ChildProcess child({"sh", "-c", "while [ ! -e " + go + " ]; do sleep 0.01; done; exec sleep 600"});
    ASSERT_TRUE(child.WaitExec());
    uint32_t pid = static_cast<uint32_t>(child.Pid());
    ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false));
    CProcInfo* before = nullptr;
    ASSERT_TRUE(m_pMng->FindSnapProcInfo(pid, before));
    EXPECT_EQ(before->m_strComm, "sh");

    FILE* f = fopen(go.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_TRUE(ChildProcess::WaitFor([&] {
        std::string comm;
        return CProcOs::GetProcComm(pid, comm) && comm == "sleep";
    }));
    ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false));
    CProcInfo* after = nullptr;
    ASSERT_TRUE(m_pMng->FindSnapProcInfo(pid, after));
    EXPECT_NE(after, before);
    EXPECT_EQ(after->m_strCmdLine, "sleep 600");
    EXPECT_EQ(before->m_strComm, "sh");
    EXPECT_FALSE(before->m_bInSnap);
    m_pMng->PutProcInfo(after);
    m_pMng->PutProcInfo(before);
    child.Kill();
    unlink(go.c_str());
    rmdir(dir);
}

TEST_F(SnapshotTest, PidsByPath)
{
    ChildProcess a({"sleep", "600"});
    ChildProcess b({"sleep", "601"});
    ASSERT_TRUE(a.WaitExec() && b.WaitExec());
    ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false));
    CProcInfo* pa = nullptr;
    ASSERT_TRUE(m_pMng->FindSnapProcInfo(static_cast<uint32_t>(a.Pid()), pa));
    std::string path = pa->m_strPath;
    std::string name = pa->m_strName;
    m_pMng->PutProcInfo(pa);

    std::vector<uint32_t> pids = {12345};  // appended to, not replaced
    m_pMng->GetPidByPath(pids, path, name);
    EXPECT_EQ(pids.front(), 12345u);
    EXPECT_TRUE(Contains(pids, static_cast<uint32_t>(a.Pid())));
    EXPECT_TRUE(Contains(pids, static_cast<uint32_t>(b.Pid())));
    std::string wrongName = name + "x";
    std::vector<uint32_t> none;
    m_pMng->GetPidByPath(none, path, wrongName);
    EXPECT_TRUE(none.empty());
}

TEST_F(SnapshotTest, HighPriorityPaths)
{
    time_t now = 1700000000;
    m_pPri->SetWallClockForTest([&now] { return now; });
    standin::SetLastWeekTime(now - 7 * 86400);
    standin::LogCapture log;
    m_pMng->AddHighPrioProcPath("/usr/bin/a");
    EXPECT_TRUE(log.Contains("on add high priority proc:/usr/bin/a"));
    EXPECT_TRUE(m_pMng->IsHighPrioProcPath("/usr/bin/a"));
    EXPECT_FALSE(m_pMng->IsHighPrioProcPath("/usr/bin/b"));
    m_pMng->RemoveHighPrioProcPath("/usr/bin/a");
    EXPECT_TRUE(log.Contains("on remove high priority proc:/usr/bin/a"));
    EXPECT_FALSE(m_pMng->IsHighPrioProcPath("/usr/bin/a"));

    // 2048 distinct paths fit; the next is dropped, a known one is renewed.
    for (int i = 0; i < 2048; ++i) {
        m_pMng->AddHighPrioProcPath("/p/" + std::to_string(i));
    }
    log.Clear();
    m_pMng->AddHighPrioProcPath("/p/extra");
    EXPECT_TRUE(log.Contains("drop high priority proc:/p/extra"));
    EXPECT_FALSE(m_pMng->IsHighPrioProcPath("/p/extra"));
    now += 3600;
    m_pMng->AddHighPrioProcPath("/p/7");  // renewed: now newer than the rest
    EXPECT_FALSE(log.Contains("drop high priority proc:/p/7"));

    // Every 100th addition purges entries not renewed since a week ago.
    standin::SetLastWeekTime(now - 1);
    for (int i = 0; i < 100; ++i) {
        m_pMng->AddHighPrioProcPath("/p/7");
    }
    EXPECT_TRUE(m_pMng->IsHighPrioProcPath("/p/7"));
    EXPECT_FALSE(m_pMng->IsHighPrioProcPath("/p/8"));
    m_pMng->AddHighPrioProcPath("/p/extra");
    EXPECT_TRUE(m_pMng->IsHighPrioProcPath("/p/extra")) << "room again after the purge";
    standin::SetLastWeekTime(0);
    m_pPri->SetWallClockForTest(nullptr);
}

}  // namespace
