// The deployment info file the agent's installer writes beside it: a JSON
// object with the cluster id and name.
#include <sys/stat.h>

#include <string>

#include "FuzzSupport.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/standin/Standin.h"

namespace {
std::string g_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    fuzz::NoRuntimeSockets();
    const std::string& dir = fuzz::ScratchDir();
    for (const char* sub : {"/app", "/app/bin", "/globalcfg"}) {
        mkdir((dir + sub).c_str(), 0700);
    }
    standin::SetApplicationDirPath(dir + "/app/bin");
    g_file = dir + "/globalcfg/brume_k8s_info.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::WriteFile(g_file, data, size);
    static DockerContainerParser parser;
    std::string id, name;
    if (parser.GetHelmDeployInfo(id, name) && size == 0) {
        __builtin_trap();  // an empty file is no deployment info
    }
    parser.CheckHelmDeployInfoUpdate();
    return 0;
}
