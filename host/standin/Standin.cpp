/*
 * Builds and tears down the set of host services as one unit, guarded by a mutex and a flag that
 * make repeated calls harmless no-ops. Installation creates the singletons and the budget first,
 * then makes the bus, HTTP client and process utility available. Removal goes the other way:
 * threads stop, the access points close, and the objects are destroyed last.
 */
#include <mutex>

#include "host/Config.h"
#include "host/HlxHttp.h"
#include "host/HlxTickClock.h"
#include "host/Monitor.h"
#include "host/Singleton.h"
#include "host/SmartQueue.h"
#include "host/standin/Standin.h"
#include "host/standin/StandinPri.h"

namespace standin {

namespace {
std::mutex g_mtxInstall;
bool g_bInstalled = false;
MemoryBudgetManager* g_pBudget = nullptr;

template <class T>
void Create()
{
    // An instance that already exists is kept, though Destroy will later delete it all the same.
    if (CSingleton<T>::m_pInstance == nullptr) {
        CSingleton<T>::GetInstance();
    }
}

template <class T>
void Destroy()
{
    T* p = CSingleton<T>::m_pInstance;
    // Cleared before the delete, so a lookup made from the destructor finds null instead of a
    // half-destroyed object.
    CSingleton<T>::m_pInstance = nullptr;
    CSingleton<T>::m_nRef = 0;
    delete p;
}
}  // namespace

void InstallHostServices(uint64_t budgetBytes)
{
    std::lock_guard<std::mutex> lk(g_mtxInstall);
    if (g_bInstalled) {
        return;
    }
    Create<hlx::CGetTickClock>();
    Create<CMonitor>();
    Create<hlx::CHttpUtil>();
    Create<CConfig>();
    Create<CBrumeControl>();
    Create<SmartQueueManager>();
    g_pBudget = new MemoryBudgetManager(budgetBytes);
    CSingleton<SmartQueueManager>::m_pInstance->setBudget(g_pBudget);
    detail::InstallBus();
    detail::InstallHttpClient();
    detail::ProcessUtilInstalled(true);
    g_bInstalled = true;
}

void RemoveHostServices()
{
    std::lock_guard<std::mutex> lk(g_mtxInstall);
    if (!g_bInstalled) {
        return;
    }
    StopTickRefresher();
    detail::StopTimerThread();
    detail::ProcessUtilInstalled(false);
    detail::RemoveHttpClient();
    detail::RemoveBus();
    // Goes before the budget, to which it holds a plain pointer.
    Destroy<SmartQueueManager>();
    delete g_pBudget;
    g_pBudget = nullptr;
    Destroy<CBrumeControl>();
    Destroy<CConfig>();
    Destroy<hlx::CHttpUtil>();
    Destroy<CMonitor>();
    Destroy<hlx::CGetTickClock>();
    g_bInstalled = false;
}

bool HostServicesInstalled()
{
    std::lock_guard<std::mutex> lk(g_mtxInstall);
    return g_bInstalled;
}

}  // namespace standin
