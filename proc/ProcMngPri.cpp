// The process manager: lifecycle, reference counting, handlers, the table with
// its LRU eviction and copy on write, fork/exec/exit handling, reaping.
#include "proc/ProcMngPri.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <set>
#include <thread>
#include <utility>

#include "budget/ModuleCommon/SmartQueue/proc_info_budget_adapter.h"
#include "host/Config.h"
#include "host/HlxLog.h"
#include "host/HlxProcessUtil.h"
#include "host/HlxThread.h"
#include "host/HlxTickClock.h"
#include "host/HlxUtil.h"
#include "host/Singleton.h"
#include "host/SmartQueue.h"
#include "proc/Proc_linux.h"

CProcMng* CProcMng::m_pPriv = nullptr;

namespace {

// Table capacity at ratio 100.
constexpr uint32_t kTableBaseCapacity = 6144;
// Exited records stay findable this long, reaped at most once a second.
constexpr uint64_t kReapIntervalMs = 1000;
constexpr uint64_t kDeleteRetentionMs = 300000;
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
// Thread-id cache bound.
constexpr size_t kTidCacheLimit = 50000;
// High-priority paths.
constexpr size_t kHighPrioMax = 2048;
constexpr uint64_t kHighPrioPurgeEvery = 100;

}  // namespace

// ---------------------------------------------------------------- statics

bool CProcMng::Init()
{
    if (m_pPriv == nullptr) {
        m_pPriv = new CProcMngPri();
    }
    return true;
}

void CProcMng::UnInit()
{
    if (m_pPriv != nullptr) {
        CProcMng* p = m_pPriv;
        delete p;
        m_pPriv = nullptr;
    }
}

void CProcMng::GetPathName(CProcInfo* p, std::string& name)
{
    if (p != nullptr) {
        name = p->m_strName;
    }
}

void CProcMng::GetPathInfo(CProcInfo* p, std::string& path, std::string& name,
                           std::string& hostPath)
{
    if (p != nullptr) {
        path = p->m_strPath;
        name = p->m_strName;
        hostPath = p->m_strHostPath;
    }
}

// ---------------------------------------------------------------- lifecycle

CProcMngPri::CProcMngPri()
    : m_nProcSeq(0),
      m_bSnapUpdating(false),
      m_bCmdChainTooLong(false),
      m_bEventMuted(true),
      m_bSnapLocked(false),
      m_nQueueSizeRatio(100),
      m_nSnapCount(0),
      m_nSnapLockTid(0),
      m_ulLastSnapTime(0),
      m_ulLastReapTime(hlx::ReadTickClock()),
      m_nSnapInitState(0),
      m_pBudgetAdapter(nullptr)
{
    CProcOs::Init();
    if (CSingleton<CMonitor>::m_pInstance != nullptr) {
        CSingleton<CMonitor>::m_pInstance->AddMonitorPoint(this);
    }
    CMtIntf::RegMtInfoCallback(this);
}

CProcMngPri::~CProcMngPri()
{
    CMtIntf::UnRegMtInfoCallback(this);
    if (CSingleton<CMonitor>::m_pInstance != nullptr) {
        CSingleton<CMonitor>::m_pInstance->RemoveMonitorPoint(this);
    }
    // Records still in the table are left alone: the host may hold them.
}

// ---------------------------------------------------------------- lists

void CProcMngPri::ListUnlink(CListNode* node)
{
    node->m_pPrev->m_pNext = node->m_pNext;
    node->m_pNext->m_pPrev = node->m_pPrev;
}

void CProcMngPri::ListAppend(CListNode& sentinel, CListNode* node)
{
    node->m_pPrev = sentinel.m_pPrev;
    node->m_pNext = &sentinel;
    sentinel.m_pPrev->m_pNext = node;
    sentinel.m_pPrev = node;
}

// ---------------------------------------------------------------- references

CProcInfo* CProcMngPri::GetProcInfo(CProcInfo* p)
{
    if (p != nullptr) {
        hlx::CMutexLockUtil lock(m_mtxProc);
        ++p->m_nRef;
    }
    return p;
}

void CProcMngPri::PutProcInfo(CProcInfo* p)
{
    if (p != nullptr) {
        hlx::CMutexLockUtil lock(m_mtxProc);
        PutProcInfoNoLock(p);
    }
}

void CProcMngPri::PutProcInfo(std::list<CProcInfo*>& procs)
{
    {
        hlx::CMutexLockUtil lock(m_mtxProc);
        for (CProcInfo* p : procs) {
            if (p != nullptr) {
                PutProcInfoNoLock(p);
            }
        }
    }
    procs.clear();
}

void CProcMngPri::PutProcInfoNoLock(CProcInfo* p)
{
    if (p == nullptr) {
        return;
    }
    if (p->m_nRef <= 0) {
        // Somebody returned a reference twice; destroying again would free twice.
        HLX_LOG(hlx::HLX_LOG_ERROR, "exception:%u!!!", p->m_nPid);
    }
    if (p->m_nRef-- != 1) {
        return;
    }
    BudgetDeleted(p);
    ReportExitLocked(p->m_nPid);
    delete p;
}

void CProcMngPri::SwapProcInfo(CProcInfo*& slot, CProcInfo* p)
{
    hlx::CMutexLockUtil lock(m_mtxProc);
    // The new reference first: the slot may hold p's last one.
    if (p != nullptr) {
        ++p->m_nRef;
    }
    if (slot != nullptr) {
        PutProcInfoNoLock(slot);
    }
    slot = p;
}

// ---------------------------------------------------------------- handlers

// The handler list changes under both locks: the paths that hold the main
// lock read it as it is, and an exit report reads it under m_mtxHndl alone,
// so it never waits behind a long hold of the main lock (the start-up
// snapshot's enrichment).
void CProcMngPri::RegisterEventHndl(IProcEvent* h)
{
    hlx::CMutexLockUtil lock(m_mtxProc);
    hlx::CMutexLockUtil hndl(m_mtxHndl);
    m_listEventHndl.push_back(h);
}

void CProcMngPri::UnRegisterEventHndl(IProcEvent* h)
{
    hlx::CMutexLockUtil lock(m_mtxProc);
    hlx::CMutexLockUtil hndl(m_mtxHndl);
    auto it = std::find(m_listEventHndl.begin(), m_listEventHndl.end(), h);
    if (it != m_listEventHndl.end()) {
        m_listEventHndl.erase(it);
    }
}

void CProcMngPri::ReportNewProc(CProcInfo* rec)
{
    if (m_bEventMuted) {
        return;
    }
    for (IProcEvent* h : m_listEventHndl) {
        CProcInfo* local = rec;
        if (h->EventCallBack(local) && local != nullptr) {
            ++local->m_nRef;
        }
    }
}

void CProcMngPri::ReportExitLocked(uint32_t pid)
{
    for (IProcEvent* h : m_listEventHndl) {
        h->ProcExitEventCallBack(pid);
    }
}

void CProcMngPri::ReportExitEvent(uint32_t pid)
{
    // Handlers run without any lock here; the copy keeps a concurrent
    // (un)registration from breaking the walk.
    std::list<IProcEvent*> handlers;
    {
        hlx::CMutexLockUtil hndl(m_mtxHndl);
        handlers = m_listEventHndl;
    }
    for (IProcEvent* h : handlers) {
        h->ProcExitEventCallBack(pid);
    }
}

// ---------------------------------------------------------------- budget hooks

bool CProcMngPri::BudgetCreated(CProcInfo* rec)
{
    return m_pBudgetAdapter == nullptr || m_pBudgetAdapter->onProcInfoCreated(rec);
}

void CProcMngPri::BudgetUpdated(CProcInfo* rec)
{
    if (m_pBudgetAdapter != nullptr && rec->m_ulBudgetBytes != 0) {
        m_pBudgetAdapter->onProcInfoUpdated(rec);
    }
}

void CProcMngPri::BudgetDeleted(CProcInfo* rec)
{
    if (m_pBudgetAdapter != nullptr && rec->m_ulBudgetBytes != 0) {
        m_pBudgetAdapter->onProcInfoDeleted(rec);
    }
}

void CProcMngPri::BudgetRegister(CProcInfo* rec)
{
    if (m_pBudgetAdapter != nullptr) {
        m_pBudgetAdapter->registerExistingProcInfo(rec);
    }
}

void CProcMngPri::SetSmartQueueAdapter(CProcInfoBudgetAdapter* adapter)
{
    hlx::CMutexLockUtil lock(m_mtxProc);
    m_pBudgetAdapter = adapter;
}

// ---------------------------------------------------------------- table internals

CProcInfo* CProcMngPri::Lookup(uint32_t pid)
{
    auto it = m_mapProc.find(pid);
    return it != m_mapProc.end() ? it->second : nullptr;
}

void CProcMngPri::RefreshNode(CProcInfo* rec)
{
    if (!rec->m_bInSnap) {
        ListUnlink(rec);
        ListAppend(m_listLive, rec);
    }
}

void CProcMngPri::HandOut(CProcInfo* rec, CProcInfo*& out)
{
    ++rec->m_nRef;
    RefreshNode(rec);
    out = rec;
}

bool CProcMngPri::HandOutNew(CProcInfo* created, CProcInfo*& out)
{
    if (created == nullptr) {
        return false;
    }
    created->m_nStatus = 1;
    HandOut(created, out);
    return true;
}

void CProcMngPri::ForceDelProcNode(uint32_t pid)
{
    auto it = m_mapProc.find(pid);
    if (it == m_mapProc.end()) {
        return;
    }
    CProcInfo* rec = it->second;
    ListUnlink(rec);
    m_mapProc.erase(it);
    if (rec->m_bInSnap) {
        rec->m_bInSnap = false;
        --m_nSnapCount;
    }
    PutProcInfoNoLock(rec);
}

void CProcMngPri::LruReapOne()
{
    CListNode* victim = nullptr;
    if (!ListEmpty(m_listDel)) {
        victim = m_listDel.m_pNext;
    } else if (!ListEmpty(m_listLive)) {
        victim = m_listLive.m_pNext;
    } else if (!ListEmpty(m_listSnap)) {
        victim = m_listSnap.m_pNext;
    }
    if (victim != nullptr) {
        ForceDelProcNode(static_cast<CProcInfo*>(victim)->m_nPid);
    }
}

bool CProcMngPri::InsertProc(CProcInfo* rec)
{
    uint32_t pid = rec->m_nPid;
    if (m_pBudgetAdapter != nullptr) {
        CProcInfo* old = Lookup(pid);
        bool released = false;
        if (old != nullptr && old->m_ulBudgetBytes != 0) {
            m_pBudgetAdapter->onProcInfoDeleted(old);
            released = true;
        }
        if (!m_pBudgetAdapter->onProcInfoCreated(rec)) {
            // The old record stays in the table: give it its bytes back.
            if (released && old->m_ulBudgetBytes == 0) {
                BudgetRegister(old);
            }
            return false;
        }
    }
    ForceDelProcNode(pid);
    if (!m_mapProc.empty()) {
        uint32_t ratio = static_cast<uint32_t>(__atomic_load_n(&m_nQueueSizeRatio, __ATOMIC_RELAXED));
        uint32_t limit = ratio * kTableBaseCapacity / 100u;
        if (limit == 0 || m_mapProc.size() >= limit) {
            LruReapOne();
        }
    }
    m_mapProc[pid] = rec;
    ListAppend(m_listLive, rec);
    return true;
}

bool CProcMngPri::InsertOrFree(CProcInfo* rec)
{
    if (InsertProc(rec)) {
        return true;
    }
    // The parent link goes back through this manager, not the destructor's
    // global one: its last reference may go with it.
    CProcInfo* held = rec->m_pParent;
    rec->m_pParent = nullptr;
    PutProcInfoNoLock(held);
    delete rec;
    return false;
}

CProcInfo* CProcMngPri::CreateProc(CProcItem& item, bool withCmdLine)
{
    uint32_t seq = static_cast<uint32_t>(++m_nProcSeq);
    CProcInfo* rec = new CProcInfo(item.m_nPid, item.m_nPPid, seq);
    SetProcInfo(rec, item, withCmdLine);
    return InsertOrFree(rec) ? rec : nullptr;
}

CProcInfo* CProcMngPri::CreateProc(const stSimpleExecInfo& exec)
{
    uint32_t seq = static_cast<uint32_t>(++m_nProcSeq);
    CProcInfo* rec = new CProcInfo(exec.m_nPid, exec.m_nPPid, seq);
    SetProcInfo(rec, exec);
    return InsertOrFree(rec) ? rec : nullptr;
}

namespace {

// What a /proc scan (CProcItem) and an exec event (stSimpleExecInfo) both say
// of the program; an unknown cgroup keeps the one the record has.
template <class Source>
void SetImage(CProcInfo* rec, const Source& src)
{
    rec->m_strPath = src.m_strPath;
    rec->m_strName = src.m_strName;
    rec->m_strComm = src.m_strComm;
    rec->m_ulStartTime = src.m_ulStartTime;
    rec->m_ulStartTicks = src.m_ulStartTicks;
    rec->m_strCmdLine = src.m_strCmdLine;
    if (!src.m_strCgroup.empty()) {
        rec->m_strCgroup = src.m_strCgroup;
    }
    rec->m_strCmdIndex = src.m_strCmdIndex;
}

// An empty exe link: the process has exited, whatever the table says.
bool GoneFromProc(uint32_t pid)
{
    std::string path;
    CProcOs::GetProcPath(pid, path);
    return path.empty();
}

}  // namespace

void CProcMngPri::SetProcInfo(CProcInfo* rec, CProcItem& item, bool withCmdLine)
{
    SetImage(rec, item);
    if (withCmdLine && rec->m_strCmdLine.empty()) {
        CProcOs::GetCmdLine(rec->m_nPid, rec->m_strCmdLine, false);
    }
    BudgetUpdated(rec);
}

void CProcMngPri::SetProcInfo(CProcInfo* rec, const stSimpleExecInfo& exec)
{
    SetImage(rec, exec);
    rec->m_strExtra1 = exec.m_strExtra1;
    rec->m_strExtra2 = exec.m_strExtra2;
    rec->m_strExtra3 = exec.m_strExtra3;
    CreateProcExtInfoBySimpleInfo(exec, rec);
    BudgetUpdated(rec);
}

bool CProcMngPri::CreateProcExtInfoBySimpleInfo(const stSimpleExecInfo& exec, CProcInfo* rec)
{
    hlx::CMutexLockUtil lock(m_mtxProc);
    CProcExtInfo* ext = rec->m_pExtInfo;
    if (ext != nullptr) {
        ext->m_nFileUid = -1;
        ext->m_nFileGid = -1;
        ext->m_nFileMode = 0;
        ext->m_nCreateTime = static_cast<int32_t>(time(nullptr));
        ext->m_strHostReserved.clear();
    } else {
        ext = new CProcExtInfo();
    }
    if (ext->m_bInherited) {
        // Values copied at fork stay unless the exec record knows better.
        if (exec.m_nUid != -1) {
            ext->m_nUid = exec.m_nUid;
        }
    } else {
        ext->m_nUid = exec.m_nUid;
        ext->m_nEuid = exec.m_nEuid;
    }
    ext->m_nGid = exec.m_nGid;
    ext->m_nEgid = exec.m_nEgid;
    ext->m_nSid = exec.m_nSid;
    ext->m_strCwd = exec.m_strCwd;
    ext->m_strTty = exec.m_strTty;
    ext->m_bInherited = false;
    rec->m_pExtInfo = ext;
    BudgetUpdated(rec);
    return true;
}

bool CProcMngPri::CloneProcInfo(CProcInfo*& rec)
{
    CProcInfo* src = rec;
    CProcInfo* copy = new CProcInfo(src);
    copy->m_nStatus = 1;
    copy->m_pParent = src->m_pParent;
    copy->m_nLevel = src->m_nLevel;
    copy->m_pService = src->m_pService;
    copy->m_strCgroup = src->m_strCgroup;
    if (copy->m_pParent != nullptr) {
        ++copy->m_pParent->m_nRef;
        if (copy->m_pParent->m_pExtInfo != nullptr) {
            CProcExtInfo* ext = new CProcExtInfo();
            ext->m_bInherited = true;
            ext->m_nUid = copy->m_pParent->m_pExtInfo->m_nUid;
            ext->m_nSid = copy->m_pParent->m_pExtInfo->m_nSid;
            copy->m_pExtInfo = ext;
        }
    }
    if (copy->m_pService != nullptr) {
        ++copy->m_pService->m_nRef;
    }
    if (!InsertProc(copy)) {
        // The source still holds both links, so these counts stay above 0.
        if (copy->m_pParent != nullptr) {
            --copy->m_pParent->m_nRef;
            copy->m_pParent = nullptr;
        }
        if (copy->m_pService != nullptr) {
            --copy->m_pService->m_nRef;
            copy->m_pService = nullptr;
        }
        delete copy;
        return false;
    }
    rec = copy;
    return true;
}

bool CProcMngPri::IsEqual(CProcItem& item, CProcInfo* rec)
{
    // Path lengths only: a rename within the same length is not an exec.
    if (item.m_strPath.size() != rec->m_strPath.size()) {
        return false;
    }
    if (item.m_strComm != rec->m_strComm || item.m_strName != rec->m_strName) {
        return false;
    }
    if (rec->m_nStatus == 2 && item.m_ulStartTime != rec->m_ulStartTime) {
        return false;
    }
    return true;
}

void CProcMngPri::CopyOnFork(CProcInfo* child, CProcInfo* parent)
{
    if (child == nullptr || parent == nullptr) {
        return;
    }
    if (parent->m_pExtInfo != nullptr) {
        const CProcExtInfo* from = parent->m_pExtInfo;
        CProcExtInfo* ext = new CProcExtInfo();
        ext->m_bInherited = true;
        ext->m_nSid = from->m_nSid;
        ext->m_nUid = from->m_nUid;
        ext->m_nEuid = from->m_nEuid;
        ext->m_nGid = from->m_nGid;
        ext->m_nEgid = from->m_nEgid;
        ext->m_strCwd = from->m_strCwd;
        ext->m_strTty = from->m_strTty;
        delete child->m_pExtInfo;
        child->m_pExtInfo = ext;
    }
    child->m_strCmdLine = parent->m_strCmdLine;
    child->m_strCmdIndex = parent->m_strCmdIndex;
    child->m_strPath = parent->m_strPath;
    child->m_strComm = parent->m_strComm;
    child->m_strName = parent->m_strName;
    child->m_strCgroup = parent->m_strCgroup;
    child->m_strContainerId = parent->m_strContainerId;
}

void CProcMngPri::GetTsByStat(CProcInfo* rec)
{
    if (rec != nullptr) {
        rec->m_ulTimeStamp = CProcOs::GetProcStartTime(rec->m_nPid, true) * 10000ull;
    }
}

bool CProcMngPri::NeedsVerify(CProcInfo* rec, bool verify)
{
    if (!verify && !__atomic_load_n(&m_bCmdChainTooLong, __ATOMIC_RELAXED)) {
        return false;
    }
    // Deep records are the ones whose ancestry may be stale.
    return rec->m_pService == nullptr || rec->m_nLevel - rec->m_pService->m_nLevel > 30;
}

void CProcMngPri::SetParent(CProcInfo* child, CProcInfo* parent)
{
    if (child->m_pParent != nullptr && child->m_pParent != child) {
        PutProcInfoNoLock(child->m_pParent);
    }
    child->m_pParent = parent;
    if (parent != nullptr) {
        child->m_nLevel = parent->m_nLevel + 1;
    }
}

void CProcMngPri::DropFormerLink(CProcInfo* rec, CProcInfo* former)
{
    // The record operations only lower the count; a link that held the last
    // reference must still destroy the record, or it would never be freed.
    if (former != nullptr && former != rec && former->m_nRef == 0) {
        former->m_nRef = 1;
        PutProcInfoNoLock(former);
    }
}

// ---------------------------------------------------------------- table operations

CProcInfo* CProcMngPri::PeekProcInfo(uint32_t pid)
{
    hlx::CMutexLockUtil lock(m_mtxProc);
    CProcInfo* rec = Lookup(pid);
    if (rec != nullptr) {
        ++rec->m_nRef;
    }
    return rec;
}

void CProcMngPri::GetTablePids(std::vector<uint32_t>& pids)
{
    hlx::CMutexLockUtil lock(m_mtxProc);
    pids.reserve(pids.size() + m_mapProc.size());
    for (const auto& entry : m_mapProc) {
        pids.push_back(entry.first);
    }
}

bool CProcMngPri::FindProcInfo(uint32_t pid, CProcInfo*& out, bool verify)
{
    if (pid == 0) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    CProcInfo* rec = Lookup(pid);
    if (rec == nullptr) {
        return false;
    }
    if (NeedsVerify(rec, verify) && GoneFromProc(pid)) {
        return false;
    }
    HandOut(rec, out);
    return true;
}

bool CProcMngPri::CreateProc(uint32_t pid, uint32_t ppid, CProcInfo*& out, bool force)
{
    if (pid == 0) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    ReapDelProcInfo();
    CProcInfo* rec = Lookup(pid);
    if (rec != nullptr && !force) {
        std::string path;
        std::string comm;
        bool havePath = CProcOs::GetProcPath(pid, path);
        bool haveComm = CProcOs::GetProcComm(pid, comm);
        if (!havePath && !haveComm) {
            return false;
        }
        if (path == rec->m_strPath && comm == rec->m_strComm) {
            HandOut(rec, out);
            return true;
        }
    }
    CProcItem item(pid, ppid);
    if (!CProcOs::GetProc(item)) {
        return false;
    }
    if (rec != nullptr && IsEqual(item, rec)) {
        HandOut(rec, out);
        return true;
    }
    return HandOutNew(CreateProc(item, false), out);
}

bool CProcMngPri::CreateProc(uint32_t pid, CProcItem& item, CProcInfo*& out, bool flag)
{
    (void)flag;
    if (pid == 0 || (item.m_nPPid == 0 && item.m_strCmdLine.empty())) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    ReapDelProcInfo();
    return HandOutNew(CreateProc(item, false), out);
}

bool CProcMngPri::CreateProc(uint32_t pid, CProcInfo*& out)
{
    if (pid == 0) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    ReapDelProcInfo();
    CProcItem item(pid, 0);
    if (!CProcOs::GetProc(item)) {
        return false;
    }
    return HandOutNew(CreateProc(item, true), out);
}

bool CProcMngPri::CreateProc(uint32_t pid, const stSimpleExecInfo& exec, CProcInfo*& out)
{
    if (pid == 0) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    CProcInfo* rec = Lookup(pid);
    if (rec == nullptr) {
        ReapDelProcInfo();
        return HandOutNew(CreateProc(exec), out);
    }
    if (rec->m_nRef < 2) {
        RefreshNode(rec);
        SetProcInfo(rec, exec);
        HandOut(rec, out);
        return true;
    }
    // Somebody else holds the record: they keep seeing the old data.
    if (CloneProcInfo(rec)) {
        SetProcInfo(rec, exec);
    }
    HandOut(rec, out);
    return true;
}

bool CProcMngPri::UpdateProc(uint32_t pid, CProcInfo*& out, CProcItem& item)
{
    if (pid == 0) {
        return false;
    }
    item.m_nPid = pid;
    if (!CProcOs::GetProc(item)) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    CProcInfo* rec = Lookup(pid);
    if (rec == nullptr) {
        return false;
    }
    item.m_nPPid = rec->m_nPPid;
    if (rec->m_nRef < 2) {
        RefreshNode(rec);
        SetProcInfo(rec, item, false);
    } else if (CloneProcInfo(rec)) {
        SetProcInfo(rec, item, false);
    }
    ++rec->m_nRef;
    out = rec;
    return true;
}

CProcExtInfo* CProcMngPri::GetProcExtInfo(CProcInfo* p)
{
    if (p == nullptr) {
        return nullptr;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    return p->m_pExtInfo;
}

bool CProcMngPri::CreateProcExtInfo(CProcInfo* p)
{
    if (p == nullptr) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    delete p->m_pExtInfo;
    p->m_pExtInfo = nullptr;
    CProcExtInfo* ext = new CProcExtInfo();
    std::string ignored;
    if (!CProcOs::GetProcExtInfo(p->m_nPid, ignored, ext)) {
        delete ext;
        BudgetUpdated(p);
        return false;
    }
    p->m_pExtInfo = ext;
    BudgetUpdated(p);
    return true;
}

void CProcMngPri::AppenFileStat(CProcInfo* p)
{
    if (p == nullptr) {
        return;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    if (p->m_pExtInfo == nullptr) {
        return;
    }
    std::string path = !p->m_strHostPath.empty() ? p->m_strHostPath : p->m_strPath;
    CProcOs::GetFileStat(path, p->m_pExtInfo);
}

void CProcMngPri::SetTimeStamp(CProcInfo* p, uint64_t stamp)
{
    if (p != nullptr) {
        hlx::CMutexLockUtil lock(m_mtxProc);
        p->m_ulTimeStamp = stamp;
    }
}

void CProcMngPri::SetQueueSizeRatio(long ratio)
{
    __atomic_store_n(&m_nQueueSizeRatio, static_cast<int32_t>(ratio), __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------- exit and reaping

void CProcMngPri::MoveToDelList(CProcInfo* rec)
{
    if (rec->m_bInSnap) {
        rec->m_bInSnap = false;
        --m_nSnapCount;
    }
    ListUnlink(rec);
    rec->m_nStatus = 2;
    rec->m_ulDelTime = hlx::ReadTickClock();
    ListAppend(m_listDel, rec);
}

void CProcMngPri::ClearExit()
{
    while (!ListEmpty(m_listLive)) {
        MoveToDelList(static_cast<CProcInfo*>(m_listLive.m_pNext));
    }
}

void CProcMngPri::ReapDelProcInfo()
{
    uint64_t now = hlx::ReadTickClock();
    if (now < m_ulLastReapTime + kReapIntervalMs) {
        return;
    }
    m_ulLastReapTime = now;
    while (!ListEmpty(m_listDel)) {
        CProcInfo* head = static_cast<CProcInfo*>(m_listDel.m_pNext);
        if (now < head->m_ulDelTime + kDeleteRetentionMs) {
            break;
        }
        ForceDelProcNode(head->m_nPid);
    }
}

void CProcMngPri::DelProcInfo(uint32_t pid)
{
    hlx::CMutexLockUtil lock(m_mtxProc);
    CProcInfo* rec = Lookup(pid);
    if (rec != nullptr) {
        MoveToDelList(rec);
    }
}

// ---------------------------------------------------------------- start-time identity

bool CProcMngPri::FindProcInfoByStartTime(uint32_t pid, uint64_t startNs, CProcInfo*& out,
                                          bool verify)
{
    if (pid == 0) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    CProcInfo* rec = Lookup(pid);
    if (rec == nullptr) {
        return false;
    }
    if (startNs != 0 && startNs != rec->m_ulStartNs) {
        if (rec->m_ulStartNs != 0) {
            return false;  // another process that got the same pid
        }
        if (rec->m_ulStartTicks != nsec_to_clock_t(startNs)) {
            return false;
        }
        rec->m_ulStartNs = startNs;
        HLX_LOG(hlx::HLX_LOG_INFO, "refresh start time:%u, %llu", pid,
                static_cast<unsigned long long>(startNs));
    }
    if (NeedsVerify(rec, verify) && GoneFromProc(pid)) {
        return false;
    }
    HandOut(rec, out);
    return true;
}

bool CProcMngPri::CreateProcByStartTime(uint32_t pid, uint64_t startNs, CProcInfo*& out)
{
    if (pid == 0) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    ReapDelProcInfo();
    CProcItem item(pid, 0);
    if (!CProcOs::GetProc(item)) {
        return false;
    }
    if (startNs != 0 && item.m_ulStartTicks != nsec_to_clock_t(startNs)) {
        HLX_LOG(hlx::HLX_LOG_WARN, "start time not match on create proc_info:%u, %llu, %llu", pid,
                static_cast<unsigned long long>(item.m_ulStartTicks),
                static_cast<unsigned long long>(nsec_to_clock_t(startNs)));
        return false;
    }
    CProcInfo* created = CreateProc(item, true);
    if (created != nullptr) {
        created->m_ulStartNs = startNs;
    }
    return HandOutNew(created, out);
}

std::string CProcMngPri::CreateProcUuid(uint32_t pid, uint64_t start)
{
    char text[48];
    std::snprintf(text, sizeof(text), "%u|%llu", pid, static_cast<unsigned long long>(start));
    return text;
}

void CProcMngPri::OnForkEvent(uint32_t pid, uint32_t ppid, uint64_t stamp, bool verify)
{
    if (pid == 0 || ppid == 0) {
        return;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    ReapDelProcInfo();
    CProcInfo* rec = new CProcInfo(pid, ppid, static_cast<uint32_t>(++m_nProcSeq));
    rec->m_ulTimeStamp = stamp;
    CProcInfo* parent = nullptr;
    if (!FindProcInfoByStartTime(ppid, 0, parent, verify)) {
        parent = nullptr;
        CreateProc(ppid, parent);
    }
    if (parent != nullptr) {
        rec->m_pParent = parent;
        rec->m_nLevel = parent->m_nLevel + 1;
        CopyOnFork(rec, parent);
    }
    rec->m_nStatus = 1;
    InsertOrFree(rec);
}

void CProcMngPri::OnForkEventByStartTime(uint32_t pid, uint32_t ppid, uint64_t startNs,
                                         uint64_t parentStartNs, bool verify)
{
    if (pid == 0) {
        return;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    ReapDelProcInfo();
    CProcInfo* rec = Lookup(pid);
    bool isNew = rec == nullptr || rec->m_ulStartNs != startNs;
    if (isNew) {
        rec = new CProcInfo(pid, ppid, static_cast<uint32_t>(++m_nProcSeq));
    } else {
        rec->m_nPPid = ppid;
    }
    rec->m_ulStartNs = startNs;
    rec->m_ulParentStartNs = parentStartNs;
    rec->m_ulStartTicks = nsec_to_clock_t(startNs);
    rec->m_ulStartTime = CProcOs::GetStartTime(rec->m_ulStartTicks);

    CProcInfo* parent = nullptr;
    if (!FindProcInfoByStartTime(ppid, parentStartNs, parent, verify)) {
        parent = nullptr;
        CreateProcByStartTime(ppid, parentStartNs, parent);
    }
    if (parent == rec) {
        // A fork event naming the process as its own parent: a self link would
        // keep the record alive for ever.
        PutProcInfoNoLock(parent);
        parent = nullptr;
    }
    if (parent != nullptr) {
        SetParent(rec, parent);
        if (isNew) {
            CopyOnFork(rec, parent);
        }
    }
    rec->m_nStatus = 1;
    if (isNew) {
        InsertOrFree(rec);
    }
}

bool CProcMngPri::CreateProc(uint32_t pid, uint64_t startNs, uint64_t parentStartNs,
                             const stSimpleExecInfo& exec, CProcInfo*& out)
{
    if (pid == 0) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    auto setTimes = [&](CProcInfo* r) {
        r->m_ulStartNs = startNs;
        r->m_ulParentStartNs = parentStartNs;
        r->m_ulStartTicks = nsec_to_clock_t(startNs);
        r->m_ulStartTime = CProcOs::GetStartTime(r->m_ulStartTicks);
    };
    CProcInfo* rec = Lookup(pid);
    if (rec == nullptr) {
        ReapDelProcInfo();
        CProcInfo* created = CreateProc(exec);
        if (created != nullptr) {
            setTimes(created);
        }
        return HandOutNew(created, out);
    }
    CProcInfo* target = rec;
    bool isNew = false;
    if (rec->m_nRef < 2) {
        if (rec->m_ulStartNs == startNs) {
            RefreshNode(rec);
        } else {
            HLX_LOG(hlx::HLX_LOG_WARN, "pid rotation only fork:%u, %llu, %llu", pid,
                    static_cast<unsigned long long>(startNs),
                    static_cast<unsigned long long>(rec->m_ulStartNs));
            target = new CProcInfo(pid, exec.m_nPPid, static_cast<uint32_t>(++m_nProcSeq));
            isNew = true;
        }
    } else if (rec->m_ulStartNs != startNs) {
        HLX_LOG(hlx::HLX_LOG_WARN, "pid rotation:%u, %llu, %llu", pid,
                static_cast<unsigned long long>(startNs),
                static_cast<unsigned long long>(rec->m_ulStartNs));
        target = new CProcInfo(pid, exec.m_nPPid, static_cast<uint32_t>(++m_nProcSeq));
        isNew = true;
    } else if (rec->m_ulTimeStamp >= exec.m_ulTimeStamp) {
        return true;  // a late event for a record that already saw a newer one
    } else if (!CloneProcInfo(target)) {
        HandOut(rec, out);
        return true;
    }
    SetProcInfo(target, exec);
    ++target->m_nRef;
    setTimes(target);
    out = target;
    if (isNew) {
        target->m_nStatus = 1;
        if (!InsertOrFree(target)) {
            out = nullptr;
            return false;
        }
    }
    return true;
}

bool CProcMngPri::CreateTmpProc(uint32_t pid, uint32_t ppid, uint64_t stamp, CProcInfo* parent)
{
    if (pid == 0) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    ReapDelProcInfo();
    CProcInfo* rec = new CProcInfo(pid, ppid, static_cast<uint32_t>(++m_nProcSeq));
    rec->m_ulTimeStamp = stamp;
    if (!InsertOrFree(rec)) {
        return false;
    }
    rec->m_pParent = parent;  // the caller's reference moves into the link
    rec->m_nStatus = 1;
    if (parent != nullptr) {
        rec->m_strCmdLine = parent->m_strCmdLine;
        rec->m_strPath = parent->m_strPath;
        rec->m_strCgroup = parent->m_strCgroup;
        rec->m_nLevel = parent->m_nLevel + 1;
    } else if (CProcOs::GetCmdAndIndex(pid, rec->m_strCmdLine, rec->m_strCmdIndex)) {
        if (CProcOs::GetProcPath(pid, rec->m_strPath)) {
            CProcOs::GetCgroup(pid, rec->m_strCgroup);
        }
    }
    BudgetUpdated(rec);
    return true;
}

// ---------------------------------------------------------------- parent and command chains

CProcInfo* CProcMngPri::GetParent(CProcInfo* p)
{
    if (p == nullptr) {
        return nullptr;
    }
    uint32_t ppid = 0;
    uint64_t parentStartNs = 0;
    {
        hlx::CMutexLockUtil lock(m_mtxProc);
        if (p->m_pParent != nullptr) {
            ++p->m_pParent->m_nRef;
            return p->m_pParent;
        }
        ppid = p->m_nPPid;
        parentStartNs = p->m_ulParentStartNs;
    }
    CProcInfo* found = nullptr;
    if (!FindProcInfoByStartTime(ppid, parentStartNs, found, false)) {
        return nullptr;
    }
    return found;
}

CProcInfo* CProcMngPri::GetService(CProcInfo* p)
{
    if (p == nullptr) {
        return nullptr;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    if (p->m_pService != nullptr) {
        ++p->m_pService->m_nRef;
    }
    return p->m_pService;
}

void CProcMngPri::SetCmdChainTooLong(bool on)
{
    __atomic_store_n(&m_bCmdChainTooLong, on, __ATOMIC_RELAXED);
}

bool CProcMngPri::ComputeCmdChain(CProcInfo* p)
{
    if (p == nullptr) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    std::vector<uint32_t> visited;
    bool ok = p->ComputeCmdChain(visited);
    if (m_pBudgetAdapter != nullptr) {
        // The computation may have filled the chain of every ancestor.
        std::vector<uint32_t> seen;
        for (CProcInfo* r = p; r != nullptr; r = r->m_pParent) {
            if (std::find(seen.begin(), seen.end(), r->m_nPid) != seen.end()) {
                break;
            }
            seen.push_back(r->m_nPid);
            BudgetUpdated(r);
        }
    }
    return ok;
}

void CProcMngPri::DumpCmdChain(CProcInfo* p)
{
    if (p != nullptr) {
        hlx::CMutexLockUtil lock(m_mtxProc);
        p->DumpCmdChain();
    }
}

void CProcMngPri::ClearService(CProcInfo* p)
{
    if (p != nullptr) {
        hlx::CMutexLockUtil lock(m_mtxProc);
        DropFormerLink(p, p->ClearService());
    }
}

void CProcMngPri::ClearParent(CProcInfo* p)
{
    if (p != nullptr) {
        hlx::CMutexLockUtil lock(m_mtxProc);
        DropFormerLink(p, p->ClearParent());
    }
}

void CProcMngPri::ClearCmdChain(CProcInfo* p)
{
    if (p != nullptr) {
        hlx::CMutexLockUtil lock(m_mtxProc);
        p->m_listCmdChain.clear();
        p->m_strCmdChain.clear();
        BudgetUpdated(p);
    }
}

void CProcMngPri::ComputeCmdChainString(CProcInfo* p)
{
    if (p != nullptr) {
        hlx::CMutexLockUtil lock(m_mtxProc);
        p->ComputeCmdChainString();
        BudgetUpdated(p);
    }
}

void CProcMngPri::ClearProcRelationCache()
{
    HLX_LOG(hlx::HLX_LOG_INFO, "on clear proc relation cache.");
    hlx::CMutexLockUtil lock(m_mtxProc);
    // Releasing links can run exit handlers, which may call back into the
    // table; walk a copy of the keys.
    std::vector<uint32_t> pids;
    pids.reserve(m_mapProc.size());
    for (const auto& entry : m_mapProc) {
        pids.push_back(entry.first);
    }
    for (uint32_t pid : pids) {
        CProcInfo* rec = Lookup(pid);
        if (rec != nullptr) {
            ClearService(rec);
            ClearParent(rec);
            ClearCmdChain(rec);
        }
    }
}

void CProcMngPri::CheckProcParent(CProcInfo* p)
{
    if (p == nullptr) {
        return;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    if (p->m_bParentChecked) {
        return;
    }
    CProcInfo* parent = p->m_pParent;
    bool confirmed = false;
    if (p->m_ulStartNs != 0) {
        confirmed = parent != nullptr && parent->m_ulStartNs != 0;
    } else if (parent != nullptr && p->m_llOrder >= parent->m_llOrder &&
               !parent->m_strPath.empty()) {
        uint64_t childTicks = CProcOs::GetProcStartTime(p->m_nPid, true);
        uint64_t parentTicks = CProcOs::GetProcStartTime(p->m_nPPid, true);
        if (childTicks != 0 && parentTicks != 0 && childTicks >= parentTicks) {
            std::string path;
            confirmed = CProcOs::GetProcPath(p->m_nPPid, path) && !path.empty() &&
                        path == parent->m_strPath;
        }
    }
    p->m_bParentChecked = confirmed;
}

// ---------------------------------------------------------------- container attribution

// GetDockerByPid and MergeDockerInfo live in ProcMngPri_Docker.cpp.

// ---------------------------------------------------------------- thread-id cache

void CProcMngPri::SetWallClockForTest(std::function<time_t()> clock)
{
    m_fnWallClock = std::move(clock);
}

time_t CProcMngPri::WallNow()
{
    return m_fnWallClock ? m_fnWallClock() : time(nullptr);
}

void CProcMngPri::AddTidCache(uint32_t tid, uint32_t tgid, uint64_t start)
{
    hlx::CMutexLockUtil lock(m_mtxTid);
    time_t now = WallNow();
    auto it = m_mapTid.find(tid);
    if (it != m_mapTid.end()) {
        it->second.m_nTgid = tgid;
        it->second.m_ulStartTime = start;
        it->second.m_tLastAccess = now;
        return;
    }
    if (m_mapTid.size() >= kTidCacheLimit) {
        HLX_LOG(hlx::HLX_LOG_INFO, "on clear tid cache...");
        // Sorting once and dropping 30 % keeps the eviction rare.
        std::vector<std::pair<time_t, uint32_t>> byAccess;
        byAccess.reserve(m_mapTid.size());
        for (const auto& entry : m_mapTid) {
            byAccess.emplace_back(entry.second.m_tLastAccess, entry.first);
        }
        std::sort(byAccess.begin(), byAccess.end());
        size_t drop = static_cast<size_t>(static_cast<double>(byAccess.size()) * 0.3);
        for (size_t i = 0; i < drop; ++i) {
            m_mapTid.erase(byAccess[i].second);
        }
    }
    stTidNode node;
    node.m_nTgid = tgid;
    node.m_ulStartTime = start;
    node.m_tLastAccess = now;
    m_mapTid[tid] = node;
}

bool CProcMngPri::GetTgidByTid(uint32_t tid, uint32_t& tgid, uint64_t& start)
{
    hlx::CMutexLockUtil lock(m_mtxTid);
    auto it = m_mapTid.find(tid);
    if (it == m_mapTid.end()) {
        return false;
    }
    tgid = it->second.m_nTgid;
    start = it->second.m_ulStartTime;
    it->second.m_tLastAccess = WallNow();
    return true;
}

void CProcMngPri::DelTgidByTid(uint32_t tid)
{
    hlx::CMutexLockUtil lock(m_mtxTid);
    m_mapTid.erase(tid);
}

void CProcMngPri::ClearTidCache()
{
    HLX_LOG(hlx::HLX_LOG_INFO, "on clear tid cache.");
    hlx::CMutexLockUtil lock(m_mtxTid);
    m_mapTid.clear();
}

void CProcMngPri::InitProcTid(uint32_t pid)
{
    hlx::IProcessUtil* util = hlx::GetProcessUtil();
    if (util == nullptr) {
        return;
    }
    std::vector<uint64_t> tids;
    util->GetThreadIds(pid, tids);
    uint64_t start = CProcOs::GetProcStartTime(pid, true) * 10000ull;
    for (uint64_t tid : tids) {
        AddTidCache(static_cast<uint32_t>(tid), pid, start);
    }
}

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
                    InsertToSnap(item);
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

void CProcMngPri::InsertToSnap(CProcItem& item)
{
    if (m_nSnapCount > kSnapListMax) {
        return;
    }
    CProcInfo* rec = CreateProc(item, true);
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
    if (pid == 0) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    CProcInfo* rec = Lookup(pid);
    if (rec == nullptr) {
        return false;
    }
    if (!rec->m_bInSnap) {
        out = nullptr;
        return false;
    }
    ++rec->m_nRef;
    out = rec;
    return true;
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

// ---------------------------------------------------------------- monitoring

std::string CProcMngPri::GetMonitorInfo()
{
    long long cut = static_cast<long long>(
        __atomic_exchange_n(&g_nCmdChainTooLongCount, 0, __ATOMIC_RELAXED));
    uint32_t procInfoNum = static_cast<uint32_t>(__atomic_load_n(&g_nProcInfoNum, __ATOMIC_RELAXED));
    uint32_t cacheSize = 0;
    uint32_t snapCount = 0;
    uint32_t cacheLength = 0;
    int32_t initState = 0;
    {
        hlx::CMutexLockUtil lock(m_mtxProc);
        cacheSize = static_cast<uint32_t>(m_mapProc.size());
        snapCount = m_nSnapCount;
        for (const auto& entry : m_mapProc) {
            cacheLength += static_cast<uint32_t>(entry.second->m_strCmdChain.size());
            cacheLength += static_cast<uint32_t>(entry.second->m_strCmdLine.size());
        }
        initState = m_nSnapInitState;
    }
    char line[256];
    std::snprintf(line, sizeof(line),
                  "ProcMng==>ProcCacheSize:%u,SnapProcSize:%u,cmd_chain_too_long:%lld,"
                  "ProcInfoSize:%u,ProcCacheLength:%u,ProcSnapInit:%d",
                  cacheSize, snapCount, cut, procInfoNum, cacheLength, initState);
    return line;
}

namespace {

struct QueueCounters {
    uint64_t push = 0;
    uint64_t drop = 0;
    uint64_t reasons[9] = {};
};

// Previous counters between two exception reports, process-wide.
struct ExceptionState {
    hlx::CMutexUtil mtxQueues;
    std::map<std::string, QueueCounters> queues;
    hlx::CMutexUtil mtxLocalCache;
    uint64_t savedSum = 0;
    uint64_t replayOk = 0;
};

ExceptionState& GetExceptionState()
{
    static ExceptionState* s_state = new ExceptionState();  // lives to process exit
    return *s_state;
}

// A counter below its previous value was reset: its current value is the delta.
uint64_t CounterDelta(uint64_t now, uint64_t before)
{
    return now >= before ? now - before : now;
}

std::string SanitizeQueueName(const std::string& name)
{
    if (name.empty()) {
        return "unknown";
    }
    std::string out = name;
    for (char& c : out) {
        bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '_';
        if (!keep) {
            c = '_';
        }
    }
    return out;
}

void SetFigure(std::map<std::string, std::string>& info, const std::string& key, uint64_t value)
{
    info[key] = std::to_string(value);
}

void ReportFigure(std::map<std::string, std::string>& info, const std::string& key, int64_t value)
{
    CMtIntf::AddExceptonInfo(key, value, false, true);
    info.emplace(key, std::to_string(value));
}

// Bit of each drop reason 1..9 in the per-queue "drop_reason" mask.
constexpr uint32_t kReasonBit[9] = {1, 2, 16, 4, 32, 64, 8, 128, 256};

}  // namespace

bool CProcMngPri::GetExceptionInfo(std::map<std::string, std::string>& info)
{
    info.emplace("quillmarkmonitor_proc_info_num",
                 std::to_string(__atomic_load_n(&g_nProcInfoNum, __ATOMIC_RELAXED)));
    SmartQueueManager* queues = CSingleton<SmartQueueManager>::m_pInstance;
    if (queues == nullptr) {
        return true;
    }
    MemoryBudgetManager* budget = queues->budget();
    if (budget != nullptr) {
        int state = budget->state();
        ReportFigure(info, "smartqueue_mem_degraded", state > 0 ? 1 : 0);
        ReportFigure(info, "smartqueue_mem_state", state);
        ReportFigure(info, "smartqueue_mem_usage_percent", budget->usagePercent());
        ReportFigure(info, "smartqueue_mem_estimated_rss", static_cast<int64_t>(budget->effectiveUsage()));
        ReportFigure(info, "smartqueue_mem_actual_rss", static_cast<int64_t>(budget->processMemoryUsage()));
        ReportFigure(info, "smartqueue_mem_queue_usage", static_cast<int64_t>(budget->currentUsage()));
        ReportFigure(info, "smartqueue_mem_limit", static_cast<int64_t>(budget->totalLimit()));
    }

    std::vector<QueueStat> stats;
    queues->fillAllStats(stats);
    SmartQueueLocalCacheStats local;
    getSmartQueueLocalCacheStatsSnapshot(local);
    uint64_t push = 0;
    uint64_t pop = 0;
    uint64_t drop = 0;
    uint64_t reasons[9] = {};
    uint64_t cleanupCount = 0;
    uint64_t cleanupBytes = 0;
    for (const QueueStat& s : stats) {
        push += s.pushTotal;
        pop += s.popTotal;
        drop += s.dropTotal;
        for (int r = 0; r < 9; ++r) {
            reasons[r] += s.drops[r];
        }
        cleanupCount += s.pressureCleanupCount;
        cleanupBytes += s.pressureCleanupBytes;
    }
    uint64_t saved = local.savedFromDrop + local.savedFromCleanup;
    uint64_t uncached = drop > saved ? drop - saved : 0;
    SetFigure(info, "smartqueue_queue_count", stats.size());
    SetFigure(info, "smartqueue_push_total", push);
    SetFigure(info, "smartqueue_pop_total", pop);
    SetFigure(info, "smartqueue_drop_total", drop);
    SetFigure(info, "smartqueue_uncached_drop_total", uncached);
    SetFigure(info, "smartqueue_drop_global_mem", reasons[0]);
    SetFigure(info, "smartqueue_drop_queue_mem", reasons[1]);
    SetFigure(info, "smartqueue_drop_queue_cnt", reasons[2]);
    SetFigure(info, "smartqueue_drop_oversized", reasons[3]);
    SetFigure(info, "smartqueue_drop_expired", reasons[4]);
    SetFigure(info, "smartqueue_drop_overwrite", reasons[5]);
    SetFigure(info, "smartqueue_drop_pressure", reasons[6]);
    SetFigure(info, "smartqueue_drop_invalid", reasons[7]);
    SetFigure(info, "smartqueue_drop_not_init", reasons[8]);
    SetFigure(info, "smartqueue_pressure_cleanup_count", cleanupCount);
    SetFigure(info, "smartqueue_pressure_cleanup_bytes", cleanupBytes);

    ExceptionState& state = GetExceptionState();
    for (const QueueStat& s : stats) {
        std::string prefix = "smartqueue_queue_" + SanitizeQueueName(s.name) + "_";
        hlx::CMutexLockUtil lock(state.mtxQueues);
        QueueCounters& before = state.queues[SanitizeQueueName(s.name)];
        uint32_t mask = 0;
        for (int r = 0; r < 9; ++r) {
            if (CounterDelta(s.drops[r], before.reasons[r]) != 0) {
                mask |= kReasonBit[r];
            }
            before.reasons[r] = s.drops[r];
        }
        SetFigure(info, prefix + "push", CounterDelta(s.pushTotal, before.push));
        SetFigure(info, prefix + "drop", CounterDelta(s.dropTotal, before.drop));
        SetFigure(info, prefix + "count", s.count);
        SetFigure(info, prefix + "drop_reason", mask);
        before.push = s.pushTotal;
        before.drop = s.dropTotal;
    }
    {
        hlx::CMutexLockUtil lock(state.mtxLocalCache);
        uint64_t savedDelta = CounterDelta(saved, state.savedSum);
        uint64_t replayDelta = CounterDelta(local.replayOk, state.replayOk);
        state.savedSum = saved;
        state.replayOk = local.replayOk;
        SetFigure(info, "smartqueue_local_cache_enabled", local.enabled ? 1 : 0);
        SetFigure(info, "smartqueue_local_cache_used_bytes", local.usedBytes);
        SetFigure(info, "smartqueue_local_cache_saved_delta", savedDelta);
        SetFigure(info, "smartqueue_local_cache_replay_ok_delta", replayDelta);
    }
    return true;
}
