// Interim: the Kubernetes context checks the processor calls, until the
// Kubernetes context and its info handler land (they replace these weak
// definitions; delete this file then). Until then nothing changes the
// deployment or the cluster id, and the handler ignores its messages.
#include "container/messages/K8sInfoUpdateProtocolHandler.h"
#include "container/runtime/DockerContainerParser.h"

__attribute__((weak)) bool DockerContainerParser::CheckHelmDeployInfoUpdate()
{
    return false;
}

__attribute__((weak)) bool DockerContainerParser::CheckKubeletClusterIdUpdate()
{
    return false;
}

__attribute__((weak)) bool DockerContainerParser::GetKubeletClusterId(std::string&)
{
    return false;
}

__attribute__((weak)) void CK8sInfoUpdateProtocolHandler::handler(const std::string&) {}
