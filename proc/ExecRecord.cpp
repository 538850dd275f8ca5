/*
 * Builds an exec record from one process lookup plus an optional second one for ids, working
 * directory and terminal, and tests cgroup text for a possible container.
 */
#include "proc/ExecRecord.h"

#include <string>

#include "proc/ProcMngPri.h"
#include "proc/Proc_linux.h"

bool ReadExecRecord(uint32_t pid, stSimpleExecInfo& exec)
{
    CProcItem item(pid, 0);
    // This check comes before the first write to exec, which is what leaves it untouched on
    // failure.
    if (!CProcOs::GetProc(item)) {
        return false;
    }
    exec.m_nPid = pid;
    exec.m_nPPid = item.m_nPPid;
    exec.m_ulStartTicks = item.m_ulStartTicks;
    exec.m_ulStartTime = item.m_ulStartTime;
    // The agent's event time stamp, in the library's units.
    exec.m_ulTimeStamp = item.m_ulStartTicks * 10000;
    exec.m_strPath = item.m_strPath;
    exec.m_strName = item.m_strName;
    exec.m_strComm = item.m_strComm;
    exec.m_strCgroup = item.m_strCgroup;
    exec.m_strCmdLine = item.m_strCmdLine;
    exec.m_strCmdIndex = item.m_strCmdIndex;
    CProcExtInfo ext;
    std::string ignored;
    // Failure here is not an error: these fields keep the caller's values and the function still
    // returns true.
    if (CProcOs::GetProcExtInfo(pid, ignored, &ext)) {
        exec.m_nSid = ext.m_nSid;
        exec.m_nUid = ext.m_nUid;
        exec.m_nEuid = ext.m_nEuid;
        exec.m_nGid = ext.m_nGid;
        exec.m_nEgid = ext.m_nEgid;
        exec.m_strCwd = ext.m_strCwd;
        exec.m_strTty = ext.m_strTty;
    }
    return true;
}

bool CgroupMayNameContainer(const std::string& cgroup)
{
    return !CProcMngPri::SurelyNoContainer(cgroup, "", "", "");
}
