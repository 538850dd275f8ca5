/*
 * Keeps a cached millisecond count, which readers take under a read lock, and the controls that
 * set, advance or refresh it. GetOsClock supplies the time, either from an installed function or
 * from the monotonic clock, and the constructor and the refresher thread copy it into the cache.
 * Setting and advancing do nothing while the singleton's instance pointer is null.
 */
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

#include "host/HlxTickClock.h"
#include "host/standin/Standin.h"

namespace {

struct OsClockOverride {
    std::mutex mtx;
    // Lets GetOsClock skip the mutex while no override is installed; fn itself is read and written
    // under mtx.
    std::atomic<bool> active{false};
    std::function<uint64_t()> fn;
};

OsClockOverride& Override()
{
    static OsClockOverride* s = new OsClockOverride();
    return *s;
}

struct Refresher {
    std::mutex mtx;  // serialises start and stop
    // Guards stop. It is separate from mtx because StopTickRefresher holds mtx during the join,
    // while the thread still needs this one to finish.
    std::mutex stateMtx;
    std::condition_variable cv;
    bool stop = false;
    std::thread th;
};

Refresher& TickRefresher()
{
    static Refresher* s = new Refresher();
    return *s;
}

}  // namespace

namespace hlx {

CGetTickClock::CGetTickClock() : m_ulTickCount(GetOsClock()) {}

uint64_t CGetTickClock::GetTickCount()
{
    CReadLockUtil lk(m_lock);
    return m_ulTickCount;
}

void CGetTickClock::SetTickCount(uint64_t ms)
{
    CWriteLockUtil lk(m_lock);
    m_ulTickCount = ms;
}

uint64_t CGetTickClock::GetOsClock()
{
    OsClockOverride& o = Override();
    if (o.active.load(std::memory_order_acquire)) {
        // Called as a copy outside the lock, so the function may itself change the override. If it
        // was removed meanwhile, the copy is empty and the monotonic clock answers.
        std::function<uint64_t()> fn;
        {
            std::lock_guard<std::mutex> lk(o.mtx);
            fn = o.fn;
        }
        if (fn) {
            return fn();
        }
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 12 s and 345678901 ns give 12345.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace hlx

namespace standin {

void SetTickClock(uint64_t ms)
{
    hlx::CGetTickClock* p = CSingleton<hlx::CGetTickClock>::m_pInstance;
    if (p != nullptr) {
        p->SetTickCount(ms);
    }
}

uint64_t GetTickClock()
{
    return hlx::ReadTickClock();
}

void AdvanceTickClock(uint64_t ms)
{
    hlx::CGetTickClock* p = CSingleton<hlx::CGetTickClock>::m_pInstance;
    if (p != nullptr) {
        // One write lock spans the read and the add, so no concurrent update is lost in between.
        hlx::CWriteLockUtil lk(p->m_lock);
        p->m_ulTickCount += ms;
    }
}

void StartTickRefresher(uint64_t periodMs)
{
    Refresher& r = TickRefresher();
    std::lock_guard<std::mutex> guard(r.mtx);
    if (r.th.joinable()) {
        return;
    }
    if (periodMs == 0) {
        periodMs = 1;
    }
    {
        std::lock_guard<std::mutex> lk(r.stateMtx);
        r.stop = false;
    }
    r.th = std::thread([&r, periodMs] {
        pthread_setname_np(pthread_self(), "tick clock");
        std::unique_lock<std::mutex> lk(r.stateMtx);
        while (!r.stop) {
            SetTickClock(hlx::CGetTickClock::GetOsClock());
            r.cv.wait_for(lk, std::chrono::milliseconds(periodMs), [&r] { return r.stop; });
        }
    });
}

void StopTickRefresher()
{
    Refresher& r = TickRefresher();
    std::lock_guard<std::mutex> guard(r.mtx);
    if (!r.th.joinable()) {
        return;
    }
    {
        // Set under stateMtx, so the change cannot fall between the thread's test of stop and its
        // wait.
        std::lock_guard<std::mutex> lk(r.stateMtx);
        r.stop = true;
    }
    r.cv.notify_all();
    r.th.join();
}

bool TickRefresherRunning()
{
    Refresher& r = TickRefresher();
    std::lock_guard<std::mutex> guard(r.mtx);
    return r.th.joinable();
}

void SetOsClockOverride(std::function<uint64_t()> clock)
{
    OsClockOverride& o = Override();
    std::lock_guard<std::mutex> lk(o.mtx);
    o.active.store(static_cast<bool>(clock), std::memory_order_release);
    o.fn = std::move(clock);
}

}  // namespace standin
