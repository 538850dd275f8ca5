// Container attribution of process records. Both operations guard against
// attaching data to the wrong process: the pid may have been reused, and a
// record that already belongs to a container or pod never moves to another.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerMng.h"
#include "host/HlxTickClock.h"
#include "host/HlxUtil.h"
#include "proc/ContainerFields.h"
#include "proc/ProcMngPri.h"
#include "proc/Proc_linux.h"

namespace {

CDockerProcessor* Processor()
{
    return CSingleton<CDockerProcessor>::m_pInstance;
}

DockerMng* Registry()
{
    return CSingleton<DockerMng>::m_pInstance;
}

bool Differ(const std::string& a, const std::string& b)
{
    return !a.empty() && !b.empty() && a != b;
}

// The record's container and pod identity allows this container record.
bool Compatible(const CProcInfo* rec, const DockerInfo& info)
{
    if (!rec->m_strContainerId.empty() && rec->m_strContainerId != info.m_strId) {
        return false;
    }
    return !Differ(rec->m_strPodName, info.m_strPodName) &&
           !Differ(rec->m_strNamespace, info.m_strNamespace);
}

bool SetOrKeep(std::string& field, const std::string& value, bool overwrite)
{
    if (value.empty() && !overwrite) {
        return false;
    }
    if (overwrite || field.empty()) {
        if (field == value) {
            return false;
        }
        field = value;
        return true;
    }
    return false;
}

bool IsCgroupV2Host()
{
    CDockerProcessor* p = Processor();
    return p != nullptr ? p->IsCGroupV2Enable() : DockerContainerParser::IsCGroupV2Enable();
}

// Whether the process is still the one that ran in that container.
bool StillInContainer(uint32_t pid, uint64_t startTicks, const std::string& containerId)
{
    if (pid == 0 || containerId.empty()) {
        return false;
    }
    uint64_t now = CProcOs::GetProcStartTime(pid, true);
    if (now == 0) {
        // A vanished process keeps its last container.
        struct stat st;
        std::string dir = "/proc/" + std::to_string(pid);
        return stat(dir.c_str(), &st) != 0 && errno == ENOENT;
    }
    if (startTicks == 0 || now != startTicks) {
        return false;
    }
    std::string cgroup;
    uint32_t version = 0;
    std::string id;
    if (!DockerMng::GetCgroupByPid(pid, cgroup, version, "") ||
        !DockerMng::GetDockerIdFromInput(cgroup, id)) {
        return false;
    }
    return id == containerId && CProcOs::GetProcStartTime(pid, true) == startTicks;
}

// What GetDockerByPid takes of a registered container: the fields it copies
// into the record, and those the metadata cache compares and fills.
void PickForRecord(const DockerInfo& from, DockerInfo& to)
{
    to.m_strId = from.m_strId;
    to.m_nInitPid = from.m_nInitPid;
    to.m_bEnded = from.m_bEnded;
    to.m_bK8s = from.m_bK8s;
    to.m_strClusterId = from.m_strClusterId;
    for (const ContainerFieldPair& f : kContainerFields) {
        to.*f.container = from.*f.container;
    }
    for (const ContainerFieldPair& f : kPodFields) {
        to.*f.container = from.*f.container;
    }
    to.m_strPodUid = from.m_strPodUid;
    to.m_strSandboxId = from.m_strSandboxId;
}

}  // namespace

bool IsValidCgroup(const std::string& text)
{
    bool v2 = IsCgroupV2Host();
    if (text.size() < 200 && (!v2 || text.size() <= 70)) {
        return false;
    }
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end - start >= 64) {
            std::string line = text.substr(start, end - start);
            if (line.find("devices:") != std::string::npos ||
                (v2 && line.find("0::") != std::string::npos)) {
                return true;
            }
        }
        start = end + 1;
    }
    return false;
}

// Whether text holds a run of 64 ASCII letters or digits: every id the
// container side takes from a cgroup line is one ("[a-z0-9]{64}", caseless).
// A run of 64 covers every 64th byte, so the scan looks there first and
// walks back only from a letter or digit.
static bool MayNameContainerId(const std::string& text)
{
    static const struct AlnumTable {
        bool is[256];
        AlnumTable() : is()
        {
            for (int c = 0; c < 256; ++c) {
                is[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            }
        }
    } kAlnum;
    const unsigned char* const base = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t start = 0;  // no run of 64 begins before start
    while (size - start >= 64) {
        size_t last = start + 63;
        if (!kAlnum.is[base[last]]) {
            start = last + 1;
            continue;
        }
        size_t i = last;
        while (i > start && kAlnum.is[base[i - 1]]) {
            --i;
        }
        if (i == start) {
            return true;  // base[start..last] are all letters or digits
        }
        start = i;  // base[i - 1] is neither: a run begins at i at the earliest
    }
    return false;
}

bool CProcMngPri::SurelyNoContainer(const std::string& procCgroup, const std::string& recCgroup,
                                    const std::string& recContainerId, const std::string& name)
{
    return recContainerId.empty() && name.compare(0, 5, "vexd-") != 0 &&
           !MayNameContainerId(procCgroup) && !MayNameContainerId(recCgroup);
}

void CProcMngPri::ReportExitTo(IProcEvent* h, uint32_t pid, uint64_t startTicks)
{
    // The record outlives its process by minutes: by then the pid may be
    // another process's, which the container side must not drop.
    CDockerProcessor* proc = Processor();
    if (proc != nullptr && h == static_cast<IProcEvent*>(proc)) {
        proc->QueueProcExit(pid, startTicks);
        return;
    }
    h->ProcExitEventCallBack(pid);
}

void CProcMngPri::CopyContainerKeys(const CProcInfo* rec, std::string& cgroup,
                                    std::string& containerId, std::string& comm)
{
    hlx::CMutexLockUtil lock(m_mtxProc);
    cgroup = rec->m_strCgroup;
    containerId = rec->m_strContainerId;
    comm = rec->m_strComm;
}

void CProcMngPri::GetDockerByPid(uint32_t pid, CProcInfo* rec)
{
    CDockerProcessor* proc = Processor();
    if (proc == nullptr || rec == nullptr) {
        return;
    }
    // The container side reads the cgroup, stat and command name more than once.
    CProcOs::CReadOnce once(pid);
    std::string containerId;
    std::string cgroup;
    std::string comm;
    uint64_t startTicks = 0;
    {
        hlx::CMutexLockUtil lock(m_mtxProc);
        containerId = rec->m_strContainerId;
        cgroup = rec->m_strCgroup;
        comm = rec->m_strComm;
        startTicks = rec->m_ulStartTicks;
    }
    // What this scope has read goes down with the lookup: a registration
    // takes the same name and start.
    CDockerProcessor::ReadFacts facts;
    facts.m_ulStartTicks = startTicks;
    std::string name;
    std::string procCgroup;
    if (containerId.empty()) {
        // Most execs are host processes: the container side would read the
        // same texts, find no id, and answer no. A stale entry it keeps for a
        // reused pid is then dropped (and its stop sent) by its exit pass
        // instead of by this lookup. The name is the one it would take.
        CProcOs::GetCgroup(pid, procCgroup);
        if (!CProcOs::GetProcComm(pid, name) || name.empty()) {
            name = comm;
        }
        if (SurelyNoContainer(procCgroup, cgroup, containerId, name)) {
            return;
        }
        facts.m_pName = &name;
        facts.m_pCgroupText = &procCgroup;
    }
    DockerInfo info;
    bool found = proc->TryGetDockerInfoByPid(pid, cgroup, containerId, info, comm, PickForRecord,
                                             facts) != 0;
    DockerMng* mng = Registry();
    if (found && mng != nullptr) {
        mng->m_metadataCache.Read(info.m_strId, info, hlx::CGetTickClock::GetOsClock());
    }
    if (!found) {
        if (!proc->IsDockerEnable() || mng == nullptr) {
            return;
        }
        info = DockerInfo();
        if (!mng->m_metadataCache.Read(containerId, info, hlx::CGetTickClock::GetOsClock())) {
            if (!StillInContainer(pid, startTicks, containerId) ||
                !mng->GetDockerMetadataByContainerID(containerId, info) ||
                !StillInContainer(pid, startTicks, containerId)) {
                return;
            }
        }
    }
    bool clusterFresh = info.m_bK8s && proc->GetKubeletClusterId(info.m_strClusterId);

    hlx::CMutexLockUtil lock(m_mtxProc);
    if (!found && (rec->m_nPid != pid || rec->m_ulStartTicks != startTicks ||
                   rec->m_strContainerId != containerId)) {
        return;  // the record changed meanwhile
    }
    if (info.m_strId.empty()) {
        return;
    }
    if (rec->m_strContainerId.empty()) {
        for (const ContainerFieldPair& f : kPodFields) {
            (rec->*f.proc).clear();
        }
        rec->m_strClusterId.clear();
    } else if (!Compatible(rec, info)) {
        return;
    }
    // An ended container's init pid may belong to another process by now.
    if (found && !info.m_bEnded) {
        rec->m_strHostPath = CDockerProcessor::SwitchToDockerAbosultePath(info.m_nInitPid,
                                                                          rec->m_strPath);
    }
    rec->m_strContainerId = info.m_strId;
    // A fresh answer (found) replaces the record's fields; one from the cache
    // only fills the empty ones; a pod field takes only a non-empty value.
    for (const ContainerFieldPair& f : kContainerFields) {
        SetOrKeep(rec->*f.proc, info.*f.container, found);
    }
    if (info.m_bK8s) {
        if (!info.m_strClusterId.empty() &&
            (found || clusterFresh || rec->m_strClusterId.empty())) {
            rec->m_strClusterId = info.m_strClusterId;
        }
        for (const ContainerFieldPair& f : kPodFields) {
            std::string& field = rec->*f.proc;
            const std::string& value = info.*f.container;
            if (!value.empty() && (found || field.empty())) {
                field = value;
            }
        }
    }
    BudgetUpdated(rec);
}

bool CProcMngPri::MergeDockerInfo(uint32_t pid, uint64_t startTicks, CProcInfo* rec,
                                  const DockerInfo& info)
{
    if (rec == nullptr || info.m_strId.empty()) {
        return false;
    }
    // The kubelet's cluster id is the container side's: asked before the
    // table's lock, which is never held across a call into that side.
    std::string clusterId = info.m_strClusterId;
    CDockerProcessor* proc = Processor();
    bool clusterFresh = info.m_bK8s && proc != nullptr && proc->GetKubeletClusterId(clusterId);
    auto needs = [](const std::string& field, const std::string& value) {
        return field.empty() && !value.empty();
    };
    auto anyNeeded = [&](const auto& fields) {
        for (const ContainerFieldPair& f : fields) {
            if (needs(rec->*f.proc, info.*f.container)) {
                return true;
            }
        }
        return false;
    };
    // The record's fields are read only under the table's lock.
    hlx::CMutexLockUtil lock(m_mtxProc);
    auto it = m_mapProc.find(pid);
    if (it == m_mapProc.end() || it->second != rec || rec->m_nPid != pid ||
        rec->m_ulStartTicks != startTicks) {
        return false;
    }
    bool clusterNeeded = !clusterId.empty() &&
                         (rec->m_strClusterId.empty() ||
                          (clusterFresh && rec->m_strClusterId != clusterId));
    bool plainNeeded = needs(rec->m_strContainerId, info.m_strId) || anyNeeded(kContainerFields);
    if (!plainNeeded && (!info.m_bK8s || (!clusterNeeded && !anyNeeded(kPodFields)))) {
        return false;
    }
    if (!Compatible(rec, info)) {
        return false;
    }
    bool changed = false;
    changed |= SetOrKeep(rec->m_strContainerId, info.m_strId, false);
    for (const ContainerFieldPair& f : kContainerFields) {
        changed |= SetOrKeep(rec->*f.proc, info.*f.container, false);
    }
    if (info.m_bK8s) {
        if (!clusterId.empty() &&
            (rec->m_strClusterId.empty() || (clusterFresh && rec->m_strClusterId != clusterId))) {
            rec->m_strClusterId = clusterId;
            changed = true;
        }
        for (const ContainerFieldPair& f : kPodFields) {
            changed |= SetOrKeep(rec->*f.proc, info.*f.container, false);
        }
    }
    if (changed) {
        BudgetUpdated(rec);
    }
    return changed;
}
