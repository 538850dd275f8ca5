// Weak stand-ins for what the registry calls in parts that are not built yet;
// a strong definition replaces each one at link time. The message sender is
// never instantiated until it exists, and the two runtime statics take their
// plain form.
#include <unistd.h>

#include <cstdio>

#include "container/messages/DockerMetaSender.h"
#include "container/runtime/DockerContainerParser.h"

__attribute__((weak)) void CDockerMetaSender::InsertDockerID(const std::string&) {}

__attribute__((weak)) bool CDockerMetaSender::SendContianerExit(const std::string&, uint32_t,
                                                                uint32_t)
{
    return false;
}

__attribute__((weak)) bool DockerContainerParser::GetNsLinkPath(uint32_t pid, const std::string& ns,
                                                                std::string& link)
{
    char path[128];
    snprintf(path, sizeof(path), "/proc/%d/ns/%s", static_cast<int>(pid), ns.c_str());
    char target[64];
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    if (n <= 0) {
        return false;
    }
    link.assign(target, static_cast<size_t>(n));
    return true;
}

__attribute__((weak)) bool DockerContainerParser::IsCGroupV2Enable()
{
    return false;
}
