// Weak stand-ins for the message sender's operations that the registry calls,
// until the sender's own source defines them (a strong definition replaces each
// one at link time). Nothing creates the sender before then, so the registry's
// null check keeps them from being called.
#include "container/messages/DockerMetaSender.h"

__attribute__((weak)) void CDockerMetaSender::InsertDockerID(const std::string&) {}

__attribute__((weak)) bool CDockerMetaSender::SendContianerExit(const std::string&, uint32_t,
                                                                uint32_t)
{
    return false;
}
