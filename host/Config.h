#pragma once
#include <cstdint>
#include <list>
#include <string>

// The agent's configuration: CSingleton<CConfig>::m_pInstance.
class CConfig {
public:
    bool GetMachineName(std::string& out);
};

// The agent's switches: CSingleton<CBrumeControl>::m_pInstance.
class CBrumeControl {
public:
    // True when the switch exists; value receives its text.
    bool GetSwitchByKey(const std::string& key, std::string& value);
};

class CMiscUtil {
public:
    // Names of network file-system types.
    static void GetNfs(std::list<std::string>& types);
};

class CCheckUtil {
public:
    // Wall-clock seconds one week back.
    static int64_t GetLastWeekTime();
};
