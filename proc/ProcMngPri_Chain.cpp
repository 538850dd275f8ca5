// Parents, services and the command chain of a record.
#include "proc/ProcMngPri.h"

#include <algorithm>

#include "host/HlxLog.h"
#include "proc/Proc_linux.h"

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
        // A parent already linked is handed out with a reference of its own, counted under the
        // lock so that the link cannot be dropped between reading the pointer and raising m_nRef.
        if (p->m_pParent != nullptr) {
            ++p->m_pParent->m_nRef;
            return p->m_pParent;
        }
        ppid = p->m_nPPid;
        parentStartNs = p->m_ulParentStartNs;
    }
    CProcInfo* found = nullptr;
    // Without a link the parent is searched for by pid and start time, after the lock scope above
    // has closed. A parentStartNs of 0 accepts whatever record has that pid. The result is not
    // stored in p, so each later call without a link searches again.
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
    // The flag is written without m_mtxProc, so it is atomic; relaxed order is enough only while
    // no other data depends on seeing this store first.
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
        // Parent links can form a loop, so the walk stops at the first pid met twice: for 30 -> 20
        // -> 30 it updates 30 and 20, then ends.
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
        // The result of the record's own ClearService goes straight to DropFormerLink under one
        // lock, so no other holder of the lock sees the step in between.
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
        // The list and the string are two forms of one chain and are emptied together; the budget
        // is told afterwards, when the sizes have changed.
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
    // Held across the whole walk, while ClearService, ClearParent and ClearCmdChain take it again
    // on the same thread: the mutex has to be re-entrant.
    hlx::CMutexLockUtil lock(m_mtxProc);
    // Releasing links can run exit handlers, which may call back into the
    // table; walk a copy of the keys.
    std::vector<uint32_t> pids;
    pids.reserve(m_mapProc.size());
    for (const auto& entry : m_mapProc) {
        pids.push_back(entry.first);
    }
    for (uint32_t pid : pids) {
        // Looked up afresh for each pid, because releasing an earlier record's links may have
        // removed this one from the table.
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
    // Only a confirmed parent is final. A failed check leaves the flag false, and the next call
    // tries again.
    if (p->m_bParentChecked) {
        return;
    }
    CProcInfo* parent = p->m_pParent;
    bool confirmed = false;
    // A record with a nanosecond start time needs no read of /proc: it is enough that the linked
    // parent has one too.
    if (p->m_ulStartNs != 0) {
        confirmed = parent != nullptr && parent->m_ulStartNs != 0;
    } else if (parent != nullptr && p->m_llOrder >= parent->m_llOrder &&
               !parent->m_strPath.empty()) {
        uint64_t childTicks = CProcOs::GetProcStartTime(p->m_nPid, true);
        uint64_t parentTicks = CProcOs::GetProcStartTime(p->m_nPPid, true);
        // A parent cannot start after its child. A child at tick 500 and a parent pid at tick 700
        // means the parent's pid was reused; equal ticks pass, since both may start within one
        // tick.
        if (childTicks != 0 && parentTicks != 0 && childTicks >= parentTicks) {
            std::string path;
            confirmed = CProcOs::GetProcPath(p->m_nPPid, path) && !path.empty() &&
                        path == parent->m_strPath;
        }
    }
    p->m_bParentChecked = confirmed;
}
