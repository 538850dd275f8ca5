/*
 * Tests the host timer service through a small subclass that counts its callbacks. A periodic
 * timer enters timeEvent on a thread other than the test's; the call is recorded under a mutex,
 * then the test's action runs without it, then waiters are woken. The test thread blocks in
 * WaitCount or drives timers at once with FireTimersNow. An action has to be set before
 * startTimer, because the callback reads it without a lock. Tests on removal compare
 * ActiveTimerCount with a value taken at their start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "host/HlxThread.h"
#include "host/standin/Standin.h"

namespace {

// Bound for a wait that would otherwise hang; a passing test goes on as soon as its condition
// holds.
const auto kGenerous = std::chrono::seconds(30);

// Counts callbacks; an optional action runs inside each one.
class CountingTimer : public hlx::CTimerEvent {
public:
    ~CountingTimer() override
    {
        // Kills while the mutex and the action still exist; a callback during the base destructor
        // would find them destroyed.
        if (m_id != 0) {
            killTimer(m_id);
        }
    }

    void timeEvent(unsigned long id) override
    {
        int n = 0;
        {
            std::lock_guard<std::mutex> lk(m_mtx);
            n = ++m_count;
            m_lastId = id;
            m_thread = std::this_thread::get_id();
        }
        // Runs with the mutex free, so an action may call Count or block without holding up other
        // readers.
        if (m_action) {
            m_action(id, n);
        }
        m_cv.notify_all();
    }

    // Promises that call n was counted, not that its action has ended, since the count rises
    // first.
    bool WaitCount(int n)
    {
        std::unique_lock<std::mutex> lk(m_mtx);
        return m_cv.wait_for(lk, kGenerous, [&] { return m_count >= n; });
    }
    int Count()
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_count;
    }
    std::thread::id Thread()
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_thread;
    }

    unsigned long m_id = 0;
    std::function<void(unsigned long, int)> m_action;
    unsigned long m_lastId = 0;

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    int m_count = 0;
    std::thread::id m_thread;
};

TEST(HostTimer, FiresOnTheTimerThreadAndStopsAfterItsRepeats)
{
    const size_t before = standin::ActiveTimerCount();
    CountingTimer t;
    EXPECT_EQ(t.startTimer(0, 1), 0u);  // a zero period is refused
    t.m_id = t.startTimer(5, 3);
    ASSERT_NE(t.m_id, 0u);
    ASSERT_TRUE(t.WaitCount(3));
    EXPECT_NE(t.Thread(), std::this_thread::get_id());
    EXPECT_EQ(t.m_lastId, t.m_id);
    // The third callback was the last: the timer is gone and forcing fires nothing.
    standin::FireTimersNow();
    EXPECT_EQ(t.Count(), 3);
    EXPECT_EQ(standin::ActiveTimerCount(), before);
}

TEST(HostTimer, FireTimersNowRunsALongPeriodTimerOnce)
{
    CountingTimer t;
    t.m_id = t.startTimer(3600 * 1000, 0);  // would not fire on its own during the test
    ASSERT_NE(t.m_id, 0u);
    standin::FireTimersNow();
    EXPECT_EQ(t.Count(), 1);
    standin::FireTimersNow();
    EXPECT_EQ(t.Count(), 2);
    t.killTimer(t.m_id);
    standin::FireTimersNow();
    EXPECT_EQ(t.Count(), 2);
}

TEST(HostTimer, KillFromInsideTheCallbackStopsIt)
{
    CountingTimer t;
    t.m_action = [&t](unsigned long id, int n) {
        if (n == 2) {
            t.killTimer(id);  // from the timer thread: must not wait for itself
        }
    };
    t.m_id = t.startTimer(1, 0);
    ASSERT_NE(t.m_id, 0u);
    ASSERT_TRUE(t.WaitCount(2));
    standin::FireTimersNow();  // returns: the timer thread is not stuck
    EXPECT_EQ(t.Count(), 2);
}

TEST(HostTimer, KillWaitsForARunningCallback)
{
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    std::atomic<bool> killCalled{false};
    std::atomic<bool> killReturned{false};
    std::atomic<bool> returnedEarly{false};

    CountingTimer t;
    t.m_action = [&](unsigned long, int n) {
        if (n != 1) {
            return;
        }
        {
            std::lock_guard<std::mutex> lk(m);
            entered = true;
        }
        cv.notify_all();
        // Holds the callback open until the killer has announced its call, so that the kill meets
        // a running callback.
        while (!killCalled.load()) {
            std::this_thread::yield();
        }
        // Give a faulty killTimer time to come back while this callback still runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        returnedEarly = killReturned.load();
    };
    t.m_id = t.startTimer(1, 0);
    ASSERT_NE(t.m_id, 0u);
    {
        // The killer may start only once the callback is inside; an earlier kill could leave the
        // count at 0 instead of 1.
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(cv.wait_for(lk, kGenerous, [&] { return entered; }));
    }
    std::thread killer([&] {
        killCalled = true;
        t.killTimer(t.m_id);
        killReturned = true;
    });
    killer.join();
    EXPECT_FALSE(returnedEarly.load());
    EXPECT_EQ(t.Count(), 1);  // killed before a second callback
}

TEST(HostTimer, DestroyingTheOwnerRemovesItsTimers)
{
    const size_t before = standin::ActiveTimerCount();
    {
        // m_id stays 0, so ~CountingTimer kills nothing and removing both timers is left to the
        // base class.
        CountingTimer t;
        ASSERT_NE(t.startTimer(3600 * 1000, 0), 0u);
        ASSERT_NE(t.startTimer(3600 * 1000, 0), 0u);
        EXPECT_EQ(standin::ActiveTimerCount(), before + 2);
    }
    EXPECT_EQ(standin::ActiveTimerCount(), before);
}

}  // namespace
