/*
 * Takes the host services down and brings them back inside one test, checking that the singletons,
 * interface getters, tick clock and monitor polling follow each step. It needs the services to be
 * installed before it starts, and uses two predicates over the same pointers to tell a full set
 * from an empty one. This state belongs to the whole test program, so the last install uses the
 * default arguments again for the tests that run after it.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "host/Config.h"
#include "host/HlxHttp.h"
#include "host/HlxThread.h"
#include "host/HlxTickClock.h"
#include "host/Monitor.h"
#include "host/MsgTransmit.h"
#include "host/Singleton.h"
#include "host/SmartQueue.h"
#include "host/standin/Standin.h"

namespace {

bool AllPresent()
{
    // The manager pointer is tested before budget() is called through it; the && chain stops at
    // the first null.
    return CSingleton<hlx::CGetTickClock>::m_pInstance != nullptr && CSingleton<CMonitor>::m_pInstance != nullptr &&
           CSingleton<hlx::CHttpUtil>::m_pInstance != nullptr && CSingleton<CConfig>::m_pInstance != nullptr &&
           CSingleton<CBrumeControl>::m_pInstance != nullptr &&
           CSingleton<SmartQueueManager>::m_pInstance != nullptr &&
           CSingleton<SmartQueueManager>::m_pInstance->budget() != nullptr &&
           GetMsgTransmitInstance() != nullptr && hlx::GetHttpInstance() != nullptr &&
           hlx::GetProcessUtil() != nullptr;
}

// Not the negation of AllPresent: with only some services left both return false, so a partial
// removal is caught too.
bool NonePresent()
{
    return CSingleton<hlx::CGetTickClock>::m_pInstance == nullptr && CSingleton<CMonitor>::m_pInstance == nullptr &&
           CSingleton<hlx::CHttpUtil>::m_pInstance == nullptr && CSingleton<CConfig>::m_pInstance == nullptr &&
           CSingleton<CBrumeControl>::m_pInstance == nullptr &&
           CSingleton<SmartQueueManager>::m_pInstance == nullptr && GetMsgTransmitInstance() == nullptr &&
           hlx::GetHttpInstance() == nullptr && hlx::GetProcessUtil() == nullptr;
}

class Tick : public hlx::CTimerEvent {
public:
    void timeEvent(unsigned long) override { ++m_calls; }
    // Atomic because the timer thread may count while the test thread reads.
    std::atomic<int> m_calls{0};
};

TEST(HostInstall, RemoveStopsThreadsAndInstallIsIdempotent)
{
    ASSERT_TRUE(AllPresent());
    hlx::CGetTickClock* clock = CSingleton<hlx::CGetTickClock>::m_pInstance;
    // A limit of 1 would show up in the budget if this call installed anything; the limit stays
    // 512ull << 20, which is 536870912.
    standin::InstallHostServices(1);  // already installed: nothing changes
    EXPECT_EQ(CSingleton<hlx::CGetTickClock>::m_pInstance, clock);
    EXPECT_EQ(CSingleton<SmartQueueManager>::m_pInstance->budget()->totalLimit(), 512ull << 20);

    standin::StartTickRefresher(5);
    Tick t;
    // The final count of exactly 1 needs this timer not to expire by itself during the test, hence
    // the long period.
    const unsigned long id = t.startTimer(3600 * 1000, 0);
    ASSERT_NE(id, 0u);
    standin::RemoveHostServices();
    EXPECT_FALSE(standin::HostServicesInstalled());
    EXPECT_FALSE(standin::TickRefresherRunning());
    EXPECT_TRUE(NonePresent());
    EXPECT_EQ(hlx::ReadTickClock(), 0u);
    CMonitor* none = CSingleton<CMonitor>::m_pInstance;
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(standin::PollMonitorLines().empty());

    standin::InstallHostServices(4096);
    EXPECT_TRUE(AllPresent());
    EXPECT_EQ(CSingleton<SmartQueueManager>::m_pInstance->budget()->totalLimit(), 4096u);
    standin::RemoveHostServices();
    standin::InstallHostServices();  // as the test main left it
    EXPECT_TRUE(AllPresent());
    // A timer that outlived a removal still fires once the timer thread is back.
    standin::FireTimersNow();
    EXPECT_EQ(t.m_calls.load(), 1);
    t.killTimer(id);
}

}  // namespace
