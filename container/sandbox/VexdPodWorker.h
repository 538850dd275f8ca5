#pragma once
// Finds the shim processes of VM-sandboxed pods ("vexd-" command names), turns
// each sandbox into one pod record, and announces new, changed and vanished
// pods through the container message sender, on its own "vexd pod" thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "container/registry/DockerInfo.h"
#include "host/HlxLock.h"
#include "host/HlxThread.h"

class CDockerProcessor;

class CVexdPodWorker : public hlx::CThreadUtil {
public:
    struct PodState {
        DockerInfo m_info;
        std::string m_strSandboxKey;
        std::string m_strSentId;
        std::string m_strExitId;
        uint64_t m_ulLastRefresh = 0;
        uint64_t m_ulNextTry = 0;
        uint32_t m_nMissCount = 0;
        uint32_t m_nRetryCount = 0;
        bool m_bMetaPending = false;
        bool m_bGone = false;
    };
    struct SandboxState {
        std::string m_strPodKey;
        uint64_t m_ulNextTry = 0;
        uint64_t m_ulLastLog = 0;
        uint32_t m_nFailCount = 0;
        int32_t m_nLastCode = 0;
    };

    explicit CVexdPodWorker(CDockerProcessor* owner);
    ~CVexdPodWorker() override;

    void run() override;
    // One discovery pass; true asks for the next pass after 5000 ms, false after 10000.
    bool Refresh();
    void SendPending();
    // Caller holds the processor's m_lockPodWorker.
    void DropPodState();
    void MarkAllPodsStale();
    static uint64_t RetryDelay(uint32_t n);
    bool IsRunning();

    CDockerProcessor* m_pOwner;
    std::atomic<int32_t> m_nStopFlag;
    std::atomic<int32_t> m_nEnableFlag;
    hlx::CMutexUtil m_mtxState;
    uint64_t m_ulGeneration;
    std::map<std::string, PodState> m_mapPods;
    std::map<std::string, std::string> m_mapSandboxPod;
    std::map<std::string, SandboxState> m_mapSandboxState;
    std::string m_strCursor;
    bool m_bLastScanComplete;
};
