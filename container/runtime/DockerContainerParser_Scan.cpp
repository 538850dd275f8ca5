// Host rescan: the cgroup hierarchies the agent sits in, walked for container
// directories; and a container's mount table read into its mount-point sets.
#include <dirent.h>

#include <ctime>
#include <fstream>
#include <list>

#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "container/runtime/DockerContainerParser_Scan.h"
#include "host/Config.h"
#include "host/HlxLog.h"
#include "host/HlxProcessUtil.h"
#include "host/HlxUtil.h"
#include "host/Monitor.h"
#include "proc/Proc_linux.h"

using hlx::CStringUtil;

namespace {

// The size is summed as line length plus one for the newline, so a newline-terminated table of
// exactly 65536 bytes still passes in InitNFSMountDirs.
const uint64_t kMaxMountTableBytes = 65536;
const size_t kMountLinesPerPause = 256;
const uint64_t kMountPauseMs = 200;
const int kMaxSlowInRescan = 5;
const int64_t kSlowWindowSec = 300;

// Gives 0 when there is no process utility; both callers check for 0 before they ask CProcOs for
// anything.
uint32_t CurrentPid()
{
    hlx::IProcessUtil* util = hlx::GetProcessUtil();
    return util != nullptr ? util->GetCurrentPid() : 0;
}

}  // namespace

namespace dcp {

// The type can only rule an entry out; the name alone decides between kContainer and kDescend.
// Callers may use id only after kContainer.
ScanEntryKind ClassifyScanEntry(const char* name, unsigned char type, std::string& id)
{
    // This drops "." and ".." too; descending into them would send the walk back into the same
    // directory or its parent without end.
    if (name[0] == '.') {
        return ScanEntryKind::kSkip;
    }
    switch (type) {
    case DT_FIFO:
    case DT_CHR:
    case DT_BLK:
    case DT_REG:
    case DT_LNK:
    case DT_SOCK:
        return ScanEntryKind::kSkip;
    // DT_DIR and DT_UNKNOWN both pass, since a file system may leave d_type unset.
    default:
        break;
    }
    return DockerMng::GetDockerIdFromInput(name, id) ? ScanEntryKind::kContainer : ScanEntryKind::kDescend;
}

uint32_t FirstProcsPid(const std::string& text)
{
    // Without a newline, find gives npos and substr takes the whole text. "1234\n5678\n" yields
    // "1234".
    std::string first = CStringUtil::stringTrimmed(text.substr(0, text.find('\n')));
    bool ok = false;
    uint64_t v = CStringUtil::StringToUInt(first, &ok, 10);
    // A value beyond 32 bits becomes 0 instead of being cut to an unrelated pid: 4294967297 would
    // otherwise turn into 1.
    return ok && v <= UINT32_MAX ? static_cast<uint32_t>(v) : 0;
}

// With cgroup v1 the same container can have a directory in several hierarchies, so its id comes
// up again. If the first directory gave 0, the next one is still read; once one gives 1234, the
// later ones are skipped without opening their files.
bool ScanNeedsPid(const std::map<std::string, uint32_t>& ids, const std::string& id)
{
    auto it = ids.find(id);
    return it == ids.end() || it->second == 0;
}

void RecordScanPid(std::map<std::string, uint32_t>& ids, const std::string& id, uint32_t pid)
{
    auto it = ids.find(id);
    if (it == ids.end()) {
        ids.emplace(id, pid);
    } else if (it->second == 0) {
        it->second = pid;
    }
}

}  // namespace dcp

// Takes the controller names from the second field of each line: "4:cpu,cpuacct:/x" adds cpu and
// cpuacct, while "1:name=systemd:/x" adds "name=systemd" with its prefix. True means the text was
// read, even if it held no controller.
bool DockerContainerParser::RefreshCurCgroup(std::set<std::string>& controllers)
{
    controllers.clear();
    std::string text;
    uint32_t pid = CurrentPid();
    if (pid == 0 || !CProcOs::GetCgroup(pid, text)) {
        return false;
    }
    for (const std::string& line : CStringUtil::stringSplit(text, "\n", false)) {
        std::vector<std::string> fields = CStringUtil::stringSplit(line, ":", true);
        if (fields.size() < 3) {
            continue;
        }
        for (const std::string& name : CStringUtil::stringSplit(fields[1], ",", false)) {
            controllers.insert(name);
        }
    }
    return true;
}

bool DockerContainerParser::RefreshCurMountPoints(std::map<std::string, std::string>& mounts)
{
    std::set<std::string> current;
    // The result is not needed: on failure the set stays empty, the v1 part is skipped and only
    // the v2 root can still be added.
    RefreshCurCgroup(current);
    mounts.clear();
    if (!current.empty()) {
        uint32_t pid = CurrentPid();
        std::string text;
        if (pid == 0 || !CProcOs::GetMountInfo(pid, text)) {
            HLX_LOG(hlx::HLX_LOG_WARN, "Refresh MountPoints: failed to get mountinfo of process %d",
                    static_cast<int>(pid));
            return false;
        }
        for (const std::string& line : CStringUtil::stringSplit(text, "\n", false)) {
            // The number of optional fields before " - " varies from line to line. So the type is
            // found from this separator, the mount point is counted from the front and the super
            // options are taken from the end.
            size_t sep = line.find(" - ");
            if (sep == std::string::npos) {
                continue;
            }
            // "cgroup2" also begins with "cgroup", hence the second comparison. The v2 root comes
            // from m_strCgroupV2Root further down.
            if (line.compare(sep + 3, 6, "cgroup") != 0 || line.compare(sep + 3, 7, "cgroup2") == 0) {
                continue;
            }
            std::vector<std::string> fields = CStringUtil::stringSplit(line, " ", true);
            if (fields.size() < 5) {
                continue;
            }
            // For "35 25 0:30 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory" the options
            // are "rw" and "memory". "rw" is no controller of this process and is dropped;
            // "memory" maps to fields[4], the mount point. Controllers mounted together, such as
            // cpu and cpuacct, give two entries with the same directory.
            for (const std::string& option : CStringUtil::stringSplit(fields.back(), ",", false)) {
                if (current.count(option) == 0) {
                    continue;
                }
                std::string name = option;
                // The match against current needs the full "name=systemd", but the subsystem set
                // and the map use the bare "systemd".
                size_t named = option.find("name=");
                if (named != std::string::npos) {
                    name = option.substr(named + 5);
                }
                if (m_setCgroupSubsystems.count(name) != 0) {
                    mounts[name] = fields[4];
                }
            }
        }
    }
    if (IsCGroupV2Enable() && !m_strCgroupV2Root.empty()) {
        mounts["cgroup2"] = m_strCgroupV2Root;
    }
    if (mounts.empty()) {
        HLX_LOG(hlx::HLX_LOG_WARN, "no cgroup found");
        return false;
    }
    return true;
}

bool DockerContainerParser::RefreshDockerIDs(std::map<std::string, uint32_t>& ids)
{
    std::map<std::string, std::string> mounts;
    // The return value can be ignored because both failure paths leave the map empty, which is
    // tested next.
    RefreshCurMountPoints(mounts);
    if (mounts.empty()) {
        HLX_LOG(hlx::HLX_LOG_ERROR, "Failed to refreshSysCurDockers, current docker mount point is none");
        return false;
    }
    std::string separator = "/";
    for (auto& m : mounts) {
        std::string dir = m.second;
        ListDirectories(dir, separator, ids);
    }
    // False also when the walk worked but met no container, and RefreshSysCurDockers then stops
    // before any inspection.
    return !ids.empty();
}

// Walks depth first and adds to ids, which is shared by the whole recursion and by all
// hierarchies. A container's directory is not entered, so cgroups nested below it are not listed.
// False concerns only opening dir itself; failures further down are logged and passed over.
bool DockerContainerParser::ListDirectories(std::string& dir, std::string& separator,
                                            std::map<std::string, uint32_t>& ids)
{
    if (dir.empty() || !hlx::CDirUtil::IsDir(dir)) {
        HLX_LOG(hlx::HLX_LOG_WARN, "DockerContainerParser invalid dir path:%s", dir.c_str());
        return false;
    }
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        HLX_LOG(hlx::HLX_LOG_WARN, "DockerContainerParser open dir path:%s failed", dir.c_str());
        return false;
    }
    // Names first, so no directory handle stays open while the walk descends.
    struct Entry {
        std::string name;
        dcp::ScanEntryKind kind;
        std::string id;
    };
    std::list<Entry> entries;
    std::string id;
    while (struct dirent* e = readdir(d)) {
        dcp::ScanEntryKind kind = dcp::ClassifyScanEntry(e->d_name, e->d_type, id);
        if (kind != dcp::ScanEntryKind::kSkip) {
            // id is reused from entry to entry and may hold an earlier value, so it is stored only
            // for a container.
            entries.push_back({e->d_name, kind, kind == dcp::ScanEntryKind::kContainer ? id : std::string()});
        }
    }
    closedir(d);

    for (const Entry& entry : entries) {
        std::string path = dir + "/" + entry.name;
        // Settles entries of unknown type, and drops directories removed since the listing was
        // taken.
        if (!hlx::CDirUtil::IsDir(path)) {
            continue;
        }
        if (entry.kind == dcp::ScanEntryKind::kDescend) {
            ListDirectories(path, separator, ids);
            continue;
        }
        if (!dcp::ScanNeedsPid(ids, entry.id)) {
            continue;
        }
        // Stays 0 when cgroup.procs is missing, unreadable or empty. The id is recorded all the
        // same, so the container is still inspected.
        uint32_t pid = 0;
        std::string procs = path + "/cgroup.procs";
        std::string text;
        if (hlx::CFileUtil::IsFile(procs) && hlx::CFileUtil::ReadFullFile(procs, text, 64)) {
            pid = dcp::FirstProcsPid(text);
        }
        dcp::RecordScanPid(ids, entry.id, pid);
    }
    return true;
}

// Appends to out without clearing it. Each id found by the walk is inspected with its pid, which
// may be 0, and the image information is refreshed once at the end.
bool DockerContainerParser::RefreshSysCurDockers(std::vector<DockerInfo>& out)
{
    HLX_LOG(hlx::HLX_LOG_INFO, "refresh sys cur docker ids");
    std::map<std::string, uint32_t> ids;
    if (!RefreshDockerIDs(ids)) {
        return false;
    }
    HLX_LOG(hlx::HLX_LOG_INFO, "refresh sys cur docker get docker infos");
    int64_t start = static_cast<int64_t>(time(nullptr));
    int slow = 0;
    // A runtime first found by this scan's own inspections needs no second scan.
    m_bInRescan = true;
    for (const auto& entry : ids) {
        uint32_t status = 0;
        DockerInfo info;
        if (CreateDockerInfoByID(entry.first, entry.second, info, status, "", "") != 0) {
            out.push_back(info);
        }
        if (status != 1 && status != 2) {
            continue;
        }
        ++slow;
        if (slow > kMaxSlowInRescan && static_cast<int64_t>(time(nullptr)) < start + kSlowWindowSec) {
            HLX_LOG(hlx::HLX_LOG_WARN, "RefreshSysCurDockers unix socket timeout, count: %d, total > 5min",
                    slow);
            CMtIntf::AddExceptonInfo("docker_unix_timeout", 1, false, true);
            if (m_pfnSetEnableProc != nullptr) {
                m_pfnSetEnableProc(false);
            }
            break;
        }
    }
    // The early break leaves only the loop, so the flag is cleared on that path as well.
    m_bInRescan = false;
    HLX_LOG(hlx::HLX_LOG_INFO, "refresh sys cur docker get image info");
    uint32_t status = 0;
    CreateImageInfo(m_nWorkMode, status);
    return true;
}

// Reads the mount table as the container's init process sees it, then sorts the mount points into
// the two sets. m_bNfsScanned ends up true only if the table was read whole and each line could be
// parsed.
void DockerContainerParser::InitNFSMountDirs(DockerInfo& info)
{
    info.m_bNfsScanned = false;
    info.m_setNfsDirs.clear();

    std::vector<std::string> lines;
    bool complete = false;
    std::ifstream in("/proc/" + std::to_string(info.m_nInitPid) + "/mounts");
    if (in) {
        uint64_t total = 0;
        std::string line;
        bool capped = false;
        while (std::getline(in, line)) {
            total += line.size() + 1;
            if (total > kMaxMountTableBytes) {
                capped = true;
                break;
            }
            lines.push_back(CStringUtil::stringTrimmed(line));
        }
        // A capped table is still evaluated as far as it was read, but does not count as complete.
        // An empty one, as after a failed open, does not either.
        complete = !capped && !lines.empty();
    }

    std::list<std::string> nfsTypes;
    CMiscUtil::GetNfs(nfsTypes);
    std::set<std::string> nfs(nfsTypes.begin(), nfsTypes.end());

    for (size_t i = 0; i < lines.size(); ++i) {
        // Containers with very many mounts must not hold the worker thread.
        if ((i + 1) % kMountLinesPerPause == 0) {
            hlx::CToolUtil::msleep(kMountPauseMs);
        }
        std::vector<std::string> fields = CStringUtil::stringSplit(lines[i], " ", false);
        // A mounts line has six fields, and the kernel writes a space inside a path as \040, so
        // splitting at spaces keeps paths whole.
        if (fields.size() != 6 || fields[1].empty() || fields[1][0] != '/') {
            complete = false;
            continue;
        }
        const std::string& mountPoint = fields[1];
        const std::string& type = fields[2];
        // The two tests are independent: a "fuse.sshfs" mount goes into the NFS set and, unless
        // its type is excluded, into the general set too.
        if (nfs.count(type) != 0 || CStringUtil::stringStartWith(type, "fuse.")) {
            info.m_setNfsDirs.insert(mountPoint);
        }
        if (m_setExcludedFsTypes.count(type) == 0) {
            info.m_setMntDirs.insert(mountPoint);
        }
    }
    info.m_bNfsScanned = complete;
}
