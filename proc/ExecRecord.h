#pragma once
// The exec record for an agent whose event source names only the process
// (the kernel's process events connector, say) and not what it runs: read
// from /proc, in the form CProcMng::CreateProc takes.
#include <cstdint>
#include <string>

#include "proc/ProcInfo.h"

// Fills exec for pid from /proc/<pid>: pid and parent, start ticks, start
// time and time stamp, executable path, name, comm, cgroup text, command line
// and its index, and, where /proc lets them be read (other users' processes
// need root), the session, real and effective user and group ids, working
// directory and terminal; what cannot be read keeps its value. False, exec
// untouched, when the process is gone. Read once the exec event has arrived:
// during the exec itself /proc may still show the old program.
bool ReadExecRecord(uint32_t pid, stSimpleExecInfo& exec);

// Whether a cgroup text may name a container (a run of 64 letters or digits,
// as the container side looks for): a process whose lookup found none while
// this holds may be one the engine does not know yet.
bool CgroupMayNameContainer(const std::string& cgroup);
