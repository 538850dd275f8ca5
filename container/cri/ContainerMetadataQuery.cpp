// One metadata fetch for a queued task, on the processor's worker thread. The
// fetch is bounded by 5000 ms and by the task's own deadline; every CRI
// time-out is derived from what is left of that budget, so a slow runtime
// cannot hold the worker longer than the budget allows.
#include <algorithm>

#include "container/cri/ContainerMetadataCache.h"
#include "container/cri/CriBase.h"
#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/HlxTickClock.h"
#include "host/Singleton.h"

namespace {

using Cache = CContainerMetadataCache;

bool Conflict(const std::string& a, const std::string& b)
{
    return !a.empty() && !b.empty() && a != b;
}

void FillEmpty(std::string& to, const std::string& from)
{
    if (to.empty()) {
        to = from;
    }
}

// Whole seconds left before deadline, at most the CRI cap; 0 once reached.
int RemainingSec(uint64_t deadline)
{
    const uint64_t now = hlx::CGetTickClock::GetOsClock();
    if (now >= deadline) {
        return 0;
    }
    return static_cast<int>(std::min<uint64_t>((deadline - now) / 1000, Cache::kMaxCriTimeoutSec));
}

}  // namespace

bool DockerContainerParser::QueryContainerMetadata(CContainerMetadataCache::Task& task,
                                                   ContainerMetadata& meta,
                                                   ContainerMetadata& sandboxMeta)
{
    const uint64_t deadline =
        std::min(hlx::CGetTickClock::GetOsClock() + Cache::kFetchBudgetMs, task.m_ulDeadline);

    bool ok = false;
    {
        hlx::CMutexLockUtil guard(m_mtxCri);
        ok = [&]() {
            int r = RemainingSec(deadline);
            if (r / 2 == 0) {
                return false;
            }
            DockerMng* registry = CSingleton<DockerMng>::m_pInstance;
            if (registry == nullptr || task.m_ulGeneration != registry->m_metadataCache.Generation()) {
                return false;
            }
            if (!InitAndConfigCriInterfaceLocked(r / 2) || m_pCriInterface == nullptr ||
                !m_pCriInterface->IsReady()) {
                return false;
            }
            // Configuring may have reset the cache (a new endpoint).
            if (task.m_ulGeneration != registry->m_metadataCache.Generation()) {
                return false;
            }

            // An id first seen as a container may be a sandbox whose pause
            // process was not recognised: one flip, unless an answer already
            // confirmed the kind.
            bool sandbox = task.m_bSandbox;
            for (int attempt = 0;; ++attempt) {
                r = RemainingSec(deadline);
                if (r == 0) {
                    return false;
                }
                ICRIBase::StringMap answer;
                bool got = sandbox ? m_pCriInterface->InspectPodSandbox(task.m_strId, answer, r)
                                   : m_pCriInterface->InspectContainer(task.m_strId, answer, r);
                if (got) {
                    if (!Cache::FillContainerMetadata(answer, task.m_strId, sandbox ? 1 : 0, meta)) {
                        return false;
                    }
                    task.m_bKindKnown = true;
                    task.m_bSandbox = sandbox;
                    break;
                }
                auto code = answer.find("error_code");
                if (task.m_bKindKnown || attempt != 0 || code == answer.end() || code->second != "5") {
                    return false;
                }
                sandbox = !sandbox;
            }

            if (sandbox || meta.HasPod()) {
                return meta.HasPod();
            }
            // The pod fields come from the container's sandbox.
            const std::string sandboxId = meta.m_strSandboxId;
            if (!Cache::IsValidId(sandboxId) || sandboxId == task.m_strId) {
                return false;
            }
            r = RemainingSec(deadline);
            if (r == 0) {
                return false;
            }
            ICRIBase::StringMap answer;
            if (!m_pCriInterface->InspectPodSandbox(sandboxId, answer, r) ||
                !Cache::FillContainerMetadata(answer, sandboxId, 1, sandboxMeta) ||
                !sandboxMeta.HasPod()) {
                return false;
            }
            if (Conflict(meta.m_strPodName, sandboxMeta.m_strPodName) ||
                Conflict(meta.m_strPodUid, sandboxMeta.m_strPodUid) ||
                Conflict(meta.m_strNamespace, sandboxMeta.m_strNamespace)) {
                return false;
            }
            FillEmpty(meta.m_strPodName, sandboxMeta.m_strPodName);
            FillEmpty(meta.m_strPodUid, sandboxMeta.m_strPodUid);
            FillEmpty(meta.m_strNamespace, sandboxMeta.m_strNamespace);
            FillEmpty(meta.m_strIp, sandboxMeta.m_strIp);
            return meta.HasPod();
        }();
    }
    if (!ok || hlx::CGetTickClock::GetOsClock() >= deadline) {
        return false;
    }
    // The node context, taken after m_mtxCri is released (lock order).
    hlx::CMutexLockUtil guard(m_mtxK8sInfo);
    meta.m_strClusterId = m_strK8sClusterId;
    meta.m_strNodeId = m_strK8sNodeId;
    meta.m_strNodeName = m_strK8sNodeName;
    if (sandboxMeta.HasPod()) {
        sandboxMeta.m_strClusterId = m_strK8sClusterId;
        sandboxMeta.m_strNodeId = m_strK8sNodeId;
        sandboxMeta.m_strNodeName = m_strK8sNodeName;
    }
    return true;
}
