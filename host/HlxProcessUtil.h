#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace hlx {

// The agent's process utility. GetProcessUtil() may answer null; callers then
// skip the step that needed it.
class IProcessUtil {
public:
    virtual ~IProcessUtil() = default;

    // Clock ticks per second; 0 when unknown.
    virtual long GetClockTicks() = 0;
    virtual uint32_t GetCurrentPid() = 0;
    // Target of /proc/<pid>/exe; resolveLink follows it, stripDeleted drops " (deleted)".
    virtual std::string GetProcessPath(uint32_t pid, bool resolveLink, bool stripDeleted) = 0;
    virtual bool GetThreadIds(uint32_t pid, std::vector<uint64_t>& tids) = 0;
    // Command line with arguments joined by spaces; empty when unreadable.
    virtual std::string GetProcessCmdLine(uint32_t pid) = 0;
    // True when process names are matched by command name (/proc/<pid>/comm).
    virtual bool IsCommNameMode() = 0;
    // Pids whose executable file name equals name.
    virtual bool GetPidsByName(const std::string& name, std::vector<uint32_t>& pids, int maxWaitMs,
                               int flags) = 0;
    // Pids whose command name begins with prefix (equals, when exact is non-zero).
    // errorCode, when given, is 0 only if the whole process list was read.
    virtual bool GetPidsByCommName(const std::string& prefix, std::vector<uint32_t>& pids,
                                   int exact, int maxWaitMs, int* errorCode) = 0;
};

IProcessUtil* GetProcessUtil();

}  // namespace hlx
