// The engine's answer to GET /containers/<id>/json.
#include <string>

#include "FuzzSupport.h"
#include "container/runtime/DockerContainerParser.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    fuzz::NoRuntimeSockets();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One parser serves every input, so state it keeps carries over between runs, while info
    // starts fresh and holds nothing from the previous answer.
    static DockerContainerParser parser;
    DockerInfo info;
    parser.ParseDockerInspect(fuzz::Text(data, size), info);
    return 0;
}
