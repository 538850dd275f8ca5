// A kubelet's command line and its YAML configuration file: the runtime
// endpoint, the client CA file and the configuration values. The bytes before
// a first NUL are the command line (the configuration option pointing at the
// rest is appended), the bytes after it the configuration file.
#include <unistd.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/HlxUtil.h"

namespace {
std::string g_config;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    fuzz::NoRuntimeSockets();
    g_config = fuzz::ScratchDir() + "/kubelet.yaml";
    fuzz::InstallKubelet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    size_t cmdLen = nul != nullptr ? static_cast<size_t>(nul - data) : size;
    std::string cmdline = fuzz::Text(data, cmdLen) + " --config=" + g_config;
    const uint8_t* config = nul != nullptr ? nul + 1 : data + size;
    size_t configLen = static_cast<size_t>(data + size - config);
    fuzz::WriteFile(g_config, config, configLen);
    fuzz::SetKubeletCmdLine(cmdline);

    DockerContainerParser parser;
    uint32_t mode = 0;
    std::string socket;
    parser.CheckK8sContainerRuntime(mode, socket);

    std::vector<std::string> split =
        hlx::CStringUtil::stringSplit(fuzz::Text(config, configLen), "\n", false);
    std::list<std::string> lines(split.begin(), split.end());
    std::string value;
    for (const char* key : {"containerRuntimeEndpoint", "clientCAFile", ""}) {
        DockerContainerParser::ReadKubeletConfigValue(lines, key, value);
    }
    return 0;
}
