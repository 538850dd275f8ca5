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
    DockerInfo info;
    bool found = proc->TryGetDockerInfoByPid(pid, cgroup, containerId, info, comm) != 0;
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
    if (found) {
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
    // A first look without the lock; everything is checked again under it.
    bool clusterNeeded = !clusterId.empty() &&
                         (rec->m_strClusterId.empty() ||
                          (clusterFresh && rec->m_strClusterId != clusterId));
    bool plainNeeded = needs(rec->m_strContainerId, info.m_strId) || anyNeeded(kContainerFields);
    if (!plainNeeded) {
        if (!info.m_bK8s) {
            return false;
        }
        if (!clusterNeeded && !anyNeeded(kPodFields)) {
            return false;
        }
    }

    hlx::CMutexLockUtil lock(m_mtxProc);
    auto it = m_mapProc.find(pid);
    if (it == m_mapProc.end() || it->second != rec || rec->m_nPid != pid ||
        rec->m_ulStartTicks != startTicks) {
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
