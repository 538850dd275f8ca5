#pragma once
// The container side's engine and the host's entry point to it. Process start
// and exit events are only queued on the caller's thread; the "docker module"
// thread turns them into registry entries, fetches metadata and keeps the
// registry in step with the running containers.
//
// Lock order: the process manager's main lock (may be held when we are entered)
// -> m_lockProcess -> DockerMng::m_lock -> DockerMng::m_heartLock;
// m_lockPodWorker -> the pod worker's state lock. The queue locks are held only
// around queue operations. No container-side lock is held while calling into
// the process manager.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "container/registry/DockerInfo.h"
#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/HlxLock.h"
#include "host/HlxThread.h"
#include "host/Monitor.h"
#include "host/Singleton.h"
#include "proc/ProcMng.h"

class CK8sInfoUpdateProtocolHandler;
class DockerMng;
class CVexdPodWorker;

// A file's container identity and Kubernetes placement, shared by counted
// reference between the host's file events.
class CBinContainerSnapshot {
public:
    CBinContainerSnapshot();
    void AddRef();
    // Destroys the object when the last reference goes.
    void Release();
    bool IsComplete() const;

    std::atomic<int32_t> m_nRef;
    bool m_bK8s;
    std::string m_strContainerId;
    std::string m_strContainerName;
    std::string m_strImageId;
    std::string m_strImage;
    std::string m_strExtra;
    std::string m_strContainerIp;
    std::string m_strHostName;
    std::string m_strContainerType;
    std::string m_strInstanceId;
    std::string m_strPodName;
    std::string m_strClusterId;
    std::string m_strNamespace;
    std::string m_strNodeId;
    std::string m_strNodeName;

private:
    ~CBinContainerSnapshot() = default;
};

class CDockerProcessor : public hlx::CThreadUtil,
                         public CSingleton<CDockerProcessor>,
                         public IProcEvent,
                         public IMonitorInfo {
public:
    CDockerProcessor();
    ~CDockerProcessor() override;

    void run() override;
    bool EventCallBack(CProcInfo*& proc) override;
    // Queues an exit whose start time is unknown.
    bool ProcExitEventCallBack(uint32_t pid) override;
    // Queues the exit of the process that started at startTicks (clock ticks,
    // 0 when unknown): the exit pass then leaves alone a later process that
    // reuses the pid.
    bool QueueProcExit(uint32_t pid, uint64_t startTicks);
    std::string GetMonitorInfo() override;

    // ---- lifecycle, switches and upkeep
    bool Init();
    void UnInit();
    void SetEnableProc(bool enable);
    void SetEnableProcKill(bool enable);
    bool SetContainerDataCollectRules(std::vector<_CollectRule>& rules);
    void SetRunCContainerHeartbeatEnable(bool enable);
    void RefreshSysDocker(bool keepRegistry);
    // A runtime found after the start-up scan (it started after the agent):
    // the containers it already runs join the registry as at start-up, what
    // the registry holds stays (the thread's loop).
    void ScanLateEngine();
    void CheckSanity();
    void CheckCacheCapacity();
    bool CheckK8sInfoUpdate();

    // ---- process events and container lookups
    bool InsertProcStartEvents(CProcInfo* proc);
    bool PreCheckContainerProcInfo(CProcInfo* proc);
    void ParseProcEvent();
    void ParseProcExitEvent();
    bool ProcessPidIfNotExist(uint32_t pid, const std::string& cgroup, const std::string& id,
                              const std::string& comm);
    bool ProcessNewPid(uint32_t pid, const std::string& cgroup, const std::string& id,
                       const std::string& comm);
    // The last record of an ended container (a zombie, or registered with its
    // init gone) for a pid that is gone or still inside it; the lookups'
    // answer for a short-lived process the registry cannot hold. Sets
    // out.m_bEnded.
    bool GetEndedContainerByPid(uint32_t pid, const std::string& cgroup, const std::string& id,
                                DockerInfo& out);
    // Asks again for the pids whose container the engine knew but not yet its
    // process, once their short delay has passed (the thread's loop).
    void RetryNotYetPids();
    uint32_t TryCreatDockerPid(uint32_t pid, CProcInfo* proc);
    uint32_t TryGetDockerInitPidByPid(uint32_t pid, const std::string& cgroup,
                                      const std::string& id, const std::string& comm);
    // pick, when set, copies what the caller takes of the record (see
    // DockerInfoPick); an ended container's last record is copied whole.
    // What a caller inside the pid's read-once scope has read already: its
    // start (0: not read), the name a registration takes and its /proc cgroup
    // text (null: not read).
    struct ReadFacts {
        ReadFacts() : m_ulStartTicks(0), m_pName(nullptr), m_pCgroupText(nullptr) {}
        uint64_t m_ulStartTicks;
        const std::string* m_pName;
        const std::string* m_pCgroupText;
    };
    uint32_t TryGetDockerInfoByPid(uint32_t pid, const std::string& cgroup, const std::string& id,
                                   DockerInfo& out, const std::string& comm,
                                   DockerInfoPick pick = nullptr, const ReadFacts& facts = ReadFacts());
    bool GetDockerInfoByCgroup(const uint32_t& pid, const std::string& cgroup, DockerInfo& out);
    bool GetDockerInfoByInitPid(const uint32_t& initPid, DockerInfo& out);
    bool GetDockerInfoByContainerID(const std::string& id, DockerInfo& out);
    bool GetDockerIDList(std::list<std::string>& ids);
    bool GetDockerIDListByNsnum(uint32_t nsNum, std::list<std::string>& ids);
    bool IsDockerEnable();
    bool IsCGroupV2Enable();
    bool GetKubeletClusterId(std::string& clusterId);
    bool ClearReportDataCache(const std::string& id);

    // ---- container metadata cache (queue from the event path, one fetch per loop turn)
    void QueueContainerMetadata(const std::string& containerId, const std::string& comm);
    void ParseContainerMetadata();

    // ---- container file services
    static std::string SwitchToDockerInnerPath(uint32_t initPid, const std::string& hostPath);
    static std::string SwitchToDockerAbosultePath(uint32_t initPid, std::string& innerPath);
    bool GetProcFilePathType(const std::string& id, const std::string& path, std::string& type);
    bool GetDockerInfoFromPath(const std::string& hostPath, DockerInfo& out);
    bool ReadSymlinkFile(const std::string& linkPath, std::string& resolved);
    bool GetContainerSymlinkRealPath(const std::string& hostPath, std::string& resolved);
    bool InsertKilledProcPath(const std::string& path);
    bool IsKilledProcPath(const std::string& path);
    bool CheckContainerProcFileEvent(uint32_t pid, const CProcInfo* proc);
    bool CheckContainerAllFileEvent(uint32_t pid, uint64_t startNs, CProcInfo* proc,
                                    uint32_t& initPid);
    CBinContainerSnapshot* CaptureFileContainerSnapshot(const CProcInfo* proc,
                                                        const std::string& hostPath,
                                                        const CBinContainerSnapshot* base);

    // Wall-clock seconds of the slow-engine back-off. Tests replace it to place
    // the time-outs in time without waiting; null restores time().
    void SetWallClockForTest(std::function<time_t()> clock);
    // Allocates the Kubernetes info handler in Init; tests make it fail. Null
    // restores the allocation that cannot throw.
    void SetK8sHandlerAllocForTest(std::function<CK8sInfoUpdateProtocolHandler*()> alloc);
    // The registry's pid and container counts as the upkeep passes read them
    // (CheckCacheCapacity, CheckSanity); tests stand in for tables too large to
    // build. Null restores the registry's own counts.
    void SetRegistryCountsForTest(std::function<void(uint32_t& procs, uint32_t& containers)> counts);

private:
    time_t WallNow();
    // A pid's cgroup as read from /proc (m_facts.m_bHasCgroup) and the
    // container id it names.
    struct ProcCgroupId {
        DockerMng::PidFacts m_facts;
        std::string m_strId;
        ReadFacts m_read;
    };
    // ProcessNewPid that, given out, also reads the registered record into
    // it with the lookup that confirms the registration (read says whether it
    // did); known, when set, is IdFromProcCgroup's answer for the pid.
    bool ProcessNewPid(uint32_t pid, const std::string& cgroup, const std::string& id,
                       const std::string& comm, DockerInfo* out, DockerInfoPick pick,
                       bool& read, const ProcCgroupId* known);
    // The parser's GetDockerIdByPid(pid, id, "") keeping the cgroup it found
    // (facts). Every process of a container has the same cgroup text, so
    // what a text gives is kept (m_mapCgroupParses). Caller holds m_lockProcess.
    // text: the pid's /proc cgroup text when the caller has read it.
    bool IdFromProcCgroup(uint32_t pid, DockerMng::PidFacts& facts, std::string& containerId,
                          const std::string* text = nullptr);

    struct CgroupParse {
        std::string m_strCgroup;
        uint32_t m_nVersion;
        std::string m_strContainerId;
    };
    // By /proc cgroup text, made under m_nCgroupParseMode (the cgroup v2 flag
    // and the work mode: the parse depends on both). Guarded by m_lockProcess.
    std::unordered_map<std::string, CgroupParse> m_mapCgroupParses;
    uint32_t m_nCgroupParseMode = 0;
    // A manager record's cgroup text, container id and command name, read
    // under the manager's lock: container attribution writes them in place
    // while the record is shared (queued here, looked up by the host).
    static void ReadRecordKeys(const CProcInfo* proc, std::string& cgroup, std::string& id,
                               std::string& comm);
    // Enables the registry's metadata cache, or disables and resets it.
    void SetMetadataCacheEnabled(bool enable);
    // Caller holds m_lockPodWorker.
    void DropWorkerState(bool enable);
    void RegistryCounts(DockerMng* mng, uint32_t& procs, uint32_t& containers);
    bool RegistryOverCapacity(DockerMng* mng);

public:
    // ---- members, in declared order
    hlx::CMutexUtil m_lockEventQueue;
    hlx::CMutexUtil m_lockExitQueue;
    hlx::CMutexUtil m_lockProcess;
    std::list<CProcInfo*> m_listEvents;
    struct QueuedExit {
        uint32_t m_nPid;
        uint64_t m_ulStartTicks;  // 0 when unknown
    };
    std::list<QueuedExit> m_listExitPids;
    uint32_t m_nExitQueueSize;
    uint32_t m_nQueueSize;
    std::atomic<int32_t> m_bThrdExit;
    std::atomic<int32_t> m_bEnableProc;
    bool m_bEnableProcKill;
    bool m_bCheckProcFile;
    bool m_bCheckAllFile;
    DockerContainerParser m_parser;
    hlx::CMutexUtil m_lockKilledPath;
    std::list<std::string> m_listKilledPaths;
    int64_t m_llKilledPathTime;
    uint32_t m_nTimeoutCount;
    time_t m_tFirstTimeout;
    bool m_bNeedRefresh;
    CK8sInfoUpdateProtocolHandler* m_pK8sHandler;
    hlx::CMutexUtil m_lockPodWorker;
    CVexdPodWorker* m_pPodWorker;
    std::function<time_t()> m_fnWallClock;
    std::function<CK8sInfoUpdateProtocolHandler*()> m_fnNewK8sHandler;
    std::function<void(uint32_t&, uint32_t&)> m_fnRegistryCounts;
    // Guarded by m_lockProcess.
    struct NotYetPid {
        uint32_t m_nPid;
        uint64_t m_ulDue;  // tick clock
        std::string m_strCgroup;
        std::string m_strComm;
    };
    std::list<NotYetPid> m_listNotYet;
    // Exits refused by a full queue (the monitor line's Exit_Overflow), and
    // whether the next exit pass must look at every registered process.
    std::atomic<uint32_t> m_nExitOverflow;
    std::atomic<bool> m_bExitSweep;
};
