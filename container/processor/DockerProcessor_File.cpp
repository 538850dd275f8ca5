// Container file services: host/container path translation and file snapshots.
#include "container/processor/DockerProcessor.h"

namespace {

// The prefix carries no trailing slash: pid 42 gives "/proc/42/root". Whatever is appended must
// therefore start with "/".
std::string RootPrefix(uint32_t initPid)
{
    return "/proc/" + std::to_string(initPid) + "/root";
}

}  // namespace

// The count starts at 1, so whoever creates a snapshot already holds a reference and owes one
// Release.
CBinContainerSnapshot::CBinContainerSnapshot() : m_nRef(1), m_bK8s(false) {}

void CBinContainerSnapshot::AddRef()
{
    m_nRef.fetch_add(1);
}

void CBinContainerSnapshot::Release()
{
    // fetch_sub returns the value before the subtraction, so 1 means this call dropped the last
    // reference. The object must not be touched after its own Release.
    if (m_nRef.fetch_sub(1) == 1) {
        delete this;
    }
}

bool CBinContainerSnapshot::IsComplete() const
{
    // A container without pod details never counts as complete, whatever else is known about it,
    // so CaptureFileContainerSnapshot tries a lookup for it again on each call.
    return !m_strContainerId.empty() && !m_strPodName.empty() && !m_strNamespace.empty() &&
           !m_strClusterId.empty() && !m_strNodeId.empty() && !m_strNodeName.empty();
}

std::string CDockerProcessor::SwitchToDockerInnerPath(uint32_t initPid, const std::string& hostPath)
{
    if (initPid == 0) {
        return std::string();
    }
    std::string prefix = RootPrefix(initPid);
    if (hostPath.compare(0, prefix.size(), prefix) != 0) {
        return std::string();
    }
    // With pid 42, "/proc/42/root/etc/hosts" becomes "/etc/hosts". A path equal to the prefix
    // gives an empty string, which callers can't tell from a failure.
    return hostPath.substr(prefix.size());
}

std::string CDockerProcessor::SwitchToDockerAbosultePath(uint32_t initPid, std::string& innerPath)
{
    if (innerPath.empty()) {
        return std::string();
    }
    // No separator is added, so innerPath has to be absolute as the container sees it.
    return RootPrefix(initPid) + innerPath;
}

// ---- everything below needs the registry and the process manager

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "container/registry/DockerMng.h"
#include "host/HlxLog.h"
#include "host/HlxUtil.h"

namespace {

const size_t kKilledPathMax = 200;
const size_t kWholeKeyMax = 256;
// 28800 seconds are 8 hours, counted from the latest insertion and not per path.
const int64_t kKilledPathExpiryS = 28800;
const int kRealPathSteps = 16;  // links followed on one walk
const size_t kHostPathMax = 4096;

DockerMng* Registry()
{
    return CSingleton<DockerMng>::m_pInstance;
}

// Paths of up to 256 bytes are their own key. Longer ones shrink to their first six characters,
// "_" and an MD5 in hex, which bounds the memory of the list. Insertion and lookup must both go
// through here, or long paths would never match.
std::string KilledPathKey(const std::string& path)
{
    if (path.size() <= kWholeKeyMax) {
        return path;
    }
    return path.substr(0, 6) + "_" +
           hlx::CAlgorithmUtil::toHex(hlx::CAlgorithmUtil::GetBufferMD5(path));
}

// Length of the container root prefix of a host path: up to and including the
// "/root" of "/proc/<pid>/root/" when the path has that form, else of its first
// "/root/". 0 when there is none.
size_t ContainerRootLength(const std::string& path)
{
    if (path.compare(0, 6, "/proc/") == 0) {
        size_t i = 6;
        while (i < path.size() && path[i] >= '0' && path[i] <= '9') {
            ++i;
        }
        // At least one digit is required. For "/proc/42/root/etc" the digits end at i = 8 and the
        // result is 13, the length of "/proc/42/root"; the slash after it stays with the inner
        // path.
        if (i > 6 && path.compare(i, 6, "/root/") == 0) {
            return i + 5;
        }
    }
    // The slash after "root" is part of the search, so a bare "/proc/42/root" gives 0 and is
    // treated as having no container root.
    size_t pos = path.find("/root/");
    return pos == std::string::npos ? 0 : pos + 5;
}

// Folds "." and ".." of a path inside a container the way the kernel does under
// chroot: ".." at the container's root stays at the root. The result begins
// with "/".
std::string NormalizeInsideRoot(const std::string& inner)
{
    std::vector<std::string> parts;
    size_t i = 0;
    // The bound is inclusive so that the component after the last slash is handled too. A trailing
    // slash only yields an empty part, which is dropped.
    while (i <= inner.size()) {
        size_t j = inner.find('/', i);
        if (j == std::string::npos) {
            j = inner.size();
        }
        std::string part = inner.substr(i, j - i);
        // "/a/../../b" pushes a, pops it, ignores the second ".." because nothing is left, and
        // ends as "/b".
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string& p : parts) {
        out += "/" + p;
    }
    return out.empty() ? std::string("/") : out;
}

// root + a path inside it, kept inside root.
std::string JoinInsideRoot(const std::string& root, const std::string& inner)
{
    std::string norm = NormalizeInsideRoot(inner);
    // The root itself is returned without a trailing slash, in the same form that
    // ContainerRootLength cuts out.
    return norm == "/" ? root : root + norm;
}

void PushParts(const std::string& path, std::vector<std::string>& todo)
{
    size_t end = path.size();
    while (end > 0) {
        size_t slash = path.rfind('/', end - 1);
        size_t begin = slash == std::string::npos ? 0 : slash + 1;
        if (end > begin) {
            todo.push_back(path.substr(begin, end - begin));
        }
        if (slash == std::string::npos) {
            break;
        }
        end = slash;
    }
}

std::string JoinParts(const std::string& root, const std::vector<std::string>& parts)
{
    std::string out = root;
    for (const std::string& p : parts) {
        out += '/';
        out += p;
    }
    return out;
}

// Resolves inner the way the container's own processes see it. The host would
// follow an absolute link, and ".." past the container root, on its own root:
// here every component, the last included, is examined without following it
// (lstat); a link's target is taken against root (absolute) or the link's
// directory (relative), and ".." stops at root. The answer thus holds no link
// for a host open to follow out of the root. rewritten tells whether a link or
// a ".." changed the path. False on a link loop, a component that is not a
// directory with more to come, or ".." below a component that does not exist.
bool ResolveInsideRoot(const std::string& root, const std::string& inner, std::string& out,
                       bool& rewritten)
{
    struct stat st;
    // stat and not lstat: "/proc/<pid>/root" is itself a link and has to be followed here, or the
    // directory test would fail for it.
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    std::vector<std::string> done;  // resolved components, none of them a link
    std::vector<std::string> todo;  // components still to walk, the next one last
    PushParts(inner, todo);
    int links = 0;
    // Once a component is missing, the remaining names are appended without being examined, so the
    // path of a file that does not exist yet can still be resolved.
    bool missing = false;
    bool notDir = false;
    rewritten = false;
    while (!todo.empty()) {
        std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == ".") {
            continue;
        }
        if (notDir) {
            return false;
        }
        if (part == "..") {
            if (missing) {
                return false;
            }
            // Set even when ".." is stopped at the root, because the host would have climbed out
            // there and must not be given the original path.
            rewritten = true;
            if (!done.empty()) {
                done.pop_back();
            }
            continue;
        }
        done.push_back(std::move(part));
        if (missing) {
            continue;
        }
        const std::string path = JoinParts(root, done);
        if (lstat(path.c_str(), &st) != 0) {
            // Only a plain absence is tolerated. Other errors, such as a refused access, leave it
            // unknown whether the component is a link, so the walk gives up.
            if (errno != ENOENT) {
                return false;
            }
            missing = true;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[4097];
            ssize_t n = readlink(path.c_str(), target, 4096);
            // Sixteen links are followed and the seventeenth fails, which is what ends a loop.
            // readlink adds no terminator, so the target is only used together with its length n.
            if (++links > kRealPathSteps || n < 1 || n > 4096) {
                return false;
            }
            rewritten = true;
            // The link's own name goes, leaving its directory as the base for a relative target;
            // an absolute one restarts at the root. For "/a/l/y" with l pointing to "../x", done
            // is [a] and the walk goes on with "..", x, y, giving root + "/x/y".
            done.pop_back();
            if (target[0] == '/') {
                done.clear();
            }
            PushParts(std::string(target, static_cast<size_t>(n)), todo);
            continue;
        }
        // Not an error yet: the last component may well be a file. Only a further component makes
        // it one.
        notDir = !S_ISDIR(st.st_mode);
    }
    out = JoinParts(root, done);
    return true;
}

void FillFromProcess(CBinContainerSnapshot& s, const CProcInfo& p)
{
    s.m_strContainerId = p.m_strContainerId;
    s.m_strContainerName = p.m_strContainerName;
    s.m_strImageId = p.m_strImageId;
    s.m_strImage = p.m_strImage;
    s.m_strContainerIp = p.m_strContainerIp;
    s.m_strHostName = p.m_strHostName;
    s.m_strContainerType = p.m_strContainerType;
    s.m_strInstanceId = p.m_strInstanceId;
    s.m_strPodName = p.m_strPodName;
    s.m_strClusterId = p.m_strClusterId;
    s.m_strNamespace = p.m_strNamespace;
    s.m_strNodeId = p.m_strNodeId;
    s.m_strNodeName = p.m_strNodeName;
    // The process record is not asked for a Kubernetes flag; any one of the five pod, cluster or
    // node fields is enough to set it.
    s.m_bK8s = !p.m_strPodName.empty() || !p.m_strNamespace.empty() || !p.m_strClusterId.empty() ||
               !p.m_strNodeId.empty() || !p.m_strNodeName.empty();
}

void FillFromContainer(CBinContainerSnapshot& s, const DockerInfo& d)
{
    s.m_strContainerId = d.m_strId;
    s.m_strContainerName = d.m_strName;
    s.m_strImageId = d.m_strImageId;
    s.m_strImage = d.m_strImage;
    s.m_strContainerIp = d.m_strIp;
    s.m_strHostName = d.m_strHostName;
    s.m_strContainerType = d.m_strContainerType;
    s.m_strInstanceId = d.m_strInstanceId;
    s.m_strPodName = d.m_strPodName;
    s.m_strClusterId = d.m_strClusterId;
    s.m_strNamespace = d.m_strNamespace;
    s.m_strNodeId = d.m_strNodeId;
    s.m_strNodeName = d.m_strNodeName;
    // Unlike FillFromProcess, the flag is taken from the record and not derived from the other
    // fields.
    s.m_bK8s = d.m_bK8s;
}

void TakeIfEmpty(std::string& dst, const std::string& src)
{
    if (dst.empty()) {
        dst = src;
    }
}

// An empty value means unknown and contradicts nothing; only two known, unequal values differ.
bool Differ(const std::string& a, const std::string& b)
{
    return !a.empty() && !b.empty() && a != b;
}

}  // namespace

bool CDockerProcessor::GetProcFilePathType(const std::string& id, const std::string& path,
                                           std::string& type)
{
    DockerMng* mng = Registry();
    if (!m_bEnableProcKill || mng == nullptr) {
        return false;
    }
    mng->GetProcFilePathType(id, path, type);
    // True says that the registry was asked, not that it found a type.
    return true;
}

bool CDockerProcessor::GetDockerInfoFromPath(const std::string& hostPath, DockerInfo& out)
{
    // The indexes below count on the split dropping the empty piece before the leading slash:
    // "/proc/42/root/bin" has to give proc, 42, root, bin.
    std::vector<std::string> parts = hlx::CStringUtil::stringSplit(hostPath, "/", false);
    if (parts.size() < 3) {
        return false;
    }
    if (!hlx::CStringUtil::stringEqual(parts[0], "proc", true) ||
        !hlx::CStringUtil::stringEqual(parts[2], "root", true)) {
        return false;
    }
    bool ok = false;
    int64_t pid = hlx::CStringUtil::StringToInt(parts[1], &ok, 10);
    // The range check makes the cast to uint32_t lossless and keeps pid 0 out.
    if (!ok || pid < 1 || pid > 0xffffffffLL) {
        return false;
    }
    uint32_t initPid = static_cast<uint32_t>(pid);
    if (GetDockerInfoByInitPid(initPid, out)) {
        return true;
    }
    HLX_LOG(3, "failed find docker info by path %s", hostPath.c_str());
    return false;
}

// Resolves a single link, purely on the text of its target: further links in the result are not
// followed, which is what GetContainerSymlinkRealPath is for.
bool CDockerProcessor::ReadSymlinkFile(const std::string& linkPath, std::string& resolved)
{
    if (linkPath.empty()) {
        return false;
    }
    struct stat st;
    if (lstat(linkPath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        return false;
    }
    char target[4097];
    ssize_t n = readlink(linkPath.c_str(), target, 4096);
    if (n < 1 || n > 4096) {
        return false;
    }
    std::string t(target, static_cast<size_t>(n));
    // A container's processes choose link targets: resolve them against the
    // container root and never let ".." climb above it.
    size_t rootLen = ContainerRootLength(linkPath);
    // Without a container root there is nothing to confine the target to, so the link is refused
    // instead of being resolved against the host.
    if (rootLen == 0) {
        return false;
    }
    std::string root = linkPath.substr(0, rootLen);
    if (t[0] == '/') {
        resolved = JoinInsideRoot(root, t);
    } else {
        std::string inner = linkPath.substr(rootLen);
        size_t slash = inner.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : inner.substr(0, slash);
        // "/proc/42/root/usr/bin/sh" with target "dash" splits into the root and "/usr/bin", and
        // gives "/proc/42/root/usr/bin/dash".
        resolved = JoinInsideRoot(root, dir + "/" + t);
    }
    return true;
}

// False covers two cases: the path could not be resolved, or it is a regular file that needs no
// rewriting. True does not promise that the result exists, since missing components are kept as
// they stand.
bool CDockerProcessor::GetContainerSymlinkRealPath(const std::string& hostPath,
                                                   std::string& resolved)
{
    if (hostPath.compare(0, 6, "/proc/") != 0) {
        return false;
    }
    // Cleared only after the "/proc/" test, so a path of another form leaves the caller's string
    // as it was.
    resolved.clear();
    const size_t rootLen = ContainerRootLength(hostPath);
    if (rootLen == 0 || hostPath.size() > kHostPathMax) {
        return false;
    }
    std::string out;
    bool rewritten = false;
    if (!ResolveInsideRoot(hostPath.substr(0, rootLen), hostPath.substr(rootLen), out, rewritten)) {
        return false;
    }
    // Neither a link nor ".." on the way: the host opens the path as it stands.
    struct stat st;
    if (!rewritten && lstat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return false;
    }
    resolved = out;
    return true;
}

bool CDockerProcessor::InsertKilledProcPath(const std::string& path)
{
    if (!m_bEnableProcKill || path.empty()) {
        return false;
    }
    // The key is made before the lock is taken, which keeps the hashing of long paths out of the
    // critical section.
    std::string key = KilledPathKey(path);
    hlx::CMutexLockUtil lock(m_lockKilledPath);
    // Removing the key first keeps the list free of duplicates and ordered from newest to oldest,
    // so pop_back drops the path inserted longest ago.
    m_listKilledPaths.remove(key);
    m_listKilledPaths.push_front(key);
    // One time serves the whole list, so each insertion extends the life of all paths in it.
    m_llKilledPathTime = static_cast<int64_t>(time(nullptr));
    if (m_listKilledPaths.size() > kKilledPathMax) {
        m_listKilledPaths.pop_back();
    }
    return true;
}

bool CDockerProcessor::IsKilledProcPath(const std::string& path)
{
    if (!m_bEnableProcKill || path.empty()) {
        return false;
    }
    std::string key = KilledPathKey(path);
    hlx::CMutexLockUtil lock(m_lockKilledPath);
    if (m_listKilledPaths.empty()) {
        return false;
    }
    for (const std::string& k : m_listKilledPaths) {
        if (k == key) {
            return true;
        }
    }
    // The age is looked at on a miss, and the list then expires as a whole.
    if (m_llKilledPathTime + kKilledPathExpiryS < static_cast<int64_t>(time(nullptr))) {
        m_listKilledPaths.clear();
    }
    return false;
}

bool CDockerProcessor::CheckContainerProcFileEvent(uint32_t pid, const CProcInfo* proc)
{
    if (!m_bCheckProcFile || proc == nullptr) {
        return false;
    }
    if (!proc->m_strContainerId.empty()) {
        return true;
    }
    const std::string& cg = proc->m_strCgroup;
    // A cheap length test that spares most of the work for texts too short to matter: more than
    // 448 bytes, or with cgroup v2 a text that starts with "0::" and has more than 64.
    if (cg.size() <= 448 &&
        !(IsCGroupV2Enable() && cg.compare(0, 3, "0::") == 0 && cg.size() > 64)) {
        return false;
    }
    std::string path;
    uint32_t version = 0;
    // cg cannot be empty here, so GetCgroupByPid judges this text and does not read /proc for the
    // pid.
    return DockerMng::GetCgroupByPid(pid, path, version, cg) && path.size() >= 64;
}

bool CDockerProcessor::CheckContainerAllFileEvent(uint32_t pid, uint64_t startNs, CProcInfo* proc,
                                                  uint32_t& initPid)
{
    DockerMng* mng = Registry();
    if (!m_bCheckProcFile || !m_bCheckAllFile || mng == nullptr) {
        return false;
    }
    // The registry's own map comes first; the cgroup, id and command name are only used when it
    // has no answer.
    if (mng->PidMapToDockerInitPid(pid, initPid)) {
        return true;
    }
    if (proc != nullptr) {
        initPid = TryGetDockerInitPidByPid(pid, proc->m_strCgroup, proc->m_strContainerId,
                                           proc->m_strComm);
    } else if (CProcMng::m_pPriv != nullptr) {
        CProcInfo* found = nullptr;
        if (CProcMng::m_pPriv->FindProcInfoByStartTime(pid, startNs, found, false) &&
            found != nullptr) {
            std::string cgroup;
            std::string id;
            std::string comm;
            ReadRecordKeys(found, cgroup, id, comm);  // the manager's record is shared
            initPid = TryGetDockerInitPidByPid(pid, cgroup, id, comm);
            // Gives back the record that the find handed out. A return added between the two would
            // skip this.
            CProcMng::m_pPriv->PutProcInfo(found);
        }
    }
    // When no process record is found, neither branch assigns initPid, so callers need to pass it
    // in as 0.
    return initPid != 0;
}

// Sources rank base, then proc, then hostPath; with a base given, proc is not read at all. A
// non-null result carries a reference that the caller must Release, whether it is a new object or
// base itself.
CBinContainerSnapshot* CDockerProcessor::CaptureFileContainerSnapshot(
    const CProcInfo* proc, const std::string& hostPath, const CBinContainerSnapshot* base)
{
    CBinContainerSnapshot* s = nullptr;
    if (base != nullptr) {
        if (base->IsComplete()) {
            // A complete base is shared, not copied, so the caller must treat the result as
            // read-only. The cast is needed because AddRef changes the count.
            const_cast<CBinContainerSnapshot*>(base)->AddRef();
            return const_cast<CBinContainerSnapshot*>(base);
        }
        // An incomplete base is copied because other holders may be reading it while the gaps are
        // filled.
        s = new CBinContainerSnapshot();
        s->m_bK8s = base->m_bK8s;
        s->m_strContainerId = base->m_strContainerId;
        s->m_strContainerName = base->m_strContainerName;
        s->m_strImageId = base->m_strImageId;
        s->m_strImage = base->m_strImage;
        s->m_strExtra = base->m_strExtra;
        s->m_strContainerIp = base->m_strContainerIp;
        s->m_strHostName = base->m_strHostName;
        s->m_strContainerType = base->m_strContainerType;
        s->m_strInstanceId = base->m_strInstanceId;
        s->m_strPodName = base->m_strPodName;
        s->m_strClusterId = base->m_strClusterId;
        s->m_strNamespace = base->m_strNamespace;
        s->m_strNodeId = base->m_strNodeId;
        s->m_strNodeName = base->m_strNodeName;
    } else if (proc != nullptr && !proc->m_strContainerId.empty()) {
        s = new CBinContainerSnapshot();
        FillFromProcess(*s, *proc);
    } else {
        if (hostPath.compare(0, 6, "/proc/") != 0) {
            return nullptr;
        }
        // Starts blank: the init pid in the path is the only clue left, and the lookup below has
        // to supply even the container id.
        s = new CBinContainerSnapshot();
    }

    if (!s->IsComplete()) {
        DockerInfo info;
        bool found = false;
        bool tried = true;
        // A known id decides the lookup; the path is only consulted when there is none.
        if (!s->m_strContainerId.empty()) {
            DockerMng* mng = Registry();
            if (mng == nullptr) {
                tried = false;
            } else {
                found = mng->GetDockerMetadataByContainerID(s->m_strContainerId, info);
            }
        } else if (!hostPath.empty()) {
            found = GetDockerInfoFromPath(hostPath, info);
        } else {
            tried = false;
        }
        // A record whose pod name or namespace contradicts what is already known is taken for
        // another container and ignored.
        if (tried && found && !info.m_strId.empty() &&
            !Differ(s->m_strPodName, info.m_strPodName) &&
            !Differ(s->m_strNamespace, info.m_strNamespace)) {
            CBinContainerSnapshot* t = new CBinContainerSnapshot();
            FillFromContainer(*t, info);
            // Gaps are filled only from the same container: with id A known and a record for B,
            // nothing is merged, while an empty id accepts the record's. Known values are never
            // overwritten.
            if (s->m_strContainerId.empty() || s->m_strContainerId == t->m_strContainerId) {
                TakeIfEmpty(s->m_strContainerId, t->m_strContainerId);
                TakeIfEmpty(s->m_strContainerName, t->m_strContainerName);
                TakeIfEmpty(s->m_strImageId, t->m_strImageId);
                TakeIfEmpty(s->m_strImage, t->m_strImage);
                TakeIfEmpty(s->m_strExtra, t->m_strExtra);
                TakeIfEmpty(s->m_strContainerIp, t->m_strContainerIp);
                TakeIfEmpty(s->m_strHostName, t->m_strHostName);
                TakeIfEmpty(s->m_strContainerType, t->m_strContainerType);
                TakeIfEmpty(s->m_strInstanceId, t->m_strInstanceId);
                TakeIfEmpty(s->m_strPodName, t->m_strPodName);
                TakeIfEmpty(s->m_strClusterId, t->m_strClusterId);
                TakeIfEmpty(s->m_strNamespace, t->m_strNamespace);
                TakeIfEmpty(s->m_strNodeId, t->m_strNodeId);
                TakeIfEmpty(s->m_strNodeName, t->m_strNodeName);
                s->m_bK8s = s->m_bK8s || t->m_bK8s;
            }
            t->Release();
        }
    }
    // The container id is the one field a result must have; the others may still be empty.
    if (!s->m_strContainerId.empty()) {
        return s;
    }
    s->Release();
    return nullptr;
}
