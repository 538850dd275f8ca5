// The body of "T_MSG_NEW_BRUME_INFO" from the message bus: the agent says its
// Kubernetes deployment information changed.
#include <string>

#include "FuzzSupport.h"
#include "container/messages/K8sInfoUpdateProtocolHandler.h"
#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerMng.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    fuzz::NoRuntimeSockets();
    new DockerMng();
    new CDockerProcessor();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CK8sInfoUpdateProtocolHandler handler;
    handler.handler(fuzz::Text(data, size));
    return 0;
}
