// The runtime's verbose "info" JSON of a container (CRI ContainerStatus).
#include <string>

#include "FuzzSupport.h"
#include "container/runtime/DockerContainerParser.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static DockerContainerParser parser;
    std::string sandbox;
    DockerInfo info;
    parser.ParseContainerdInfoInspect(fuzz::Text(data, size), sandbox, info);
    return 0;
}
