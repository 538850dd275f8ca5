// /proc/<pid>/mounts of a container's init process, read into its mount-point
// sets. The input is shown at this process's own mounts file.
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
    fuzz::NoRuntimeSockets();
    g_file = fuzz::ScratchDir() + "/mounts";
    fuzz::ShowFileAt(g_file, "/proc/" + std::to_string(getpid()) + "/mounts");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::WriteFile(g_file, data, size);
    static DockerContainerParser parser;
    DockerInfo info;
    info.m_nInitPid = static_cast<uint32_t>(getpid());
    parser.InitNFSMountDirs(info);
    for (const std::string& dir : info.m_setNfsDirs) {
        if (dir.empty() || dir[0] != '/') {
            __builtin_trap();
        }
    }
    return 0;
}
