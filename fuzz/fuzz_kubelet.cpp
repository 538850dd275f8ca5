// A kubelet's command line and its configuration: the runtime endpoint, the
// client CA file, the cluster-id node label, the configuration values and the
// kubeadm drop-in's host name. The bytes up to a first newline are the command
// line in the /proc form (NUL-separated; the configuration option pointing at
// the rest is appended), the bytes after it the configuration file, which also
// stands as the drop-in.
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
std::string g_cmdline;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    fuzz::NoRuntimeSockets();
    g_config = fuzz::ScratchDir() + "/kubelet.yaml";
    g_cmdline = fuzz::ScratchDir() + "/cmdline";
    DockerContainerParser::m_strKubeadmDropIn = g_config;
    fuzz::InstallKubelet();
    fuzz::ShowFileAt(g_cmdline, "/proc/" + std::to_string(getpid()) + "/cmdline");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* nl = static_cast<const uint8_t*>(memchr(data, '\n', size));
    size_t cmdLen = nl != nullptr ? static_cast<size_t>(nl - data) : size;
    std::string args = fuzz::Text(data, cmdLen) + std::string("\0--config=", 10) + g_config;
    args.push_back('\0');
    const uint8_t* config = nl != nullptr ? nl + 1 : data + size;
    size_t configLen = static_cast<size_t>(data + size - config);
    fuzz::WriteFile(g_config, config, configLen);
    fuzz::WriteFile(g_cmdline, reinterpret_cast<const uint8_t*>(args.data()), args.size());
    // The host's utility hands the command line over with spaces between arguments.
    std::string spaced = args;
    for (char& c : spaced) {
        c = c == '\0' ? ' ' : c;
    }
    fuzz::SetKubeletCmdLine(spaced);

    DockerContainerParser parser;
    uint32_t mode = 0;
    std::string socket;
    parser.CheckK8sContainerRuntime(mode, socket);
    std::string clusterId;
    if (parser.ReadKubeletClusterId(clusterId) &&
        (clusterId.size() < 2 || clusterId.size() > 63 || clusterId[0] != 'c')) {
        __builtin_trap();  // only a well-formed label value is a cluster id
    }

    std::string nodeName;
    parser.GetK8sNodeName(nodeName);

    std::vector<std::string> split =
        hlx::CStringUtil::stringSplit(fuzz::Text(config, configLen), "\n", false);
    std::list<std::string> lines(split.begin(), split.end());
    std::string value;
    for (const char* key : {"containerRuntimeEndpoint", "clientCAFile", ""}) {
        DockerContainerParser::ReadKubeletConfigValue(lines, key, value);
    }
    return 0;
}
