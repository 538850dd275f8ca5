// /proc/<pid>/mountinfo of a container's init process: the overlay root line
// and its upper directory. The input is shown at this process's own mountinfo.
#include <unistd.h>

#include <string>

#include "FuzzSupport.h"
#include "container/runtime/DockerContainerParser.h"

namespace {
std::string g_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    g_file = fuzz::ScratchDir() + "/mountinfo";
    fuzz::ShowFileAt(g_file, "/proc/" + std::to_string(getpid()) + "/mountinfo");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::WriteFile(g_file, data, size);
    static DockerContainerParser parser;
    DockerInfo info;
    info.m_nInitPid = static_cast<uint32_t>(getpid());
    parser.ParseContainerdGraphDriverInfo("c0ffee", info);
    return 0;
}
