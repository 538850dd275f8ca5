#pragma once
// Internal to the host scan: how the cgroup walk reads the names and files it
// meets. Directory names and cgroup.procs texts below a cgroup mount can be
// written by any process allowed to make cgroups there, a container's own
// included. Not part of the interface.
#include <cstdint>
#include <map>
#include <string>

namespace dcp {

// What the walk does with one entry of a cgroup directory.
enum class ScanEntryKind {
    kSkip,       // a dot entry, or one the kernel reports as no directory
    kDescend,    // a directory not named for a container: walked into
    kContainer,  // a container's cgroup: id set, pid from its cgroup.procs
};

// name and type (readdir's d_type) of an entry. An unknown type is listed: the
// walk's own directory test decides then.
ScanEntryKind ClassifyScanEntry(const char* name, unsigned char type, std::string& id);

// The pid a cgroup.procs text names first (its first line, trimmed); 0 when
// that line is no pid.
uint32_t FirstProcsPid(const std::string& text);

// Whether the walk still reads a pid for id: unknown, or known only with 0.
bool ScanNeedsPid(const std::map<std::string, uint32_t>& ids, const std::string& id);

// Records a container directory: a new id (pid 0 too), or the first non-zero
// pid of one seen before; a pid once found stays.
void RecordScanPid(std::map<std::string, uint32_t>& ids, const std::string& id, uint32_t pid);

}  // namespace dcp
