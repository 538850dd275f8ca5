/*
 * Keeps what the library reports about itself so that the standin functions can read it back.
 * CMonitor holds callback points, a watcher map and an I/O flag in its Impl, which the query
 * functions reach through the CSingleton pointer and MonitorAccess. They answer with an empty or
 * zero value while no CMonitor exists. Exception reports and their sources live apart, in one
 * process-wide Registry, so they work without a CMonitor and outlast it.
 */
#include <mutex>
#include <vector>

#include "host/Monitor.h"
#include "host/Singleton.h"
#include "host/standin/Standin.h"
#include "host/standin/StandinPri.h"

struct CMonitor::Impl {
    standin::detail::CallbackRegistry<IMonitorInfo> points;
    std::mutex mtx;
    std::map<uint32_t, std::string> watchers;
    bool ioEnable = false;
};

struct MonitorAccess {
    static CMonitor::Impl* Get(CMonitor* m) { return m->m_pImpl; }
};

CMonitor::CMonitor() : m_pImpl(new Impl()) {}

CMonitor::~CMonitor()
{
    delete m_pImpl;
}

void CMonitor::AddMonitorPoint(IMonitorInfo* p)
{
    // One key serves for all points. Add ignores a null pointer and a pointer that is already
    // registered.
    m_pImpl->points.Add(std::string(), p);
}

void CMonitor::RemoveMonitorPoint(IMonitorInfo* p)
{
    // Blocks while another thread is inside a callback of p, so the caller must not hold a lock
    // that GetMonitorInfo needs.
    m_pImpl->points.Remove(std::string(), p);
}

void CMonitor::SetWatcherProcess(const std::map<uint32_t, std::string>& watchers)
{
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    m_pImpl->watchers = watchers;
}

void CMonitor::SetMonitorIOEnable(bool enable)
{
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    m_pImpl->ioEnable = enable;
}

namespace {

struct Registry {
    std::mutex mtx;
    std::vector<standin::ExceptionReport> reports;
    standin::detail::CallbackRegistry<IMtInfo> sources;
};

Registry& Exceptions()
{
    // Allocated once and never deleted, so a report made during static destruction at exit still
    // finds a live registry.
    static Registry* r = new Registry();
    return *r;
}

}  // namespace

void CMtIntf::AddExceptonInfo(const std::string& name, int64_t code, bool flag1, bool flag2)
{
    Registry& r = Exceptions();
    std::lock_guard<std::mutex> lk(r.mtx);
    r.reports.push_back(standin::ExceptionReport{name, code, flag1, flag2});
}

void CMtIntf::RegMtInfoCallback(IMtInfo* p)
{
    Exceptions().sources.Add(std::string(), p);
}

void CMtIntf::UnRegMtInfoCallback(IMtInfo* p)
{
    Exceptions().sources.Remove(std::string(), p);
}

namespace standin {

std::vector<std::string> PollMonitorLines()
{
    std::vector<std::string> lines;
    CMonitor* m = CSingleton<CMonitor>::m_pInstance;
    if (m == nullptr) {
        return lines;
    }
    // The callbacks run on the calling thread without the registry lock, so a point may add or
    // remove points meanwhile. A point removed before its turn is skipped.
    MonitorAccess::Get(m)->points.ForEach(std::string(), true,
                                          [&](IMonitorInfo* p) { lines.push_back(p->GetMonitorInfo()); });
    return lines;
}

size_t MonitorPointCount()
{
    CMonitor* m = CSingleton<CMonitor>::m_pInstance;
    return m != nullptr ? MonitorAccess::Get(m)->points.Size(std::string(), true) : 0;
}

std::map<uint32_t, std::string> WatcherProcesses()
{
    CMonitor* m = CSingleton<CMonitor>::m_pInstance;
    if (m == nullptr) {
        return {};
    }
    auto* impl = MonitorAccess::Get(m);
    std::lock_guard<std::mutex> lk(impl->mtx);
    // The copy is made before lk is released, so a concurrent SetWatcherProcess cannot change the
    // map halfway through.
    return impl->watchers;
}

bool MonitorIOEnabled()
{
    CMonitor* m = CSingleton<CMonitor>::m_pInstance;
    if (m == nullptr) {
        return false;
    }
    auto* impl = MonitorAccess::Get(m);
    std::lock_guard<std::mutex> lk(impl->mtx);
    return impl->ioEnable;
}

std::vector<ExceptionReport> ExceptionReports()
{
    Registry& r = Exceptions();
    std::lock_guard<std::mutex> lk(r.mtx);
    return r.reports;
}

void ClearExceptionReports()
{
    Registry& r = Exceptions();
    std::lock_guard<std::mutex> lk(r.mtx);
    r.reports.clear();
}

int CountExceptions(const std::string& name, int64_t code)
{
    Registry& r = Exceptions();
    std::lock_guard<std::mutex> lk(r.mtx);
    int n = 0;
    for (const ExceptionReport& e : r.reports) {
        // Both name and code must match. With reports (a,1), (a,2), (a,1), asking for a and 1
        // gives 2, while the overload without a code gives 3.
        n += (e.name == name && e.code == code) ? 1 : 0;
    }
    return n;
}

int CountExceptions(const std::string& name)
{
    Registry& r = Exceptions();
    std::lock_guard<std::mutex> lk(r.mtx);
    int n = 0;
    for (const ExceptionReport& e : r.reports) {
        n += e.name == name ? 1 : 0;
    }
    return n;
}

std::map<std::string, std::string> CollectExceptionInfo()
{
    std::map<std::string, std::string> info;
    // The sources fill the same map one after another, so a later source sees the entries of the
    // earlier ones and can overwrite them.
    Exceptions().sources.ForEach(std::string(), true, [&](IMtInfo* p) { p->GetExceptionInfo(info); });
    return info;
}

}  // namespace standin
