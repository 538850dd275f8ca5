#pragma once
// Runtime inspection: which container runtime the host runs and where its
// sockets are, container and image inspection over the engine API, the
// Kubernetes context, tag lists and collection rules, host rescans, and the
// CRI client binding. One instance lives inside the container event processor;
// everything here runs on its worker thread unless a comment says otherwise.
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "container/cri/ContainerMetadataCache.h"
#include "container/registry/DockerInfo.h"
#include "container/runtime/CollectRule.h"
#include "host/HlxLock.h"

class ICRIBase;  // the CRI client library's interface object
namespace hlx {
class CLibLoader;
}
namespace vexdnative {
struct Runtime;
}

// The detected container runtime (m_nWorkMode, GetWorkMode()). The numbers are
// kept and reported as they stand (the tool's "work_mode"); they never change.
enum WorkMode : uint32_t {
    kWorkModeNone = 0,        // none detected yet
    kWorkModeDocker = 1,      // the Docker engine
    kWorkModeTarn = 2,        // the second engine, over its engine API
    kWorkModeContainerd = 3,  // containerd
    kWorkModeCriO = 4,        // CRI-O
    kWorkModeTarnCri = 5,     // the second engine's CRI service
    kWorkModeK3s = 6,         // k3s's containerd
};

// Modes whose containers are inspected over the engine API.
inline bool IsEngineApiMode(uint32_t mode) { return mode == kWorkModeDocker || mode == kWorkModeTarn; }
// Modes whose containers are inspected through the CRI client.
inline bool IsCriMode(uint32_t mode) { return mode >= kWorkModeContainerd && mode <= kWorkModeK3s; }

// Per-container state of the inspection attempt limiter.
struct ContainerQueryState {
    uint32_t m_nAttempts = 0;   // inspections let through since creation or reset
    uint64_t m_ulNextTime = 0;  // tick-clock ms before which the id is not inspected
    uint32_t m_nShortRetries = 0;  // quick retries after "not yet" answers
};

class DockerContainerParser {
public:
    DockerContainerParser();
    virtual ~DockerContainerParser();
    DockerContainerParser(const DockerContainerParser&) = delete;
    DockerContainerParser& operator=(const DockerContainerParser&) = delete;

    // ---- Runtime detection and endpoints
    // Kernel 3.8 or later on a 64-bit machine; stores m_nKernelVersion.
    bool IsSysSupportDocker();
    // stat() of the path (links followed) succeeds and names a socket.
    static bool CheckRuntimeSocket(const std::string& path);
    // True once a runtime is known; socket receives the socket to inspect over.
    // Without one the host is probed at most every 7200 s, or every 60 s when
    // containerSeen (a cgroup text named a container: an engine started late).
    bool CheckDockerWork(std::string& socket, bool containerSeen = false);
    // An engine that started after the agent: true once, when a probe outside
    // a host rescan found the runtime (the containers it already runs are to
    // be scanned in as at start-up). While none is known but a container was
    // met, it also probes when the minute is up, so a late engine is found
    // without waiting for another event. Caller holds what serialises the
    // inspections (the processor's m_lockProcess).
    bool TakeLateEngineScan();
    // The probe itself: the runtime's mode and socket, at most as often as
    // CheckDockerWork says.
    bool ProbeRuntime(std::string& socket, bool containerSeen);
    // Lock-free: TakeLateEngineScan may have something to do.
    bool LateEngineScanWanted() const
    {
        return m_bLateEngineScan.load() ||
               (m_nWorkMode.load() == kWorkModeNone && m_bContainerSeenNoEngine.load());
    }
    uint32_t GetWorkMode() { return m_nWorkMode; }
    // The engine answers /info and its version is 1.12 or later.
    bool GetDockerVersion(std::string& version);
    // A runtime endpoint taken from a running kubelet.
    bool CheckK8sContainerRuntime(uint32_t& mode, std::string& socket);
    // "key: value" lookup in the kubelet's YAML configuration lines.
    static bool ReadKubeletConfigValue(const std::list<std::string>& lines, const std::string& key,
                                       std::string& value);
    bool ProcessK8sRuntimeEndpoint(const std::string& endpoint, const std::string& socketName,
                                   uint32_t modeValue, const std::string& modeName,
                                   const std::string& fixedSocket, uint32_t& mode,
                                   std::string& socket);
    // CRI endpoint URL of the current mode; url is not cleared first.
    bool GetCriEndPoint(std::string& url);
    // Computed once; safe under concurrent first calls.
    static bool IsCGroupV2Enable();
    // Reads the cgroup v1 "devices" and v2 mount points once; always true.
    static bool GetCGroupRootPath();
    std::vector<uint32_t> GetProcIdByName(const std::string& name);
    void SetEnableProcKill(bool enable) { m_bEnableProcKill = enable; }

    // ---- Engine API container inspection
    // The container's init pid (host pid) on success, 0 on failure. status:
    // 1 or 2 a slow engine, kStatusNotYet the engine knows the container but
    // not yet its process (worth asking again soon). 0 with info.m_bEnded:
    // the container has ended and info is its record.
    static constexpr uint32_t kStatusNotYet = 3;
    uint32_t CreateDockerInfoByID(const std::string& id, uint32_t pid, DockerInfo& info,
                                  uint32_t& status, const std::string& cgroupText,
                                  const std::string& comm);
    bool ParseDockerInspect(const std::string& body, DockerInfo& info);
    bool ParseDockerEnv(const std::string& entry, DockerInfo& info);
    // True: do not inspect the id now.
    bool IsBlockContainerIdGetInfo(const std::string& id);
    // notYet: the engine knows the container but not yet its process; the
    // first few such answers are retried after 100 ms instead of 5 s.
    void RetryContainerLater(const std::string& id, bool notYet = false);
    static bool GetNsLinkPath(uint32_t pid, const std::string& ns, std::string& link);
    int64_t GetNsNum(uint32_t pid, const std::string& ns);
    // The pid in the first nested pid namespace (0 when absent); nsSid likewise.
    uint32_t GetContainerPid(uint32_t pid, uint32_t& nsSid);
    bool Cgroup2dockerId(std::string& cgroup, std::string& id);
    bool GetDockerIdByPid(uint32_t pid, std::string& id, const std::string& cgroupText);
    // The metadata cache's side of an inspection: its generation before the work,
    // and the store of the finished record when the generation has not moved.
    uint64_t ReadMetadataCacheGeneration();
    void StoreInspectedMetadata(const DockerInfo& info, uint64_t generation);

    // ---- Image inspection
    bool CheckImageCacheAndTryToReplace(DockerInfo& info, uint32_t mode, uint32_t& status);
    bool CreateImageInfo(uint32_t mode, uint32_t& status);
    bool ParseImageInspect(const std::string& body);
    bool GetAufsUpperDir(DockerInfo& info);

    // ---- Host scan
    bool RefreshSysCurDockers(std::vector<DockerInfo>& out);
    bool RefreshDockerIDs(std::map<std::string, uint32_t>& ids);
    bool RefreshCurMountPoints(std::map<std::string, std::string>& mounts);
    bool RefreshCurCgroup(std::set<std::string>& controllers);
    bool ListDirectories(std::string& dir, std::string& separator,
                         std::map<std::string, uint32_t>& ids);
    void InitNFSMountDirs(DockerInfo& info);

    // ---- Kubernetes context (its own source file)
    // Finds the node context (cluster, node name and id); one attempt per
    // 7200 s until found, then cheap.
    void Initk8sInfo();
    // The container belongs to Kubernetes; fillPodFields takes the pod name
    // and namespace from an engine container name.
    bool IsInK8sEnv(DockerInfo& info, bool fillPodFields);
    // Fills the Kubernetes fields of a freshly inspected container.
    void AddK8sPlusInfo(DockerInfo& info);
    // From the kubeadm drop-in's hostname override, else the machine name.
    bool GetK8sNodeName(std::string& name);
    // The trimmed answer of an HTTP GET of url.
    bool GetK8sNodeID(const std::string& url, std::string& id);
    // The cluster-id node label of the running kubelets (they must agree).
    bool ReadKubeletClusterId(std::string& id);
    // True when the kubelet label changed the cluster id.
    bool CheckKubeletClusterIdUpdate();
    // True with the cluster id when it came from the kubelet label.
    bool GetKubeletClusterId(std::string& id);
    // "cluster_id" and "cluster_name" of the deployment info file.
    bool GetHelmDeployInfo(std::string& clusterId, std::string& clusterName);
    // True when the deployment info file changed the cluster id or name.
    bool CheckHelmDeployInfoUpdate();
    // The first CA certificate candidate whose subject names a cluster.
    // Caller holds m_mtxK8sInfo (it reads m_strK8sCaFile).
    bool GetK8sCrtPath(std::string& path, std::string& clusterId);
    // Subject CN, else OU, of the first PEM certificate in path.
    bool GetK8sClusterID(const std::string& path, std::string& clusterId);

    // ---- Tags and collection rules (its own source file)
    // Exchanges the rule set with rules (the caller gets the old set back).
    bool SetPodCollectRules(std::vector<_CollectRule>& rules);
    // The rules matching a pod's labels or annotations; true when any matched.
    bool GetPodRuleInfos(std::map<std::string, std::string>& labels,
                         std::map<std::string, std::string>& annotations,
                         std::vector<_CollectRule>& matched);
    // Compact JSON array of the rules; false for none.
    bool GetRuleInfoJsonStr(std::vector<_CollectRule>& rules, std::string& json);
    void GenerateTagList(DockerInfo& info);

    // ---- CRI client binding and CRI inspection (their own source files)
    // Configures the client library for endpoint; null when it cannot be loaded.
    ICRIBase* CreateCriInterface(const std::string& endpoint, int timeoutSec);
    // Init pid, 0 when nothing was learned; failKind 1 deadline exceeded, 3 no pid yet.
    uint32_t CreateContainerdInfoByID(const std::string& id, uint32_t pid, DockerInfo& info,
                                      uint32_t& failKind, const std::string& fallbackComm);
    // Overlay upper directory from the init process's mount table.
    bool ParseContainerdGraphDriverInfo(const std::string& id, DockerInfo& info);
    // The client library's interface object, loaded once from the application
    // directory; null when it cannot be loaded. Caller holds m_mtxCri.
    ICRIBase* LoadCriInterface();
    // A configured interface for the current mode's endpoint (re-created on
    // a failed configuration or an unimplemented answer, with back-off).
    // Caller holds m_mtxCri.
    bool InitAndConfigCriInterfaceLocked(int timeoutSec);
    // The runtime's verbose "info" JSON into info; true when an environment
    // entry was kept.
    bool ParseContainerdInfoInspect(const std::string& infoJson, std::string& sandboxIdOut,
                                    DockerInfo& info);
    // One metadata fetch for a queued task (worker thread, no cache lock held).
    bool QueryContainerMetadata(CContainerMetadataCache::Task& task, ContainerMetadata& meta,
                                ContainerMetadata& sandboxMeta);

    // ---- VM-sandboxed pods (container/sandbox/VexdPodInfo.cpp)
    // Result codes of CreateVexdPodInfo.
    enum VexdPodResult {
        kVexdPodSuccess = 0,
        kVexdPodInvalidSandbox = 1,
        kVexdPodCriFailed = 2,
        kVexdPodSandboxIdMismatch = 3,
        kVexdPodUidInvalid = 4,
        kVexdPodObjIdInvalid = 5,
    };
    // The pod record of one sandbox: from containerd's own record when rt
    // names a FaaS sandbox, else from the CRI's pod status. podKey names the
    // pod towards the pod worker. Runs on the pod worker's thread.
    int CreateVexdPodInfo(const std::string& sandboxId, DockerInfo& info, std::string& podKey,
                          const vexdnative::Runtime* rt);
    // Tag list, pod labels and app label of a sandboxed pod from its labels.
    void GenerateVexdPodTagList(const std::map<std::string, std::string>& labels,
                                DockerInfo& info);

    // ---- Statics: runtime sockets (tests point them at sockets they own)
    static std::string dockerAPISocket;
    static std::string tarnAPISocket;
    static std::string criAPIDockerSocket;
    static std::string m_strCriTarnSocket;
    static std::string m_strCriContainerdSocket;
    static std::string m_strCriCriOSocket;
    static std::string m_strCriK3sSocket;
    // The CRI endpoint each parser starts with until a kubelet names one (empty:
    // none; ApplyRuntimeSettings sets it).
    static std::string m_strDefaultK8sRuntimeEndpoint;
    static std::string m_strCgroupV2Root;  // mount point of the cgroup v2 hierarchy
    static std::string m_strCgroupV1Root;  // mount point of the cgroup v1 "devices" hierarchy
    static bool m_bCgroupV2Enable;
    // Kubernetes files on the host (tests point them at files they own). In the
    // CA list an empty entry stands for the kubelet's client CA file.
    static std::vector<std::string> m_vecK8sCaCandidates;
    static std::string m_strKubeadmDropIn;

    // The CRI client's re-creation count and the wall-clock seconds of the
    // last re-creation: process-wide, like the client itself.
    static uint32_t m_nCriRecreateCount;
    static int64_t m_tCriLastRecreate;
    // Wall-clock seconds of the last CRI inspection error line (one per 900 s).
    static int64_t m_tCriErrorLogTime;

    // The event processor installs its on/off switch here; a rescan that meets a
    // slow engine turns container processing off through it. Null: nothing to switch.
    static void (*m_pfnSetEnableProc)(bool enable);

    // ---- Members, in declared order
    std::set<std::string> m_setCgroupSubsystems;
    std::map<std::string, ContainerQueryState> m_mapContainerQuery;
    int64_t m_tQueryMapReset;
    bool m_bK8sInited;
    bool m_bHelmClusterInfo;
    bool m_bKubeletClusterId;
    std::string m_strK8sNodeName;
    std::string m_strK8sNodeId;
    std::string m_strK8sClusterId;
    std::string m_strK8sClusterName;
    std::set<std::string> m_setExcludedFsTypes;
    std::set<std::string> m_setIgnoredLabelKeys;
    // Set by whichever thread detects the runtime first, read by all.
    std::atomic<uint32_t> m_nWorkMode;
    ICRIBase* m_pK8sCriInterface;
    ICRIBase* m_pCriInterface;
    uint32_t m_nKernelVersion;  // major * 256 + minor
    std::string m_strDockerVersion;
    uint64_t m_ulDockerInfoTime;  // tick ms of the last /info request, 0 = never
    std::string m_strDockerRootDir;
    bool m_bEnableProcKill;  // stored for the agent; nothing here reads it
    int64_t m_tLastRuntimeCheck;
    // A container was met while no runtime was known; the runtime was found
    // outside a rescan (TakeLateEngineScan); a rescan is running.
    std::atomic<bool> m_bContainerSeenNoEngine{false};
    std::atomic<bool> m_bLateEngineScan{false};
    bool m_bInRescan = false;
    int64_t m_tLastK8sInit;
    std::string m_strK8sCaFile;  // the kubelet's client CA file; under m_mtxK8sInfo
    std::string m_strK8sRuntimeEndpoint;
    hlx::CLibLoader* m_pCriLoader;
    ICRIBase* m_pCriModule;
    std::string m_strCriEndpoint;
    int m_nCriInitError;
    int m_nCriLastError;
    bool m_bDockerWithCri;  // CRI mode from the kubelet while the engine socket exists
    std::vector<_CollectRule> m_vecCollectRules;
    hlx::CMutexUtil m_mtxRules;    // guards m_vecCollectRules
    hlx::CMutexUtil m_mtxCri;      // held around every CRI call (a sandbox's native-service inspection needs none)
    hlx::CMutexUtil m_mtxK8sInfo;  // guards the Kubernetes members and m_tLastK8sInit
};
