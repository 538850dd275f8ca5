#pragma once
// The container fields of a process record, each beside the field of the
// container record it comes from: the one list every copy and merge walks.
#include <string>

#include "container/registry/DockerInfo.h"
#include "proc/ProcInfo.h"

struct ContainerFieldPair {
    std::string CProcInfo::*proc;
    std::string DockerInfo::*container;
};

// What any container's record gives. The id is not here: it is the record's
// identity, which the merges check before they copy anything.
inline constexpr ContainerFieldPair kContainerFields[] = {
    {&CProcInfo::m_strContainerName, &DockerInfo::m_strName},
    {&CProcInfo::m_strImageId, &DockerInfo::m_strImageId},
    {&CProcInfo::m_strImage, &DockerInfo::m_strImage},
    {&CProcInfo::m_strContainerIp, &DockerInfo::m_strIp},
    {&CProcInfo::m_strHostName, &DockerInfo::m_strHostName},
    {&CProcInfo::m_strContainerType, &DockerInfo::m_strContainerType},
    {&CProcInfo::m_strInstanceId, &DockerInfo::m_strInstanceId},
};

// What only a Kubernetes container's record gives. The cluster id is not
// here: the kubelet's answer may replace the record's.
inline constexpr ContainerFieldPair kPodFields[] = {
    {&CProcInfo::m_strNamespace, &DockerInfo::m_strNamespace},
    {&CProcInfo::m_strNodeId, &DockerInfo::m_strNodeId},
    {&CProcInfo::m_strNodeName, &DockerInfo::m_strNodeName},
    {&CProcInfo::m_strPodName, &DockerInfo::m_strPodName},
};
