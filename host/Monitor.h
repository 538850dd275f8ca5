/*
 * Declares two reporting interfaces and the registries that take them. An object returning text is
 * added to CMonitor, while one filling a name-to-value map is registered with CMtIntf. Both
 * registries take raw pointers and pair the registering call with a removing one.
 */
#pragma once
#include <cstdint>
#include <map>
#include <string>

class IMonitorInfo {
public:
    virtual ~IMonitorInfo() = default;
    virtual std::string GetMonitorInfo() = 0;
};

// The agent's self-monitoring; reached through CSingleton<CMonitor>::m_pInstance.
class CMonitor {
public:
    CMonitor();
    ~CMonitor();
    void AddMonitorPoint(IMonitorInfo* p);
    void RemoveMonitorPoint(IMonitorInfo* p);
    void SetWatcherProcess(const std::map<uint32_t, std::string>& watchers);
    void SetMonitorIOEnable(bool enable);

private:
    // Only declared here, so its layout can change without touching users of this header.
    struct Impl;
    Impl* m_pImpl;
    friend struct MonitorAccess;
};

class IMtInfo {
public:
    virtual ~IMtInfo() = default;
    virtual bool GetExceptionInfo(std::map<std::string, std::string>& info) = 0;
};

// The agent's exception registry.
class CMtIntf {
public:
    static void AddExceptonInfo(const std::string& name, int64_t code, bool flag1, bool flag2);
    static void RegMtInfoCallback(IMtInfo* p);
    static void UnRegMtInfoCallback(IMtInfo* p);
};
