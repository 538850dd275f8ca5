// The container registry proper: records, pids, zombies, images and their events.
#include "container/registry/DockerMng.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "container/messages/DockerMetaSender.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/HlxLog.h"
#include "host/HlxTickClock.h"
#include "host/HlxUtil.h"
#include "proc/Proc_linux.h"

namespace {

// Null while no sender object exists, so callers test the result before they use it.
CDockerMetaSender* Sender()
{
    return CSingleton<CDockerMetaSender>::m_pInstance;
}

// The process under pid started at startTicks and has not exited (a zombie
// has): one read of its stat, so the state and the start are the same process's.
bool RunsSince(uint32_t pid, uint64_t startTicks)
{
    std::string stat;
    if (!CProcOs::ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", stat)) {
        return false;
    }
    // The process name is field 2 and may itself contain spaces, so counting fields starts only
    // behind it.
    const char* f = CProcOs::StatFieldsAfterComm(stat.data(), stat.size());
    if (f == nullptr || *f == 'Z' || *f == 'X') {
        return false;
    }
    const char* const end = stat.data() + stat.size();
    // f is field 3 (the state); the start time is field 22.
    for (int field = 3; field < 22; ++field) {
        // Each step moves to the start of the next field; 19 steps lead from field 3 to field 22.
        // A text cut short runs out of blanks and counts as not running.
        f = static_cast<const char*>(memchr(f, ' ', static_cast<size_t>(end - f)));
        if (f == nullptr) {
            return false;
        }
        ++f;
    }
    // strtoull would accept leading blanks or a sign and turn a broken field into a number, so the
    // first character must be a digit.
    if (f >= end || *f < '0' || *f > '9') {
        return false;
    }
    return strtoull(f, nullptr, 10) == startTicks;
}

// IsPidInContainer's verdict on a cgroup it would read from /proc itself.
bool ReadCgroupInContainer(const std::string& cgroup, uint32_t version, const DockerInfo& info)
{
    // Two nonzero versions that disagree are both dropped: record 1 against process 2 is compared
    // as 0 and 0. If either side is already 0, both are passed on as they are.
    uint32_t recordVersion = info.m_nCgroupVersion;
    if (version != 0 && recordVersion != 0 && version != recordVersion) {
        recordVersion = 0;
        version = 0;
    }
    return IsSubCgroup(info.m_strCgroup, recordVersion, cgroup, version, info.m_strId);
}

}  // namespace

DockerMng::DockerMng() : m_bStopsPending(false), m_bHeartRun(false), m_tLastClearOut(0)
{
    // The newest instance becomes the one found through the singleton pointer.
    CSingleton<DockerMng>::m_pInstance = this;
}

DockerMng::~DockerMng()
{
    // The heartbeat thread reads this object: let it leave before members go.
    m_bHeartRun = false;
    waitForThreadFinish();
    // Cleared only if it still names this object, so destroying an older instance does not unhook
    // a newer one.
    if (CSingleton<DockerMng>::m_pInstance == this) {
        CSingleton<DockerMng>::m_pInstance = nullptr;
    }
}

namespace {

// "/proc/<pid>/" into buf (24 bytes at least); returns its length. Built by
// hand: the init check runs on every lookup of a container's process.
size_t ProcDirPath(uint32_t pid, char* buf)
{
    // The digits come out in reverse and are then copied back to front: pid 1234 gives 4, 3, 2, 1,
    // then "/proc/1234/" with length 11. The longest pid has 10 digits, which needs 18 bytes with
    // the terminator.
    memcpy(buf, "/proc/", 6);
    char digits[10];
    size_t n = 0;
    // The body runs at least once, so pid 0 still yields the digit 0.
    do {
        digits[n++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid != 0);
    size_t len = 6;
    while (n > 0) {
        buf[len++] = digits[--n];
    }
    buf[len++] = '/';
    // The terminator is not counted in the length, so a caller can copy a file name over it at buf
    // + length.
    buf[len] = '\0';
    return len;
}

}  // namespace

// Tells whether the recorded init pid still names the process that was inspected. A pid alone
// proves nothing because the kernel reuses it, so the start time and the mount namespace link must
// match as well. A failed read counts as invalid.
bool DockerMng::IsContainerInitPidValid(const DockerInfo& record)
{
    // A record without a pid or a start time has nothing to compare with and is never valid.
    if (record.m_nInitPid == 0 || record.m_ulInitStartTime == 0) {
        return false;
    }
    char path[32];
    const size_t dir = ProcDirPath(record.m_nInitPid, path);
    // Five bytes, so the terminator is copied along with the name; the seven bytes for the link
    // below include it too.
    memcpy(path + dir, "stat", 5);
    uint64_t startTicks = 0;
    uint32_t ppid = 0;
    if (!CProcOs::GetProcStartTimeAndPpid(path, startTicks, ppid) ||
        startTicks != record.m_ulInitStartTime) {
        return false;
    }
    // The link read as the inspection read it, compared in place.
    memcpy(path + dir, "ns/mnt", 7);
    char target[64];
    // readlink writes no terminator, so the comparison uses the returned length. An error gives -1
    // and fails the check.
    const ssize_t n = readlink(path, target, sizeof(target) - 1);
    return n > 0 && record.m_strMntNsLink.compare(0, std::string::npos, target,
                                                  static_cast<size_t>(n)) == 0;
}

// True only when the kernel reports that the directory does not exist. Another error, such as a
// denied access, leaves the answer false, and so does pid 0. A zombie still has its directory and
// is not gone in this sense.
bool DockerMng::IsProcessGone(uint32_t pid)
{
    char path[32];
    snprintf(path, sizeof(path), "/proc/%u", pid);
    return pid != 0 && access(path, F_OK) != 0 && errno == ENOENT;
}

// Wider than IsProcessGone: a zombie or an exiting process has ended too. When the state can't be
// read or parsed, the answer is false, so true is given only on evidence.
bool DockerMng::IsProcessEnded(uint32_t pid)
{
    if (IsProcessGone(pid)) {
        return true;
    }
    if (pid == 0) {
        return false;
    }
    // Read afresh: inside the exec path's read-once scope the library's
    // reader gives the text of a moment ago, when the process still ran.
    char path[32];
    snprintf(path, sizeof(path), "/proc/%u/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A longer line is cut at 511 bytes, which does no harm: the state and the flags stand near
    // its start.
    char stat[512];
    ssize_t n = read(fd, stat, sizeof(stat) - 1);
    close(fd);
    if (n <= 0) {
        return false;
    }
    stat[n] = '\0';
    const char* fields = CProcOs::StatFieldsAfterComm(stat, static_cast<size_t>(n));
    if (fields == nullptr) {
        return false;
    }
    if (*fields == 'Z' || *fields == 'X') {
        return true;
    }
    // Exiting (PF_EXITING among the flags, field 9): it runs none of its own
    // code again, and its namespaces may be gone before it is a zombie.
    const unsigned long kPfExiting = 0x4;
    // Starts behind the one-letter state. Fields 4 to 8 are skipped as signed numbers since the
    // last of them, the terminal's process group, can be -1. For "S 1 100 100 0 -1 4194560" the
    // flags are 4194560, where bit 0x4 is clear, so the process is not exiting; 4194564 would be.
    const char* p = fields + 1;
    for (int field = 4; field <= 8; ++field) {
        char* end = nullptr;
        strtol(p, &end, 10);
        // strtol leaves end at its start when it finds no number, which is how a short or
        // malformed line shows.
        if (end == p) {
            return false;
        }
        p = end;
    }
    char* end = nullptr;
    unsigned long flags = strtoul(p, &end, 10);
    return end != p && (flags & kPfExiting) != 0;
}

// The caller holds m_lock. When the list is full, new ids are dropped and the old ones kept until
// GetClearedDockerIDList empties it.
void DockerMng::AppendClearedId(const std::string& id)
{
    if (m_listClearedIds.size() <= kMaxClearedIds) {
        m_listClearedIds.push_back(id);
    }
}

// Registers a container through its init process, or renews the record when the container runs
// under a new init. The process count of a record follows the number of pids mapped to it, so each
// branch changes both together. The count is also written into the caller's record. False means
// that nothing changed; handlers and the sender are called only after the lock is released.
bool DockerMng::TryAddContainer(uint32_t pid, DockerInfo& record)
{
    if (pid != record.m_nInitPid || !IsContainerInitPidValid(record)) {
        return false;
    }
    {
        hlx::CMutexLockUtil guard(m_lock);
        auto it = m_mapDocker.find(record.m_strId);
        auto pit = m_mapPidToId.find(pid);
        bool refreshed = false;
        // The id is known but its init process is no longer the recorded one, as after a restart.
        // The new record takes over the old count because the pids mapped earlier still point to
        // this id and are subtracted one by one as they leave.
        if (it != m_mapDocker.end() && !IsContainerInitPidValid(it->second)) {
            HLX_LOG(hlx::HLX_LOG_INFO,
                    "refresh container identity, id: %s, old initpid: %u, new initpid: %u",
                    record.m_strId.c_str(), it->second.m_nInitPid, pid);
            record.m_nProcCount = it->second.m_nProcCount;
            it->second = record;
            refreshed = true;
        }
        // A pid not mapped so far adds one to the count. With a count of 3 carried over from
        // before a restart, the new init makes it 4, and the old init's entry is taken off when it
        // is removed.
        if (pit == m_mapPidToId.end()) {
            if (it == m_mapDocker.end()) {
                record.m_nProcCount = 1;
                m_mapDocker.emplace(record.m_strId, record);
            } else {
                it->second.m_nProcCount += 1;
            }
            m_mapPidToId.emplace(pid, PidEntry {record.m_strId, record.m_ulInitStartTime});
        } else if (pit->second.m_strId == record.m_strId) {
            // The same number may now belong to a new process, so the start time is renewed;
            // TryDelExitedProc compares exit reports with it.
            pit->second.m_ulStartTicks = record.m_ulInitStartTime;
            if (it == m_mapDocker.end()) {
                record.m_nProcCount = 1;
                m_mapDocker.emplace(record.m_strId, record);
            } else if (!refreshed) {
                // Pid and record were both present and valid, so the start is not reported a
                // second time.
                return false;
            }
        } else {
            // The pid was reused by another container while still mapped to the old one.
            auto old = m_mapDocker.find(pit->second.m_strId);
            if (old != m_mapDocker.end()) {
                old->second.m_nProcCount -= 1;
                // The old container ends when this was its last process or its init, even if other
                // pids are still counted for it.
                if (old->second.m_nProcCount <= 0 || old->second.m_nInitPid == pid) {
                    AppendClearedId(old->first);
                    // The zombie copy is made from the live record, so it must come before the
                    // erase. Erasing from a std::map leaves the iterator of the other container
                    // usable.
                    InsertZombie(old);
                    m_mapDocker.erase(old);
                }
            }
            if (it != m_mapDocker.end()) {
                it->second.m_nProcCount += 1;
            } else {
                record.m_nProcCount = 1;
                m_mapDocker.emplace(record.m_strId, record);
            }
            pit->second = PidEntry {record.m_strId, record.m_ulInitStartTime};
        }
    }
    // Goes first, so that the stop of a container displaced above is sent before the new one is
    // reported.
    SendPendingStops();
    // An incomplete record is registered and passed to the sender, but raises no start event and
    // gets no heartbeat entry.
    if (record.m_bComplete) {
        ReportContainerEvent(record.m_nInitPid);
        AddPodHeartBeatInfo(record);
    }
    if (CDockerMetaSender* sender = Sender()) {
        sender->InsertDockerID(record.m_strId);
    }
    return true;
}

// Files a container that was already over when inspected straight among the zombies. It never
// enters the live map and has no mapped pids, so its count is 0, and the start and exit handlers
// are not called for it.
bool DockerMng::TryAddEndedContainer(DockerInfo& record)
{
    if (!record.m_bEnded || record.m_strId.empty() || record.m_nInitPid == 0) {
        return false;
    }
    {
        hlx::CMutexLockUtil guard(m_lock);
        if (m_mapDocker.count(record.m_strId) != 0) {
            return false;  // leaves through the exit pass like any other
        }
        // Zombies are keyed by init pid, so finding one by container id takes a walk through them
        // all.
        for (const auto& z : m_mapZombie) {
            if (z.second.m_strId == record.m_strId) {
                return false;
            }
        }
        record.m_nProcCount = 0;
        record.m_ulZombieTime = hlx::ReadTickClock();
        // A zombie that held the same init pid before is replaced.
        m_mapZombie[record.m_nInitPid] = record;
        AppendClearedId(record.m_strId);
        if (Sender() != nullptr) {
            // Never queued for its first message: announced here, then stopped.
            m_vecPendingStops.push_back({record, true});
            m_bStopsPending.store(true);
        }
        HLX_LOG(hlx::HLX_LOG_DETAIL, "insert docker %s , initPid %u to Zombie cache",
                record.m_strId.c_str(), record.m_nInitPid);
    }
    SendPendingStops();
    return true;
}

// Adds a process to a container that is already registered with a valid init, and maps the init as
// well if it is missing. A pid already mapped to this id counts as success; one mapped to another
// container is refused.
bool DockerMng::TryAddContainerProc(const std::string& id, uint32_t pid, uint64_t startTicks)
{
    {
        hlx::CMutexLockUtil guard(m_lock);
        auto it = m_mapDocker.find(id);
        if (it == m_mapDocker.end() || !IsContainerInitPidValid(it->second)) {
            return false;
        }
        DockerInfo& rec = it->second;
        const uint32_t initPid = rec.m_nInitPid;
        bool inserted = false;
        auto ip = m_mapPidToId.find(initPid);
        // The init pid is mapped to a different container, so the two records contradict each
        // other and nothing is added.
        if (ip != m_mapPidToId.end() && ip->second.m_strId != id) {
            return false;
        }
        if (ip == m_mapPidToId.end()) {
            const bool initInside = IsPidInContainer(initPid, rec, false, "", "");
            // If the init can't be confirmed inside the container, the process itself must be, and
            // it must not be the init; otherwise nothing ties the pid to this record.
            if (!initInside && (!IsPidInContainer(pid, rec, false, "", "") || initPid == pid)) {
                return false;
            }
            // Checked again because the cgroup was read by pid: the init may have exited and its
            // number been reused since the first check.
            if (!IsContainerInitPidValid(rec)) {
                return false;
            }
            if (initInside) {
                if (!m_mapPidToId.emplace(initPid, PidEntry {id, rec.m_ulInitStartTime}).second) {
                    return false;
                }
                rec.m_nProcCount += 1;
                inserted = true;
            }
        }
        auto pp = m_mapPidToId.find(pid);
        // Zero means that the caller does not know the start time. It is then read from the
        // process, and only in the branches that need it.
        auto startOfPid = [&] {
            return startTicks != 0 ? startTicks : CProcOs::GetProcStartTime(pid, true);
        };
        if (pp == m_mapPidToId.end()) {
            const uint64_t start = pid == initPid ? rec.m_ulInitStartTime : startOfPid();
            m_mapPidToId.emplace(pid, PidEntry {id, start});
            rec.m_nProcCount += 1;
        } else if (pp->second.m_strId == id) {
            // The process under the pid now (the exit pass keeps it by this).
            if (pid != initPid) {
                pp->second.m_ulStartTicks = startOfPid();
            }
            // No entry was added, so the capacity check below is skipped.
            if (!inserted) {
                return true;
            }
        } else {
            HLX_LOG(hlx::HLX_LOG_WARN,
                    "DockerMng::tryAddContainerProc docker id %s and pid %u already exist, but "
                    "dockerid not match",
                    id.c_str(), pid);
            return false;
        }
    }
    bool clear = false;
    // Runs outside the lock above, since clearing works on the whole registry. Of several threads
    // that find it too full, the one that sets the time first does the clearing; the others return
    // true until the interval has passed.
    if (ExceedMaxCapacity()) {
        hlx::CMutexLockUtil guard(m_lock);
        time_t now = time(nullptr);
        if (m_tLastClearOut == 0 || now - m_tLastClearOut > kClearOutIntervalS) {
            m_tLastClearOut = now;
            clear = true;
        }
    }
    if (clear) {
        HLX_LOG(hlx::HLX_LOG_INFO,
                "TryAddContainerProc procMap or dockerMap exceed max capacity, clear All");
        ClearCache();
        // The entry just added was cleared with the rest, so the caller must not take it as
        // registered.
        return false;
    }
    return true;
}

// The caller holds m_lock and calls SendPendingStops after releasing it, because a removal can
// queue a stop. True means that the container ended with this process; a count going from 2 to 1
// gives false, from 1 to 0 true.
bool DockerMng::DelProc(uint32_t pid)
{
    auto pit = m_mapPidToId.find(pid);
    if (pit == m_mapPidToId.end()) {
        return false;
    }
    auto it = m_mapDocker.find(pit->second.m_strId);
    if (it != m_mapDocker.end() && it->second.m_nInitPid == pid) {
        // An init process that is still inside its container stays registered:
        // the container lives as long as it does.
        const DockerInfo& rec = it->second;
        std::string cgroup;
        uint32_t version = 0;
        // All three must hold to keep the init. If its cgroup can't be read, it has left the
        // container or the pid was reused, the entry goes.
        if (GetCgroupByPid(pid, cgroup, version, "") &&
            IsSubCgroup(rec.m_strCgroup, rec.m_nCgroupVersion, cgroup, version, rec.m_strId) &&
            IsContainerInitPidValid(rec)) {
            return false;
        }
    }
    m_mapPidToId.erase(pit);
    if (it == m_mapDocker.end()) {
        HLX_LOG(hlx::HLX_LOG_WARN, "delete pid %u for docker mng, cant found from docker Map", pid);
        return false;
    }
    it->second.m_nProcCount -= 1;
    if (it->second.m_nProcCount <= 0) {
        // The id and the record are read through the iterator, so both steps come before the
        // erase.
        AppendClearedId(it->first);
        InsertZombie(it);
        m_mapDocker.erase(it);
        return true;
    }
    return false;
}

// Removes the pid without asking whether its process has exited; TryDelExitedProc is the variant
// that checks.
bool DockerMng::TryDelProc(uint32_t pid)
{
    bool stopped = false;
    {
        hlx::CMutexLockUtil guard(m_lock);
        stopped = DelProc(pid);
    }
    SendPendingStops();
    return stopped;
}

bool DockerMng::TryDelExitedProc(uint32_t pid, uint64_t startTicks)
{
    bool stopped = false;
    {
        hlx::CMutexLockUtil guard(m_lock);
        auto pit = m_mapPidToId.find(pid);
        if (pit == m_mapPidToId.end()) {
            return false;
        }
        // With 5000 registered, a report for start time 7000 is ignored. A report without a start
        // time (0) is decided by looking at the process, and an entry registered with 0 can't be
        // compared and goes straight to DelProc.
        const uint64_t registered = pit->second.m_ulStartTicks;
        // Kept: another process's exit (the pid was reused since), or an exit
        // report for a process that still runs (its record was replaced or
        // evicted). Its own exit, the sweep or a lookup removes it later.
        if (registered != 0 &&
            ((startTicks != 0 && startTicks != registered) || RunsSince(pid, registered))) {
            return false;
        }
        stopped = DelProc(pid);
    }
    SendPendingStops();
    return stopped;
}

size_t DockerMng::DelExitedProcs()
{
    size_t stopped = SweepExitedProcs();
    SendPendingStops();
    return stopped;
}

size_t DockerMng::SweepExitedProcs()
{
    hlx::CMutexLockUtil guard(m_lock);
    // The pids are copied first because DelProc erases from the map being walked. The flag marks
    // init pids and entries whose record is gone; these go to DelProc even if the process exists.
    std::vector<std::pair<uint32_t, bool>> pids;
    pids.reserve(m_mapPidToId.size());
    for (const auto& p : m_mapPidToId) {
        auto it = m_mapDocker.find(p.second.m_strId);
        pids.emplace_back(p.first, it == m_mapDocker.end() || it->second.m_nInitPid == p.first);
    }
    size_t stopped = 0;
    for (const auto& p : pids) {
        // DelProc keeps an init pid that is still its container's.
        const bool gone = access(("/proc/" + std::to_string(p.first)).c_str(), F_OK) != 0;
        if ((p.second || gone) && DelProc(p.first)) {
            ++stopped;
        }
    }
    return stopped;
}

// Moves a live record's content to the zombies. The caller holds m_lock, erases the live entry
// afterwards and sends the queued stop once the lock is released.
bool DockerMng::InsertZombie(std::map<std::string, DockerInfo>::iterator it)
{
    DockerInfo& rec = it->second;
    rec.m_ulZombieTime = hlx::ReadTickClock();
    m_mapZombie[rec.m_nInitPid] = rec;
    // Called after the zombie is stored, so a handler can already find it by its init pid. The
    // call locks m_lock again on the same thread, so the mutex must stay recursive.
    ReportContainerExitEvent(rec.m_nInitPid);
    if (Sender() != nullptr) {
        // Sent once the lock is released: a bus peer may call back in.
        m_vecPendingStops.push_back({rec, false});
        m_bStopsPending.store(true);
    }
    HLX_LOG(hlx::HLX_LOG_DETAIL, "insert docker %s , initPid %u to Zombie cache",
            rec.m_strId.c_str(), rec.m_nInitPid);
    return RemovePodHeartBeatInfo(rec);
}

void DockerMng::SendPendingStops()
{
    // Read without the lock, so the frequent lookups that queued nothing pay only for one atomic
    // load.
    if (!m_bStopsPending.load()) {
        return;
    }
    std::vector<PendingStop> stops;
    {
        hlx::CMutexLockUtil guard(m_lock);
        // The list and the flag change under the same lock; a stop queued after this sets the flag
        // again and is sent by a later call.
        stops.swap(m_vecPendingStops);
        m_bStopsPending.store(false);
    }
    CDockerMetaSender* sender = Sender();
    // Without a sender the stops taken above are dropped, not queued again.
    if (sender == nullptr) {
        return;
    }
    for (const PendingStop& s : stops) {
        sender->SendStopAfterAnnounce(s.m_record, s.m_bAnnounce);
    }
}

void DockerMng::ClearTimeOutZombie()
{
    const uint64_t now = hlx::ReadTickClock();
    hlx::CMutexLockUtil guard(m_lock);
    for (auto it = m_mapZombie.begin(); it != m_mapZombie.end();) {
        // The sum is compared instead of the age because a zombie may be stamped after now was
        // read. With now 100 and a stamp of 105, an unsigned 100 - 105 would wrap to a huge age
        // and drop it at once.
        if (it->second.m_ulZombieTime + kZombieLifeMs < now) {
            HLX_LOG(hlx::HLX_LOG_DETAIL, "clear time out zombie docker id %s, initPid %u",
                    it->second.m_strId.c_str(), it->second.m_nInitPid);
            it = m_mapZombie.erase(it);
        } else {
            ++it;
        }
    }
}

bool DockerMng::ExceedMaxCapacity()
{
    hlx::CMutexLockUtil guard(m_lock);
    return m_mapPidToId.size() > kMaxPidMap || m_mapDocker.size() > kMaxDockerMap;
}

// Forgets live containers silently: no exit event, no zombie, no stop message. Zombies, images and
// cleared ids stay. The two locks are taken one after the other, never nested.
void DockerMng::ClearCache()
{
    {
        hlx::CMutexLockUtil guard(m_lock);
        m_mapPidToId.clear();
        m_mapDocker.clear();
    }
    hlx::CMutexLockUtil guard(m_heartLock);
    m_mapPodHeart.clear();
}

bool DockerMng::ClearReportDataCache(const std::string& id)
{
    hlx::CMutexLockUtil guard(m_lock);
    auto it = m_mapDocker.find(id);
    if (it == m_mapDocker.end()) {
        return false;
    }
    // Swapping with an empty vector gives the memory back, which clear() need not do. The rest of
    // the record stays.
    std::vector<std::string>().swap(it->second.m_vecArgs);
    return true;
}

// The strict lookup by id: only a live record whose init process still checks out. Zombies are not
// searched.
bool DockerMng::GetDockerInfoByContainerID(const std::string& id, DockerInfo& out)
{
    hlx::CMutexLockUtil guard(m_lock);
    auto it = m_mapDocker.find(id);
    if (it == m_mapDocker.end() || !IsContainerInitPidValid(it->second)) {
        return false;
    }
    out = it->second;
    return true;
}

// Accepts a live record without looking at its init, and falls back to the zombies. The fallback
// locks m_lock a second time, which again relies on a recursive mutex.
bool DockerMng::GetInspectedDockerInfoByContainerID(const std::string& id, DockerInfo& out)
{
    hlx::CMutexLockUtil guard(m_lock);
    auto it = m_mapDocker.find(id);
    if (it != m_mapDocker.end()) {
        out = it->second;
        return true;
    }
    return GetZombieDockerInfoByContainerID(id, out);
}

bool DockerMng::GetDockerMetadataByContainerID(const std::string& id, DockerInfo& out)
{
    if (id.empty()) {
        return false;
    }
    bool found = false;
    {
        hlx::CMutexLockUtil guard(m_lock);
        auto it = m_mapDocker.find(id);
        if (it != m_mapDocker.end()) {
            out = it->second;
            found = true;
        }
    }
    if (!found) {
        // A container that ends between the two lookups is found here, since it reaches the
        // zombies under the same lock that takes it from the live map. Searching the zombies first
        // could miss it.
        found = GetZombieDockerInfoByContainerID(id, out);
    }
    // The cache lock is taken only after the registry lock is released.
    if (CContainerMetadataCache::IsValidId(id) && m_metadataCache.Read(id, out, hlx::CGetTickClock::GetOsClock())) {
        found = true;
    }
    return found;
}

// The caller holds m_lock, and the record it gets points into the map, so it is valid only until
// the lock is released. Not a pure read: a pid found outside its container is removed, so callers
// follow up with SendPendingStops.
bool DockerMng::LookupPidRecord(uint32_t pid, bool useGivenCgroup, const std::string& cgroupText,
                                const std::string& procContainerId, DockerInfo*& record,
                                const PidFacts* facts)
{
    DockerInfo* rec = FindByPidLocked(pid);
    if (rec == nullptr) {
        return false;
    }
    // A cgroup the caller has already read saves another read of /proc, but a cgroup text given
    // explicitly takes precedence over it.
    const bool inside =
        facts != nullptr && facts->m_bHasCgroup && !useGivenCgroup
            ? ReadCgroupInContainer(facts->m_strCgroup, facts->m_nCgroupVersion, *rec)
            : IsPidInContainer(pid, *rec, useGivenCgroup, cgroupText, procContainerId);
    if (!inside) {
        // This may erase the record that rec points to, so rec is not touched again.
        DelProc(pid);
        return false;
    }
    // A stale init makes the lookup fail but removes nothing, unlike a process outside the
    // container.
    if ((facts == nullptr || !facts->m_bInitChecked) && !IsContainerInitPidValid(*rec)) {
        return false;
    }
    record = rec;
    return true;
}

// Null both for an unmapped pid and for one whose container record is gone. The caller holds
// m_lock for as long as it uses the pointer.
DockerInfo* DockerMng::FindByPidLocked(uint32_t pid)
{
    auto pit = m_mapPidToId.find(pid);
    if (pit == m_mapPidToId.end()) {
        return nullptr;
    }
    auto it = m_mapDocker.find(pit->second.m_strId);
    return it == m_mapDocker.end() ? nullptr : &it->second;
}

bool DockerMng::GetDockerInfoByPid(uint32_t pid, DockerInfo& out, bool useGivenCgroup,
                                   const std::string& cgroupText,
                                   const std::string& procContainerId, DockerInfoPick pick,
                                   const PidFacts* facts)
{
    bool found = false;
    {
        hlx::CMutexLockUtil guard(m_lock);
        DockerInfo* rec = nullptr;
        found = LookupPidRecord(pid, useGivenCgroup, cgroupText, procContainerId, rec, facts);
        if (found && pick != nullptr) {
            // Runs under the lock because it reads the live record; without a pick the whole
            // record is copied.
            pick(*rec, out);
        } else if (found) {
            out = *rec;
        }
    }
    SendPendingStops();  // the lookup may have removed the container's last process
    return found;
}

bool DockerMng::GetDockerInitPidByPid(uint32_t pid, uint32_t& initPid, bool useGivenCgroup,
                                      const std::string& cgroupText,
                                      const std::string& procContainerId, const PidFacts* facts)
{
    // Zero on failure, so an old value of the caller can't pass for a result.
    initPid = 0;
    bool found = false;
    {
        hlx::CMutexLockUtil guard(m_lock);
        DockerInfo* rec = nullptr;
        found = LookupPidRecord(pid, useGivenCgroup, cgroupText, procContainerId, rec, facts);
        if (found) {
            initPid = rec->m_nInitPid;
        }
    }
    SendPendingStops();
    return found;
}

// Despite its form this check can change the registry: it goes through LookupPidRecord, which
// removes a pid that has left its container.
bool DockerMng::IsPidInCache(uint32_t pid, const std::string& cgroupText,
                             const std::string& procContainerId)
{
    bool found = false;
    {
        hlx::CMutexLockUtil guard(m_lock);
        DockerInfo* rec = nullptr;
        found = LookupPidRecord(pid, false, cgroupText, procContainerId, rec);
    }
    SendPendingStops();
    return found;
}

bool DockerMng::GetDockerEnvsByPid(uint32_t pid, std::vector<std::string>& envs)
{
    DockerInfo info;
    // A record with an empty environment also gives false, and the caller's list is left
    // untouched.
    if (!GetDockerInfoByPid(pid, info, false, "", "") || info.m_vecEnvs.empty()) {
        return false;
    }
    envs.swap(info.m_vecEnvs);
    return true;
}

// Answers from the maps alone: neither the process nor the init is checked, and nothing is
// removed. The result may therefore be out of date.
bool DockerMng::PidMapToDockerInitPid(uint32_t pid, uint32_t& initPid)
{
    hlx::CMutexLockUtil guard(m_lock);
    DockerInfo* rec = FindByPidLocked(pid);
    if (rec == nullptr) {
        return false;
    }
    initPid = rec->m_nInitPid;
    return true;
}

bool DockerMng::GetZombieDockerInfoByContainerID(const std::string& id, DockerInfo& out)
{
    hlx::CMutexLockUtil guard(m_lock);
    for (const auto& z : m_mapZombie) {
        if (z.second.m_strId == id) {
            out = z.second;
            return true;
        }
    }
    return false;
}

bool DockerMng::GetZombieDockerInfoByPid(uint32_t initPid, DockerInfo& out)
{
    hlx::CMutexLockUtil guard(m_lock);
    auto it = m_mapZombie.find(initPid);
    if (it == m_mapZombie.end()) {
        return false;
    }
    out = it->second;
    return true;
}

// Appends without clearing the list; the answer tells whether it holds anything afterwards. The id
// and init pid lists below work the same way.
bool DockerMng::GetZombieList(std::vector<DockerInfo>& out)
{
    hlx::CMutexLockUtil guard(m_lock);
    for (const auto& z : m_mapZombie) {
        out.push_back(z.second);
    }
    return !out.empty();
}

bool DockerMng::GetDockerIDList(std::list<std::string>& ids)
{
    hlx::CMutexLockUtil guard(m_lock);
    for (const auto& d : m_mapDocker) {
        ids.push_back(d.first);
    }
    return !ids.empty();
}

bool DockerMng::GetDockerIDListByNsnum(uint32_t nsNum, std::list<std::string>& ids)
{
    hlx::CMutexLockUtil guard(m_lock);
    for (const auto& d : m_mapDocker) {
        if (d.second.m_llNsNum == static_cast<int64_t>(nsNum)) {
            ids.push_back(d.first);
        }
    }
    return !ids.empty();
}

// The init pids are listed as recorded, without checking that their processes still run.
bool DockerMng::GetContainerInitPidList(std::list<uint32_t>& initPids)
{
    hlx::CMutexLockUtil guard(m_lock);
    for (const auto& d : m_mapDocker) {
        initPids.push_back(d.second.m_nInitPid);
    }
    return !initPids.empty();
}

void DockerMng::GetNSUniqueInitPids(std::vector<uint32_t>& initPids)
{
    hlx::CMutexLockUtil guard(m_lock);
    std::set<uint32_t> seen;
    for (const auto& d : m_mapDocker) {
        // The first container in id order stands for its namespace number. Numbers 7, 7 and 9 give
        // two pids, the first and the third.
        if (seen.insert(static_cast<uint32_t>(d.second.m_llNsNum)).second) {
            initPids.push_back(d.second.m_nInitPid);
        }
    }
}

// Only the namespace number is taken over from the record; an id that is not registered is
// ignored.
void DockerMng::UpdateContainerNS(const DockerInfo& record)
{
    hlx::CMutexLockUtil guard(m_lock);
    auto it = m_mapDocker.find(record.m_strId);
    if (it != m_mapDocker.end()) {
        it->second.m_llNsNum = record.m_llNsNum;
    }
}

bool DockerMng::AddImageInfo(const std::string& id, const ImageInfo& info)
{
    hlx::CMutexLockUtil guard(m_lock);
    // An existing entry under the same id is replaced.
    m_mapImage[id] = info;
    return true;
}

bool DockerMng::GetImageInfoByID(const std::string& id, ImageInfo& out)
{
    hlx::CMutexLockUtil guard(m_lock);
    auto it = m_mapImage.find(id);
    if (it == m_mapImage.end()) {
        return false;
    }
    out = it->second;
    return true;
}

void DockerMng::GetImageZombieCount(uint32_t& zombieCount, uint32_t& imageCount)
{
    // Taken under the lock: an unlocked size() races with inserts.
    hlx::CMutexLockUtil guard(m_lock);
    zombieCount = static_cast<uint32_t>(m_mapZombie.size());
    imageCount = static_cast<uint32_t>(m_mapImage.size());
}

void DockerMng::GetPidDockerCount(uint32_t& pidCount, uint32_t& dockerCount)
{
    hlx::CMutexLockUtil guard(m_lock);
    pidCount = static_cast<uint32_t>(m_mapPidToId.size());
    dockerCount = static_cast<uint32_t>(m_mapDocker.size());
}

bool DockerMng::RegContainerEventCallback(IContainerEvent* cb)
{
    hlx::CMutexLockUtil guard(m_lock);
    // Duplicates are not filtered, so a handler registered twice is called twice; null entries are
    // skipped when events are reported.
    m_listEventCb.push_back(cb);
    return true;
}

void DockerMng::ReportContainerEvent(uint32_t initPid)
{
    // Start handlers run without the registry lock; only the list is copied under it.
    std::list<IContainerEvent*> handlers;
    {
        hlx::CMutexLockUtil guard(m_lock);
        handlers = m_listEventCb;
    }
    // Works on the copy, so a handler may call into the registry or wait for another thread that
    // does. One registered meanwhile is first called at the next event.
    for (IContainerEvent* h : handlers) {
        if (h != nullptr) {
            h->OnContainerStart(initPid);
        }
    }
}

// Unlike start handlers, these run with m_lock held: a handler must not wait for a thread that
// needs the registry.
void DockerMng::ReportContainerExitEvent(uint32_t initPid)
{
    hlx::CMutexLockUtil guard(m_lock);
    for (IContainerEvent* h : m_listEventCb) {
        if (h != nullptr) {
            h->OnContainerExit(initPid);
        }
    }
}

bool DockerMng::GetClearedDockerIDList(std::list<std::string>& ids)
{
    hlx::CMutexLockUtil guard(m_lock);
    // Moves the entries to the front of the caller's list and leaves the registry's own empty.
    // Each entry is handed out once, and there is room for new ids again.
    ids.splice(ids.begin(), m_listClearedIds);
    return true;
}
