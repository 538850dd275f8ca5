// The process manager: lifecycle, reference counting, handlers and budget
// hooks. The rest of it lives in the ProcMngPri_*.cpp files, one concern each.
#include "proc/ProcMngPri.h"

#include <algorithm>

#include "budget/ModuleCommon/SmartQueue/proc_info_budget_adapter.h"
#include "host/HlxLog.h"
#include "host/HlxTickClock.h"
#include "host/Singleton.h"
#include "host/SmartQueue.h"
#include "proc/Proc_linux.h"

CProcMng* CProcMng::m_pPriv = nullptr;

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
    ReportExitLocked(p->m_nPid, p->m_ulStartTicks);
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

void CProcMngPri::ReportExitLocked(uint32_t pid, uint64_t startTicks)
{
    for (IProcEvent* h : m_listEventHndl) {
        ReportExitTo(h, pid, startTicks);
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

// ---------------------------------------------------------------- container attribution

// GetDockerByPid and MergeDockerInfo live in ProcMngPri_Docker.cpp.
