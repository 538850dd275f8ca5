// The cloud instance-metadata endpoint's answer: the node id of the host. The
// agent's HTTP client is replaced by one that answers with the input.
#include <string>

#include "FuzzSupport.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/standin/Standin.h"

namespace {
std::string g_answer;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    fuzz::NoRuntimeSockets();
    standin::SetHttpGetHook([](const std::string&, std::string& body, int) {
        body = g_answer;
        return true;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_answer = fuzz::Text(data, size);
    static DockerContainerParser parser;
    std::string id;
    if (parser.GetK8sNodeID("http://127.0.0.1/latest/meta-data/instance-id", id) &&
        (id.empty() || id.size() > size)) {
        __builtin_trap();
    }
    return 0;
}
