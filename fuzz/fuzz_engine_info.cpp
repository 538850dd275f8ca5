// The engine's answer to GET /info: a JSON document whose ServerVersion text
// decides whether the engine is supported. The answer comes over a real unix
// socket from a peer in this process, through the host's HTTP client.
#include <string>

#include "FuzzSupport.h"
#include "container/runtime/DockerContainerParser.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    fuzz::NoRuntimeSockets();
    DockerContainerParser::dockerAPISocket = fuzz::EngineSocket();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::SetEngineAnswer(fuzz::Text(data, size));
    // A parser of its own each time: answers are remembered for a while.
    DockerContainerParser parser;
    std::string version;
    if (parser.GetDockerVersion(version) && version.empty()) {
        __builtin_trap();
    }
    return 0;
}
