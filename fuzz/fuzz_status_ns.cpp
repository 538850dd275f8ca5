// /proc/<pid>/status as the container side reads it: the pid and session id
// inside the process's own pid namespace ("NStgid:" and "NSsid:", last field).
#include <unistd.h>

#include <string>

#include "FuzzSupport.h"
#include "container/runtime/DockerContainerParser.h"

namespace {
std::string g_status;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    fuzz::NoRuntimeSockets();
    g_status = fuzz::ScratchDir() + "/status";
    fuzz::ShowFileAt(g_status, "/proc/" + std::to_string(getpid()) + "/status");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::WriteFile(g_status, data, size);
    static DockerContainerParser parser;
    uint32_t sid = 7;
    const uint32_t pid = parser.GetContainerPid(static_cast<uint32_t>(getpid()), sid);
    const std::string text = fuzz::Text(data, size);
    if ((pid != 0 && text.find("NStgid:") == std::string::npos) ||
        (sid != 0 && text.find("NSsid:") == std::string::npos)) {
        __builtin_trap();
    }
    return 0;
}
