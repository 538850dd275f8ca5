#pragma once
#include <cstdint>
#include <string>

namespace hlx {

// Base of the library's threads. run() executes on a new thread; stopping is
// cooperative (each run loop polls its own stop flag).
class CThreadUtil {
public:
    CThreadUtil();
    virtual ~CThreadUtil();
    CThreadUtil(const CThreadUtil&) = delete;
    CThreadUtil& operator=(const CThreadUtil&) = delete;

    virtual void run() = 0;

    bool startThread();
    bool IsThreadRunning();
    // Returns once run() has returned (at once when never started).
    void waitForThreadFinish();
    // Ends the CToolUtil::msleep that run() is in, and makes its later ones
    // return at once until the thread is started again: the stopping thread
    // calls it after setting run()'s stop flag, so the join does not wait out
    // a sleep.
    void interruptSleep();
    void SetThreadName(const std::string& name);
    static uint64_t GetCurrOsThreadId();

private:
    struct Impl;
    Impl* m_pThreadImpl;
};

// Periodic callbacks on a timer thread of the host.
class CTimerEvent {
public:
    CTimerEvent();
    virtual ~CTimerEvent();
    CTimerEvent(const CTimerEvent&) = delete;
    CTimerEvent& operator=(const CTimerEvent&) = delete;

    // repeatCount <= 0 repeats without limit. Returns a non-zero id, 0 on failure.
    unsigned long startTimer(unsigned long periodMs, int repeatCount);
    // Returns after a callback that is running for this id has finished.
    void killTimer(unsigned long timerId);

    virtual void timeEvent(unsigned long timerId) = 0;

private:
    struct Impl;
    // The host implementation's state; our stand-in keeps its own table.
    [[maybe_unused]] Impl* m_pTimerImpl;
};

}  // namespace hlx
