// Parent chain, service process and command chain: limits, loops, the JSON
// text, the too-long mode, clearing and the parent check.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <ctime>

#include "ProcCacheFixture.h"
#include "support/ChildProcess.h"

using proctest::ExecSpec;
using proctest::kFakePidBase;
using proctest::ProcCacheTest;

namespace {

// Builds small process trees from made-up pids and checks what ComputeCmdChain leaves in the
// records: parent, service, level and the list of command lines. The list starts with the process
// itself and ends at its service process. Tests that need long ancestries create a line of records
// first, then compute from the top down or from the deepest record only, because the limits act
// differently in the two cases. The number of cut chains is shared by the whole table and reset by
// reading the monitor report, so SetUp reads it once. References from Exec, Find, GetParent and
// GetService go back through PutProcInfo.
class ChainTest : public ProcCacheTest {
protected:
    void SetUp() override
    {
        ProcCacheTest::SetUp();
        m_pPri->GetMonitorInfo();  // reset the cut-chain count of earlier tests
    }

    // A line of n records, pid base + i with parent base + i - 1; base's parent is 1.
    void Line(uint32_t base, uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i) {
            // No reference is kept, so a test fetches the records it needs with Find. With n = 3
            // the pids are base, base + 1 and base + 2, with the parents 1, base and base + 1.
            ExecAndPut({base + i, i == 0 ? 1 : base + i - 1, "cmd" + std::to_string(i)});
        }
    }

    // Computes the chains from the top down, so each step inherits from a
    // parent that already has its chain.
    void ComputeTopDown(uint32_t base, uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i) {
            CProcInfo* p = Find(base + i);
            ASSERT_TRUE(m_pMng->ComputeCmdChain(p)) << i;
            m_pMng->PutProcInfo(p);
        }
    }

    std::string CutCount()
    {
        // Reading the report also resets the count, so a second call returns "0" unless more
        // chains were cut in between.
        std::string line = m_pPri->GetMonitorInfo();
        size_t at = line.find("cmd_chain_too_long:");
        // 19 is the length of the label. From "cmd_chain_too_long:3," the text between the colon
        // and the comma is taken, here "3".
        return line.substr(at + 19, line.find(',', at) - at - 19);
    }
};

// Clock ticks since boot now, as a process started now would have them.
uint64_t BootTicks()
{
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    const uint64_t hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    // Whole seconds and the remainder are converted separately. At 100 ticks per second a tick is
    // 10000000 ns, so 12.345 s gives 1200 + 34 = 1234, rounded down.
    return static_cast<uint64_t>(ts.tv_sec) * hz + static_cast<uint64_t>(ts.tv_nsec) / (1000000000ull / hz);
}

TEST_F(ChainTest, ServiceProcessesAndTheirChildren)
{
    CProcInfo* daemon = Exec({kFakePidBase, 1, "sshd -D"});
    CProcInfo* shell = Exec({kFakePidBase + 1, kFakePidBase, "bash"});
    // Only the child is computed, yet the daemon gets its service and chain as well: the walk
    // fills in the ancestors it passes.
    ASSERT_TRUE(m_pMng->ComputeCmdChain(shell));

    EXPECT_EQ(daemon->m_pService, daemon) << "parent pid 1: its own service";
    ASSERT_EQ(daemon->m_listCmdChain.size(), 1u);
    EXPECT_EQ(shell->m_pService, daemon);
    EXPECT_EQ(shell->m_pParent, daemon);
    EXPECT_EQ(shell->m_nLevel, 2u);
    ASSERT_EQ(shell->m_listCmdChain.size(), 2u);
    EXPECT_EQ(shell->m_listCmdChain.front().m_strCmdLine, "bash");
    EXPECT_EQ(shell->m_listCmdChain.back().m_nPid, kFakePidBase);
    EXPECT_TRUE(shell->m_strCmdChain.empty()) << "the text is built only on request";

    // GetService and GetParent hand out references of their own, even for a record the test
    // already holds. That is why svc, self and parent are put back in addition to shell and
    // daemon.
    CProcInfo* svc = m_pMng->GetService(shell);
    EXPECT_EQ(svc, daemon);
    CProcInfo* self = m_pMng->GetService(daemon);
    EXPECT_EQ(self, daemon) << "a service process is its own service";
    CProcInfo* parent = m_pMng->GetParent(shell);
    EXPECT_EQ(parent, daemon);
    m_pMng->PutProcInfo(svc);
    m_pMng->PutProcInfo(self);
    m_pMng->PutProcInfo(parent);

    m_pMng->ComputeCmdChainString(shell);
    EXPECT_EQ(shell->m_strCmdChain,
              "[{\"" + std::to_string(kFakePidBase + 1) + "\":\"bash\"},{\"" +
                  std::to_string(kFakePidBase) + "\":\"sshd -D\"}]");
    m_pMng->PutProcInfo(shell);
    m_pMng->PutProcInfo(daemon);
}

TEST_F(ChainTest, ParentFoundWithoutALinkIsNotStored)
{
    CProcInfo* parent = Exec({kFakePidBase, 1, "parent"});
    CProcInfo* child = Exec({kFakePidBase + 1, kFakePidBase, "child"});
    CProcInfo* found = m_pMng->GetParent(child);
    // The parent is looked up through the parent pid. The link itself is stored by
    // ComputeCmdChain, so it is still null here.
    EXPECT_EQ(found, parent);
    EXPECT_EQ(child->m_pParent, nullptr);
    EXPECT_EQ(m_pMng->GetService(child), nullptr) << "not computed yet";
    m_pMng->PutProcInfo(found);
    m_pMng->PutProcInfo(child);
    m_pMng->PutProcInfo(parent);
}

TEST_F(ChainTest, ChainLengthBoundary)
{
    const uint32_t base = kFakePidBase;
    // 34 records reach three levels into the cut range, which shows that the list stops growing at
    // 32 entries.
    Line(base, 34);
    ComputeTopDown(base, 34);
    struct Case {
        uint32_t depth;  // 1 = the service process
        size_t entries;
        // Depth 32 is already flagged although its 32 entries still reach the service process; the
        // deeper ones lose their oldest ancestors.
        bool tooLong;
    } cases[] = {
        {30, 30, false}, {31, 31, false}, {32, 32, true}, {33, 32, true}, {34, 32, true},
    };
    for (const Case& c : cases) {
        CProcInfo* p = Find(base + c.depth - 1);
        EXPECT_EQ(p->m_listCmdChain.size(), c.entries) << "depth " << c.depth;
        EXPECT_EQ(p->m_bCmdChainTooLong, c.tooLong) << "depth " << c.depth;
        EXPECT_EQ(p->m_listCmdChain.front().m_nPid, p->m_nPid);
        m_pMng->PutProcInfo(p);
    }
    // The records at depths 32, 33 and 34 count once each.
    EXPECT_EQ(CutCount(), "3");
    EXPECT_EQ(CutCount(), "0") << "the monitor report resets the count";
}

TEST_F(ChainTest, PidLoopFailsAndIsRetriedLater)
{
    const uint32_t a = kFakePidBase;
    const uint32_t b = kFakePidBase + 1;
    // Each names the other as its parent, so the walk from a reaches b and comes back to a.
    CProcInfo* pa = Exec({a, b, "a"});
    CProcInfo* pb = Exec({b, a, "b"});
    standin::LogCapture log;
    EXPECT_FALSE(m_pMng->ComputeCmdChain(pa));
    EXPECT_TRUE(log.Contains("pid loop:" + std::to_string(a) + " " + std::to_string(b) + " "));
    // No service is set on either record, which leaves the next computation free to try again.
    EXPECT_EQ(pa->m_pService, nullptr);
    EXPECT_EQ(pb->m_pService, nullptr);
    EXPECT_TRUE(pa->m_listCmdChain.empty());
    m_pMng->PutProcInfo(pa);
    m_pMng->PutProcInfo(pb);
}

TEST_F(ChainTest, TooDeepAncestryPromotesTheLastVisited)
{
    const uint32_t base = kFakePidBase;
    // No chain is computed beforehand, so the walk from the deepest record cannot inherit one and
    // has to climb until its own limit.
    Line(base, 32);
    CProcInfo* deepest = Find(base + 31);
    standin::LogCapture log;
    EXPECT_TRUE(m_pMng->ComputeCmdChain(deepest));
    // Visited: the deepest and 30 ancestors; the 31st visited (depth 2) stops.
    EXPECT_TRUE(log.Contains("pid chain too large:" + std::to_string(base + 1)));
    CProcInfo* cut = Find(base + 1);
    // The record where the walk stops becomes a service process although its parent is in the
    // table.
    EXPECT_EQ(cut->m_pService, cut);
    EXPECT_EQ(deepest->m_pService, cut);
    // The pids from base + 31 down to base + 1 make 31 entries; base itself is left out.
    EXPECT_EQ(deepest->m_listCmdChain.size(), 31u);
    m_pMng->PutProcInfo(cut);
    m_pMng->PutProcInfo(deepest);
}

TEST_F(ChainTest, UnresolvableParentMakesItsOwnService)
{
    // The parent pid is neither cached nor in /proc.
    CProcInfo* orphan = Exec({kFakePidBase, kFakePidBase + 99, "orphan"});
    // The result is false, but the record is still usable: it is its own service and has a chain
    // with one entry.
    EXPECT_FALSE(m_pMng->ComputeCmdChain(orphan));
    EXPECT_EQ(orphan->m_pService, orphan);
    ASSERT_EQ(orphan->m_listCmdChain.size(), 1u);
    m_pMng->PutProcInfo(orphan);
}

// The 100th cut chain since the last report switches lookups to verifying
// records without a service against /proc.
TEST_F(ChainTest, HundredthCutChainEntersTooLongMode)
{
    const uint32_t base = kFakePidBase;
    Line(base, 31);
    ComputeTopDown(base, 31);  // depth 31: a full 31-entry chain, not cut
    // Its parent does not exist and its chain is not computed, so it has no service. It is this
    // kind of record that the mode treats differently.
    ExecAndPut({base + 5000, base + 4999, "no service yet"});
    auto visible = [&]() {
        CProcInfo* out = nullptr;
        bool found = m_pMng->FindProcInfo(base + 5000, out, false);
        m_pMng->PutProcInfo(out);
        return found;
    };
    for (uint32_t i = 0; i < 100; ++i) {
        EXPECT_TRUE(visible()) << "before cut " << i + 1;
        // Every leaf hangs directly below the record at depth 31 and so has depth 32, which makes
        // exactly one cut per round.
        ExecAndPut({base + 100 + i, base + 30, "leaf"});
        CProcInfo* leaf = Find(base + 100 + i);
        ASSERT_TRUE(m_pMng->ComputeCmdChain(leaf));
        EXPECT_TRUE(leaf->m_bCmdChainTooLong);
        m_pMng->PutProcInfo(leaf);
    }
    // The loop looked up the record before each cut, the last time after 99 of them. The only
    // change since is the 100th cut.
    EXPECT_FALSE(visible()) << "too-long mode checks /proc, which has no such process";
    EXPECT_EQ(CutCount(), "100");
}

TEST_F(ChainTest, ChainText)
{
    // An empty chain gives an empty text and not "[]". In the last row each quote gains a
    // backslash and each backslash is doubled, so the two in the command line become four.
    struct Case {
        std::list<CProcTreeNode> chain;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{{1, "/sbin/init splash"}}, "[{\"1\":\"/sbin/init splash\"}]"},
        {{{4711, "sh -c \"echo \\\\ hi\""}, {1, "init"}},
         "[{\"4711\":\"sh -c \\\"echo \\\\\\\\ hi\\\"\"},{\"1\":\"init\"}]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CProcInfo::ListToString(c.chain), c.text);
    }
}

TEST_F(ChainTest, ChainTextIsRebuiltOnceRequested)
{
    CProcInfo* p = Exec({kFakePidBase, 1, "svc"});
    ASSERT_TRUE(m_pMng->ComputeCmdChain(p));
    m_pMng->ComputeCmdChainString(p);
    EXPECT_EQ(p->m_strCmdChain, "[{\"" + std::to_string(kFakePidBase) + "\":\"svc\"}]");
    // Clearing drops the list and the text together, so no stale text is left beside an empty
    // list.
    m_pMng->ClearCmdChain(p);
    EXPECT_TRUE(p->m_listCmdChain.empty());
    EXPECT_TRUE(p->m_strCmdChain.empty());
    m_pMng->PutProcInfo(p);
}

// A cleared chain is built again on the next computation, also for a service
// process (which stays its own service through the clear).
TEST_F(ChainTest, ClearedChainIsBuiltAgain)
{
    CProcInfo* daemon = Exec({kFakePidBase, 1, "daemon"});
    CProcInfo* worker = Exec({kFakePidBase + 1, kFakePidBase, "worker"});
    ASSERT_TRUE(m_pMng->ComputeCmdChain(worker));
    m_pMng->ClearCmdChain(daemon);
    m_pMng->ClearCmdChain(worker);
    // Computing the worker alone must also restore the daemon's single entry, though the daemon
    // still counts as its own service.
    ASSERT_TRUE(m_pMng->ComputeCmdChain(worker));
    EXPECT_EQ(daemon->m_listCmdChain.size(), 1u);
    ASSERT_EQ(worker->m_listCmdChain.size(), 2u);
    EXPECT_EQ(worker->m_listCmdChain.back().m_strCmdLine, "daemon");
    EXPECT_EQ(worker->m_pService, daemon);
    m_pMng->PutProcInfo(worker);
    m_pMng->PutProcInfo(daemon);
}

TEST_F(ChainTest, ClearRelationCacheMakesEveryRecordItsOwnService)
{
    const uint32_t base = kFakePidBase;
    Line(base, 4);
    ComputeTopDown(base, 4);
    // Parent links and parent pids are both wiped. Later computations can therefore not find the
    // old parents again, even though those are still in the table.
    m_pMng->ClearProcRelationCache();
    for (uint32_t i = 0; i < 4; ++i) {
        CProcInfo* p = Find(base + i);
        EXPECT_EQ(p->m_pParent, nullptr);
        EXPECT_EQ(p->m_pService, i == 0 ? p : nullptr) << "a service process stays its own";
        EXPECT_EQ(p->m_nPPid, 0u);
        EXPECT_TRUE(p->m_listCmdChain.empty());
        // With parent pid 0 there is nothing to climb to, so each record ends up as its own
        // service, whatever was computed for the others before it.
        ASSERT_TRUE(m_pMng->ComputeCmdChain(p));
        EXPECT_EQ(p->m_pService, p);
        ASSERT_EQ(p->m_listCmdChain.size(), 1u) << "its own entry, service processes included";
        EXPECT_EQ(p->m_listCmdChain.front().m_nPid, p->m_nPid);
        m_pMng->PutProcInfo(p);
    }
}

TEST_F(ChainTest, ParentCheckWithKernelStartTimes)
{
    stSimpleExecInfo pe = MakeExec({kFakePidBase, 1, "parent"});
    stSimpleExecInfo ce = MakeExec({kFakePidBase + 1, kFakePidBase, "child"});
    CProcInfo* parent = nullptr;
    CProcInfo* child = nullptr;
    // A start time of 0 stands for unknown.
    ASSERT_TRUE(m_pMng->CreateProc(kFakePidBase, 0, 0, pe, parent));  // start unknown
    ASSERT_TRUE(m_pMng->CreateProc(kFakePidBase + 1, 20000000, 0, ce, child));
    // The check needs the parent link, and this call sets it.
    ASSERT_TRUE(m_pMng->ComputeCmdChain(child));
    m_pMng->CheckProcParent(child);
    // An undecided check leaves the flag false, so it can be repeated once the start time is
    // known.
    EXPECT_FALSE(child->m_bParentChecked) << "the parent's start is unknown";
    // 10000000 ns is before the child's 20000000, so the second check confirms the link.
    parent->m_ulStartNs = 10000000;
    m_pMng->CheckProcParent(child);
    EXPECT_TRUE(child->m_bParentChecked);
    m_pMng->PutProcInfo(child);
    m_pMng->PutProcInfo(parent);
}

// Without kernel start times a parent link is confirmed by what /proc says
// of the two real processes: the child started no earlier than the parent,
// the parent runs the executable its record names, and the records' event
// order agrees.
TEST_F(ChainTest, ParentCheckWithoutKernelStartTimes)
{
    // The child must start on a later clock tick than this process, or
    // "started after" would not hold: wait (bounded) for the tick to move on.
    const uint64_t selfTicks = CProcOs::GetProcStartTime(static_cast<uint32_t>(getpid()), true);
    // Start times count whole ticks, and a child forked within the same tick would look as old as
    // this process. The limit on the rounds keeps a clock that stands still from hanging the test.
    for (int i = 0; i < 2000000 && BootTicks() <= selfTicks; ++i) {
        sched_yield();
    }
    ASSERT_GT(BootTicks(), selfTicks);
    ChildProcess younger({"sleep", "600"});
    // Until the exec has happened, /proc still shows this test's executable for the child, and the
    // path read below would be the wrong one.
    ASSERT_TRUE(younger.WaitExec());
    const uint32_t self = static_cast<uint32_t>(getpid());
    const uint32_t sleeper = static_cast<uint32_t>(younger.Pid());
    std::string selfPath, sleepPath;
    ASSERT_TRUE(CProcOs::GetProcPath(self, selfPath));
    ASSERT_TRUE(CProcOs::GetProcPath(sleeper, sleepPath));
    ASSERT_LE(CProcOs::GetProcStartTime(self, true), CProcOs::GetProcStartTime(sleeper, true));
    struct Case {
        const char* name;
        uint32_t parentPid, childPid;
        std::string parentPath;
        // Written over the parent's event order. The value -1 places the parent before the child,
        // 5 places it after.
        int64_t parentOrder;
        bool confirmed;
    };
    // The first row meets every condition. The next three each break one of them, and the last
    // swaps the two processes while keeping the parent's path correct, so that only the start
    // times speak against it.
    const Case cases[] = {
        {"parent older, its executable", self, sleeper, selfPath, -1, true},
        {"parent runs another executable", self, sleeper, "/usr/bin/other", -1, false},
        {"parent's path unknown", self, sleeper, "", -1, false},
        {"parent's event after the child's", self, sleeper, selfPath, 5, false},
        {"parent started after the child", sleeper, self, sleepPath, -1, false},
    };
    for (const Case& c : cases) {
        CProcInfo* parent = Exec({c.parentPid, 1, "parent", c.parentPath});
        parent->m_llOrder = c.parentOrder;
        CProcInfo* child = Exec({c.childPid, c.parentPid, "child", "/usr/bin/child"});
        ASSERT_TRUE(m_pMng->ComputeCmdChain(child)) << c.name;
        // The link exists in every case; what differs is only whether the check confirms it.
        ASSERT_EQ(child->m_pParent, parent) << c.name;
        m_pMng->CheckProcParent(child);
        EXPECT_EQ(child->m_bParentChecked, c.confirmed) << c.name;
        // The cases use the same two pids again, so both references must be returned before the
        // next case creates its records.
        m_pMng->PutProcInfo(child);
        m_pMng->PutProcInfo(parent);
        ExpectEveryRecordDestroyed();
    }
}

}  // namespace
