#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "host/HlxLock.h"
#include "host/HlxThread.h"
#include "host/HlxUtil.h"
#include "host/standin/Standin.h"
#include "support/ChildProcess.h"
#include "support/ThreadState.h"

namespace {

const auto kGenerous = std::chrono::seconds(30);

TEST(HostLock, MutexIsReentrantAndExcludesOtherThreads)
{
    hlx::CMutexUtil mtx;
    {
        hlx::CMutexLockUtil outer(mtx);
        hlx::CMutexLockUtil inner(&mtx);  // the same thread again: must not block
        EXPECT_TRUE(mtx.tryLock());
        mtx.unlock();
        // Held (twice) by this thread: another thread cannot take it.
        auto other = std::async(std::launch::async, [&] { return mtx.tryLock(); });
        EXPECT_FALSE(other.get());
    }
    // Released as often as taken: free for another thread.
    auto other = std::async(std::launch::async, [&] {
        bool got = mtx.tryLock();
        if (got) {
            mtx.unlock();
        }
        return got;
    });
    EXPECT_TRUE(other.get());
}

TEST(HostLock, ReadersShareAndWriterWaitsForThem)
{
    hlx::CReadWriteLockUtil rw;
    std::atomic<bool> writerIn{false};
    std::thread writer;
    {
        hlx::CReadLockUtil reader(rw);
        // A second reader on another thread gets in while the first holds it.
        auto second = std::async(std::launch::async, [&] {
            hlx::CReadLockUtil r(rw);
            return true;
        });
        ASSERT_EQ(second.wait_for(kGenerous), std::future_status::ready);
        std::atomic<pid_t> writerTid{0};
        writer = std::thread([&] {
            writerTid = fixture::CurrentTid();
            hlx::CWriteLockUtil w(rw);
            writerIn = true;
        });
        // Until the writer sleeps at the lock or got in past it.
        EXPECT_TRUE(ChildProcess::WaitFor([&] {
            return writerIn.load() || (writerTid.load() != 0 && fixture::ThreadAsleep(writerTid.load()));
        }, 30000));
        EXPECT_FALSE(writerIn.load());  // a writer never overlaps a reader
    }
    writer.join();
    EXPECT_TRUE(writerIn.load());
}

class NamedWorker : public hlx::CThreadUtil {
public:
    void run() override
    {
        SetThreadName("host_worker_thread_long");  // longer than the kernel keeps
        {
            std::lock_guard<std::mutex> lk(m_mtx);
            m_tid = GetCurrOsThreadId();
            m_started = true;
        }
        m_cv.notify_all();
        std::unique_lock<std::mutex> lk(m_mtx);
        m_cv.wait(lk, [this] { return m_stop; });
        ++m_runs;
    }
    bool WaitStarted()
    {
        std::unique_lock<std::mutex> lk(m_mtx);
        return m_cv.wait_for(lk, kGenerous, [this] { return m_started; });
    }
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lk(m_mtx);
            m_stop = true;
        }
        m_cv.notify_all();
    }
    void Reset()
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_started = false;
        m_stop = false;
    }
    uint64_t Tid()
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_tid;
    }

    std::atomic<int> m_runs{0};

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_started = false;
    bool m_stop = false;
    uint64_t m_tid = 0;
};

TEST(HostThread, RunsNamedOnItsOwnOsThreadAndCanRestart)
{
    EXPECT_EQ(hlx::CThreadUtil::GetCurrOsThreadId(), static_cast<uint64_t>(getpid()));
    NamedWorker w;
    w.waitForThreadFinish();  // never started: returns at once
    EXPECT_FALSE(w.IsThreadRunning());

    ASSERT_TRUE(w.startThread());
    EXPECT_TRUE(w.IsThreadRunning());
    EXPECT_FALSE(w.startThread());  // already running
    ASSERT_TRUE(w.WaitStarted());
    const uint64_t tid = w.Tid();
    EXPECT_NE(tid, hlx::CThreadUtil::GetCurrOsThreadId());
    std::string comm;
    ASSERT_TRUE(hlx::CFileUtil::ReadLine("/proc/self/task/" + std::to_string(tid) + "/comm", comm, true));
    EXPECT_EQ(comm, "host_worker_thr");

    w.Stop();
    w.waitForThreadFinish();
    EXPECT_FALSE(w.IsThreadRunning());
    EXPECT_EQ(w.m_runs.load(), 1);

    w.Reset();
    ASSERT_TRUE(w.startThread());
    ASSERT_TRUE(w.WaitStarted());
    EXPECT_NE(w.Tid(), tid);
    w.Stop();
    w.waitForThreadFinish();
    EXPECT_EQ(w.m_runs.load(), 2);
}

class SelfWaiter : public hlx::CThreadUtil {
public:
    void run() override { waitForThreadFinish(); }  // must not deadlock on itself
};

TEST(HostThread, WaitFromInsideRunReturns)
{
    SelfWaiter w;
    ASSERT_TRUE(w.startThread());
    w.waitForThreadFinish();
    EXPECT_FALSE(w.IsThreadRunning());
}

// A loop that stops on a flag and sleeps an hour between passes, at the
// host's full sleep length whatever the tests' scale.
class SleepyWorker : public hlx::CThreadUtil {
public:
    void run() override
    {
        standin::SetThreadSleepScalePercent(100);
        m_tid = fixture::CurrentTid();
        while (!m_stop.load()) {
            m_sleeps.fetch_add(1);
            hlx::CToolUtil::msleep(3600 * 1000);
        }
    }
    // interruptSleep after the stop flag, as the library's teardown does.
    // A join that does not come back within the generous bound would hang
    // the test program on the sleeping thread: it ends the program instead.
    bool StopAndJoin()
    {
        m_stop = true;
        interruptSleep();
        auto joined = std::async(std::launch::async, [this] { waitForThreadFinish(); });
        if (joined.wait_for(kGenerous) != std::future_status::ready) {
            fprintf(stderr, "FAILED: a stopped thread still sleeps after interruptSleep\n");
            _exit(1);
        }
        return true;
    }

    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sleeps{0};
    std::atomic<pid_t> m_tid{0};
};

TEST(HostThread, InterruptSleepEndsTheSleepOfAStoppingThread)
{
    SleepyWorker w;
    ASSERT_TRUE(w.startThread());
    while (w.m_sleeps.load() == 0) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(w.StopAndJoin()) << "the join waited out the hour";
    EXPECT_EQ(w.m_sleeps.load(), 1);

    // Interrupted before the thread reaches its sleep: the sleep still ends.
    w.m_stop = false;
    w.m_sleeps = 0;
    w.interruptSleep();  // left over from before the start: cleared by it
    ASSERT_TRUE(w.startThread());
    while (w.m_sleeps.load() == 0) {
        std::this_thread::yield();
    }
    // Asleep in the kernel after counting its sleep: a leftover interruption
    // would have ended that sleep and counted a second one first.
    while (w.m_sleeps.load() == 1 && !fixture::ThreadAsleep(w.m_tid.load())) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(w.IsThreadRunning()) << "a new start sleeps again";
    EXPECT_EQ(w.m_sleeps.load(), 1) << "a new start sleeps again";
    ASSERT_TRUE(w.StopAndJoin());
}

// A pass that sleeps twice before it looks at its flag: the interruption
// holds for every sleep after it, not only the one it ended.
class TwoSleepWorker : public SleepyWorker {
public:
    void run() override
    {
        standin::SetThreadSleepScalePercent(100);
        while (!m_stop.load()) {
            m_sleeps.fetch_add(1);
            hlx::CToolUtil::msleep(3600 * 1000);
            hlx::CToolUtil::msleep(3600 * 1000);
        }
    }
};

TEST(HostThread, InterruptSleepEndsEveryLaterSleepOfTheRun)
{
    TwoSleepWorker w;
    ASSERT_TRUE(w.startThread());
    while (w.m_sleeps.load() == 0) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(w.StopAndJoin()) << "the second sleep of the pass waited out the hour";
}

TEST(HostThread, InterruptSleepLeavesOtherThreadsSleeping)
{
    SleepyWorker a, b;
    ASSERT_TRUE(a.startThread());
    ASSERT_TRUE(b.startThread());
    while (a.m_sleeps.load() == 0 || b.m_sleeps.load() == 0) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(a.StopAndJoin());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(b.IsThreadRunning());
    EXPECT_EQ(b.m_sleeps.load(), 1);
    ASSERT_TRUE(b.StopAndJoin());
}

}  // namespace
