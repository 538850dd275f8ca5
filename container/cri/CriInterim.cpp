// Weak stand-ins for the runtime inspection steps the CRI side calls, until
// their own source files define them; a strong definition replaces each one
// at link time. Without them no CRI endpoint is known and no environment
// entry is interpreted.
#include "container/runtime/DockerContainerParser.h"

__attribute__((weak)) bool DockerContainerParser::GetCriEndPoint(std::string& url)
{
    return !url.empty();
}

__attribute__((weak)) bool DockerContainerParser::ParseDockerEnv(const std::string&, DockerInfo&)
{
    return false;
}
