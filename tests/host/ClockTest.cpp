/*
 * Checks the two time sources and the scaled sleep. The tick clock is a stored value that moves
 * when the host sets it, advances it or runs the refresher; the OS clock follows CLOCK_MONOTONIC
 * unless an override function stands in. Clock override and sleep scales persist between calls, so
 * each test that changes them restores them at its end.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/HlxTickClock.h"
#include "host/HlxUtil.h"
#include "host/standin/Standin.h"

namespace {

// An independent reading to compare with, cut down to whole milliseconds: 2 s and 1999999 ns give
// 2001.
uint64_t MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

TEST(HostClock, TickClockIsWhatTheHostSets)
{
    ASSERT_NE(CSingleton<hlx::CGetTickClock>::m_pInstance, nullptr);
    standin::SetTickClock(1000);
    EXPECT_EQ(hlx::ReadTickClock(), 1000u);
    // 1000 + 300001 = 301001, and both ways of reading the clock must agree on it.
    standin::AdvanceTickClock(300001);
    EXPECT_EQ(standin::GetTickClock(), 301001u);
    EXPECT_EQ(CSingleton<hlx::CGetTickClock>::m_pInstance->GetTickCount(), 301001u);
}

TEST(HostClock, OsClockIsMonotonicUnlessOverridden)
{
    // Readings on both sides bracket the value under test, so no tolerance for slow machines is
    // needed.
    const uint64_t before = MonotonicMs();
    const uint64_t v = hlx::CGetTickClock::GetOsClock();
    const uint64_t after = MonotonicMs();
    EXPECT_GE(v, before);
    EXPECT_LE(v, after);
    std::atomic<uint64_t> fake{77};
    // The function is called anew for each reading and refers to fake by reference. It must be
    // cleared before fake goes out of scope.
    standin::SetOsClockOverride([&] { return fake.load(); });
    EXPECT_EQ(hlx::CGetTickClock::GetOsClock(), 77u);
    fake = 78;
    EXPECT_EQ(hlx::CGetTickClock::GetOsClock(), 78u);
    standin::SetOsClockOverride(nullptr);
    EXPECT_GE(hlx::CGetTickClock::GetOsClock(), after);
}

TEST(HostClock, RefresherFollowsTheOsClockUntilStopped)
{
    std::atomic<uint64_t> fake{5000000};
    standin::SetOsClockOverride([&] { return fake.load(); });
    // A start value far from the fake time, so that 5000000 can only have come from the refresher.
    standin::SetTickClock(1);
    standin::StartTickRefresher(1);
    EXPECT_TRUE(standin::TickRefresherRunning());
    // One deadline serves both waits. When it passes, the loops simply end and the expectation
    // after them reports the failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (standin::GetTickClock() != 5000000u && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(standin::GetTickClock(), 5000000u);
    fake = 5000500;
    while (standin::GetTickClock() != 5000500u && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(standin::GetTickClock(), 5000500u);
    // Stopping comes before the override is cleared; a running refresher would go on reading the
    // clock and overwrite the 42 set below.
    standin::StopTickRefresher();
    EXPECT_FALSE(standin::TickRefresherRunning());
    standin::SetOsClockOverride(nullptr);
    standin::SetTickClock(42);  // nothing overwrites it any more
    EXPECT_EQ(standin::GetTickClock(), 42u);
}

TEST(HostClock, MsleepCountsRequestsAndScales)
{
    standin::SetSleepScalePercent(0);
    // The counter is cumulative, so only the difference counts. It adds up the time asked for, not
    // the time slept: 3600000 + 200 = 3600200 even at scale 0.
    const uint64_t before = standin::RequestedSleepMs();
    hlx::CToolUtil::msleep(3600 * 1000);  // returns at once at scale 0
    hlx::CToolUtil::msleep(200);
    EXPECT_EQ(standin::RequestedSleepMs() - before, 3600u * 1000u + 200u);
    standin::SetSleepScalePercent(1);
    const uint64_t t0 = MonotonicMs();
    hlx::CToolUtil::msleep(2000);  // 20 ms at 1 %
    EXPECT_GE(MonotonicMs() - t0, 20u);
    standin::SetSleepScalePercent(100);
}

TEST(HostClock, ThreadSleepScaleLeavesOtherThreadsAtTheProcessScale)
{
    standin::SetSleepScalePercent(1);
    // A thread's own scale takes precedence over the process-wide one, here for the calling thread
    // only.
    standin::SetThreadSleepScalePercent(0);
    hlx::CToolUtil::msleep(3600 * 1000);  // this thread: at once
    uint64_t otherMs = 0;
    std::thread other([&otherMs]() {
        const uint64_t t0 = MonotonicMs();
        hlx::CToolUtil::msleep(2000);  // 20 ms at the process-wide 1 %
        otherMs = MonotonicMs() - t0;
    });
    // The join also makes the plain variable otherMs readable here without a lock.
    other.join();
    EXPECT_GE(otherMs, 20u);
    // -1 removes the thread's own scale, whereas 0 would keep sleeps instant.
    standin::SetThreadSleepScalePercent(-1);
    const uint64_t t0 = MonotonicMs();
    hlx::CToolUtil::msleep(2000);  // back to the process-wide scale
    EXPECT_GE(MonotonicMs() - t0, 20u);
    standin::SetSleepScalePercent(100);
}

}  // namespace
