#include "container/runtime/DockerContainerParser.h"

#include "host/HlxUtil.h"

std::string DockerContainerParser::dockerAPISocket = "/var/run/docker.sock";
std::string DockerContainerParser::tarnAPISocket = "/var/run/tarnd.sock";
std::string DockerContainerParser::criAPIDockerSocket = "unix:///var/run/dockershim.sock";
std::string DockerContainerParser::m_strCriTarnSocket = "/var/run/tarncri.sock";
std::string DockerContainerParser::m_strCriContainerdSocket = "/var/run/containerd/containerd.sock";
std::string DockerContainerParser::m_strCriCriOSocket = "/var/run/crio/crio.sock";
std::string DockerContainerParser::m_strCriK3sSocket = "/run/k3s/containerd/containerd.sock";
std::string DockerContainerParser::m_strCgroupV2Root;
std::string DockerContainerParser::m_strCgroupV1Root;
bool DockerContainerParser::m_bCgroupV2Enable = false;
void (*DockerContainerParser::m_pfnSetEnableProc)(bool) = nullptr;

DockerContainerParser::DockerContainerParser()
    : m_setCgroupSubsystems{"cpu", "cpuacct", "memory", "cpuset", "blkio", "devices"},
      m_tQueryMapReset(0),
      m_bK8sInited(false),
      m_bHelmClusterInfo(false),
      m_bKubeletClusterId(false),
      m_setExcludedFsTypes{"overlay", "ext3", "ext4"},
      m_setIgnoredLabelKeys{"pod-template-generation", "controller-revision-hash",
                            "pod-template-hash", "statefulset.kubernetes.io/pod-name"},
      m_nWorkMode(0),
      m_pK8sCriInterface(nullptr),
      m_pCriInterface(nullptr),
      m_nKernelVersion(0),
      m_ulDockerInfoTime(0),
      m_bEnableProcKill(false),
      m_tLastRuntimeCheck(0),
      m_tLastK8sInit(0),
      m_pCriLoader(nullptr),
      m_pCriModule(nullptr),
      m_nCriInitError(0),
      m_nCriLastError(0),
      m_bDockerWithCri(false)
{
}

// The CRI loader and module live for the process (the library cannot be
// unloaded safely while its threads may still run), so nothing is released.
DockerContainerParser::~DockerContainerParser() = default;
