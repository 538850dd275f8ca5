// Fork and exit: the delete list and its reaping, and the records known by
// pid and start time that fork events create.
#include "proc/ProcMngPri.h"

#include <cstdio>

#include "host/HlxLog.h"
#include "host/HlxTickClock.h"
#include "proc/Proc_linux.h"

namespace {

// Exited records stay findable this long, reaped at most once a second.
constexpr uint64_t kReapIntervalMs = 1000;
// Five minutes: a record moved at tick 1,000,000 can be reaped from 1,300,000 on.
constexpr uint64_t kDeleteRetentionMs = 300000;

}  // namespace

// ---------------------------------------------------------------- exit and reaping

void CProcMngPri::MoveToDelList(CProcInfo* rec)
{
    // m_nSnapCount counts the records with this flag set; clearing it here keeps a second move of
    // the same record from lowering the count twice.
    if (rec->m_bInSnap) {
        rec->m_bInSnap = false;
        --m_nSnapCount;
    }
    // A record is on one list at a time, so it leaves its present list first. Moving one already
    // on the delete list restarts its retention. The pid table is not touched, so Lookup still
    // finds the record afterwards.
    ListUnlink(rec);
    rec->m_nStatus = 2;
    // Stamped just before the append, which keeps m_listDel sorted by deletion time;
    // ReapDelProcInfo relies on that order.
    rec->m_ulDelTime = hlx::ReadTickClock();
    ListAppend(m_listDel, rec);
}

void CProcMngPri::ClearExit()
{
    // Ends because each move takes the head off the live list. No lock is taken here.
    while (!ListEmpty(m_listLive)) {
        MoveToDelList(static_cast<CProcInfo*>(m_listLive.m_pNext));
    }
}

void CProcMngPri::ReapDelProcInfo()
{
    uint64_t now = hlx::ReadTickClock();
    // Called on fork events and on creation of records, so most of the cost is avoided by this
    // early return when the last pass was under a second ago.
    if (now < m_ulLastReapTime + kReapIntervalMs) {
        return;
    }
    m_ulLastReapTime = now;
    while (!ListEmpty(m_listDel)) {
        CProcInfo* head = static_cast<CProcInfo*>(m_listDel.m_pNext);
        // The oldest record is at the head, so the first one still within its retention ends the
        // pass.
        if (now < head->m_ulDelTime + kDeleteRetentionMs) {
            break;
        }
        // The head is read again on each turn, so the loop advances only because this call takes
        // it off the list.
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
    return WithRecord(pid, [&](CProcInfo* rec) {
        // A startNs of 0 means the caller does not know the start time, and any record with this
        // pid matches.
        if (startNs != 0 && startNs != rec->m_ulStartNs) {
            if (rec->m_ulStartNs != 0) {
                return false;  // another process that got the same pid
            }
            // A record without a nanosecond start is compared in clock ticks, the coarser unit. At
            // 100 ticks a second, 5,000,000,000 ns must equal 500 ticks. On a match the exact
            // value is adopted, and later lookups compare in nanoseconds.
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
    });
}

bool CProcMngPri::CreateProcByStartTime(uint32_t pid, uint64_t startNs, CProcInfo*& out)
{
    return WithProcItem(pid, [&](CProcItem& item) {
        // The item describes whichever process has the pid now, which may not be the one the event
        // spoke of; the ticks tell them apart. With startNs 0 there is nothing to compare and the
        // item is accepted.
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
    });
}

std::string CProcMngPri::CreateProcUuid(uint32_t pid, uint64_t start)
{
    // The longest result is 10 digits, the bar, 20 digits and the terminator: 32 bytes.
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
    // This event carries no parent start time, so 0 accepts any record of ppid. If none is found,
    // one is created; if that fails too, the child is inserted without a parent link.
    if (!FindProcInfoByStartTime(ppid, 0, parent, verify)) {
        parent = nullptr;
        CreateProc(ppid, parent);
    }
    if (parent != nullptr) {
        // The reference obtained with the parent is not put back: it now belongs to the link.
        rec->m_pParent = parent;
        rec->m_nLevel = parent->m_nLevel + 1;
        CopyOnFork(rec, parent);
    }
    rec->m_nStatus = 1;
    // Comes last, since the record may be freed here and must not be used afterwards.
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
    // Pid and start time together identify a process. A repeated event with the same start updates
    // the known record; any other start, including a recorded 0 against a real value, makes a new
    // one.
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
        // Only a new record inherits the parent's data; a repeated event must not replace what a
        // known record has gathered since its fork.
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
    // Below two references the record can be refreshed in place. From two on, another holder may
    // be using it, so the same process's newer exec goes to the target left by CloneProcInfo. A
    // differing start time means pid reuse and gives a new record in both branches.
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
        // Without a clone the caller gets the existing record, and the exec data is not applied to
        // it.
        HandOut(rec, out);
        return true;
    }
    SetProcInfo(target, exec);
    // This reference is the caller's, taken before the record enters the table. If the insertion
    // fails the record is gone, so out is reset to null.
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
    // Inserted before the parent is linked, so on failure the caller still owns its reference to
    // the parent.
    if (!InsertOrFree(rec)) {
        return false;
    }
    rec->m_pParent = parent;  // the caller's reference moves into the link
    rec->m_nStatus = 1;
    // With a parent, its texts stand in for the child's and /proc is not read. Without one, each
    // read is tried only if the one before it succeeded.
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
    // The strings were filled after the insertion, so the budget has to hear of the new size.
    BudgetUpdated(rec);
    return true;
}
