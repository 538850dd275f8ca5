// Host paths of container files, from the registry's records (layers, mounts, NFS dirs).
#include "container/registry/DockerMng.h"

#include <algorithm>
#include <string>

#include "host/HlxUtil.h"

namespace {

// A match needs ".." to fill a whole path component: "/a/../b" and a trailing "/a/.." give true,
// while "/a..b" and "/..data/x" give false because a neighbouring character is not a slash.
bool HasDotDotComponent(const std::string& path)
{
    for (size_t pos = 0; (pos = path.find("..", pos)) != std::string::npos; pos += 2) {
        const bool startsComponent = pos == 0 || path[pos - 1] == '/';
        const bool endsComponent = pos + 2 == path.size() || path[pos + 2] == '/';
        if (startsComponent && endsComponent) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The prefix is joined as text, so path should begin with a slash: pid 1234 and "/etc/hosts" give
// "/proc/1234/root/etc/hosts". Calling it twice on one string would prefix it twice.
void DockerMng::SwitchToDockerAbosultePathForce(uint32_t initPid, std::string& path)
{
    path = "/proc/" + std::to_string(initPid) + "/root" + path;
}

// The path is rewritten after the init pid is resolved, so on false the caller still holds the
// container path it passed in.
bool DockerMng::SwitchToDockerAbosultePath(uint32_t pid, std::string& path,
                                           const std::string& cgroupText)
{
    uint32_t initPid = 0;
    if (!GetDockerInitPidByPid(pid, initPid, false, cgroupText, "")) {
        return false;
    }
    SwitchToDockerAbosultePathForce(initPid, path);
    return true;
}

bool DockerMng::GetProcFilePathType(const std::string& id, const std::string& path,
                                    std::string& type)
{
    if (id.empty() || path.empty()) {
        return false;
    }
    std::string fsType;
    std::string upperDir;
    std::vector<DockerMapVolume> volumes;
    {
        // The record's fields are copied out so that the file test further down touches the disk
        // without holding m_lock.
        hlx::CMutexLockUtil guard(m_lock);
        auto it = m_mapDocker.find(id);
        if (it != m_mapDocker.end()) {
            fsType = it->second.m_strFsType;
            upperDir = it->second.m_strUpperDir;
            volumes = it->second.m_vecVolumes;
        }
    }
    // Set before the driver check so that a false answer still tells the caller the driver name.
    // An id that is not registered leaves it empty.
    type = fsType;
    if (fsType != "overlay" && fsType != "overlay2" && fsType != "aufs") {
        return false;
    }
    if (upperDir.empty()) {
        return false;
    }
    // The answer when neither test below matches: the file then comes from an image layer. The
    // upper layer is tested first, so it wins over a mount.
    type = "lowerdir";
    // The path is joined to a host directory: a ".." component would test a
    // host file outside the upper layer.
    if (!HasDotDotComponent(path) && hlx::CFileUtil::IsFile(upperDir + path)) {
        type = "upperdir";
        return true;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // At most the first 200 volumes are examined; a file under a later one is reported as
    // "lowerdir".
    const size_t n = std::min<size_t>(volumes.size(), 200);
    for (size_t i = 0; i < n; ++i) {
        const std::string& dest = volumes[i].m_strDestination;
        if (path == dest || dir.compare(0, dest.size(), dest) == 0) {
            type = "bind";
            break;
        }
    }
    return true;
}

// Use out only after true: the loop can give up on an overlong path once earlier pairs are already
// in it. A container with no volumes, or with more than 31, is answered with false.
bool DockerMng::GetCachedContainerMounts(const std::string& id,
                                         std::vector<std::pair<std::string, std::string>>& out)
{
    out.clear();
    hlx::CMutexLockUtil guard(m_lock);
    auto it = m_mapDocker.find(id);
    if (it == m_mapDocker.end() || it->second.m_strId != id) {
        return false;
    }
    const std::vector<DockerMapVolume>& volumes = it->second.m_vecVolumes;
    if (volumes.empty() || volumes.size() > 31) {
        return false;
    }
    for (const DockerMapVolume& v : volumes) {
        if (v.m_strSource.size() > 4096 || v.m_strDestination.size() > 4096) {
            return false;
        }
        out.emplace_back(v.m_strSource, v.m_strDestination);
    }
    return true;
}

void DockerMng::GetNfsDirs(std::set<std::string>& out, uint32_t pid, bool absolute)
{
    if (pid == 0) {
        return;
    }
    // FindByPidLocked answers a pointer into the registry's own map, so the lock has to last until
    // the set has been walked.
    hlx::CMutexLockUtil guard(m_lock);
    const DockerInfo* rec = FindByPidLocked(pid);
    if (rec == nullptr) {
        return;
    }
    for (const std::string& dir : rec->m_setMntDirs) {
        if (absolute) {
            // The rewrite works in place, hence the copy: the record keeps container paths. The
            // prefix uses the init pid, even when pid is another process of the container.
            std::string host = dir;
            SwitchToDockerAbosultePathForce(rec->m_nInitPid, host);
            out.insert(host);
        } else {
            out.insert(dir);
        }
    }
}

// Takes the pid out of a path such as "/proc/4321/root/mnt", whose fields are "proc", "4321" and
// "root", and passes it to the overload above. A path of another shape adds nothing.
void DockerMng::GetNfsDirs(std::set<std::string>& out, const std::string& hostPath, bool absolute)
{
    std::vector<std::string> fields = hlx::CStringUtil::stringSplit(hostPath, "/", false);
    if (fields.size() < 3 || fields[0] != "proc" || fields[2] != "root") {
        return;
    }
    // Any pid of the container will do: it is resolved through the pid map.
    const std::string& digits = fields[1];
    // Ten digits hold the largest 32-bit pid and keep the 64-bit sum below from overflowing; a
    // value such as 4294967296 is then refused by the range check.
    if (digits.empty() || digits.size() > 10) {
        return;
    }
    uint64_t pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return;
        }
        pid = pid * 10 + static_cast<uint64_t>(c - '0');
    }
    if (pid == 0 || pid > UINT32_MAX) {
        return;
    }
    GetNfsDirs(out, static_cast<uint32_t>(pid), absolute);
}

// Directories are merged into the record and none is taken out, so repeated calls accumulate. A
// pid that is not registered is ignored.
void DockerMng::UpdateNfsDirs(uint32_t pid, const std::set<std::string>& dirs)
{
    hlx::CMutexLockUtil guard(m_lock);
    DockerInfo* rec = FindByPidLocked(pid);
    if (rec != nullptr) {
        rec->m_setMntDirs.insert(dirs.begin(), dirs.end());
    }
}

void DockerMng::GetNormalMntDirs(std::set<std::string>& out, uint32_t pid, bool absolute)
{
    // Local-disk mounts are not tracked; the set is handed back as it came.
    (void)out;
    (void)pid;
    (void)absolute;
}
