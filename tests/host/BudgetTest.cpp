/*
 * Checks the arithmetic of MemoryBudgetManager: which reservations fit, how usage turns into a
 * percentage and a state, and whether the limit holds under eight threads. These tests build their
 * own managers, so a limit or threshold set in one cannot reach another. The last two tests work
 * on process-wide objects instead, the SmartQueueManager singleton and the local cache stats, and
 * so undo their changes: the queues are unregistered and the stats set back to defaults.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/Singleton.h"
#include "host/SmartQueue.h"
#include "host/standin/Standin.h"

namespace {

TEST(HostBudget, ReservationsAreRefusedAtTheLimitAndForcedGrowthGoesPastIt)
{
    // The steps below share this one running total, so each expectation depends on the calls
    // before it.
    MemoryBudgetManager b(1000);
    EXPECT_EQ(b.totalLimit(), 1000u);
    EXPECT_TRUE(b.tryReserveDelta(600, 3));
    EXPECT_TRUE(b.tryReserveDelta(400, 3));  // exactly at the limit
    EXPECT_FALSE(b.tryReserveDelta(1, 2));
    EXPECT_EQ(b.currentUsage(), 1000u);      // a refusal reserves nothing
    // Leaves 500 in use. Asking for 501 would make 1001 and is refused, while 500 lands on 1000
    // again.
    b.release(500);
    EXPECT_FALSE(b.tryReserveDelta(501, 3));
    EXPECT_TRUE(b.tryReserveDelta(500, 3));

    b.forceReserve(300);                      // never refused
    EXPECT_EQ(b.currentUsage(), 1300u);
    // 1300 * 100 / 1000 = 130: the percentage is not capped at 100, and state 2 covers whatever
    // lies above its threshold.
    EXPECT_EQ(b.usagePercent(), 130u);
    EXPECT_EQ(b.state(), 2);
    EXPECT_FALSE(b.tryReserveDelta(1, 3));

    b.release(5000);                          // more than reserved: clamped at 0
    EXPECT_EQ(b.currentUsage(), 0u);
    EXPECT_EQ(b.state(), 0);

    b.registerPreExistingUsage(900);          // no refusal, counts as usage
    EXPECT_EQ(b.currentUsage(), 900u);
    // 900 + 101 = 1001 is one too many; 100 fills the budget to the limit.
    EXPECT_FALSE(b.tryReserveDelta(101, 3));
    EXPECT_TRUE(b.tryReserveDelta(100, 3));

    MemoryBudgetManager huge(UINT64_MAX);
    // Usage is now one below the largest uint64_t. A plain sum with 2 would wrap to 0 and seem to
    // fit, so the limit check must not rely on that sum. Forced growth by 10 stops at UINT64_MAX
    // for the same reason.
    huge.forceReserve(UINT64_MAX - 1);
    EXPECT_FALSE(huge.tryReserveDelta(2, 3));  // no wrap-around
    huge.forceReserve(10);
    EXPECT_EQ(huge.currentUsage(), UINT64_MAX);
}

TEST(HostBudget, StateFollowsTheThresholds)
{
    struct Case {
        uint64_t usage;
        uint32_t percent;
        int state;
    };
    // The percentage is rounded down and the default thresholds are inclusive: 799 of 1000 is 79
    // and still state 0, 800 is 80 and state 1, 950 is 95 and state 2.
    const Case cases[] = {{0, 0, 0}, {799, 79, 0}, {800, 80, 1}, {949, 94, 1}, {950, 95, 2}, {1000, 100, 2}};
    for (const Case& c : cases) {
        MemoryBudgetManager b(1000);
        b.forceReserve(c.usage);
        EXPECT_EQ(b.usagePercent(), c.percent) << c.usage;
        EXPECT_EQ(b.state(), c.state) << c.usage;
    }
    MemoryBudgetManager b(1000);
    // With 50 and 60 as thresholds, 500 of 1000 gives state 1. The baseline of 100 lifts effective
    // usage to 600, or 60 percent, and so state 2, while currentUsage stays at the reserved 500.
    b.setStateThresholds(50, 60);
    b.forceReserve(500);
    EXPECT_EQ(b.state(), 1);
    b.setBaselineUsage(100);  // memory outside the queues counts too
    EXPECT_EQ(b.effectiveUsage(), 600u);
    EXPECT_EQ(b.currentUsage(), 500u);
    EXPECT_EQ(b.state(), 2);
    // The limit is held against effective usage: 500 + 100 + 401 = 1001 is refused, 400 fits
    // exactly.
    EXPECT_FALSE(b.tryReserveDelta(401, 3));
    EXPECT_TRUE(b.tryReserveDelta(400, 3));
}

TEST(HostBudget, SnapshotAndProcessMemory)
{
    MemoryBudgetManager b(4096);
    b.forceReserve(1024);
    const uint64_t rss = b.processMemoryUsage();
    EXPECT_GT(rss, 0u);
    // Resident memory is counted in whole pages, so a remainder would point to a wrong unit or
    // conversion.
    EXPECT_EQ(rss % static_cast<uint64_t>(sysconf(_SC_PAGESIZE)), 0u);
    // 1024 of 4096 is 25 percent, below the default threshold of 80, hence state 0.
    BudgetSnapshot s = b.cachedSnapshot();
    EXPECT_EQ(s.globalUsage, 1024u);
    EXPECT_EQ(s.effectiveUsage, 1024u);
    EXPECT_EQ(s.limit, 4096u);
    EXPECT_EQ(s.usagePercent, 25u);
    EXPECT_EQ(s.state, 0);
    EXPECT_GT(s.processMemory, 0u);
}

TEST(HostBudget, ConcurrentReservationsNeverExceedTheLimit)
{
    MemoryBudgetManager b(100000);
    // Sums only the reservations that are kept. The 5s are released at once and left out, so at
    // the end this total must equal currentUsage.
    std::atomic<uint64_t> granted{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
        ts.emplace_back([&] {
            // Eight threads asking 5000 times for 7 want 280000 in all, far beyond the limit of
            // 100000, so refusals are certain to occur.
            for (int i = 0; i < 5000; ++i) {
                if (b.tryReserveDelta(7, 3)) {
                    granted += 7;
                }
                // Mixes short-lived reservations with the lasting ones, so that release also races
                // with tryReserveDelta.
                if (i % 3 == 0 && b.tryReserveDelta(5, 3)) {
                    b.release(5);
                }
            }
        });
    }
    for (std::thread& t : ts) {
        t.join();
    }
    EXPECT_EQ(b.currentUsage(), granted.load());
    EXPECT_LE(b.currentUsage(), 100000u);
    EXPECT_GT(b.currentUsage(), 100000u - 7 - 5);  // filled up to the last slot that fits
}

// A queue with a fixed count and no real storage, just enough for the manager to register it and
// ask for its stats. It declines both kinds of cleanup, and its clear and limit updates do
// nothing.
class FakeQueue : public IManagedQueue {
public:
    FakeQueue(std::string n, uint64_t c) : m_name(std::move(n)), m_count(c) {}
    std::string name() override { return m_name; }
    int kind() override { return 7; }
    int priority() override { return 1; }
    int pressureCleanupPolicy() override { return 0; }
    uint64_t count() override { return m_count; }
    uint64_t memoryUsage() override { return m_count * 10; }
    uint64_t memoryLimit() override { return 1000; }
    uint64_t countLimit() override { return 100; }
    void updateMemoryLimit(uint64_t) override {}
    void clear() override {}
    void fillStat(QueueStat& s) override
    {
        s.name = m_name;
        s.count = m_count;
        // Differs from count on purpose of telling fields apart: the queue with 5 items reports 6
        // here.
        s.pushTotal = m_count + 1;
        s.drops[0] = 3;
    }
    uint64_t cleanupOldest(uint64_t) override { return 0; }
    uint64_t cleanupOldestBytes(uint64_t) override { return 0; }
    bool supportsCleanup() override { return false; }
    bool supportsPressureCleanup() override { return false; }

private:
    std::string m_name;
    uint64_t m_count;
};

TEST(HostBudget, QueueManagerFillsStatsOfRegisteredQueues)
{
    // The singleton outlives this test, whereas the queues registered below are locals. Each must
    // be unregistered before it goes out of scope, or the manager would keep a dangling pointer.
    SmartQueueManager* mgr = CSingleton<SmartQueueManager>::m_pInstance;
    ASSERT_NE(mgr, nullptr);
    ASSERT_NE(mgr->budget(), nullptr);
    // 512 shifted left by 20 is 536870912 bytes, that is 512 MiB.
    EXPECT_EQ(mgr->budget()->totalLimit(), 512ull << 20);

    FakeQueue a("a", 2);
    FakeQueue b("b", 5);
    mgr->registerQueue(&a);
    mgr->registerQueue(&b);
    mgr->registerQueue(&a);  // once only
    // Starts with three entries although two queues are registered, which shows that fillAllStats
    // also shrinks the vector. Entries follow the order of registration.
    std::vector<QueueStat> stats(3);
    mgr->fillAllStats(stats);
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0].name, "a");
    EXPECT_EQ(stats[1].pushTotal, 6u);
    EXPECT_EQ(stats[1].drops[0], 3u);
    mgr->unregisterQueue(&a);
    mgr->fillAllStats(stats);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].name, "b");
    mgr->unregisterQueue(&b);
    mgr->fillAllStats(stats);
    EXPECT_TRUE(stats.empty());
}

TEST(HostBudget, LocalCacheStatsAreWhatTheHostSet)
{
    SmartQueueLocalCacheStats in;
    in.enabled = true;
    in.usedBytes = 11;
    in.savedFromDrop = 2;
    in.savedFromCleanup = 3;
    in.replayOk = 4;
    standin::SetLocalCacheStats(in);
    SmartQueueLocalCacheStats out;
    getSmartQueueLocalCacheStatsSnapshot(out);
    // Puts the process-wide stats back to defaults before the checks; out keeps the values it was
    // filled with.
    standin::SetLocalCacheStats(SmartQueueLocalCacheStats());
    EXPECT_TRUE(out.enabled);
    EXPECT_EQ(out.usedBytes, 11u);
    EXPECT_EQ(out.savedFromDrop + out.savedFromCleanup, 5u);
    EXPECT_EQ(out.replayOk, 4u);
}

}  // namespace
