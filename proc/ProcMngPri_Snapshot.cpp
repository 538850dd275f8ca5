// The /proc snapshot (start-up and periodic refresh) and the high-priority
// paths.
#include "proc/ProcMngPri.h"

#include <atomic>
#include <set>
#include <thread>
#include <utility>

#include "host/Config.h"
#include "host/HlxLog.h"
#include "host/HlxThread.h"
#include "host/HlxTickClock.h"
#include "host/HlxUtil.h"
#include "host/Singleton.h"
#include "proc/Proc_linux.h"

namespace {

// Snapshot refresh.
constexpr uint64_t kSnapIntervalMs = 59999;
constexpr int kSnapScanMax = 6144;
constexpr uint32_t kSnapListMax = 4096;
constexpr int kSnapBatchSize = 127;
constexpr uint64_t kSnapBatchSleepMs = 200;
constexpr uint64_t kSnapEndSleepMs = 100;
// Start-up enrichment: passes over the records created by the previous one.
// A chain computation creates all the ancestors it needs, so the second pass
// normally finds nothing new; the bound only stops an eviction churn.
constexpr int kInitSnapPassMax = 8;
// Large snapshot answers slow down callers that poll them.
constexpr size_t kLargeAnswer = 255;
constexpr uint64_t kLargeAnswerSleepMs = 100;
// High-priority paths.
constexpr size_t kHighPrioMax = 2048;
constexpr uint64_t kHighPrioPurgeEvery = 100;

}  // namespace

// ---------------------------------------------------------------- snapshot

bool CProcMngPri::IsNeedSnapUpdate(bool force, bool lockSnap)
{
    {
        hlx::CMutexLockUtil lock(m_mtxProc);
        uint64_t now = hlx::ReadTickClock();
        bool due = now - m_ulLastSnapTime > kSnapIntervalMs || force || lockSnap;
        if (!due || m_bSnapLocked) {
            return false;
        }
        if (!force && m_bSnapUpdating) {
            return false;
        }
        if (lockSnap) {
            m_bSnapLocked = true;
            m_nSnapLockTid = hlx::CThreadUtil::GetCurrOsThreadId();
        }
    }
    // A forced update waits for the running one, without the main lock.
    for (;;) {
        {
            hlx::CMutexLockUtil lock(m_mtxProc);
            if (!m_bSnapUpdating) {
                m_bSnapUpdating = true;
                return true;
            }
        }
        hlx::CToolUtil::msleep(kSnapBatchSleepMs);
        std::this_thread::yield();
    }
}

bool CProcMngPri::UpdateProcSnap(bool force, bool lockSnap, bool flag)
{
    return UpdateProcSnap(force, lockSnap, flag, nullptr);
}

bool CProcMngPri::UpdateProcSnap(bool force, bool lockSnap, bool flag, ScanTexts* kept)
{
    if (!IsNeedSnapUpdate(force, lockSnap)) {
        return false;
    }
    std::list<CProcItem> items;
    CProcOs::GetProcList(items, kSnapScanMax, true, flag, kept);
    hlx::CToolUtil::msleep(kSnapBatchSleepMs);
    {
        hlx::CMutexLockUtil lock(m_mtxProc);
        ReapDelProcInfo();
        m_ulLastSnapTime = hlx::ReadTickClock();
    }
    auto it = items.begin();
    while (it != items.end()) {
        {
            hlx::CMutexLockUtil lock(m_mtxProc);
            for (int n = 0; n < kSnapBatchSize && it != items.end(); ++n, ++it) {
                CProcItem& item = *it;
                CProcInfo* rec = Lookup(item.m_nPid);
                if (rec != nullptr && IsEqual(item, rec)) {
                    rec->m_nStatus = 0;
                    rec->m_ulStartTime = item.m_ulStartTime;
                    rec->m_ulStartTicks = item.m_ulStartTicks;
                    SwitchToSnap(rec);
                } else {
                    // The scan read no byte of cmdline of a kernel thread
                    // or zombie: a second read would find none either.
                    auto texts = kept != nullptr ? kept->find(item.m_nPid) : ScanTexts::iterator();
                    InsertToSnap(item, kept == nullptr || texts == kept->end() || !texts->second.noArgs);
                }
            }
        }
        if (it != items.end()) {
            hlx::CToolUtil::msleep(kSnapBatchSleepMs);
        }
    }
    {
        hlx::CMutexLockUtil lock(m_mtxProc);
        ClearExitSnap();
        m_bSnapUpdating = false;
        m_bEventMuted = false;
    }
    items.clear();
    hlx::CToolUtil::msleep(kSnapEndSleepMs);
    return true;
}

void CProcMngPri::UnLockProcSnap()
{
    hlx::CMutexLockUtil lock(m_mtxProc);
    if (m_bSnapLocked && m_nSnapLockTid == hlx::CThreadUtil::GetCurrOsThreadId()) {
        m_bSnapLocked = false;
        m_nSnapLockTid = 0;
    }
}

void CProcMngPri::InsertToSnap(CProcItem& item, bool readCmdLine)
{
    if (m_nSnapCount > kSnapListMax) {
        return;
    }
    CProcInfo* rec = CreateProc(item, readCmdLine);
    if (rec != nullptr) {
        SwitchToSnap(rec);
    }
}

void CProcMngPri::SwitchToSnap(CProcInfo* rec)
{
    if (rec->m_bInSnap) {
        return;
    }
    ReportNewProc(rec);
    ++m_nSnapCount;
    rec->m_bInSnap = true;
    ListUnlink(rec);
    ListAppend(m_listSnap, rec);
}

void CProcMngPri::DelFromSnap(CProcInfo* rec)
{
    if (rec->m_bInSnap) {
        --m_nSnapCount;
        rec->m_bInSnap = false;
    }
}

void CProcMngPri::ClearExitSnap()
{
    ClearExit();
    CListNode* node = m_listSnap.m_pNext;
    while (node != &m_listSnap) {
        CListNode* next = node->m_pNext;
        CProcInfo* rec = static_cast<CProcInfo*>(node);
        if (rec->m_nStatus == 0) {
            rec->m_nStatus = 1;  // to be confirmed again by the next scan
        } else {
            MoveToDelList(rec);
        }
        node = next;
    }
}

bool CProcMngPri::FindSnapProcInfo(uint32_t pid, CProcInfo*& out)
{
    return WithRecord(pid, [&](CProcInfo* rec) {
        if (!rec->m_bInSnap) {
            out = nullptr;
            return false;
        }
        ++rec->m_nRef;
        out = rec;
        return true;
    });
}

void CProcMngPri::GetProcSnap(std::vector<uint32_t>& pids)
{
    {
        hlx::CMutexLockUtil lock(m_mtxProc);
        for (CListNode* n = m_listSnap.m_pNext; n != &m_listSnap; n = n->m_pNext) {
            pids.push_back(static_cast<CProcInfo*>(n)->m_nPid);
        }
    }
    if (pids.size() > kLargeAnswer) {
        hlx::CToolUtil::msleep(kLargeAnswerSleepMs);
    }
}

void CProcMngPri::GetPidByPath(std::vector<uint32_t>& pids, std::string& path, std::string& name)
{
    uint32_t snapCount = 0;
    {
        hlx::CMutexLockUtil lock(m_mtxProc);
        for (CListNode* n = m_listSnap.m_pNext; n != &m_listSnap; n = n->m_pNext) {
            CProcInfo* rec = static_cast<CProcInfo*>(n);
            if (rec->m_strPath == path && rec->m_strName == name) {
                pids.push_back(rec->m_nPid);
            }
        }
        snapCount = m_nSnapCount;
    }
    if (snapCount > kLargeAnswer) {
        hlx::CToolUtil::msleep(kLargeAnswerSleepMs);
    }
}

void CProcMngPri::InitSnap(bool force, bool flag)
{
    static std::atomic<bool> s_bInitSnapDone(false);
    if (s_bInitSnapDone.exchange(true) && !force) {
        return;
    }
    HLX_LOG(hlx::HLX_LOG_INFO, "on start init proc snap.");
    {
        hlx::CMutexLockUtil lock(m_mtxProc);
        m_nSnapInitState = 1;
    }
    // The scan's stat and cgroup texts seed the enrichment of the records it
    // made, so one snapshot reads each of those files once.
    ScanTexts scanned;
    UpdateProcSnap(true, true, flag, &scanned);
    UnLockProcSnap();

    hlx::CMutexLockUtil lock(m_mtxProc);
    m_nSnapInitState = 2;
    // The chain computation creates the parents it finds only in /proc; they
    // are enriched too, in further passes, until a pass creates no record.
    // A record is known by pid and sequence: a pid may get a new record.
    std::set<std::pair<uint32_t, uint32_t>> enriched;
    std::map<uint32_t, std::string> watchers;
    std::vector<uint32_t> pids;
    for (int pass = 0; pass < kInitSnapPassMax; ++pass) {
        pids.clear();
        for (const auto& entry : m_mapProc) {
            if (enriched.count({entry.first, entry.second->m_nSeq}) == 0) {
                pids.push_back(entry.first);
            }
        }
        if (pids.empty()) {
            break;
        }
        for (uint32_t pid : pids) {
            CProcInfo* rec = Lookup(pid);
            if (rec == nullptr) {
                continue;  // evicted by a parent lookup earlier in this loop
            }
            enriched.insert({pid, rec->m_nSeq});
            // Parent lookups below may evict this record from the table.
            ++rec->m_nRef;
            // Texts of another process by this pid (an exec or a new process
            // since the scan) are not this record's.
            const CProcOs::CReadOnce::Texts* seed = nullptr;
            auto kept = scanned.find(pid);
            if (kept != scanned.end() && kept->second.startTicks == rec->m_ulStartTicks) {
                seed = &kept->second;
            }
            CProcOs::CReadOnce once(pid, seed);
            if (kept != scanned.end()) {
                scanned.erase(kept);
            }
            GetDockerByPid(pid, rec);
            GetTsByStat(rec);
            CreateProcExtInfo(rec);
            ComputeCmdChain(rec);
            DumpCmdChain(rec);
            ComputeCmdChainString(rec);
            InitProcTid(pid);
            if (rec->m_strPath.empty() && rec->m_strName.empty() &&
                rec->m_strComm.compare(0, 6, "kswapd") == 0) {
                watchers[pid] = rec->m_strComm;
                HLX_LOG(hlx::HLX_LOG_INFO,
                        "get kswap proc init name[%s], comm[%s] path[%s], cmdline[%s] pid[%d]",
                        rec->m_strName.c_str(), rec->m_strComm.c_str(), rec->m_strPath.c_str(),
                        rec->m_strCmdLine.c_str(), static_cast<int>(pid));
            }
            PutProcInfoNoLock(rec);
        }
    }
    CMonitor* monitor = CSingleton<CMonitor>::m_pInstance;
    if (monitor != nullptr) {
        monitor->SetWatcherProcess(watchers);
        monitor->SetMonitorIOEnable(true);
    }
    m_nSnapInitState = 3;
    HLX_LOG(hlx::HLX_LOG_INFO, "on finish init proc snap.");
}

// ---------------------------------------------------------------- high-priority paths

namespace {
// Additions since start, over every manager of the process.
uint64_t g_ulHighPrioAdds = 0;
}  // namespace

void CProcMngPri::AddHighPrioProcPath(const std::string& path)
{
    HLX_LOG(hlx::HLX_LOG_INFO, "on add high priority proc:%s", path.c_str());
    hlx::CMutexLockUtil lock(m_mtxHighPrio);
    if (++g_ulHighPrioAdds % kHighPrioPurgeEvery == 0) {
        ClearCacheByTime(CCheckUtil::GetLastWeekTime());
    }
    int64_t now = static_cast<int64_t>(WallNow());
    auto it = m_mapHighPrioPath.find(path);
    if (it != m_mapHighPrioPath.end()) {
        it->second = now;
    } else if (m_mapHighPrioPath.size() < kHighPrioMax) {
        m_mapHighPrioPath[path] = now;
    } else {
        HLX_LOG(hlx::HLX_LOG_WARN, "drop high priority proc:%s", path.c_str());
    }
}

void CProcMngPri::ClearCacheByTime(int64_t t)
{
    for (auto it = m_mapHighPrioPath.begin(); it != m_mapHighPrioPath.end();) {
        if (it->second <= t) {
            it = m_mapHighPrioPath.erase(it);
        } else {
            ++it;
        }
    }
}

void CProcMngPri::RemoveHighPrioProcPath(const std::string& path)
{
    HLX_LOG(hlx::HLX_LOG_INFO, "on remove high priority proc:%s", path.c_str());
    hlx::CMutexLockUtil lock(m_mtxHighPrio);
    m_mapHighPrioPath.erase(path);
}

bool CProcMngPri::IsHighPrioProcPath(const std::string& path)
{
    hlx::CMutexLockUtil lock(m_mtxHighPrio);
    return m_mapHighPrioPath.count(path) != 0;
}
