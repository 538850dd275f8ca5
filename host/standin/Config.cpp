/*
 * Answers the host's configuration queries from one process-wide state that the standin setters
 * override. Each getter returns the override if one is set; otherwise the machine name, file
 * system types and week time fall back to a system value or built-in default, while an unknown
 * switch is reported as absent. One mutex guards all the fields, so setters and getters may run on
 * different threads.
 */
#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "host/Config.h"
#include "host/standin/Standin.h"

namespace {

struct ConfigState {
    std::mutex mtx;
    std::string machineName;  // empty: gethostname
    std::map<std::string, std::string> switches;
    // Kept apart from the list so that an override with no types differs from having no override.
    bool nfsSet = false;
    std::vector<std::string> nfs;
    int64_t lastWeek = 0;
};

// Allocated once and never deleted, so the state stays usable while static destructors run.
ConfigState& Cfg()
{
    static ConfigState* s = new ConfigState();
    return *s;
}

const char* const kDefaultNfs[] = {"nfs",  "nfs4",      "cifs",   "smbfs", "smb3", "ceph",
                                   "glusterfs", "fuse.glusterfs", "lustre", "gpfs", "9p",  "afs",
                                   "ncpfs", "fuse.sshfs"};

}  // namespace

bool CConfig::GetMachineName(std::string& out)
{
    {
        ConfigState& s = Cfg();
        std::lock_guard<std::mutex> lk(s.mtx);
        if (!s.machineName.empty()) {
            out = s.machineName;
            return true;
        }
    }
    char buf[256] = {};
    // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
    // cut at 255 characters.
    if (gethostname(buf, sizeof(buf) - 1) != 0) {
        return false;
    }
    out = buf;
    return true;
}

// A switch set to an empty string still returns true; for an absent key, value is left untouched.
bool CBrumeControl::GetSwitchByKey(const std::string& key, std::string& value)
{
    ConfigState& s = Cfg();
    std::lock_guard<std::mutex> lk(s.mtx);
    auto it = s.switches.find(key);
    if (it == s.switches.end()) {
        return false;
    }
    value = it->second;
    return true;
}

void CMiscUtil::GetNfs(std::list<std::string>& types)
{
    ConfigState& s = Cfg();
    std::lock_guard<std::mutex> lk(s.mtx);
    types.clear();
    if (s.nfsSet) {
        types.assign(s.nfs.begin(), s.nfs.end());
    } else {
        types.assign(std::begin(kDefaultNfs), std::end(kDefaultNfs));
    }
}

int64_t CCheckUtil::GetLastWeekTime()
{
    {
        ConfigState& s = Cfg();
        std::lock_guard<std::mutex> lk(s.mtx);
        // Zero means no override, so SetLastWeekTime(0) brings back the computed time, now minus
        // 604800 seconds.
        if (s.lastWeek != 0) {
            return s.lastWeek;
        }
    }
    return static_cast<int64_t>(time(nullptr)) - 7 * 24 * 3600;
}

namespace standin {

void SetMachineName(const std::string& name)
{
    ConfigState& s = Cfg();
    std::lock_guard<std::mutex> lk(s.mtx);
    s.machineName = name;
}

void SetSwitch(const std::string& key, const std::string& value)
{
    ConfigState& s = Cfg();
    std::lock_guard<std::mutex> lk(s.mtx);
    s.switches[key] = value;
}

void ClearSwitch(const std::string& key)
{
    ConfigState& s = Cfg();
    std::lock_guard<std::mutex> lk(s.mtx);
    s.switches.erase(key);
}

void SetNfsTypes(const std::vector<std::string>& types)
{
    ConfigState& s = Cfg();
    std::lock_guard<std::mutex> lk(s.mtx);
    s.nfsSet = true;
    s.nfs = types;
}

void ResetNfsTypes()
{
    ConfigState& s = Cfg();
    std::lock_guard<std::mutex> lk(s.mtx);
    s.nfsSet = false;
    s.nfs.clear();
}

void SetLastWeekTime(int64_t seconds)
{
    ConfigState& s = Cfg();
    std::lock_guard<std::mutex> lk(s.mtx);
    s.lastWeek = seconds;
}

}  // namespace standin
