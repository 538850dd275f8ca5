#pragma once
// The container registry: which pid belongs to which container, one record per
// live container, exited containers for five minutes, images, the ids dropped
// since the host last asked, container identity from cgroup text, host paths of
// container files and the pod heartbeat.
//
// Lock order: m_lock before m_heartLock. Nothing here calls into the process
// manager, so callers may hold their own locks (the processor's m_lockProcess,
// the sender's m_lockIds) while calling in. Nothing is sent on the bus while
// m_lock is held: a container's stop is collected under it and sent by the
// operation that zombified it once the lock is released.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "container/cri/ContainerMetadataCache.h"
#include "container/registry/DockerInfo.h"
#include "host/HlxLock.h"
#include "host/HlxThread.h"
#include "host/Singleton.h"

struct real_pcre;  // libpcre's compiled pattern (pcre is a typedef of it)
struct pcre_extra;  // its study data (the JIT code when pcre has a JIT)

// Owns one compiled pattern; releases it with free(), libpcre's default.
class CPcreMHolder {
public:
    CPcreMHolder() = default;
    explicit CPcreMHolder(real_pcre* p, pcre_extra* extra = nullptr) : m_pPcre(p), m_pExtra(extra) {}
    virtual ~CPcreMHolder();
    CPcreMHolder(const CPcreMHolder&) = delete;
    CPcreMHolder& operator=(const CPcreMHolder&) = delete;

    real_pcre* m_pPcre = nullptr;
    pcre_extra* m_pExtra = nullptr;  // nullptr when studying gave nothing
};

class DockerMng : public CSingleton<DockerMng>, public hlx::CThreadUtil {
public:
    // Publishes the object in CSingleton<DockerMng>::m_pInstance.
    DockerMng();
    ~DockerMng() override;

    // ---- Registry
    // Registers a container with its init process; pid must be record.m_nInitPid.
    bool TryAddContainer(uint32_t pid, DockerInfo& record);
    // Registers one more process of a known container. startTicks: the pid's
    // start as the caller has just read it (0: read here).
    bool TryAddContainerProc(const std::string& id, uint32_t pid, uint64_t startTicks = 0);
    // A container inspected after it had ended (record.m_bEnded) goes straight
    // to the zombies, keyed by the init pid the record names; it is announced
    // and stopped at once. No pid is registered: none is alive to check against
    // reuse. False when the id is registered, a zombie already, or the record
    // is not an ended one.
    bool TryAddEndedContainer(DockerInfo& record);
    // Caller holds m_lock. True when the container lost its last process; its
    // stop message waits for SendPendingStops, once the caller let go of m_lock.
    bool DelProc(uint32_t pid);
    bool TryDelProc(uint32_t pid);
    // The exit of the process that started at startTicks (clock ticks, 0 when
    // unknown) under pid. The pid is removed only when the process registered
    // under it is that one and no longer runs: under a reused pid the exit may
    // be an earlier process's. A pid registered without a start time is
    // removed as TryDelProc does.
    bool TryDelExitedProc(uint32_t pid, uint64_t startTicks);
    // For when exit events were lost: removes every registered pid whose
    // process is gone and every init pid that left its container, as their
    // exits would have. Answers how many containers it turned into zombies.
    size_t DelExitedProcs();
    // Caller holds m_lock; the caller erases the iterator afterwards.
    bool InsertZombie(std::map<std::string, DockerInfo>::iterator it);
    // Sends the stop messages (each after the container's first metadata
    // message when that is still owed) of the containers zombified since the
    // last call. Call without m_lock held; every operation here that takes the
    // lock and may zombify calls it on its way out.
    void SendPendingStops();
    void ClearTimeOutZombie();
    bool ExceedMaxCapacity();
    // Empties the pid map, the container map and the heartbeat table.
    void ClearCache();
    bool ClearReportDataCache(const std::string& id);
    bool GetDockerInfoByContainerID(const std::string& id, DockerInfo& out);
    // The registered record whatever its init process's state, else the zombie.
    bool GetInspectedDockerInfoByContainerID(const std::string& id, DockerInfo& out);
    // Live or zombie record, completed from the metadata cache.
    bool GetDockerMetadataByContainerID(const std::string& id, DockerInfo& out);
    // What a caller that has just registered a pid knows of it, so that the
    // lookup confirming the registration need not find it out again: the
    // pid's cgroup as read from /proc (when m_bHasCgroup; not used when
    // judging by a given text) and that the container's init process passed
    // IsContainerInitPidValid (m_bInitChecked).
    struct PidFacts {
        std::string m_strCgroup;
        uint32_t m_nCgroupVersion = 0;
        bool m_bHasCgroup = false;
        bool m_bInitChecked = false;
    };
    // useGivenCgroup: judge the pid by cgroupText instead of /proc (engine mode 2).
    // pick, when set, copies only what the caller takes.
    bool GetDockerInfoByPid(uint32_t pid, DockerInfo& out, bool useGivenCgroup,
                            const std::string& cgroupText, const std::string& procContainerId,
                            DockerInfoPick pick = nullptr, const PidFacts* facts = nullptr);
    // initPid is set to 0 first.
    bool GetDockerInitPidByPid(uint32_t pid, uint32_t& initPid, bool useGivenCgroup,
                               const std::string& cgroupText, const std::string& procContainerId,
                               const PidFacts* facts = nullptr);
    bool IsPidInCache(uint32_t pid, const std::string& cgroupText,
                      const std::string& procContainerId);
    bool GetDockerEnvsByPid(uint32_t pid, std::vector<std::string>& envs);
    bool PidMapToDockerInitPid(uint32_t pid, uint32_t& initPid);
    bool GetZombieDockerInfoByContainerID(const std::string& id, DockerInfo& out);
    bool GetZombieDockerInfoByPid(uint32_t initPid, DockerInfo& out);
    // Copies of every zombie, in init-pid order (appended).
    bool GetZombieList(std::vector<DockerInfo>& out);
    // The list operations append and answer whether the list is non-empty afterwards.
    bool GetDockerIDList(std::list<std::string>& ids);
    bool GetDockerIDListByNsnum(uint32_t nsNum, std::list<std::string>& ids);
    bool GetContainerInitPidList(std::list<uint32_t>& initPids);
    // One init pid per distinct network namespace, in id order.
    void GetNSUniqueInitPids(std::vector<uint32_t>& initPids);
    void UpdateContainerNS(const DockerInfo& record);
    bool AddImageInfo(const std::string& id, const ImageInfo& info);
    bool GetImageInfoByID(const std::string& id, ImageInfo& out);
    // Read without the lock: the figures may be stale.
    void GetImageZombieCount(uint32_t& zombieCount, uint32_t& imageCount);
    // Sizes of the pid map and the container map (for the processor's monitor line).
    void GetPidDockerCount(uint32_t& pidCount, uint32_t& dockerCount);
    bool RegContainerEventCallback(IContainerEvent* cb);
    void ReportContainerEvent(uint32_t initPid);
    // Runs with m_lock held (from InsertZombie): handlers must not call back in.
    void ReportContainerExitEvent(uint32_t initPid);
    // Moves the remembered ids to the front of ids.
    bool GetClearedDockerIDList(std::list<std::string>& ids);
    // The record's init process is still the same process (start time, mount ns).
    static bool IsContainerInitPidValid(const DockerInfo& record);
    // /proc has no such process (an unreadable entry is not gone).
    static bool IsProcessGone(uint32_t pid);
    // Gone, exiting, or exited and not yet reaped.
    static bool IsProcessEnded(uint32_t pid);

    // ---- Container identity from cgroup and namespace text
    static void InitRegPCRE();
    static bool GetDockerIdFromInput(const std::string& text, std::string& id);
    static bool GetNsNumFromInput(const std::string& text, std::string& number);
    // cgroupText empty: read /proc/<pid>/cgroup.
    static bool GetCgroupByPid(uint32_t pid, std::string& cgroup, uint32_t& version,
                               const std::string& cgroupText);

    // ---- Container file system paths
    static void SwitchToDockerAbosultePathForce(uint32_t initPid, std::string& path);
    bool SwitchToDockerAbosultePath(uint32_t pid, std::string& path, const std::string& cgroupText);
    // type: "upperdir", "lowerdir" or "bind" (true); else the driver name or empty (false).
    bool GetProcFilePathType(const std::string& id, const std::string& path, std::string& type);
    // (host path, container path) pairs.
    bool GetCachedContainerMounts(const std::string& id,
                                  std::vector<std::pair<std::string, std::string>>& out);
    // Both add to out; absolute gives host paths under /proc/<init pid>/root.
    void GetNfsDirs(std::set<std::string>& out, uint32_t pid, bool absolute);
    void GetNfsDirs(std::set<std::string>& out, const std::string& hostPath, bool absolute);
    void UpdateNfsDirs(uint32_t pid, const std::set<std::string>& dirs);
    void GetNormalMntDirs(std::set<std::string>& out, uint32_t pid, bool absolute);

    // ---- Pod heartbeat
    bool StartHeartbeatThread();
    bool StopHeartbeatThread();
    bool AddPodHeartBeatInfo(const DockerInfo& record);
    bool RemovePodHeartBeatInfo(const DockerInfo& record);
    static void GenJsonModelByPodInfo(const DockerInfo& record, std::string& model);
    void OnSendHeartMsg();
    void run() override;

    // ---- Limits
    static constexpr size_t kMaxPidMap = 49150;
    static constexpr size_t kMaxDockerMap = 16383;
    static constexpr size_t kMaxClearedIds = 4095;
    static constexpr uint64_t kZombieLifeMs = 300000;
    static constexpr time_t kClearOutIntervalS = 14400;

    // ---- Identity patterns, compiled on first use
    static std::shared_ptr<CPcreMHolder> m_pcreDockerIDObject;
    static std::shared_ptr<CPcreMHolder> m_pcreCgroupathObject;
    static std::shared_ptr<CPcreMHolder> m_pcreNsNumObject;
    static std::shared_ptr<CPcreMHolder> m_pcreCgroupV2pathObject;

private:
    // DelExitedProcs under m_lock; the stops are left pending.
    size_t SweepExitedProcs();
    bool LookupPidRecord(uint32_t pid, bool useGivenCgroup, const std::string& cgroupText,
                         const std::string& procContainerId, DockerInfo*& record,
                         const PidFacts* facts = nullptr);
    void AppendClearedId(const std::string& id);
    DockerInfo* FindByPidLocked(uint32_t pid);

    // A registered pid: its container and the start (clock ticks) of the
    // process registered under it, 0 when unknown.
    struct PidEntry {
        std::string m_strId;
        uint64_t m_ulStartTicks;
    };

    std::list<std::string> m_listClearedIds;
    std::map<uint32_t, PidEntry> m_mapPidToId;
    std::map<std::string, DockerInfo> m_mapDocker;
    std::map<uint32_t, DockerInfo> m_mapZombie;
    std::map<std::string, ImageInfo> m_mapImage;

public:
    CContainerMetadataCache m_metadataCache;
    // Guards the five containers above and the handler list.
    hlx::CMutexUtil m_lock;

private:
    std::list<IContainerEvent*> m_listEventCb;
    // Containers zombified whose stop is not yet sent, guarded by m_lock; the
    // flag lets the lookups skip the lock when there is none.
    struct PendingStop {
        DockerInfo m_record;
        bool m_bAnnounce;  // announce first even if the id was never queued
    };
    std::vector<PendingStop> m_vecPendingStops;
    std::atomic<bool> m_bStopsPending;
    std::atomic<bool> m_bHeartRun;
    std::string m_strLastSendTime;  // heartbeat thread only
    hlx::CMutexUtil m_heartLock;    // guards m_mapPodHeart
    std::map<std::string, _PodHeartInfos> m_mapPodHeart;
    time_t m_tLastClearOut;         // wall-clock time of the last capacity clear-out, 0 = never
};

// The cgroup path cut right after the container id it names.
std::string FixCgroup(const std::string& cgroup);
// procCgroup lies inside the container's cgroup (versions 0 match any).
bool IsSubCgroup(const std::string& containerCgroup, uint32_t containerVersion,
                 const std::string& procCgroup, uint32_t procVersion,
                 const std::string& containerId);
// useGivenCgroup with a non-empty cgroupText: judge by that text, not /proc.
bool IsPidInContainer(uint32_t pid, const DockerInfo& info, bool useGivenCgroup,
                      const std::string& cgroupText, const std::string& procContainerId);
