/*
 * Copies the non-empty socket paths into DockerContainerParser's static members, unless a
 * processor already exists.
 */
#include "container/runtime/RuntimeSettings.h"

#include "container/processor/DockerProcessor.h"
#include "container/runtime/DockerContainerParser.h"

bool ApplyRuntimeSettings(const RuntimeSettings& settings)
{
    // Must stay ahead of the assignments, so that a refused call leaves the paths as they were.
    // Looking at the pointer creates no processor.
    if (CSingleton<CDockerProcessor>::m_pInstance != nullptr) {
        return false;
    }
    if (!settings.m_strDockerSocket.empty()) {
        DockerContainerParser::dockerAPISocket = settings.m_strDockerSocket;
    }
    if (!settings.m_strTarnSocket.empty()) {
        DockerContainerParser::tarnAPISocket = settings.m_strTarnSocket;
    }
    if (!settings.m_strContainerdSocket.empty()) {
        DockerContainerParser::m_strCriContainerdSocket = settings.m_strContainerdSocket;
        DockerContainerParser::m_strDefaultK8sRuntimeEndpoint = settings.m_strContainerdSocket;
    }
    return true;
}
