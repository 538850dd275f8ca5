// The monitor line and the exception-information figures, as exact texts.
#include <gtest/gtest.h>

#include "ProcCacheFixture.h"
#include "budget/ModuleCommon/SmartQueue/proc_info_budget_adapter.h"
#include "host/Singleton.h"

using proctest::ExecSpec;
using proctest::kFakePidBase;
using proctest::ProcCacheTest;

namespace {

// Another participant of the budget, with counters the test sets.
class FakeQueue : public IManagedQueue {
public:
    explicit FakeQueue(std::string n) : m_name(std::move(n)) {}
    std::string name() override { return m_name; }
    int kind() override { return 9; }
    int priority() override { return 1; }
    int pressureCleanupPolicy() override { return 0; }
    uint64_t count() override { return stat.count; }
    uint64_t memoryUsage() override { return 0; }
    uint64_t memoryLimit() override { return 0; }
    uint64_t countLimit() override { return 0; }
    void updateMemoryLimit(uint64_t) override {}
    void clear() override {}
    // Copies the test's counters whole, then sets the name last so that whatever stat.name holds
    // cannot change the report's keys.
    void fillStat(QueueStat& s) override
    {
        s = stat;
        s.name = m_name;
    }
    uint64_t cleanupOldest(uint64_t) override { return 0; }
    uint64_t cleanupOldestBytes(uint64_t) override { return 0; }
    // Cleanup is declined here and the cleanup methods return 0 without touching stat, so the
    // counters move only when the test moves them.
    bool supportsCleanup() override { return false; }
    bool supportsPressureCleanup() override { return false; }

    QueueStat stat;

private:
    std::string m_name;
};

class MonitorTest : public ProcCacheTest {
protected:
    void SetUp() override
    {
        ProcCacheTest::SetUp();
        // Reporting resets the count, so this discards chains cut by earlier tests.
        m_pPri->GetMonitorInfo();  // the cut-chain count starts from 0
    }
};

TEST_F(MonitorTest, MonitorLine)
{
    // The expected length of 27 is the two command lines, 3 and 5 bytes, plus the 19 bytes of the
    // first record's chain string. The second record never gets a chain string and adds only its
    // command line.
    CProcInfo* a = Exec({kFakePidBase, 1, "abc"});
    CProcInfo* b = Exec({kFakePidBase + 1, kFakePidBase, "hello"});
    ASSERT_TRUE(m_pMng->ComputeCmdChain(a));
    m_pMng->ComputeCmdChainString(a);  // [{"4000000":"abc"}]: 19 bytes
    std::string num = std::to_string(g_nProcInfoNum);
    EXPECT_EQ(m_pPri->GetMonitorInfo(),
              "ProcMng==>ProcCacheSize:2,SnapProcSize:0,cmd_chain_too_long:0,ProcInfoSize:" + num +
                  ",ProcCacheLength:27,ProcSnapInit:0");

    // Two chains cut at their limit: counted once, then reset by the report.
    const uint32_t base = kFakePidBase + 100;
    // Each record is the child of the one before, so the chains grow longer step by step and the
    // two cut ones are the last two. The put returns only the caller's reference: all 33 stay in
    // the table, giving 2 + 33 = 35 records. Each adds one byte of command line and no chain
    // string, giving 27 + 33 = 60.
    for (uint32_t i = 0; i < 33; ++i) {
        CProcInfo* p = Exec({base + i, i == 0 ? 1 : base + i - 1, "x"});
        ASSERT_TRUE(m_pMng->ComputeCmdChain(p));
        m_pMng->PutProcInfo(p);
    }
    num = std::to_string(g_nProcInfoNum);
    EXPECT_EQ(m_pPri->GetMonitorInfo(),
              "ProcMng==>ProcCacheSize:35,SnapProcSize:0,cmd_chain_too_long:2,ProcInfoSize:" + num +
                  ",ProcCacheLength:60,ProcSnapInit:0");
    EXPECT_NE(m_pPri->GetMonitorInfo().find("cmd_chain_too_long:0,"), std::string::npos);
    m_pMng->PutProcInfo(a);
    m_pMng->PutProcInfo(b);
}

TEST_F(MonitorTest, WithoutQueueManagerOnlyTheRecordCount)
{
    SmartQueueManager* saved = CSingleton<SmartQueueManager>::m_pInstance;
    // Only EXPECT checks stand between here and the restore. A failing ASSERT would return early
    // and leave the pointer null for the tests that follow.
    CSingleton<SmartQueueManager>::m_pInstance = nullptr;
    std::map<std::string, std::string> info;
    EXPECT_TRUE(m_pPri->GetExceptionInfo(info));
    std::map<std::string, std::string> expected = {
        {"quillmarkmonitor_proc_info_num", std::to_string(g_nProcInfoNum)}};
    EXPECT_EQ(info, expected);
    info["quillmarkmonitor_proc_info_num"] = "kept";
    m_pPri->GetExceptionInfo(info);
    EXPECT_EQ(info["quillmarkmonitor_proc_info_num"], "kept") << "an existing key is not replaced";
    CSingleton<SmartQueueManager>::m_pInstance = saved;
}

TEST_F(MonitorTest, QueueFiguresAndTheirDeltas)
{
    SmartQueueManager* queues = CSingleton<SmartQueueManager>::m_pInstance;
    ASSERT_NE(queues, nullptr);
    MemoryBudgetManager* budget = queues->budget();
    ASSERT_NE(budget, nullptr);
    CProcInfoBudgetAdapter adapter(budget, 1 << 20, 6144);
    m_pMng->SetSmartQueueAdapter(&adapter);
    // Runs after the adapter is set, so this record is counted as the adapter's one push. With the
    // other queue's 100 it makes the expected push total of 101.
    ExecAndPut({kFakePidBase, 1, "accounted"});
    // The space and the slash both become underscores in the report's keys: proc_info_1.
    FakeQueue other("proc info/1");
    other.stat.pushTotal = 100;
    other.stat.popTotal = 90;
    other.stat.dropTotal = 4;
    // The index is the drop reason minus one, so pressure, reason 7, sits at 6. The entries add up
    // to dropTotal: 3 + 1 = 4.
    other.stat.drops[0] = 3;  // global_mem
    other.stat.drops[6] = 1;  // pressure
    other.stat.count = 5;
    other.stat.pressureCleanupCount = 2;
    other.stat.pressureCleanupBytes = 300;
    queues->registerQueue(&adapter);
    queues->registerQueue(&other);
    SmartQueueLocalCacheStats local;
    local.enabled = true;
    local.usedBytes = 4096;
    // The two savings are reported as one figure, 1 + 1 = 2. The expected uncached total agrees
    // with 4 drops less these 2.
    local.savedFromDrop = 1;
    local.savedFromCleanup = 1;
    local.replayOk = 7;
    standin::SetLocalCacheStats(local);
    // Empties the captured reports, so that the count of 1 checked below belongs to this call
    // alone.
    standin::ClearExceptionReports();

    std::map<std::string, std::string> info;
    ASSERT_TRUE(m_pPri->GetExceptionInfo(info));
    std::map<std::string, std::string> expected = {
        {"quillmarkmonitor_proc_info_num", std::to_string(g_nProcInfoNum)},
        {"smartqueue_mem_degraded", budget->state() > 0 ? "1" : "0"},
        {"smartqueue_mem_state", std::to_string(budget->state())},
        {"smartqueue_mem_usage_percent", std::to_string(budget->usagePercent())},
        {"smartqueue_mem_estimated_rss", std::to_string(budget->effectiveUsage())},
        {"smartqueue_mem_actual_rss", info["smartqueue_mem_actual_rss"]},  // the process's own RSS
        {"smartqueue_mem_queue_usage", std::to_string(budget->currentUsage())},
        {"smartqueue_mem_limit", std::to_string(budget->totalLimit())},
        {"smartqueue_queue_count", "2"},
        {"smartqueue_push_total", "101"},
        {"smartqueue_pop_total", "90"},
        {"smartqueue_drop_total", "4"},
        {"smartqueue_uncached_drop_total", "2"},
        {"smartqueue_drop_global_mem", "3"},
        {"smartqueue_drop_queue_mem", "0"},
        {"smartqueue_drop_queue_cnt", "0"},
        {"smartqueue_drop_oversized", "0"},
        {"smartqueue_drop_expired", "0"},
        {"smartqueue_drop_overwrite", "0"},
        {"smartqueue_drop_pressure", "1"},
        {"smartqueue_drop_invalid", "0"},
        {"smartqueue_drop_not_init", "0"},
        {"smartqueue_pressure_cleanup_count", "2"},
        {"smartqueue_pressure_cleanup_bytes", "300"},
        {"smartqueue_queue_proc_info_context_push", "1"},
        {"smartqueue_queue_proc_info_context_drop", "0"},
        {"smartqueue_queue_proc_info_context_count", "1"},
        {"smartqueue_queue_proc_info_context_drop_reason", "0"},
        {"smartqueue_queue_proc_info_1_push", "100"},
        {"smartqueue_queue_proc_info_1_drop", "4"},
        {"smartqueue_queue_proc_info_1_count", "5"},
        {"smartqueue_queue_proc_info_1_drop_reason", "9"},  // global_mem 1 | pressure 8
        {"smartqueue_local_cache_enabled", "1"},
        {"smartqueue_local_cache_used_bytes", "4096"},
        {"smartqueue_local_cache_saved_delta", "2"},
        {"smartqueue_local_cache_replay_ok_delta", "7"},
    };
    // Compares the whole map, so an unexpected key fails as well as a wrong value. The budget
    // figures were read after the report and must not have moved in between. The actual RSS was
    // compared with itself, which is why it gets its own check next.
    EXPECT_EQ(info, expected);
    EXPECT_GT(std::stoull(info["smartqueue_mem_actual_rss"]), 0u);
    EXPECT_EQ(standin::CountExceptions("smartqueue_mem_limit", static_cast<int64_t>(budget->totalLimit())), 1);
    for (const standin::ExceptionReport& r : standin::ExceptionReports()) {
        EXPECT_FALSE(r.flag1);
        EXPECT_TRUE(r.flag2);
    }

    // A counter that went backwards was reset: its value is the delta.
    other.stat.pushTotal = 40;
    // Existing keys are not replaced, so without clearing the map the old push figure of 100 would
    // still be there.
    info.clear();
    m_pPri->GetExceptionInfo(info);
    EXPECT_EQ(info["smartqueue_queue_proc_info_1_push"], "40");
    // The drop counter still stands at 4, as in the previous report, so its delta is 0 and no
    // reason bit is set.
    EXPECT_EQ(info["smartqueue_queue_proc_info_1_drop"], "0");
    EXPECT_EQ(info["smartqueue_queue_proc_info_1_drop_reason"], "0");
    EXPECT_EQ(info["smartqueue_local_cache_saved_delta"], "0");
    EXPECT_EQ(info["smartqueue_local_cache_replay_ok_delta"], "0");

    // Both queues are locals while the queue manager outlives this test, so they must be
    // unregistered before they go out of scope.
    queues->unregisterQueue(&other);
    queues->unregisterQueue(&adapter);
    standin::SetLocalCacheStats(SmartQueueLocalCacheStats());
    // The records have to go while the adapter that accounted for them is still attached; it is
    // detached last.
    ExpectEveryRecordDestroyed();
    m_pMng->SetSmartQueueAdapter(nullptr);
}

// Each drop reason sets its own bit of a queue's "drop_reason" mask and only
// its own total, and only in the report after the drop.
TEST_F(MonitorTest, EachDropReasonHasItsBit)
{
    SmartQueueManager* queues = CSingleton<SmartQueueManager>::m_pInstance;
    ASSERT_NE(queues, nullptr);
    FakeQueue q("reasons");
    queues->registerQueue(&q);
    std::map<std::string, std::string> info;
    // Without this first report there would be no baseline to measure the first case's delta
    // against.
    m_pPri->GetExceptionInfo(info);  // the queue's counters start from here
    struct Case {
        int reason;
        const char* total;
        const char* bit;
    };
    // The bits do not follow the order of the reasons: reason 3 has 16 and reason 7 has 8. They
    // are therefore written out instead of being computed from the reason.
    static const Case cases[] = {
        {1, "smartqueue_drop_global_mem", "1"}, {2, "smartqueue_drop_queue_mem", "2"},
        {3, "smartqueue_drop_queue_cnt", "16"}, {4, "smartqueue_drop_oversized", "4"},
        {5, "smartqueue_drop_expired", "32"},   {6, "smartqueue_drop_overwrite", "64"},
        {7, "smartqueue_drop_pressure", "8"},   {8, "smartqueue_drop_invalid", "128"},
        {9, "smartqueue_drop_not_init", "256"},
    };
    for (const Case& c : cases) {
        q.stat.drops[c.reason - 1] += 1;
        q.stat.dropTotal += 1;
        info.clear();
        ASSERT_TRUE(m_pPri->GetExceptionInfo(info));
        EXPECT_EQ(info["smartqueue_queue_reasons_drop_reason"], c.bit) << DropReasonName(c.reason);
        EXPECT_EQ(info["smartqueue_queue_reasons_drop"], "1") << DropReasonName(c.reason);
        // Looks at all nine totals in each round, so a drop booked under a second reason as well
        // would be caught.
        for (const Case& other : cases) {
            EXPECT_EQ(info[other.total], other.reason == c.reason ? "1" : "0")
                << other.total << " after a drop of " << DropReasonName(c.reason);
        }
        q.stat.drops[c.reason - 1] -= 1;  // the totals above are sums, not deltas
        q.stat.dropTotal -= 1;
        info.clear();
        // This report makes 0 the new baseline. Without it, dropTotal would go from 1 to 0 and
        // back to 1 between two reports, and the next case would see a delta of 0 instead of 1.
        m_pPri->GetExceptionInfo(info);
        EXPECT_EQ(info["smartqueue_queue_reasons_drop_reason"], "0") << DropReasonName(c.reason);
    }
    // The queue is a local, so the manager must let go of it before the test returns.
    queues->unregisterQueue(&q);
}

}  // namespace
