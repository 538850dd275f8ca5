/*
 * Builds a cgroup path one directory at a time, moves processes by writing their pids to
 * cgroup.procs, and finds hierarchies by reading this process's mount table. The constructor
 * decides whether the object is usable; when it is not, AddPid returns false and Pids is empty.
 * The destructor moves processes out before it removes directories, because the kernel refuses
 * rmdir on a cgroup that still holds some. A v2 hierarchy mounted here is shared process-wide
 * under one mutex and detached at exit.
 */
#include "support/CgroupDir.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

bool WriteText(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    bool ok = fputs(text.c_str(), f) >= 0;
    // Buffered text may reach the kernel only at fclose, so a refused pid shows up there. Calling
    // fclose first in the expression closes the file even when fputs failed.
    ok = (fclose(f) == 0) && ok;
    return ok;
}

std::vector<pid_t> ReadPids(const std::string& path)
{
    std::vector<pid_t> pids;
    std::ifstream in(path);
    long v = 0;
    while (in >> v) {
        pids.push_back(static_cast<pid_t>(v));
    }
    return pids;
}

// Fields of /proc/self/mountinfo lines: mount point is field 5, the file
// system type follows " - ".
struct MountLine {
    std::string mountPoint;
    std::string fsType;
    std::string superOptions;
};

std::vector<MountLine> ReadMounts()
{
    std::vector<MountLine> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // The number of optional fields ahead of the separator varies, so the line is split there
        // instead of by counting.
        size_t sep = line.find(" - ");
        if (sep == std::string::npos) {
            continue;
        }
        std::istringstream head(line.substr(0, sep));
        std::string f[5];
        for (auto& s : f) {
            head >> s;
        }
        std::istringstream tail(line.substr(sep + 3));
        MountLine m;
        std::string source;
        tail >> m.fsType >> source >> m.superOptions;
        m.mountPoint = f[4];
        out.push_back(m);
    }
    return out;
}

std::mutex g_mtxV2;
std::string g_strOwnV2Mount;

void UnmountOwnV2()
{
    std::lock_guard<std::mutex> guard(g_mtxV2);
    if (!g_strOwnV2Mount.empty()) {
        // A lazy detach works even while the mount is busy, which frees the directory for rmdir.
        umount2(g_strOwnV2Mount.c_str(), MNT_DETACH);
        rmdir(g_strOwnV2Mount.c_str());
        g_strOwnV2Mount.clear();
    }
}

}  // namespace

CgroupDir::CgroupDir(const std::string& hierarchy, const std::string& owner,
                     const std::string& runtimePath)
    : m_strHierarchy(hierarchy)
{
    if (hierarchy.empty() || runtimePath.empty() || runtimePath[0] != '/') {
        return;
    }
    m_strCgroupPath = "/" + owner + "-" + std::to_string(getpid()) + runtimePath;
    m_strDir = hierarchy + m_strCgroupPath;
    // Create each component; remember only what we made so that shared parents
    // (two fixtures under one pod) are removed by whoever created them.
    size_t pos = 1;
    // With pid 42, owner "t" and "/docker/ab" the steps are "/t-42", "/t-42/docker" and
    // "/t-42/docker/ab". Starting at 1 skips the leading slash.
    while (pos <= m_strCgroupPath.size()) {
        size_t end = m_strCgroupPath.find('/', pos);
        if (end == std::string::npos) {
            end = m_strCgroupPath.size();
        }
        std::string dir = hierarchy + m_strCgroupPath.substr(0, end);
        if (mkdir(dir.c_str(), 0755) == 0) {
            m_vecCreated.push_back(dir);
        } else if (errno != EEXIST) {
            return;
        }
        pos = end + 1;
    }
    m_bOk = true;
}

CgroupDir::~CgroupDir()
{
    for (pid_t pid : Pids()) {
        MoveToRoot(m_strHierarchy, pid);
    }
    if (!m_bOk) {
        // Children were created after their parents, so going backwards empties each parent first.
        for (auto it = m_vecCreated.rbegin(); it != m_vecCreated.rend(); ++it) {
            rmdir(it->c_str());
        }
        return;
    }
    // Every component up to the owner's root: parents another fixture made are
    // removed by whichever fixture leaves last (a busy parent refuses rmdir).
    std::string path = m_strCgroupPath;
    // The path shrinks to an empty string after the owner's root, so rmdir is not called on the
    // hierarchy's own root.
    while (path.size() > 1) {
        rmdir((m_strHierarchy + path).c_str());
        path.resize(path.rfind('/'));
    }
}

bool CgroupDir::AddPid(pid_t pid) const
{
    return m_bOk && WriteText(m_strDir + "/cgroup.procs", std::to_string(pid));
}

bool CgroupDir::MoveToRoot(const std::string& hierarchy, pid_t pid)
{
    return WriteText(hierarchy + "/cgroup.procs", std::to_string(pid));
}

std::vector<pid_t> CgroupDir::Pids() const
{
    return m_bOk ? ReadPids(m_strDir + "/cgroup.procs") : std::vector<pid_t>();
}

std::string CgroupDir::V1Mount(const std::string& controller)
{
    for (const MountLine& m : ReadMounts()) {
        if (m.fsType != "cgroup") {
            continue;
        }
        std::istringstream opts(m.superOptions);
        std::string opt;
        // Whole options are compared: in "rw,cpu,cpuacct" a search for cpu must not hit cpuacct.
        while (std::getline(opts, opt, ',')) {
            if (opt == controller) {
                return m.mountPoint;
            }
        }
    }
    return "";
}

std::string CgroupDir::V2Mount()
{
    for (const MountLine& m : ReadMounts()) {
        if (m.fsType == "cgroup2") {
            return m.mountPoint;
        }
    }
    // Another thread may have mounted one since the table was read, so the stored path is checked
    // under the lock.
    std::lock_guard<std::mutex> guard(g_mtxV2);
    if (!g_strOwnV2Mount.empty()) {
        return g_strOwnV2Mount;
    }
    char tmpl[] = "/tmp/procmng-cgroup2-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return "";
    }
    if (mount("none", tmpl, "cgroup2", 0, nullptr) != 0) {
        rmdir(tmpl);
        return "";
    }
    g_strOwnV2Mount = tmpl;
    atexit(UnmountOwnV2);
    return g_strOwnV2Mount;
}

std::string CgroupDir::NewId()
{
    static std::atomic<uint32_t> counter{0};
    const uint32_t n = ++counter;
    // The widths 8+8+16+16+16 give 64 digits and the last byte takes the terminator. The first
    // call in pid 4660 starts with 0000123400000001.
    char buf[65];
    // pid and counter make it unique; the rest only fills the 64 characters.
    snprintf(buf, sizeof(buf), "%08x%08x%016llx%016llx%016llx", static_cast<unsigned>(getpid()),
             n, 0x7e6157727972ull * n, 0xc0ffee5eedull + n, 0xabcdef0123456789ull ^ n);
    return std::string(buf, 64);
}
