// Container file services: host/container path translation and file snapshots.
#include "container/processor/DockerProcessor.h"

namespace {

std::string RootPrefix(uint32_t initPid)
{
    return "/proc/" + std::to_string(initPid) + "/root";
}

}  // namespace

CBinContainerSnapshot::CBinContainerSnapshot() : m_nRef(1), m_bK8s(false) {}

void CBinContainerSnapshot::AddRef()
{
    m_nRef.fetch_add(1);
}

void CBinContainerSnapshot::Release()
{
    if (m_nRef.fetch_sub(1) == 1) {
        delete this;
    }
}

bool CBinContainerSnapshot::IsComplete() const
{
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
    return hostPath.substr(prefix.size());
}

std::string CDockerProcessor::SwitchToDockerAbosultePath(uint32_t initPid, std::string& innerPath)
{
    if (innerPath.empty()) {
        return std::string();
    }
    return RootPrefix(initPid) + innerPath;
}
