// The engine's answer to GET /images/json, stored into a registry of its own.
#include <string>

#include "FuzzSupport.h"
#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    fuzz::NoRuntimeSockets();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static DockerContainerParser parser;
    DockerMng registry;
    parser.ParseImageInspect(fuzz::Text(data, size));
    uint32_t zombies = 0, images = 0;
    registry.GetImageZombieCount(zombies, images);
    if (images > size) {
        __builtin_trap();  // every image stored came from the answer
    }
    return 0;
}
