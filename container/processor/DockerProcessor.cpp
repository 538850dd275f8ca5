// Lifecycle, switches, the "docker module" thread and its upkeep passes.
#include "container/processor/DockerProcessor.h"

#include <new>

#include "container/messages/DockerMetaSender.h"
#include "container/messages/K8sInfoUpdateProtocolHandler.h"
#include "container/registry/DockerMng.h"
#include "container/sandbox/VexdPodWorker.h"
#include "host/HlxLog.h"
#include "host/HlxTickClock.h"
#include "host/HlxUtil.h"
#include "host/MsgTransmit.h"
#include "host/Monitor.h"

namespace {

const char* const kMsgK8sInfo = "T_MSG_NEW_BRUME_INFO";

DockerMng* Registry()
{
    return CSingleton<DockerMng>::m_pInstance;
}

// Routed here by the runtime inspection when a rescan meets a slow engine.
void SwitchProcessing(bool enable)
{
    CDockerProcessor* p = CSingleton<CDockerProcessor>::m_pInstance;
    if (p != nullptr) {
        p->SetEnableProc(enable);
    }
}

}  // namespace

// m_bThrdExit starts at 1, meaning stopped. Until Init clears it, UnInit returns at once and
// SetEnableProc just records the wanted state.
CDockerProcessor::CDockerProcessor()
    : m_nExitQueueSize(0),
      m_nQueueSize(0),
      m_bThrdExit(1),
      m_bEnableProc(0),
      m_bEnableProcKill(false),
      m_bCheckProcFile(false),
      m_bCheckAllFile(false),
      m_llKilledPathTime(0),
      m_nTimeoutCount(0),
      m_tFirstTimeout(0),
      m_bNeedRefresh(false),
      m_pK8sHandler(nullptr),
      m_pPodWorker(nullptr),
      m_nExitOverflow(0),
      m_bExitSweep(false)
{
    m_pInstance = this;
    DockerContainerParser::m_pfnSetEnableProc = &SwitchProcessing;
    CMtIntf::AddExceptonInfo("docker_proc_failed", 0, false, false);
}

CDockerProcessor::~CDockerProcessor()
{
    // This comes first because it unregisters the event handler and joins the thread, so the queue
    // is no longer being worked on when it is emptied below.
    UnInit();
    // Events still queued hold references on process records.
    std::list<CProcInfo*> left;
    {
        hlx::CMutexLockUtil lock(m_lockEventQueue);
        // The list is swapped out under the lock and handed back after it is released, so
        // PutProcInfo runs without m_lockEventQueue.
        left.swap(m_listEvents);
        m_nQueueSize = 0;
    }
    if (!left.empty() && CProcMng::m_pPriv != nullptr) {
        CProcMng::m_pPriv->PutProcInfo(left);
    }
    // The hook is a static shared by all processors, so it is cleared only while it still points
    // here.
    if (DockerContainerParser::m_pfnSetEnableProc == &SwitchProcessing) {
        DockerContainerParser::m_pfnSetEnableProc = nullptr;
    }
    if (m_pInstance == this) {
        m_pInstance = nullptr;
    }
}

void CDockerProcessor::SetMetadataCacheEnabled(bool enable)
{
    DockerMng* mng = Registry();
    if (mng == nullptr) {
        return;
    }
    mng->m_metadataCache.SetEnabled(enable);
}

bool CDockerProcessor::Init()
{
    // A running thread means an earlier Init succeeded, and registering everything twice is
    // avoided.
    if (IsThreadRunning()) {
        return true;
    }
    if (!m_parser.IsSysSupportDocker()) {
        CMtIntf::AddExceptonInfo("docker_proc_failed", 1, false, false);
    } else {
        if (CSingleton<CDockerMetaSender>::m_pInstance == nullptr) {
            // The constructor stores the new object in m_pInstance, so the pointer is not kept
            // here. The same holds for DockerMng below.
            new CDockerMetaSender();
            CSingleton<CDockerMetaSender>::m_nRef += 1;
        }
        CSingleton<CDockerMetaSender>::m_pInstance->Init();
        if (Registry() == nullptr) {
            new DockerMng();
            CSingleton<DockerMng>::m_nRef += 1;
        }
        CMonitor* monitor = CSingleton<CMonitor>::m_pInstance;
        if (monitor != nullptr) {
            monitor->AddMonitorPoint(this);
        }
        if (CProcMng::m_pPriv != nullptr) {
            CProcMng::m_pPriv->RegisterEventHndl(this);
        }
        if (m_pK8sHandler == nullptr) {
            m_pK8sHandler = m_fnNewK8sHandler ? m_fnNewK8sHandler()
                                              : new (std::nothrow) CK8sInfoUpdateProtocolHandler();
        }
        if (m_pK8sHandler == nullptr) {
            // Without it only deployment-info updates go unnoticed: carry on.
            HLX_LOG(3, "dockerprocessor get k8s info update handler error.");
        } else {
            IMsgTransmit* bus = GetMsgTransmitInstance();
            if (bus == nullptr || !bus->RegisterHandler(kMsgK8sInfo, m_pK8sHandler)) {
                HLX_LOG(3, "dockerprocessor add k8s info update handler error.");
            }
        }
        // This must be cleared before the thread starts, since run leaves its loop as soon as it
        // reads a non-zero value. From here on UnInit also has something to undo.
        m_bThrdExit.exchange(0);
        SetMetadataCacheEnabled(m_bEnableProc.load() != 0);

        bool workerStarted = false;
        {
            // The lock covers creation, flags and start, so SetEnableProc finds either no worker
            // or one that is fully set up.
            hlx::CMutexLockUtil lock(m_lockPodWorker);
            m_pPodWorker = new CVexdPodWorker(this);
            // The host may have switched processing on before Init (or before
            // an UnInit and this Init): the new worker follows the switch.
            m_pPodWorker->m_nEnableFlag.exchange(m_bEnableProc.load() != 0 ? 1 : 0);
            m_pPodWorker->m_nStopFlag = 0;
            if (m_pPodWorker->startThread()) {
                workerStarted = true;
            } else {
                // The worker's thread never started, so there is nothing to join and the object
                // can be deleted directly.
                m_pPodWorker->m_nStopFlag = 1;
                HLX_LOG(2, "start vexd pod worker failed");
                CMtIntf::AddExceptonInfo("docker_proc_failed", 25, false, true);
                delete m_pPodWorker;
                m_pPodWorker = nullptr;
            }
        }
        if (workerStarted) {
            if (!IsThreadRunning()) {
                startThread();
            }
            return true;
        }
    }
    // Two ways lead here. If the system has no container support the flag is still 1 and nothing
    // was registered. If the worker failed to start the flag is 0, and UnInit takes back the
    // handlers and monitor point.
    if (m_bThrdExit.load() == 0) {
        UnInit();
    }
    return false;
}

void CDockerProcessor::UnInit()
{
    // The exchange lets one caller do the teardown and turns a second call into a no-op. It also
    // tells run to stop after its current pass.
    if (m_bThrdExit.exchange(1) == 1) {
        return;
    }
    DockerMng* mng = Registry();
    if (mng != nullptr) {
        SetMetadataCacheEnabled(false);
    }
    CVexdPodWorker* worker = nullptr;
    {
        // The pointer is taken out under the lock and the worker joined outside it. Other methods
        // that take the lock then see null, not a worker about to be deleted.
        hlx::CMutexLockUtil lock(m_lockPodWorker);
        worker = m_pPodWorker;
        m_pPodWorker = nullptr;
    }
    if (worker != nullptr) {
        // The stop flag is set before the wake-up, so the worker already finds it when its sleep
        // ends.
        worker->m_nStopFlag = 1;
        worker->interruptSleep();
        worker->waitForThreadFinish();
        delete worker;
    }
    if (m_pK8sHandler != nullptr) {
        IMsgTransmit* bus = GetMsgTransmitInstance();
        if (bus != nullptr) {
            // The bus has to let go of the handler before it is deleted, or it would keep a
            // dangling pointer.
            bus->UnRegisterHandler(kMsgK8sInfo, m_pK8sHandler);
        }
        delete m_pK8sHandler;
        m_pK8sHandler = nullptr;
    }
    if (CProcMng::m_pPriv != nullptr) {
        CProcMng::m_pPriv->UnRegisterEventHndl(this);
    }
    CMonitor* monitor = CSingleton<CMonitor>::m_pInstance;
    if (monitor != nullptr) {
        monitor->RemoveMonitorPoint(this);
    }
    if (mng != nullptr) {
        if (!mng->StopHeartbeatThread()) {
            HLX_LOG(3, "docker heartbeat thread stop failed during uninit");
        }
        mng->ClearCache();
    }
    // The "docker module" thread is joined last. Its loop has been told to end since the exchange
    // at the top.
    interruptSleep();
    waitForThreadFinish();
}

void CDockerProcessor::DropWorkerState(bool enable)
{
    // Caller holds m_lockPodWorker.
    if (m_pPodWorker == nullptr) {
        return;
    }
    // Despite the name, enabling drops nothing and only raises the flag. Disabling lowers the flag
    // first, so the worker is already marked off when its pods are emptied.
    if (enable) {
        m_pPodWorker->m_nEnableFlag = 1;
    } else {
        m_pPodWorker->m_nEnableFlag = 0;
        m_pPodWorker->DropPodState();
    }
}

void CDockerProcessor::SetEnableProc(bool enable)
{
    if (Registry() != nullptr) {
        // The metadata cache is on only when processing is wanted and the processor is
        // initialised. Init applies the switch again for a call that came too early.
        SetMetadataCacheEnabled(enable && m_bThrdExit.load() == 0);
    }
    // While stopped, the wish is only stored. Init reads it later for the cache and the new
    // worker.
    if (m_bThrdExit.load() == 1) {
        m_bEnableProc.exchange(enable ? 1 : 0);
        if (!enable) {
            hlx::CMutexLockUtil lock(m_lockPodWorker);
            DropWorkerState(false);
        }
        return;
    }
    bool current = m_bEnableProc.load() != 0;
    // A repeated call causes no rescan, but the worker's flag is set again in case it differs.
    if (current == enable) {
        hlx::CMutexLockUtil lock(m_lockPodWorker);
        DropWorkerState(enable);
        return;
    }
    if (enable) {
        // The switch has to be on before the rescan, because RefreshSysDocker returns at once
        // while it is off.
        m_bEnableProc.exchange(1);
        if (Registry() == nullptr) {
            return;
        }
        RefreshSysDocker(false);
        // The lock is taken only after the rescan. A slow engine makes the rescan call
        // SetEnableProc(false), which needs this same lock.
        hlx::CMutexLockUtil lock(m_lockPodWorker);
        // Processing may have been switched off meanwhile by a slow engine.
        DropWorkerState(m_bEnableProc.load() != 0);
        return;
    }
    {
        // This path can run inside RefreshSysDocker, which holds m_lockProcess, so it must not
        // start taking that lock.
        hlx::CMutexLockUtil lock(m_lockPodWorker);
        DropWorkerState(false);
    }
    // The switch goes off before the registry is emptied, so a rescan that tests it afterwards
    // does not fill the registry again.
    m_bEnableProc.exchange(0);
    DockerMng* mng = Registry();
    if (mng != nullptr) {
        mng->ClearCache();
    }
}

void CDockerProcessor::SetK8sHandlerAllocForTest(std::function<CK8sInfoUpdateProtocolHandler*()> alloc)
{
    m_fnNewK8sHandler = std::move(alloc);
}

void CDockerProcessor::SetRegistryCountsForTest(std::function<void(uint32_t&, uint32_t&)> counts)
{
    m_fnRegistryCounts = std::move(counts);
}

void CDockerProcessor::RegistryCounts(DockerMng* mng, uint32_t& procs, uint32_t& containers)
{
    if (m_fnRegistryCounts) {
        m_fnRegistryCounts(procs, containers);
        return;
    }
    mng->GetPidDockerCount(procs, containers);
}

bool CDockerProcessor::RegistryOverCapacity(DockerMng* mng)
{
    if (!m_fnRegistryCounts) {
        return mng->ExceedMaxCapacity();
    }
    uint32_t procs = 0;
    uint32_t containers = 0;
    m_fnRegistryCounts(procs, containers);
    // Both limits are inclusive: a count equal to kMaxPidMap is still accepted, and one more is
    // over capacity.
    return procs > DockerMng::kMaxPidMap || containers > DockerMng::kMaxDockerMap;
}

void CDockerProcessor::SetEnableProcKill(bool enable)
{
    m_bEnableProcKill = enable;
}

bool CDockerProcessor::SetContainerDataCollectRules(std::vector<_CollectRule>& rules)
{
    // A changed rule set only raises m_bNeedRefresh, and run does the rescan later. The result is
    // true whether or not anything changed.
    if (m_parser.SetPodCollectRules(rules)) {
        hlx::CMutexLockUtil lock(m_lockProcess);
        m_bNeedRefresh = true;
    }
    return true;
}

void CDockerProcessor::SetRunCContainerHeartbeatEnable(bool enable)
{
    DockerMng* mng = Registry();
    if (mng == nullptr) {
        return;
    }
    if (enable) {
        mng->StartHeartbeatThread();
    } else if (!mng->StopHeartbeatThread()) {
        HLX_LOG(3, "docker heartbeat thread stop failed by config");
    }
}

// True means the check was made, not that something changed. A change raises m_bNeedRefresh under
// m_lockProcess, the lock run uses to read and clear it.
bool CDockerProcessor::CheckK8sInfoUpdate()
{
    if (m_bThrdExit.load() != 0 || m_bEnableProc.load() == 0) {
        HLX_LOG(3, "Docker Processor check k8sinfo update, m_bThrdExit: %d, m_bEnableProc: %d ",
                m_bThrdExit.load(), m_bEnableProc.load());
        return false;
    }
    if (m_parser.CheckHelmDeployInfoUpdate()) {
        hlx::CMutexLockUtil lock(m_lockProcess);
        m_bNeedRefresh = true;
    }
    return true;
}

void CDockerProcessor::run()
{
    SetThreadName("docker module");
    uint64_t lastPass = hlx::ReadTickClock();
    uint64_t lastSanity = lastPass;
    HLX_LOG(4, "DockerProcessor run enter, m_bThrdExit: %d", m_bThrdExit.load());
    DockerContainerParser::GetCGroupRootPath();
    uint64_t passes = 0;
    while (m_bThrdExit.load() == 0) {
        // While switched off the loop does no work and lastPass stands still, so after a long
        // pause the exit pass follows soon after processing is switched on.
        if (m_bEnableProc.load() == 0) {
            hlx::CToolUtil::msleep(1000);
            continue;
        }
        ParseContainerMetadata();
        ParseProcEvent();
        RetryNotYetPids();
        ScanLateEngine();
        uint64_t now = hlx::ReadTickClock();
        if (now > lastPass + 10000) {
            ParseProcExitEvent();
            ++passes;
            // Every tenth exit pass looks for a changed cluster id or a pending refresh request.
            // Passes lie more than 10000 ticks apart, so a request can wait for over 100000 ticks.
            if (passes % 10 == 0) {
                bool clusterChanged = m_parser.CheckKubeletClusterIdUpdate();
                bool needRefresh = false;
                {
                    // The flag is read and cleared in one hold of the lock, so no request is lost
                    // in between. The block ends before the rescan because RefreshSysDocker takes
                    // m_lockProcess itself.
                    hlx::CMutexLockUtil lock(m_lockProcess);
                    needRefresh = m_bNeedRefresh;
                    m_bNeedRefresh = false;
                }
                if (clusterChanged || needRefresh) {
                    RefreshSysDocker(false);
                    hlx::CMutexLockUtil lock(m_lockPodWorker);
                    if (m_pPodWorker != nullptr) {
                        // The pods are marked after the registry has been rebuilt, so that they
                        // are looked at again as well.
                        m_pPodWorker->MarkAllPodsStale();
                    }
                }
            }
            lastPass = now;
        }
        // lastSanity starts at the thread's start time, so the first check comes a full interval
        // later.
        if (now > lastSanity + 21600000ull) {
            CheckSanity();
            lastSanity = now;
        }
        uint32_t queued;
        {
            hlx::CMutexLockUtil lock(m_lockEventQueue);
            queued = m_nQueueSize;
        }
        // With events still waiting the thread naps for 1 ms to drain them quickly, and with an
        // empty queue it rests for 100 ms.
        hlx::CToolUtil::msleep(queued == 0 ? 100 : 1);
    }
    HLX_LOG(4, "DockerProcessor run exit, m_bThrdExit: %d", m_bThrdExit.load());
}

void CDockerProcessor::RefreshSysDocker(bool keepRegistry)
{
    if (m_bEnableProc.load() == 0) {
        return;
    }
    // Held through the whole rescan, so this and ScanLateEngine do not run at the same time.
    hlx::CMutexLockUtil lock(m_lockProcess);
    HLX_LOG(4, "start to refresh sys docker");
    std::vector<DockerInfo> found;
    // The old records are still in place here, so a failed rescan leaves the registry as it was.
    if (!m_parser.RefreshSysCurDockers(found)) {
        HLX_LOG(3, "Failed to refresh cur docker info");
        CMtIntf::AddExceptonInfo("docker_proc_failed", 2, false, false);
        return;
    }
    DockerMng* mng = Registry();
    if (m_bEnableProc.load() == 0) {
        // A slow engine switched processing off during the rescan: what it
        // found must not refill the registry the switch just emptied.
        HLX_LOG(4, "end of refresh sys docker");
        return;
    }
    // With keepRegistry the rescan still runs, but what it found is discarded. Otherwise the
    // registry is emptied first, so containers that no longer exist do not linger.
    if (!keepRegistry && mng != nullptr) {
        mng->ClearCache();
        for (DockerInfo& record : found) {
            mng->TryAddContainer(record.m_nInitPid, record);
        }
    }
    HLX_LOG(4, "end of refresh sys docker");
}

void CDockerProcessor::ScanLateEngine()
{
    // A quick test without the lock, as run calls this on each pass and usually has nothing to do.
    // The request is taken under the lock below.
    if (!m_parser.LateEngineScanWanted()) {
        return;
    }
    hlx::CMutexLockUtil lock(m_lockProcess);
    // The switch is tested first, so while processing is off the request is not taken.
    if (m_bEnableProc.load() == 0 || !m_parser.TakeLateEngineScan()) {
        return;
    }
    HLX_LOG(4, "start to refresh sys docker");
    std::vector<DockerInfo> found;
    DockerMng* mng = Registry();
    // Unlike RefreshSysDocker this does not clear the registry, so known containers keep their
    // records. The switch is tested again because the rescan itself may have turned it off.
    if (m_parser.RefreshSysCurDockers(found) && mng != nullptr && m_bEnableProc.load() != 0) {
        // Those already registered are refused there: announced once.
        for (DockerInfo& record : found) {
            mng->TryAddContainer(record.m_nInitPid, record);
        }
    }
    HLX_LOG(4, "end of refresh sys docker");
}

void CDockerProcessor::CheckCacheCapacity()
{
    {
        // The inner block releases m_lockProcess before RefreshSysDocker takes it.
        hlx::CMutexLockUtil lock(m_lockProcess);
        DockerMng* mng = Registry();
        if (mng == nullptr || !RegistryOverCapacity(mng)) {
            return;
        }
        HLX_LOG(3, "checkCacheCapacity docker mng cache excceed max, need reset");
        CMtIntf::AddExceptonInfo("docker_proc_failed", 3, false, true);
    }
    RefreshSysDocker(false);
    DockerMng* mng = Registry();
    // If the rebuilt registry is still too large, or the rescan failed and left the old records,
    // everything is dropped.
    if (mng != nullptr && RegistryOverCapacity(mng)) {
        HLX_LOG(3, "checkCacheCapacity after refreshsysdocker, exceed max capacity");
        mng->ClearCache();
    }
}

void CDockerProcessor::CheckSanity()
{
    DockerMng* mng = Registry();
    if (mng == nullptr || m_bEnableProc.load() == 0) {
        return;
    }
    uint32_t procs = 0;
    uint32_t instances = 0;
    RegistryCounts(mng, procs, instances);
    uint32_t running = 0;
    if (instances != 0) {
        std::map<std::string, uint32_t> ids;
        // A failed query leaves running at 0, which is below any non-zero instance count and so
        // leads to a rescan.
        if (m_parser.RefreshDockerIDs(ids)) {
            running = static_cast<uint32_t>(ids.size());
        }
        // With 5 registered instances and 3 reported ids the registry holds stale records and is
        // rebuilt. With 3 registered and 5 reported it is left alone, unless more than 65536
        // processes are recorded.
        if (running < instances || procs > 65536) {
            HLX_LOG(3, "Docker Processor CheckSanity false, %u, %u", instances, running);
            RefreshSysDocker(false);
            CMtIntf::AddExceptonInfo("docker_proc_failed", 11, false, true);
        }
    }
    HLX_LOG(3, "Docker Processor CheckSanity instance %u, rinstance %u, proc %u", instances, running,
            procs);
}

std::string CDockerProcessor::GetMonitorInfo()
{
    DockerMng* mng = Registry();
    // An empty line tells the monitor there is nothing to report while processing is off.
    if (mng == nullptr || m_bEnableProc.load() == 0) {
        return std::string();
    }
    uint32_t procs = 0;
    uint32_t instances = 0;
    uint32_t zombies = 0;
    uint32_t images = 0;
    mng->GetPidDockerCount(procs, instances);
    mng->GetImageZombieCount(zombies, images);
    CContainerMetadataCache::Counters f = mng->m_metadataCache.GetCounters();
    std::string line;
    // The nine arguments follow the order of the labels, so a new counter has to be added at the
    // same place in both lists.
    hlx::CStringUtil::strprintf(
        line,
        "DockerProcessor==>Docker_Proc:%u,Docker_Instance:%u,Zombie:%u,Image:%u,CRI_Pending:%u,"
        "CRI_Metadata:%u,CRI_TaskBytes:%u,CRI_MetadataBytes:%u,Exit_Overflow:%u",
        procs, instances, zombies, images, f.m_nPending, f.m_nEntries, f.m_nTaskBytes,
        f.m_nMetadataBytes, m_nExitOverflow.load());
    return line;
}

// The caller only leaves a request, stamped with the current clock. The query runs later on the
// "docker module" thread through ParseContainerMetadata. Requests made while stopped or switched
// off are dropped.
void CDockerProcessor::QueueContainerMetadata(const std::string& containerId,
                                              const std::string& comm)
{
    DockerMng* mng = Registry();
    if (m_bThrdExit.load() != 0 || m_bEnableProc.load() == 0 || mng == nullptr) {
        return;
    }
    mng->m_metadataCache.QueueForProcess(containerId, comm, hlx::CGetTickClock::GetOsClock());
}

void CDockerProcessor::ParseContainerMetadata()
{
    DockerMng* mng = Registry();
    if (mng == nullptr) {
        return;
    }
    // The cache receives the query as a callback, so the parser does the runtime call and the
    // cache keeps the tasks and results.
    mng->m_metadataCache.RunWorkerPass(
        [this](CContainerMetadataCache::Task& task, ContainerMetadata& meta,
               ContainerMetadata& sandboxMeta) {
            return m_parser.QueryContainerMetadata(task, meta, sandboxMeta);
        });
}
