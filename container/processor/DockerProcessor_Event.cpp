// Process events and container lookups. The event callbacks only queue; the
// "docker module" thread drains the queues.
#include <ctime>

#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerMng.h"
#include "container/sandbox/VexdNative.h"
#include "host/HlxLog.h"
#include "host/HlxTickClock.h"
#include "host/Monitor.h"
#include "proc/ProcMngPri.h"
#include "proc/Proc_linux.h"

namespace {

// The limit is compared with the count before the increment, so 1029 start events fit: the one
// that finds 1028 is queued, the one that finds 1029 is refused. The exit queue works the same way
// and holds 4097.
const uint32_t kMaxStartQueue = 1028;
const uint32_t kMaxExitQueue = 4096;
// Start events taken per pass. Each may cost an engine inspection, so a burst is spread over
// several passes and the rest stays queued.
const size_t kBatch = 4;
// Pids waiting for the engine to learn their container's process; the
// parser allows only a few quick retries per container.
const size_t kMaxNotYet = 256;
// The shortest wait, not an exact one: a pid is asked for again in the first RetryNotYetPids pass
// after its due time.
const uint64_t kNotYetDelayMs = 100;
// Distinct cgroup texts kept: one per container that starts processes.
const size_t kMaxCgroupParses = 64;

// Reads the instance pointer without creating the registry, so callers must be ready for null and
// then answer as if nothing were known.
DockerMng* Registry()
{
    return CSingleton<DockerMng>::m_pInstance;
}

}  // namespace

// The locked copy is possible only when the manager is a CProcMngPri; with no manager, or another
// kind, the fields are read directly without its lock.
void CDockerProcessor::ReadRecordKeys(const CProcInfo* proc, std::string& cgroup, std::string& id,
                                      std::string& comm)
{
    CProcMngPri* mng = dynamic_cast<CProcMngPri*>(CProcMng::m_pPriv);
    if (mng != nullptr) {
        mng->CopyContainerKeys(proc, cgroup, id, comm);
        return;
    }
    cgroup = proc->m_strCgroup;
    id = proc->m_strContainerId;
    comm = proc->m_strComm;
}

// A cheap filter on the length of the cgroup text, run on the caller's thread before anything is
// queued. It only picks candidates; ParseProcEvent does the real check by looking for a container
// id.
bool CDockerProcessor::PreCheckContainerProcInfo(CProcInfo* proc)
{
    if (proc == nullptr) {
        return false;
    }
    // More than 448 characters pass under either cgroup version. Shorter texts get a second chance
    // below.
    if (proc->m_strCgroup.size() > 448) {
        return true;
    }
    // A cgroup v2 text is a single "0::" line and so much shorter. Here 65 characters are enough,
    // while 64 are not.
    return DockerContainerParser::IsCGroupV2Enable() &&
           proc->m_strCgroup.compare(0, 3, "0::") == 0 && proc->m_strCgroup.size() > 64;
}

// A queued record is released later by ParseProcEvent through PutProcInfo, so returning true
// passes a reference to the queue. On false nothing was stored and the record stays with the
// caller.
bool CDockerProcessor::EventCallBack(CProcInfo*& proc)
{
    if (m_bThrdExit.load() != 0 || m_bEnableProc.load() == 0) {
        return false;
    }
    if (proc != nullptr) {
        // Done before the length filter, so the metadata request goes out even for a record that
        // is then not queued.
        QueueContainerMetadata(proc->m_strContainerId, proc->m_strComm);
    }
    if (!PreCheckContainerProcInfo(proc)) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_lockEventQueue);
    // The counter also grows for refused events. ParseProcEvent sets it back to the real list
    // length, which opens the queue again.
    uint32_t before = m_nQueueSize++;
    if (before > kMaxStartQueue) {
        return false;
    }
    m_listEvents.push_back(proc);
    return true;
}

// Does the same as EventCallBack, but takes its own reference on the record, so the caller keeps
// the one it has whatever the result.
bool CDockerProcessor::InsertProcStartEvents(CProcInfo* proc)
{
    if (m_bThrdExit.load() != 0 || m_bEnableProc.load() == 0) {
        return false;
    }
    if (proc != nullptr) {
        QueueContainerMetadata(proc->m_strContainerId, proc->m_strComm);
    }
    if (!PreCheckContainerProcInfo(proc) || CProcMng::m_pPriv == nullptr) {
        return false;
    }
    // The reference is taken before the queue lock: the manager's lock comes first.
    CProcMng::m_pPriv->GetProcInfo(proc);
    bool queued = false;
    {
        hlx::CMutexLockUtil lock(m_lockEventQueue);
        uint32_t before = m_nQueueSize++;
        if (before <= kMaxStartQueue) {
            m_listEvents.push_back(proc);
            queued = true;
        }
    }
    // The reference is given back only after the queue lock is released, since PutProcInfo goes
    // into the manager and its lock must not be taken under a queue lock.
    if (!queued) {
        CProcMng::m_pPriv->PutProcInfo(proc);
    }
    return queued;
}

bool CDockerProcessor::ProcExitEventCallBack(uint32_t pid)
{
    return QueueProcExit(pid, 0);
}

// Stores only the pid and its start time, never a record, so there is no reference to release. The
// registry is updated later by ParseProcExitEvent.
bool CDockerProcessor::QueueProcExit(uint32_t pid, uint64_t startTicks)
{
    if (m_bThrdExit.load() != 0 || m_bEnableProc.load() == 0) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_lockExitQueue);
    uint32_t before = m_nExitQueueSize++;
    if (before > kMaxExitQueue) {
        // A container's last exit may be among the refused: the next pass
        // looks at every registered process instead.
        m_nExitOverflow.fetch_add(1);
        // Set while the queue lock is held. The queue is full at this point, so the next
        // ParseProcExitEvent finds entries, does not return early and reaches the sweep.
        m_bExitSweep.store(true);
        return false;
    }
    m_listExitPids.push_back({pid, startTicks});
    return true;
}

// Works in three steps: take a few records off the queue, drop those with no container id, then
// register the rest. Every record taken is released exactly once, either when it is dropped or
// with the batch at the end.
void CDockerProcessor::ParseProcEvent()
{
    std::list<CProcInfo*> batch;
    {
        hlx::CMutexLockUtil lock(m_lockEventQueue);
        if (m_listEvents.empty()) {
            return;
        }
        for (size_t i = 0; i < kBatch && !m_listEvents.empty(); ++i) {
            batch.push_back(m_listEvents.front());
            m_listEvents.pop_front();
        }
        // Recounts from the list rather than subtracting the batch, because the counter also
        // includes events that were refused.
        m_nQueueSize = static_cast<uint32_t>(m_listEvents.size());
    }
    CProcMng* mng = CProcMng::m_pPriv;
    for (auto it = batch.begin(); it != batch.end();) {
        CProcInfo* p = *it;
        std::string cgroup;
        std::string containerId;
        std::string comm;
        std::string id;
        bool keep = false;
        if (p != nullptr) {
            ReadRecordKeys(p, cgroup, containerId, comm);
            // The order goes from strongest to weakest source: the pid's own cgroup in /proc, the
            // id already on the record, then the record's cgroup text, which still works when the
            // process has gone.
            keep = m_parser.GetDockerIdByPid(p->m_nPid, id, "") || !containerId.empty() ||
                   m_parser.GetDockerIdByPid(p->m_nPid, id, cgroup);
            if (!keep) {
                ReadRecordKeys(p, cgroup, containerId, comm);  // attributed meanwhile?
                keep = !containerId.empty();
            }
        }
        if (keep) {
            ++it;
            continue;
        }
        if (mng != nullptr) {
            mng->PutProcInfo(p);
        }
        it = batch.erase(it);
    }
    // Runs before the batch is registered, so the capacity check comes ahead of the new entries
    // and not after them.
    CheckCacheCapacity();
    for (CProcInfo* p : batch) {
        std::string cgroup;
        std::string containerId;
        std::string comm;
        // The keys are read again because attribution may have filled in the id since the filter
        // loop. ProcessPidIfNotExist gets copies, so the manager's lock is not held during an
        // inspection.
        ReadRecordKeys(p, cgroup, containerId, comm);
        ProcessPidIfNotExist(p->m_nPid, cgroup, containerId, comm);
    }
    if (mng != nullptr && !batch.empty()) {
        mng->PutProcInfo(batch);
    }
}

void CDockerProcessor::ParseProcExitEvent()
{
    std::list<QueuedExit> exits;
    {
        hlx::CMutexLockUtil lock(m_lockExitQueue);
        // Reset even when the list is empty. The whole list is taken below, so zero is the true
        // count.
        m_nExitQueueSize = 0;
        if (m_listExitPids.empty()) {
            return;
        }
        // Swapping empties the queue at once, so threads that report exits wait only for the swap
        // and not for the registry work under m_lockProcess.
        exits.swap(m_listExitPids);
    }
    hlx::CMutexLockUtil lock(m_lockProcess);
    DockerMng* mng = Registry();
    if (mng == nullptr) {
        return;
    }
    for (const QueuedExit& e : exits) {
        mng->TryDelExitedProc(e.m_nPid, e.m_ulStartTicks);
    }
    // The exchange clears the request before the sweep starts. An overflow that happens during the
    // sweep sets it again and gets a sweep of its own.
    if (m_bExitSweep.exchange(false)) {
        mng->DelExitedProcs();
    }
    // Zombies therefore expire only in passes that had exits.
    mng->ClearTimeOutZombie();
}

// Makes sure the pid is registered. The cache check and the registration share one hold of
// m_lockProcess, so two threads cannot both inspect the same new container. Callers here may
// already hold that lock, so it must allow the same thread to take it again.
bool CDockerProcessor::ProcessPidIfNotExist(uint32_t pid, const std::string& cgroup,
                                            const std::string& id, const std::string& comm)
{
    hlx::CMutexLockUtil lock(m_lockProcess);
    DockerMng* mng = Registry();
    if (mng == nullptr || m_bEnableProc.load() == 0) {
        return false;
    }
    if (mng->IsPidInCache(pid, cgroup, id)) {
        return true;
    }
    return ProcessNewPid(pid, cgroup, id, comm);
}

bool CDockerProcessor::ProcessNewPid(uint32_t pid, const std::string& cgroup,
                                     const std::string& id, const std::string& comm)
{
    bool read = false;
    return ProcessNewPid(pid, cgroup, id, comm, nullptr, nullptr, read, nullptr);
}

// Finds the container id, then tries the cheap way first: adding the pid to a container already
// registered. Only an unknown container is inspected through the engine. True does not always mean
// the pid is now registered: a sandbox shim and a process of an ended container also give true.
// Caller holds m_lockProcess.
bool CDockerProcessor::ProcessNewPid(uint32_t pid, const std::string& cgroup,
                                     const std::string& id, const std::string& comm,
                                     DockerInfo* out, DockerInfoPick pick, bool& read,
                                     const ProcCgroupId* known)
{
    // Cleared first so that each early return, including the successful ones that register
    // nothing, tells the caller that out was not filled.
    read = false;
    DockerMng* mng = Registry();
    if (mng == nullptr) {
        return false;
    }
    std::string name;
    // The name comes from the caller's earlier read if there is one, then from /proc, and last
    // from comm, which is what remains once the process is gone.
    if (known != nullptr && known->m_read.m_pName != nullptr) {
        name = *known->m_read.m_pName;
    } else if (!CProcOs::GetProcComm(pid, name) || name.empty()) {
        name = comm;
    }
    // The sandbox pod worker owns the shims; a name alone is no proof, any
    // process may choose it.
    vexdnative::Runtime shim;
    if (name.compare(0, 5, "vexd-") == 0 && vexdnative::ReadRuntime(static_cast<int>(pid), shim)) {
        return true;
    }
    // The cgroup found is kept for the lookup that confirms the registration.
    DockerMng::PidFacts facts;
    std::string containerId;
    if (known != nullptr) {
        facts = known->m_facts;
        containerId = known->m_strId;
    } else {
        facts.m_bHasCgroup = IdFromProcCgroup(pid, facts, containerId);
    }
    // The pid's own cgroup gave no id, as when the process has exited. The caller's id is used
    // next, then an id parsed from the caller's cgroup text; with neither, the pid counts as not
    // in a container.
    if (!facts.m_bHasCgroup) {
        containerId.clear();
        if (!id.empty()) {
            containerId = id;
        } else if (!m_parser.GetDockerIdByPid(pid, containerId, cgroup)) {
            return false;
        }
    }
    QueueContainerMetadata(containerId, name);
    bool useGivenCgroup = m_parser.GetWorkMode() == kWorkModeTarn;
    // The lookup that confirms a registration serves as the caller's read of
    // the record (out). The caller would ask with its own id, which counts
    // only for a pid whose cgroup file can no longer be read.
    auto confirm = [&](const DockerMng::PidFacts* known) {
        if (out != nullptr) {
            read = mng->GetDockerInfoByPid(pid, *out, useGivenCgroup, cgroup, containerId, pick,
                                           known);
            return read;
        }
        uint32_t initPid = 0;
        return mng->GetDockerInitPidByPid(pid, initPid, useGivenCgroup, cgroup, containerId, known);
    };
    const uint64_t startTicks = known != nullptr ? known->m_read.m_ulStartTicks : 0;
    if (mng->TryAddContainerProc(containerId, pid, startTicks)) {
        // It has just checked the init process; the cgroup was read moments ago.
        facts.m_bInitChecked = true;
        return confirm(&facts);
    }
    DockerInfo record;
    // The container is registered, yet the pid could not be added to it. Another inspection would
    // describe the same container, so the pid is refused without asking the engine.
    if (mng->GetDockerInfoByContainerID(containerId, record)) {
        return false;
    }
    // A gone process of a container that has ended: no inspection could give
    // it a live init, the container's last record serves.
    if (DockerMng::IsProcessGone(pid) && GetEndedContainerByPid(pid, cgroup, containerId, record)) {
        return true;
    }
    uint32_t status = 0;
    uint32_t initPid = m_parser.CreateDockerInfoByID(containerId, pid, record, status, cgroup, name);
    // The inspection found the container already ended. Its record is kept so later lookups can
    // answer from it, and it is read back through GetEndedContainerByPid, which also checks that
    // the pid belongs to it.
    if (initPid == 0 && record.m_bEnded) {
        mng->TryAddEndedContainer(record);
        DockerInfo last;
        return GetEndedContainerByPid(pid, cgroup, containerId, last);
    }
    // The list is bounded; when it is full the pid is simply not retried. Either way this call
    // still returns false below.
    if (initPid == 0 && status == DockerContainerParser::kStatusNotYet &&
        m_listNotYet.size() < kMaxNotYet) {
        m_listNotYet.push_back({pid, hlx::ReadTickClock() + kNotYetDelayMs, cgroup, name});
    }
    // The init process is registered first because it creates the container entry that the pid is
    // then attached to. When the pid is the init process itself, the second step is not needed.
    if (initPid != 0) {
        if (!mng->TryAddContainer(initPid, record)) {
            return false;
        }
        if (pid != initPid && !mng->TryAddContainerProc(record.m_strId, pid)) {
            return false;
        }
        // Both checked the init process; the pid's cgroup is read afresh after
        // the inspection, which may have taken long.
        DockerMng::PidFacts checked;
        checked.m_bInitChecked = true;
        if (confirm(&checked)) {
            HLX_LOG(4, "addNew docker instance success, docker id %s, initpid %d",
                    record.m_strId.c_str(), static_cast<int>(record.m_nInitPid));
            return true;
        }
        return false;
    }
    if (status == 1 || status == 2) {
        // Repeated slow engine answers switch container processing off.
        if (m_nTimeoutCount == 0) {
            m_tFirstTimeout = WallNow();
        }
        ++m_nTimeoutCount;
        if (m_nTimeoutCount <= 5) {
            return false;
        }
        int64_t elapsed = static_cast<int64_t>(WallNow() - m_tFirstTimeout);
        int64_t count = m_nTimeoutCount;
        // The count is 6 whenever this line is reached, as both outcomes reset it. The window is
        // therefore 50 < elapsed < 120: six time-outs spread over 51 to 119 seconds switch
        // processing off, while a faster burst or a slower trickle only starts a new count.
        if (m_tFirstTimeout != 0 && count * 10 - 10 < elapsed && elapsed < count * 10 + 60) {
            HLX_LOG(3, "ProcessNewPid unix socket timeout frequently, count: %d, time: %d",
                    static_cast<int>(count), static_cast<int>(elapsed));
            CMtIntf::AddExceptonInfo("docker_unix_timeout", 1, false, true);
            m_bEnableProc.exchange(0);
            SetMetadataCacheEnabled(false);
        }
        m_nTimeoutCount = 0;
        m_tFirstTimeout = 0;
    }
    return false;
}

// Returns whether the cgroup gave an id but does not set facts.m_bHasCgroup; the caller stores the
// result there. On false the other outputs may be partly filled and must not be used.
bool CDockerProcessor::IdFromProcCgroup(uint32_t pid, DockerMng::PidFacts& facts,
                                        std::string& containerId, const std::string* read)
{
    std::string own;
    if (read == nullptr) {
        if (!CProcOs::GetCgroup(pid, own)) {
            return false;
        }
        read = &own;
    }
    const std::string& text = *read;
    if (text.empty()) {
        return false;  // names no container: GetCgroupByPid would find none
    }
    // Packs both settings into one number, with the v2 flag in bit 0 and the work mode above it.
    // Work mode 2 with v2 on gives 5. When the number changes, all kept parses are dropped, since
    // the same text may now parse differently.
    const uint32_t mode = (DockerContainerParser::IsCGroupV2Enable() ? 1u : 0u) |
                          (m_parser.GetWorkMode() << 1);
    if (mode != m_nCgroupParseMode) {
        m_mapCgroupParses.clear();
        m_nCgroupParseMode = mode;
    }
    auto it = m_mapCgroupParses.find(text);
    if (it != m_mapCgroupParses.end()) {
        facts.m_strCgroup = it->second.m_strCgroup;
        facts.m_nCgroupVersion = it->second.m_nVersion;
        containerId = it->second.m_strContainerId;
        return true;
    }
    // The text given is the one /proc has: the same parse as reading it again.
    if (!DockerMng::GetCgroupByPid(pid, facts.m_strCgroup, facts.m_nCgroupVersion, text) ||
        !m_parser.Cgroup2dockerId(facts.m_strCgroup, containerId)) {
        return false;
    }
    // The whole map is dropped at 64 entries instead of tracking which are old. The cost is one
    // new parse for each text still in use.
    if (m_mapCgroupParses.size() >= kMaxCgroupParses) {
        m_mapCgroupParses.clear();
    }
    m_mapCgroupParses.emplace(text,
                              CgroupParse {facts.m_strCgroup, facts.m_nCgroupVersion, containerId});
    return true;
}

bool CDockerProcessor::GetEndedContainerByPid(uint32_t pid, const std::string& cgroup,
                                              const std::string& id, DockerInfo& out)
{
    DockerMng* mng = Registry();
    if (mng == nullptr) {
        return false;
    }
    // The pid must still be that process: in /proc its own cgroup decides;
    // gone, what the caller read while it ran. A pid now used elsewhere is not
    // the process asked about.
    std::string containerId;
    // With an empty cgroup argument only /proc is consulted. If it gives no id while the process
    // still exists, the process is outside any container and the answer is false.
    if (!m_parser.GetDockerIdByPid(pid, containerId, "")) {
        if (!DockerMng::IsProcessGone(pid)) {
            return false;
        }
        if (!id.empty()) {
            containerId = id;
        } else if (!m_parser.GetDockerIdByPid(pid, containerId, cgroup)) {
            return false;
        }
    } else if (!id.empty() && id != containerId) {
        return false;
    }
    DockerInfo rec;
    if (!mng->GetInspectedDockerInfoByContainerID(containerId, rec) ||
        DockerMng::IsContainerInitPidValid(rec)) {
        return false;  // unknown, or alive: the registry's own rules apply
    }
    // out is written only on success, so a caller's record stays as it was after a false return.
    out = rec;
    out.m_bEnded = true;  // its init pid names no live process of it
    return true;
}

// Due entries are moved out under the lock and retried after it is released; ProcessPidIfNotExist
// takes it again for each pid, so other lookups can run in between. A pid that is still not known
// is queued again with a new delay.
void CDockerProcessor::RetryNotYetPids()
{
    std::list<NotYetPid> due;
    {
        hlx::CMutexLockUtil lock(m_lockProcess);
        const uint64_t now = hlx::ReadTickClock();
        for (auto it = m_listNotYet.begin(); it != m_listNotYet.end();) {
            if (it->m_ulDue <= now) {
                // The iterator steps on before the splice. Afterwards the moved node belongs to
                // due, and stepping from it would walk the wrong list.
                due.splice(due.end(), m_listNotYet, it++);
            } else {
                ++it;
            }
        }
    }
    for (const NotYetPid& p : due) {
        // No container id was kept, so it is worked out again from /proc or, if the process has
        // gone, from the saved cgroup text.
        ProcessPidIfNotExist(p.m_nPid, p.m_strCgroup, "", p.m_strComm);
    }
}

void CDockerProcessor::SetWallClockForTest(std::function<time_t()> clock)
{
    m_fnWallClock = std::move(clock);
}

time_t CDockerProcessor::WallNow()
{
    return m_fnWallClock ? m_fnWallClock() : time(nullptr);
}

// Registers the pid and copies the container's details into proc. Returns the container's init
// pid, or 0 with proc unchanged when no container is found. For an ended container the returned
// pid is the last one recorded and may no longer exist.
uint32_t CDockerProcessor::TryCreatDockerPid(uint32_t pid, CProcInfo* proc)
{
    if (proc == nullptr || m_bThrdExit.load() != 0 || Registry() == nullptr ||
        m_bEnableProc.load() == 0) {
        return 0;
    }
    DockerInfo record;
    {
        // Registration and the read under one hold: the exit pass, which
        // removes pids under this lock, cannot land between them.
        hlx::CMutexLockUtil lock(m_lockProcess);
        if (!ProcessPidIfNotExist(pid, proc->m_strCgroup, proc->m_strContainerId,
                                  proc->m_strComm)) {
            return 0;
        }
        if (!Registry()->GetDockerInfoByPid(pid, record, false, proc->m_strCgroup,
                                            proc->m_strContainerId) &&
            !GetEndedContainerByPid(pid, proc->m_strCgroup, proc->m_strContainerId, record)) {
            return 0;
        }
    }
    // The host path is worked out through the init process, so it is left alone for an ended
    // container, whose init pid may by now belong to something else.
    if (!record.m_bEnded) {
        proc->m_strHostPath = SwitchToDockerAbosultePath(record.m_nInitPid, proc->m_strPath);
    }
    proc->m_strContainerId = record.m_strId;
    proc->m_strImage = record.m_strImage;
    proc->m_strImageId = record.m_strImageId;
    proc->m_strContainerName = record.m_strName;
    proc->m_strContainerIp = record.m_strIp;
    proc->m_strHostName = record.m_strHostName;
    // The Kubernetes fields are written only for a pod's container; otherwise proc keeps what it
    // had.
    if (record.m_bK8s) {
        proc->m_strClusterId = record.m_strClusterId;
        proc->m_strNamespace = record.m_strNamespace;
        proc->m_strNodeId = record.m_strNodeId;
        proc->m_strNodeName = record.m_strNodeName;
        proc->m_strPodName = record.m_strPodName;
    }
    proc->m_nContainerPid = m_parser.GetContainerPid(pid, proc->m_nContainerSid);
    return record.m_nInitPid;
}

uint32_t CDockerProcessor::TryGetDockerInitPidByPid(uint32_t pid, const std::string& cgroup,
                                                    const std::string& id, const std::string& comm)
{
    DockerMng* mng = Registry();
    if (m_bThrdExit.load() != 0 || mng == nullptr || m_bEnableProc.load() == 0) {
        return 0;
    }
    hlx::CMutexLockUtil lock(m_lockProcess);  // as in TryGetDockerInfoByPid
    if (!ProcessPidIfNotExist(pid, cgroup, id, comm)) {
        return 0;
    }
    uint32_t initPid = 0;
    if (mng->GetDockerInitPidByPid(pid, initPid, m_parser.GetWorkMode() == kWorkModeTarn, cgroup, id)) {
        return initPid;
    }
    DockerInfo last;
    // The init pid of an ended container is history: it names the container for the caller but
    // must not be used to reach a running process.
    return GetEndedContainerByPid(pid, cgroup, id, last) ? last.m_nInitPid : 0;
}

// Fills out and returns the init pid, or 0 when there is no container. Outside the tarn work mode
// the registry is read first and registration follows only on a miss; in that mode the pid is
// registered first and then looked up by the given cgroup.
uint32_t CDockerProcessor::TryGetDockerInfoByPid(uint32_t pid, const std::string& cgroup,
                                                 const std::string& id, DockerInfo& out,
                                                 const std::string& comm,
                                                 DockerInfoPick pick, const ReadFacts& facts)
{
    DockerMng* mng = Registry();
    if (m_bThrdExit.load() != 0 || mng == nullptr || m_bEnableProc.load() == 0) {
        return 0;
    }
    const bool useGivenCgroup = m_parser.GetWorkMode() == kWorkModeTarn;
    // Registration and the read under one hold: the exit pass, which removes
    // pids under this lock, cannot land between them.
    hlx::CMutexLockUtil lock(m_lockProcess);
    // Checked again because another thread may have switched processing off after repeated
    // time-outs while this one waited for the lock.
    if (m_bEnableProc.load() == 0) {
        return 0;
    }
    bool read = false;
    if (!useGivenCgroup) {
        // The registry's check of a known pid is then the same lookup as the
        // read: one does for both. The pid's cgroup is parsed once for it and
        // a registration.
        ProcCgroupId known;
        known.m_read = facts;
        known.m_facts.m_bHasCgroup =
            IdFromProcCgroup(pid, known.m_facts, known.m_strId, facts.m_pCgroupText);
        // Facts are passed only when the cgroup gave an id. With null the registry gets no parsed
        // cgroup and has only the caller's text and id.
        read = mng->GetDockerInfoByPid(pid, out, false, cgroup, id, pick,
                                       known.m_facts.m_bHasCgroup ? &known.m_facts : nullptr);
        if (!read && !ProcessNewPid(pid, cgroup, id, comm, &out, pick, read, &known)) {
            return 0;
        }
    } else if (!ProcessPidIfNotExist(pid, cgroup, id, comm)) {
        return 0;
    }
    // Reached without a read in the tarn mode, and when ProcessNewPid returned true without
    // registering the pid. The registry is asked once more, then the records of ended containers.
    if (!read && !mng->GetDockerInfoByPid(pid, out, useGivenCgroup, cgroup, id, pick) &&
        !GetEndedContainerByPid(pid, cgroup, id, out)) {
        return 0;
    }
    return out.m_nInitPid;
}

bool CDockerProcessor::GetDockerInfoByCgroup(const uint32_t& pid, const std::string& cgroup,
                                             DockerInfo& out)
{
    DockerMng* mng = Registry();
    if (cgroup.empty() || mng == nullptr || m_bEnableProc.load() == 0) {
        return false;
    }
    // The pid's registry entry is tried first. If there is none, the id parsed from the text finds
    // the container even when this pid was never registered, and zombies are covered too. Nothing
    // is registered here.
    if (mng->GetDockerInfoByPid(pid, out, false, cgroup, "")) {
        return true;
    }
    std::string id;
    if (m_parser.GetDockerIdByPid(pid, id, cgroup)) {
        return GetDockerInfoByContainerID(id, out);
    }
    return false;
}

// Unlike most lookups here it does not test m_bEnableProc, so known containers can still be found
// after processing was switched off. Live entries come first, then zombies.
bool CDockerProcessor::GetDockerInfoByInitPid(const uint32_t& initPid, DockerInfo& out)
{
    DockerMng* mng = Registry();
    if (mng == nullptr) {
        return false;
    }
    return mng->GetDockerInfoByPid(initPid, out, false, "", "") ||
           mng->GetZombieDockerInfoByPid(initPid, out);
}

// A live record wins over a zombie with the same id. The zombie lets details be found for a while
// after the container ended, until ClearTimeOutZombie removes it.
bool CDockerProcessor::GetDockerInfoByContainerID(const std::string& id, DockerInfo& out)
{
    DockerMng* mng = Registry();
    if (mng == nullptr) {
        return false;
    }
    return mng->GetDockerInfoByContainerID(id, out) || mng->GetZombieDockerInfoByContainerID(id, out);
}

// False means processing is off or there is no registry, and ids is then left untouched; it does
// not mean that no containers run.
bool CDockerProcessor::GetDockerIDList(std::list<std::string>& ids)
{
    DockerMng* mng = Registry();
    if (mng == nullptr || m_bEnableProc.load() == 0) {
        return false;
    }
    return mng->GetDockerIDList(ids);
}

bool CDockerProcessor::GetDockerIDListByNsnum(uint32_t nsNum, std::list<std::string>& ids)
{
    DockerMng* mng = Registry();
    if (mng == nullptr || m_bEnableProc.load() == 0) {
        return false;
    }
    return mng->GetDockerIDListByNsnum(nsNum, ids);
}

bool CDockerProcessor::IsDockerEnable()
{
    return m_bEnableProc.load() != 0;
}

bool CDockerProcessor::IsCGroupV2Enable()
{
    return DockerContainerParser::IsCGroupV2Enable();
}

bool CDockerProcessor::GetKubeletClusterId(std::string& clusterId)
{
    if (m_bEnableProc.load() == 0) {
        return false;
    }
    return m_parser.GetKubeletClusterId(clusterId);
}

bool CDockerProcessor::ClearReportDataCache(const std::string& id)
{
    DockerMng* mng = Registry();
    return mng != nullptr && mng->ClearReportDataCache(id);
}
