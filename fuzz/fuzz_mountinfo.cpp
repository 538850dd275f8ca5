// /proc/<pid>/mountinfo: the overlay root line and its upper directory of a
// container's init process, and the cgroup hierarchies the agent sits in. The
// input is shown at this process's own mountinfo; the bytes before a first NUL,
// when there is one, are shown at its cgroup file.
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "container/runtime/DockerContainerParser.h"

namespace {
std::string g_mountinfo;
std::string g_cgroup;
const char kCgroup[] =
    "12:devices:/user.slice\n11:memory:/user.slice\n4:cpu,cpuacct:/user.slice\n"
    "3:cpuset:/\n2:blkio:/\n1:name=systemd:/user.slice\n0::/user.slice\n";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    fuzz::NoRuntimeSockets();
    const std::string proc = "/proc/" + std::to_string(getpid());
    g_mountinfo = fuzz::ScratchDir() + "/mountinfo";
    g_cgroup = fuzz::ScratchDir() + "/cgroup";
    fuzz::ShowFileAt(g_mountinfo, proc + "/mountinfo");
    fuzz::ShowFileAt(g_cgroup, proc + "/cgroup");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    if (nul != nullptr) {
        fuzz::WriteFile(g_cgroup, data, static_cast<size_t>(nul - data));
        size -= static_cast<size_t>(nul + 1 - data);
        data = nul + 1;
    } else {
        fuzz::WriteFile(g_cgroup, reinterpret_cast<const uint8_t*>(kCgroup), sizeof(kCgroup) - 1);
    }
    fuzz::WriteFile(g_mountinfo, data, size);

    static DockerContainerParser parser;
    DockerInfo info;
    info.m_nInitPid = static_cast<uint32_t>(getpid());
    parser.ParseContainerdGraphDriverInfo("c0ffee", info);

    std::map<std::string, std::string> mounts;
    parser.RefreshCurMountPoints(mounts);
    return 0;
}
