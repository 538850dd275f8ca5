#pragma once
// Value types of the container side. Every one is a plain value with deep copy:
// a copy handed out by the registry may be used without any lock.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct DockerMapVolume {
    std::string m_strSource;       // path on the host
    std::string m_strDestination;  // path inside the container
};

struct DockerInfo {
    std::string m_strId;
    std::string m_strName;
    std::string m_strCgroup;
    std::string m_strImage;
    std::string m_strImageId;
    std::string m_strLocalImageId;
    int64_t m_llNsNum = 0;
    std::vector<std::string> m_vecEnvs;
    std::vector<std::string> m_vecArgs;
    std::set<std::string> m_setMntDirs;
    int32_t m_nProcCount = 0;
    uint32_t m_nInitPid = 0;
    bool m_bK8s = false;
    std::string m_strPodName;
    std::string m_strPodLabels;
    std::string m_strPodUid;
    std::string m_strSandboxId;
    std::string m_strNamespace;
    std::string m_strNodeId;
    std::string m_strNodeName;
    std::string m_strClusterId;
    std::string m_strClusterName;
    std::string m_strPodImages;
    std::string m_strApp;
    uint32_t m_nSystemNamespace = 0;
    std::string m_strTagList;
    uint64_t m_ulZombieTime = 0;
    std::string m_strIp;
    std::string m_strStartTime;
    std::string m_strHostName;
    bool m_bComplete = false;
    std::vector<DockerMapVolume> m_vecVolumes;
    std::string m_strFsType;
    std::string m_strUpperDir;
    bool m_bPrivileged = false;
    std::string m_strCapAdd;
    std::string m_strContainerType;
    std::string m_strInstanceId;
    std::string m_strWorkDir;
    std::string m_strTruncInfo;
    std::string m_strMntNsLink;
    int64_t m_llMntNsNum = 0;
    uint32_t m_nCgroupVersion = 0;
    uint64_t m_ulInitStartTime = 0;
    std::string m_strRuleData;
    std::string m_strHeartObjId;
    bool m_bSandbox = false;
    bool m_bVexdPod = false;
    bool m_bNativeSource = false;
    bool m_bNfsScanned = false;
    std::set<std::string> m_setNfsDirs;
    // The container had ended when it was inspected (kept only as a zombie),
    // or when this copy was handed out for a process of it: its init pid
    // names no live process of it, so no host path is made from it.
    bool m_bEnded = false;

    DockerInfo() = default;
    DockerInfo(const DockerInfo&) = default;
    DockerInfo& operator=(const DockerInfo&) = default;
};

// Copies what one caller takes of a registered record into its own (the
// other fields stay as the caller passed them), under the registry's lock: a
// lookup on the hot path need not copy a whole record (its environment,
// arguments and mounts) to use a few fields. Must not call into the registry.
using DockerInfoPick = void (*)(const DockerInfo& from, DockerInfo& to);

struct ImageInfo {
    std::string m_strId;          // local image id (the map key)
    std::string m_strRepoTag;     // last repository tag
    std::string m_strRepoDigest;  // last repository digest
};

struct _PodHeartInfos {
    int32_t m_nInitPid = 0;
    std::string m_strContainerId;
    std::string m_strJsonModel;
};

// Implemented by the host; the registry keeps non-owning pointers and never
// deletes a handler.
class IContainerEvent {
public:
    virtual void OnContainerStart(const uint32_t& initPid) = 0;
    virtual void OnContainerExit(const uint32_t& initPid) = 0;

protected:
    ~IContainerEvent() = default;
};
