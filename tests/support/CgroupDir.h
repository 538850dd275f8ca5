#pragma once
// A real cgroup directory named the way a container runtime names it, for
// tests that need the kernel to report a container cgroup for a process.
//
// Everything is created below a per-test-process root "/<owner>-<pid>" of the
// hierarchy (so parallel test programs never share a directory and a runtime's
// own /docker or /kubepods trees are never touched); the destructor moves any
// process still inside back to the hierarchy's root and removes its directory
// and every parent up to that root that has become empty.
#include <sys/types.h>

#include <string>
#include <vector>

class CgroupDir {
public:
    // hierarchy: mount point of a cgroup hierarchy (V1Mount("devices"), V2Mount()).
    // runtimePath: the container part, e.g. "/docker/<id>" or
    // "/kubepods/burstable/pod<uid>/<id>"; it must begin with "/".
    CgroupDir(const std::string& hierarchy, const std::string& owner,
              const std::string& runtimePath);
    ~CgroupDir();
    CgroupDir(const CgroupDir&) = delete;
    CgroupDir& operator=(const CgroupDir&) = delete;

    bool Ok() const { return m_bOk; }
    // Directory in the file system.
    const std::string& Dir() const { return m_strDir; }
    // The path as /proc/<pid>/cgroup reports it: "/<owner>-<pid>" + runtimePath.
    const std::string& CgroupPath() const { return m_strCgroupPath; }
    // Moves the process (all its threads) into this cgroup.
    bool AddPid(pid_t pid) const;
    // Pids currently inside (cgroup.procs).
    std::vector<pid_t> Pids() const;

    // Moves the process to the hierarchy's root cgroup (where host processes live).
    static bool MoveToRoot(const std::string& hierarchy, pid_t pid);
    // Mount point of the v1 hierarchy holding the controller; empty when none.
    static std::string V1Mount(const std::string& controller);
    // Mount point of a cgroup v2 hierarchy; mounts one on a temporary directory
    // when the host has none and the kernel allows it (unmounted at exit).
    // Empty when there is none.
    static std::string V2Mount();
    // A 64-character lower-case hexadecimal id unique to this process and call.
    static std::string NewId();

private:
    bool m_bOk = false;
    std::string m_strHierarchy;
    std::string m_strDir;
    std::string m_strCgroupPath;
    std::vector<std::string> m_vecCreated;  // in creation order
};
