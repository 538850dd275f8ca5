// The process table: lookups, insertion with LRU eviction, copy on write, the
// CreateProc forms and the extended information of a record.
#include "proc/ProcMngPri.h"

#include <ctime>

#include "budget/ModuleCommon/SmartQueue/proc_info_budget_adapter.h"
#include "proc/Proc_linux.h"

namespace {

// Table capacity at ratio 100.
constexpr uint32_t kTableBaseCapacity = 6144;

}  // namespace

// ---------------------------------------------------------------- table internals

CProcInfo* CProcMngPri::Lookup(uint32_t pid)
{
    auto it = m_mapProc.find(pid);
    return it != m_mapProc.end() ? it->second : nullptr;
}

// Moves the record to the tail of the live list, so the head that LruReapOne takes is the one
// unused for longest. A snapshot record stays where it is, because m_bInSnap must agree with its
// place on m_listSnap.
void CProcMngPri::RefreshNode(CProcInfo* rec)
{
    if (!rec->m_bInSnap) {
        ListUnlink(rec);
        ListAppend(m_listLive, rec);
    }
}

// The reference added here belongs to the caller, who has to give it back. Callers hold m_mtxProc,
// since both the count and the lists change.
void CProcMngPri::HandOut(CProcInfo* rec, CProcInfo*& out)
{
    ++rec->m_nRef;
    RefreshNode(rec);
    out = rec;
}

bool CProcMngPri::HandOutNew(CProcInfo* created, CProcInfo*& out)
{
    // Null means the insertion was refused; out is then left as the caller passed it.
    if (created == nullptr) {
        return false;
    }
    // Status 1 is what ClearExitSnap leaves on a record that a scan has yet to confirm; a matching
    // scan sets it to 0.
    created->m_nStatus = 1;
    HandOut(created, out);
    return true;
}

// Takes the record out of its list and the table, then drops the table's own reference. Anyone
// still holding a reference keeps a valid record that can no longer be found by pid.
void CProcMngPri::ForceDelProcNode(uint32_t pid)
{
    auto it = m_mapProc.find(pid);
    if (it == m_mapProc.end()) {
        return;
    }
    CProcInfo* rec = it->second;
    ListUnlink(rec);
    m_mapProc.erase(it);
    // Flag and counter change together, because InsertToSnap stops adding records on the strength
    // of m_nSnapCount.
    if (rec->m_bInSnap) {
        rec->m_bInSnap = false;
        --m_nSnapCount;
    }
    // Comes last, as this may destroy the record.
    PutProcInfoNoLock(rec);
}

// Picks the head of the first list that isn't empty: records already waiting for deletion, then
// live ones, and snapshot records when nothing else is left.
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

// On success the table owns rec. On false the table still holds what it held before, and rec
// remains the caller's to free.
bool CProcMngPri::InsertProc(CProcInfo* rec)
{
    uint32_t pid = rec->m_nPid;
    if (m_pBudgetAdapter != nullptr) {
        CProcInfo* old = Lookup(pid);
        bool released = false;
        // The bytes of the record about to be replaced are released before the new one is charged,
        // so a replacement doesn't need budget for both at once.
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
    // Removing the same pid before the capacity test means that replacing a record in a full table
    // evicts no other process.
    ForceDelProcNode(pid);
    if (!m_mapProc.empty()) {
        uint32_t ratio = static_cast<uint32_t>(__atomic_load_n(&m_nQueueSizeRatio, __ATOMIC_RELAXED));
        // A ratio of 50 gives 50 * 6144 / 100 = 3072 records. One record at most is evicted per
        // insertion, so a table already above a lowered limit stops growing here but does not
        // shrink. A limit of 0 evicts one record for each one added.
        uint32_t limit = ratio * kTableBaseCapacity / 100u;
        if (limit == 0 || m_mapProc.size() >= limit) {
            LruReapOne();
        }
    }
    m_mapProc[pid] = rec;
    // New records start at the recently used end of the live list; SwitchToSnap moves them on if
    // they belong to the snapshot.
    ListAppend(m_listLive, rec);
    return true;
}

bool CProcMngPri::InsertOrFree(CProcInfo* rec)
{
    // On failure rec is freed below, so callers must not touch it after a false result.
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
    // The sequence tells apart two records that had the same pid; InitSnap relies on it to know
    // which ones it has enriched.
    uint32_t seq = static_cast<uint32_t>(++m_nProcSeq);
    CProcInfo* rec = new CProcInfo(item.m_nPid, item.m_nPPid, seq);
    // Filled before insertion, so the budget adapter is given the record with its strings in
    // place.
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

}  // namespace

bool CProcMngPri::GoneFromProc(uint32_t pid)
{
    std::string path;
    CProcOs::GetProcPath(pid, path);
    // Whatever the reason for an empty path, the process counts as gone.
    return path.empty();
}

void CProcMngPri::SetProcInfo(CProcInfo* rec, CProcItem& item, bool withCmdLine)
{
    SetImage(rec, item);
    // The extra read happens just when the item brought no command line; callers that pass false
    // accept an empty one.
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
    // CreateProc for an exec event gets here with m_mtxProc already held, so the mutex has to
    // allow the same thread to lock it again.
    hlx::CMutexLockUtil lock(m_mtxProc);
    CProcExtInfo* ext = rec->m_pExtInfo;
    if (ext != nullptr) {
        // These values describe the program before the exec and must not survive in a reused
        // block.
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
    // From here the values are the process's own, so the next exec event overwrites them without
    // the inherited case.
    ext->m_bInherited = false;
    rec->m_pExtInfo = ext;
    BudgetUpdated(rec);
    return true;
}

// Copy on write: the copy takes the source's place in the table and rec is redirected to it. The
// caller must know of a reference besides the table's, because InsertProc drops the table's one
// and would otherwise free the source. On false, rec still points to the source.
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
        // The copied pointers are counted links, so parent and service each need one more
        // reference for the copy.
        ++copy->m_pParent->m_nRef;
        if (copy->m_pParent->m_pExtInfo != nullptr) {
            CProcExtInfo* ext = new CProcExtInfo();
            // Just uid and sid come over, taken from the parent and marked inherited so that an
            // exec event without a uid keeps them.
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
    // For a record in any other status a different start time is no mismatch; UpdateProcSnap then
    // stores the scanned times in the record.
    if (rec->m_nStatus == 2 && item.m_ulStartTime != rec->m_ulStartTime) {
        return false;
    }
    return true;
}

// A forked child runs its parent's program until it calls exec, so it starts with the parent's
// image, container and credentials.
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
        // The child owns its block, so the old one is freed before the pointer is replaced. A
        // parent without a block leaves the child's untouched.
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
        // InitProcTid computes thread start times with the same expression; change both together
        // or the two values stop matching.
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

// Releases the old link's reference but adds none for the new one, so the caller must already have
// counted parent. A record that is its own parent holds no reference to release, and a null parent
// leaves the level as it was.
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
        // Raising the count to 1 lets the normal release bring it back to 0 and run the usual
        // destruction.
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
        // The caller must release this reference. Unlike HandOut, a peek leaves the record's place
        // in the lists alone, so it doesn't put off eviction.
        ++rec->m_nRef;
    }
    return rec;
}

void CProcMngPri::GetTablePids(std::vector<uint32_t>& pids)
{
    hlx::CMutexLockUtil lock(m_mtxProc);
    // The pids are appended to whatever the caller passed in, and may be out of date once the lock
    // is released.
    pids.reserve(pids.size() + m_mapProc.size());
    for (const auto& entry : m_mapProc) {
        pids.push_back(entry.first);
    }
}

bool CProcMngPri::FindProcInfo(uint32_t pid, CProcInfo*& out, bool verify)
{
    return WithRecord(pid, [&](CProcInfo* rec) {
        // The /proc lookup runs just for records that need it. A vanished process gives false, but
        // its record stays in the table.
        if (NeedsVerify(rec, verify) && GoneFromProc(pid)) {
            return false;
        }
        HandOut(rec, out);
        return true;
    });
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
        // Neither path nor comm could be read, so the process is taken as gone. One of them is
        // enough to go on: a record with an empty path still matches if the path is empty again
        // and comm is the same.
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
    // force skips the quick comparison above, not this one: an unchanged process still gets its
    // existing record back.
    if (rec != nullptr && IsEqual(item, rec)) {
        HandOut(rec, out);
        return true;
    }
    return HandOutNew(CreateProc(item, false), out);
}

bool CProcMngPri::CreateProc(uint32_t pid, CProcItem& item, CProcInfo*& out, bool flag)
{
    (void)flag;
    // A parent of 0 is accepted together with a command line, as init has; kthreadd, also with
    // parent 0, has none. The pid argument is merely tested: the record is stored under
    // item.m_nPid.
    if (pid == 0 || (item.m_nPPid == 0 && item.m_strCmdLine.empty())) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    ReapDelProcInfo();
    return HandOutNew(CreateProc(item, false), out);
}

bool CProcMngPri::CreateProc(uint32_t pid, CProcInfo*& out)
{
    return WithProcItem(pid, [&](CProcItem& item) { return HandOutNew(CreateProc(item, true), out); });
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
    // A count below 2 means the table is the sole holder, so the record can be rewritten in place
    // without anyone seeing it change.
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
    // Read before taking the main lock, so slow /proc access doesn't hold up other users of the
    // table.
    if (!CProcOs::GetProc(item)) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    CProcInfo* rec = Lookup(pid);
    if (rec == nullptr) {
        return false;
    }
    // The table's parent pid wins over the one just read, and the caller gets it back in item.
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
    // The block still belongs to the record, and CreateProcExtInfo or CopyOnFork may delete it
    // later; the lock covers just this read.
    return p->m_pExtInfo;
}

bool CProcMngPri::CreateProcExtInfo(CProcInfo* p)
{
    if (p == nullptr) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    // The old block goes first, so after a failed read the record has none rather than an outdated
    // one.
    delete p->m_pExtInfo;
    p->m_pExtInfo = nullptr;
    CProcExtInfo* ext = new CProcExtInfo();
    std::string ignored;
    if (!CProcOs::GetProcExtInfo(p->m_nPid, ignored, ext)) {
        delete ext;
        // The budget is refreshed on failure as well, since the record has just lost its old
        // block.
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
    // The host path is preferred when known; the record's own path is the fallback.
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
    // Takes effect at the next InsertProc, which reads it with a matching atomic load; nothing is
    // evicted here.
    __atomic_store_n(&m_nQueueSizeRatio, static_cast<int32_t>(ratio), __ATOMIC_RELAXED);
}
