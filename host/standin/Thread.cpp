#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "host/HlxThread.h"
#include "host/standin/Standin.h"
#include "host/standin/StandinPri.h"

namespace {

// What interruptSleep sets; sticky, so a stop that comes just before the
// thread's next msleep is not missed.
struct SleepGate {
    std::mutex mtx;
    std::condition_variable cv;
    bool interrupted = false;
};

// The thread object whose run() executes on this thread, if any.
thread_local const void* tl_pRunning = nullptr;
thread_local SleepGate* tl_pSleepGate = nullptr;

}  // namespace

namespace hlx {

struct CThreadUtil::Impl {
    std::mutex mtx;  // guards th
    std::thread th;
    // Shared with the thread, which clears it after run() even when run()
    // destroyed the object.
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<SleepGate> gate = std::make_shared<SleepGate>();
};

CThreadUtil::CThreadUtil() : m_pThreadImpl(new Impl()) {}

CThreadUtil::~CThreadUtil()
{
    if (tl_pRunning == this) {
        // Destroyed from inside its own run(): the thread cannot join itself.
        m_pThreadImpl->th.detach();
        delete m_pThreadImpl;
        m_pThreadImpl = nullptr;
        return;
    }
    {
        std::lock_guard<std::mutex> lk(m_pThreadImpl->mtx);
        if (m_pThreadImpl->th.joinable()) {
            m_pThreadImpl->th.join();
        }
    }
    delete m_pThreadImpl;
}

bool CThreadUtil::startThread()
{
    std::lock_guard<std::mutex> lk(m_pThreadImpl->mtx);
    if (m_pThreadImpl->running->load()) {
        return false;
    }
    if (m_pThreadImpl->th.joinable()) {
        m_pThreadImpl->th.join();  // a finished run of an earlier start
    }
    m_pThreadImpl->running->store(true);
    {
        std::lock_guard<std::mutex> glk(m_pThreadImpl->gate->mtx);
        m_pThreadImpl->gate->interrupted = false;
    }
    try {
        std::shared_ptr<std::atomic<bool>> running = m_pThreadImpl->running;
        std::shared_ptr<SleepGate> gate = m_pThreadImpl->gate;
        m_pThreadImpl->th = std::thread([this, running, gate] {
            tl_pRunning = this;
            tl_pSleepGate = gate.get();
            run();
            tl_pSleepGate = nullptr;
            tl_pRunning = nullptr;
            running->store(false);
        });
    } catch (const std::system_error&) {
        m_pThreadImpl->running->store(false);
        return false;
    }
    return true;
}

bool CThreadUtil::IsThreadRunning()
{
    return m_pThreadImpl->running->load();
}

void CThreadUtil::waitForThreadFinish()
{
    if (tl_pRunning == this) {
        return;  // asked by run() itself: it cannot wait for its own end
    }
    std::lock_guard<std::mutex> lk(m_pThreadImpl->mtx);
    if (m_pThreadImpl->th.joinable()) {
        m_pThreadImpl->th.join();
    }
}

void CThreadUtil::interruptSleep()
{
    SleepGate& g = *m_pThreadImpl->gate;
    {
        std::lock_guard<std::mutex> lk(g.mtx);
        g.interrupted = true;
    }
    g.cv.notify_all();
}

void CThreadUtil::SetThreadName(const std::string& name)
{
    // The kernel keeps 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

uint64_t CThreadUtil::GetCurrOsThreadId()
{
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

}  // namespace hlx

// ---- timers: one shared timer thread of the host, like the agent's.
namespace {

using Clock = std::chrono::steady_clock;

struct TimerEntry {
    hlx::CTimerEvent* owner;
    std::chrono::milliseconds period;
    int remaining;  // <= 0: without limit
    Clock::time_point due;
    bool forced;
};

struct TimerService {
    std::mutex mtx;
    std::condition_variable cvWake;
    std::condition_variable cvDone;
    std::map<unsigned long, TimerEntry> timers;
    unsigned long nextId = 1;
    unsigned long runningId = 0;
    hlx::CTimerEvent* runningOwner = nullptr;
    std::thread th;
    std::thread::id thId;
    unsigned gen = 0;  // a thread runs while the generation it was started with is current

    void EnsureThread()  // mtx held
    {
        if (th.joinable()) {
            return;
        }
        const unsigned myGen = ++gen;
        th = std::thread([this, myGen] { Loop(myGen); });
        thId = th.get_id();
    }

    void Loop(unsigned myGen)
    {
        pthread_setname_np(pthread_self(), "hlx timer");
        std::unique_lock<std::mutex> lk(mtx);
        while (gen == myGen) {
            auto next = timers.end();
            for (auto it = timers.begin(); it != timers.end(); ++it) {
                if (next == timers.end() || it->second.due < next->second.due) {
                    next = it;
                }
            }
            if (next == timers.end()) {
                cvWake.wait(lk);
                continue;
            }
            const Clock::time_point due = next->second.due;  // the entry may go while waiting
            if (due > Clock::now()) {
                cvWake.wait_until(lk, due);
                continue;
            }
            const unsigned long id = next->first;
            hlx::CTimerEvent* owner = next->second.owner;
            runningId = id;
            runningOwner = owner;
            lk.unlock();
            owner->timeEvent(id);
            lk.lock();
            runningId = 0;
            runningOwner = nullptr;
            auto it = timers.find(id);
            if (it != timers.end()) {
                TimerEntry& e = it->second;
                e.forced = false;
                if (e.remaining > 0 && --e.remaining == 0) {
                    timers.erase(it);
                } else {
                    e.due = Clock::now() + e.period;
                }
            }
            cvDone.notify_all();
        }
    }
};

TimerService& Timers()
{
    static TimerService* s = new TimerService();
    return *s;
}

}  // namespace

namespace hlx {

struct CTimerEvent::Impl {};

CTimerEvent::CTimerEvent() : m_pTimerImpl(nullptr) {}

CTimerEvent::~CTimerEvent()
{
    TimerService& s = Timers();
    std::unique_lock<std::mutex> lk(s.mtx);
    for (auto it = s.timers.begin(); it != s.timers.end();) {
        if (it->second.owner == this) {
            it = s.timers.erase(it);
        } else {
            ++it;
        }
    }
    if (std::this_thread::get_id() != s.thId) {
        s.cvDone.wait(lk, [&] { return s.runningOwner != this; });
    }
}

unsigned long CTimerEvent::startTimer(unsigned long periodMs, int repeatCount)
{
    if (periodMs == 0) {
        return 0;
    }
    TimerService& s = Timers();
    std::lock_guard<std::mutex> lk(s.mtx);
    try {
        s.EnsureThread();
    } catch (const std::system_error&) {
        return 0;
    }
    const unsigned long id = s.nextId++;
    const std::chrono::milliseconds period(periodMs);
    s.timers[id] = TimerEntry{this, period, repeatCount > 0 ? repeatCount : 0,
                              Clock::now() + period, false};
    s.cvWake.notify_all();
    return id;
}

void CTimerEvent::killTimer(unsigned long timerId)
{
    TimerService& s = Timers();
    std::unique_lock<std::mutex> lk(s.mtx);
    auto it = s.timers.find(timerId);
    if (it != s.timers.end() && it->second.owner == this) {
        s.timers.erase(it);
    }
    // Also when the timer is gone already (killed from inside its callback, or
    // its last repeat): its callback may still be running. From inside
    // timeEvent the running callback is the caller itself.
    if (std::this_thread::get_id() != s.thId) {
        s.cvDone.wait(lk, [&] { return !(s.runningId == timerId && s.runningOwner == this); });
    }
}

}  // namespace hlx

namespace standin {

void FireTimersNow()
{
    TimerService& s = Timers();
    std::unique_lock<std::mutex> lk(s.mtx);
    if (s.timers.empty()) {
        return;
    }
    const Clock::time_point now = Clock::now();
    for (auto& kv : s.timers) {
        kv.second.forced = true;
        kv.second.due = now;
    }
    s.EnsureThread();
    s.cvWake.notify_all();
    if (std::this_thread::get_id() == s.thId) {
        return;  // they run once this callback returns
    }
    s.cvDone.wait(lk, [&] {
        for (const auto& kv : s.timers) {
            if (kv.second.forced) {
                return false;
            }
        }
        return true;
    });
}

size_t ActiveTimerCount()
{
    TimerService& s = Timers();
    std::lock_guard<std::mutex> lk(s.mtx);
    return s.timers.size();
}

namespace detail {

void SleepOnThisThread(uint64_t ms)
{
    SleepGate* g = tl_pSleepGate;
    if (g == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    std::unique_lock<std::mutex> lk(g->mtx);
    g->cv.wait_for(lk, std::chrono::milliseconds(ms), [g] { return g->interrupted; });
}

void StopTimerThread()
{
    TimerService& s = Timers();
    std::thread th;
    {
        std::lock_guard<std::mutex> lk(s.mtx);
        if (!s.th.joinable() || std::this_thread::get_id() == s.thId) {
            return;
        }
        ++s.gen;
        th = std::move(s.th);
        s.cvWake.notify_all();
    }
    th.join();
    std::lock_guard<std::mutex> lk(s.mtx);
    s.thId = std::thread::id();
    // Timers still registered resume when a timer is started again.
}

}  // namespace detail
}  // namespace standin
