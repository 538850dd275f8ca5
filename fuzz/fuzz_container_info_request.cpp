// The body of "INTERNAL_MSG_REQUEST_CONTAINER_INFO" from the message bus: which
// containers the agent wants the metadata of (by network namespace, by id, or
// all). A registry with one container answers.
#include <unistd.h>

#include <string>

#include "FuzzSupport.h"
#include "container/messages/DockerMetaSender.h"
#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerMng.h"
#include "proc/Proc_linux.h"

namespace {
CDockerMetaSender* g_pSender = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    fuzz::NoRuntimeSockets();
    // Process-wide objects the handler looks up; no thread of theirs runs.
    DockerMng* registry = new DockerMng();
    new CDockerProcessor();
    g_pSender = new CDockerMetaSender();
    DockerInfo rec;
    rec.m_strId = std::string(32, 'a') + std::string(32, 'b');
    rec.m_strName = "fuzz";
    rec.m_nInitPid = static_cast<uint32_t>(getpid());
    rec.m_ulInitStartTime = CProcOs::GetProcStartTime(rec.m_nInitPid, true);
    rec.m_llNsNum = 4026531992;
    registry->TryAddContainer(rec.m_nInitPid, rec);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_pSender->handler(fuzz::Text(data, size));
    // The queue of ids to publish is bounded whatever the requests ask for.
    if (g_pSender->QueuedIds() > g_pSender->m_nMaxIds) {
        __builtin_trap();
    }
    return 0;
}
