// The table's records accounted in the memory budget: every place a record is
// created, changed or destroyed keeps the adapter's usage equal to the sum of
// the records' estimates, and a refused insert leaves the table as it was.
#include <gtest/gtest.h>

#include "ProcCacheFixture.h"
#include "budget/ModuleCommon/SmartQueue/proc_info_budget_adapter.h"

using proctest::ExecSpec;
using proctest::kFakePidBase;
using proctest::ProcCacheTest;

namespace {

class BudgetHooksTest : public ProcCacheTest {
protected:
    void SetUp() override
    {
        ProcCacheTest::SetUp();
        m_pBudget = new MemoryBudgetManager(64ull << 20);
        m_pAdapter = new CProcInfoBudgetAdapter(m_pBudget, 16ull << 20, 100000);
        m_pMng->SetSmartQueueAdapter(m_pAdapter);
    }

    void TearDown() override
    {
        ProcCacheTest::TearDown();  // destroys every record: all bytes come back
        EXPECT_EQ(m_pAdapter->memoryUsage(), 0u);
        EXPECT_EQ(m_pAdapter->count(), 0u);
        EXPECT_EQ(m_pBudget->currentUsage(), 0u);
        delete m_pAdapter;
        delete m_pBudget;
    }

    // Usage equals the current estimate of every record in the table (plus
    // records outside the table that are still accounted).
    void ExpectAccountedExactly(const std::vector<CProcInfo*>& outside = {}, int line = 0)
    {
        SCOPED_TRACE(line);
        std::vector<uint32_t> pids;
        m_pPri->GetTablePids(pids);
        uint64_t sum = 0;
        for (uint32_t pid : pids) {
            CProcInfo* p = Peek(pid);
            EXPECT_NE(p->m_ulBudgetBytes, 0u) << "pid " << pid << " is not accounted";
            EXPECT_EQ(p->m_ulBudgetBytes, CProcInfoBudgetAdapter::estimate(p).ulTotal) << "pid " << pid;
            sum += p->m_ulBudgetBytes;
        }
        for (CProcInfo* p : outside) {
            EXPECT_EQ(p->m_ulBudgetBytes, CProcInfoBudgetAdapter::estimate(p).ulTotal);
            sum += p->m_ulBudgetBytes;
        }
        EXPECT_EQ(m_pAdapter->memoryUsage(), sum);
        EXPECT_EQ(m_pAdapter->count(), pids.size() + outside.size());
    }

    MemoryBudgetManager* m_pBudget = nullptr;
    CProcInfoBudgetAdapter* m_pAdapter = nullptr;
};

TEST_F(BudgetHooksTest, EveryChangeIsReaccounted)
{
    const uint32_t base = kFakePidBase;
    CProcInfo* parent = Exec({base, 1, "daemon"});
    ExpectAccountedExactly({}, __LINE__);

    // Exec in place with a longer command line.
    m_pMng->PutProcInfo(parent);
    parent = Exec({base, 1, "daemon --with a much longer command line than before"});
    ExpectAccountedExactly({}, __LINE__);

    // Fork copies the parent's strings before the insert.
    m_pMng->OnForkEvent(base + 1, base, 1, false);
    m_pMng->OnForkEventByStartTime(base + 2, base, 20000000, 0, false);
    ExpectAccountedExactly({}, __LINE__);

    // Chains fill every ancestor's list; the text adds more.
    CProcInfo* child = Find(base + 1);
    ASSERT_TRUE(m_pMng->ComputeCmdChain(child));
    m_pMng->ComputeCmdChainString(child);
    ExpectAccountedExactly({}, __LINE__);

    // Clone on exec: the replaced record gives its bytes back as it leaves
    // the table, though the host still holds it.
    CProcInfo* clone = Exec({base + 1, base, "child exec"});
    ASSERT_NE(clone, child);
    EXPECT_EQ(child->m_ulBudgetBytes, 0u);
    ExpectAccountedExactly({}, __LINE__);
    m_pMng->PutProcInfo(child);
    ExpectAccountedExactly({}, __LINE__);

    // Provisional record filled after its insert; extended information; clearing.
    ASSERT_TRUE(m_pMng->CreateTmpProc(base + 3, base, 0, m_pMng->GetProcInfo(parent)));
    EXPECT_FALSE(m_pMng->CreateProcExtInfo(parent));  // not in /proc: the block goes
    m_pMng->ClearCmdChain(clone);
    m_pMng->ClearProcRelationCache();
    ExpectAccountedExactly({}, __LINE__);
    m_pMng->PutProcInfo(clone);
    m_pMng->PutProcInfo(parent);

    // A reaped record that is still held stays accounted until destroyed.
    CProcInfo* reaped = Find(base + 2);
    m_pMng->DelProcInfo(base + 2);
    ReapNow();
    ASSERT_FALSE(InTable(base + 2));
    ExpectAccountedExactly({reaped}, __LINE__);
    m_pMng->PutProcInfo(reaped);
    ExpectAccountedExactly({}, __LINE__);

    // Evicted records give their bytes back.
    m_pMng->SetQueueSizeRatio(0);
    ExecAndPut({base + 10, 1, "evicts one"});
    ExpectAccountedExactly({}, __LINE__);
    EXPECT_EQ(TableSize(), 3u);
}

// A record the budget refuses never enters the table; the record it would
// have replaced stays, accounted as before.
TEST_F(BudgetHooksTest, RefusedInsertLeavesTableAndOldRecord)
{
    const uint32_t pid = kFakePidBase;
    CProcInfo* held = Exec({pid, 1, "small"});
    uint64_t used = m_pAdapter->memoryUsage();
    // Below the estimate of an empty record: nothing new fits, not even the
    // bare copy an exec on a shared record starts from.
    m_pAdapter->updateMemoryLimit(100);
    std::string huge(4096, 'x');

    // Exec on the shared record: the copy is refused; the caller gets the old one.
    CProcInfo* out = nullptr;
    ASSERT_TRUE(m_pMng->CreateProc(pid, MakeExec({pid, 1, huge}), out));
    EXPECT_EQ(out, held);
    EXPECT_EQ(held->m_strCmdLine, "small");
    EXPECT_EQ(Peek(pid), held);
    m_pMng->PutProcInfo(out);
    ExpectAccountedExactly({}, __LINE__);

    // A new pid, a raw item, a fork and a pid rotation are refused outright.
    CProcInfo* none = nullptr;
    EXPECT_FALSE(m_pMng->CreateProc(pid + 1, MakeExec({pid + 1, 1, huge}), none));
    CProcItem item(pid + 2, 1);
    item.m_strCmdLine = huge;
    EXPECT_FALSE(m_pMng->CreateProc(pid + 2, item, none, false));
    m_pMng->OnForkEvent(pid + 3, pid, 0, false);  // the copy of the parent is too big
    EXPECT_FALSE(m_pMng->CreateProc(pid, 99 * 10000000ull, 0, MakeExec({pid, 1, huge}), none));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(TableSize(), 1u);
    EXPECT_EQ(Peek(pid), held);
    EXPECT_EQ(m_pAdapter->memoryUsage(), used);
    QueueStat stat;
    m_pAdapter->fillStat(stat);
    EXPECT_EQ(stat.dropTotal, 5u);
    EXPECT_EQ(stat.drops[1], 5u) << "all for this queue's limit";
    ExpectAccountedExactly({}, __LINE__);
    m_pMng->PutProcInfo(held);
}

}  // namespace
