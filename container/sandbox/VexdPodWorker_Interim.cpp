// Interim: a pod worker that finds no pods, until the sandbox pod worker lands
// in VexdPodWorker.cpp (delete this file then). Its thread only waits for its
// stop flag, so the processor's start, enable and stop paths run for real.
#include "container/sandbox/VexdPodWorker.h"

#include "host/HlxUtil.h"

CVexdPodWorker::CVexdPodWorker(CDockerProcessor* owner)
    : m_pOwner(owner), m_nStopFlag(1), m_nEnableFlag(0), m_ulGeneration(0),
      m_bLastScanComplete(false)
{
}

CVexdPodWorker::~CVexdPodWorker() = default;

void CVexdPodWorker::run()
{
    SetThreadName("vexd pod");
    while (m_nStopFlag.load() == 0) {
        hlx::CToolUtil::msleep(200);
    }
}

bool CVexdPodWorker::Refresh()
{
    return false;
}

void CVexdPodWorker::SendPending() {}

void CVexdPodWorker::DropPodState()
{
    hlx::CMutexLockUtil lock(m_mtxState);
    ++m_ulGeneration;
    m_mapPods.clear();
    m_mapSandboxPod.clear();
    m_mapSandboxState.clear();
    m_strCursor.clear();
    m_bLastScanComplete = false;
}

void CVexdPodWorker::MarkAllPodsStale()
{
    hlx::CMutexLockUtil lock(m_mtxState);
    ++m_ulGeneration;
    for (auto& kv : m_mapPods) {
        kv.second.m_ulLastRefresh = 0;
    }
}

uint64_t CVexdPodWorker::RetryDelay(uint32_t n)
{
    uint64_t d = 1000ull << (n < 6 ? n : 6);
    return d > 60000 ? 60000 : d;
}

bool CVexdPodWorker::IsRunning()
{
    return false;
}
