#pragma once
// The single implementation of CProcMng: the process table, its three lists
// (live in LRU order, snapshot, delete), the handlers, the thread-id cache and
// the high-priority paths.
//
// Lock order: m_mtxProc (recursive) before m_mtxTid, before the budget
// adapter's lock and before CProcOs's terminal cache lock; m_mtxHighPrio is
// taken alone. Every CProcInfo field is guarded by m_mtxProc. The handler list
// is written under m_mtxProc and then m_mtxHndl, and read under either.
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "host/HlxLock.h"
#include "host/Monitor.h"
#include "proc/ProcMng.h"
#include "proc/Proc_linux.h"

class CProcMngPri : public CProcMng, public IMonitorInfo, public IMtInfo {
public:
    CProcMngPri();
    ~CProcMngPri() override;
    CProcMngPri(const CProcMngPri&) = delete;
    CProcMngPri& operator=(const CProcMngPri&) = delete;

    void UnRegisterEventHndl(IProcEvent* h) override;
    void RegisterEventHndl(IProcEvent* h) override;
    void PutProcInfo(CProcInfo* p) override;
    void PutProcInfo(std::list<CProcInfo*>& procs) override;
    void PutProcInfoNoLock(CProcInfo* p) override;
    void DelProcInfo(uint32_t pid) override;
    bool FindProcInfo(uint32_t pid, CProcInfo*& out, bool verify) override;
    bool FindSnapProcInfo(uint32_t pid, CProcInfo*& out) override;
    CProcInfo* GetParent(CProcInfo* p) override;
    CProcInfo* GetService(CProcInfo* p) override;
    bool CreateProc(uint32_t pid, uint32_t ppid, CProcInfo*& out, bool force) override;
    bool CreateProc(uint32_t pid, CProcItem& item, CProcInfo*& out, bool flag) override;
    bool CreateProc(uint32_t pid, CProcInfo*& out) override;
    bool CreateProc(uint32_t pid, const stSimpleExecInfo& exec, CProcInfo*& out) override;
    bool UpdateProc(uint32_t pid, CProcInfo*& out, CProcItem& item) override;
    bool CreateTmpProc(uint32_t pid, uint32_t ppid, uint64_t stamp, CProcInfo* parent) override;
    bool UpdateProcSnap(bool force, bool lockSnap, bool flag) override;
    void UnLockProcSnap() override;
    CProcExtInfo* GetProcExtInfo(CProcInfo* p) override;
    bool CreateProcExtInfo(CProcInfo* p) override;
    void GetProcSnap(std::vector<uint32_t>& pids) override;
    void GetPidByPath(std::vector<uint32_t>& pids, std::string& path, std::string& name) override;
    CProcInfo* GetProcInfo(CProcInfo* p) override;
    void SwapProcInfo(CProcInfo*& slot, CProcInfo* p) override;
    void AddHighPrioProcPath(const std::string& path) override;
    void RemoveHighPrioProcPath(const std::string& path) override;
    bool IsHighPrioProcPath(const std::string& path) override;
    void SetCmdChainTooLong(bool on) override;
    bool ComputeCmdChain(CProcInfo* p) override;
    void DumpCmdChain(CProcInfo* p) override;
    void ClearService(CProcInfo* p) override;
    void ClearParent(CProcInfo* p) override;
    void ClearCmdChain(CProcInfo* p) override;
    void InitSnap(bool force, bool flag) override;
    void ComputeCmdChainString(CProcInfo* p) override;
    void AddTidCache(uint32_t tid, uint32_t tgid, uint64_t start) override;
    bool GetTgidByTid(uint32_t tid, uint32_t& tgid, uint64_t& start) override;
    void DelTgidByTid(uint32_t tid) override;
    void ClearTidCache() override;
    void ReportExitEvent(uint32_t pid) override;
    void GetDockerByPid(uint32_t pid, CProcInfo* p) override;
    void AppenFileStat(CProcInfo* p) override;
    void SetTimeStamp(CProcInfo* p, uint64_t stamp) override;
    void SetQueueSizeRatio(long ratio) override;
    void SetSmartQueueAdapter(CProcInfoBudgetAdapter* adapter) override;
    void OnForkEvent(uint32_t pid, uint32_t ppid, uint64_t stamp, bool verify) override;
    bool CreateProcByStartTime(uint32_t pid, uint64_t startNs, CProcInfo*& out) override;
    std::string CreateProcUuid(uint32_t pid, uint64_t start) override;
    void OnForkEventByStartTime(uint32_t pid, uint32_t ppid, uint64_t startNs,
                                uint64_t parentStartNs, bool verify) override;
    bool FindProcInfoByStartTime(uint32_t pid, uint64_t startNs, CProcInfo*& out,
                                 bool verify) override;
    bool CreateProc(uint32_t pid, uint64_t startNs, uint64_t parentStartNs,
                    const stSimpleExecInfo& exec, CProcInfo*& out) override;
    void ClearProcRelationCache() override;
    void CheckProcParent(CProcInfo* p) override;
    bool MergeDockerInfo(uint32_t pid, uint64_t startTicks, CProcInfo* p,
                         const DockerInfo& info) override;

    std::string GetMonitorInfo() override;
    bool GetExceptionInfo(std::map<std::string, std::string>& info) override;

    // Not part of the exported interface: for the tool and the tests.
    // Pids of every record in the table, in pid order.
    void GetTablePids(std::vector<uint32_t>& pids);
    // The record of pid with one reference, or null; unlike the lookups it
    // leaves the record's place in the lists alone.
    CProcInfo* PeekProcInfo(uint32_t pid);
    // The fields the container side resolves a record's container by, read
    // under the main lock: container attribution writes them in place while
    // other holders (the processor's event queue) keep the record.
    void CopyContainerKeys(const CProcInfo* rec, std::string& cgroup, std::string& containerId,
                           std::string& comm);

    // True where the container side could only answer "no container": no
    // text names a container id (a run of 64 letters or digits, any case), the
    // record carries none, and the process's name is no sandbox shim's.
    // procCgroup is /proc's text, recCgroup the record's (maybe its parent's).
    static bool SurelyNoContainer(const std::string& procCgroup, const std::string& recCgroup,
                                  const std::string& recContainerId, const std::string& name);

    // Wall-clock seconds of the thread-id cache and the high-priority paths.
    // Tests replace it to order accesses without waiting; null restores time().
    void SetWallClockForTest(std::function<time_t()> clock);

    // Kernel start time in ns to clock ticks at 100 per second.
    static uint64_t nsec_to_clock_t(uint64_t ns) { return ns / 10000000ull; }

private:
    // ---- lists (main lock held)
    static void ListUnlink(CListNode* node);
    static void ListAppend(CListNode& sentinel, CListNode* node);
    static bool ListEmpty(const CListNode& sentinel) { return sentinel.m_pNext == &sentinel; }

    // ---- table (main lock held)
    CProcInfo* Lookup(uint32_t pid);
    void RefreshNode(CProcInfo* rec);
    void ForceDelProcNode(uint32_t pid);
    void LruReapOne();
    bool InsertProc(CProcInfo* rec);
    // InsertProc for a record nobody else holds: when the table refuses it,
    // it is freed with the parent reference it carries.
    bool InsertOrFree(CProcInfo* rec);
    CProcInfo* CreateProc(CProcItem& item, bool withCmdLine);
    // The opening of the CreateProc forms that start from /proc: pid 0 is
    // refused; under the main lock (taken here) the delete list is reaped and
    // the process read, and then(item) answers. False when /proc has none.
    template <class Then>
    bool WithProcItem(uint32_t pid, Then then);
    // The opening of the Find forms: pid 0 is refused; under the main lock
    // (taken here) then(rec) answers for the table's record of pid, if any.
    template <class Then>
    bool WithRecord(uint32_t pid, Then then);
    CProcInfo* CreateProc(const stSimpleExecInfo& exec);
    void SetProcInfo(CProcInfo* rec, CProcItem& item, bool withCmdLine);
    void SetProcInfo(CProcInfo* rec, const stSimpleExecInfo& exec);
    bool CreateProcExtInfoBySimpleInfo(const stSimpleExecInfo& exec, CProcInfo* rec);
    bool CloneProcInfo(CProcInfo*& rec);
    bool IsEqual(CProcItem& item, CProcInfo* rec);
    void CopyOnFork(CProcInfo* child, CProcInfo* parent);
    void GetTsByStat(CProcInfo* rec);
    // Hands out rec with one more reference and marks it used.
    void HandOut(CProcInfo* rec, CProcInfo*& out);
    // Hands out a record this call created, marked alive; false when the
    // creation failed (nullptr).
    bool HandOutNew(CProcInfo* created, CProcInfo*& out);
    // The record is gone only from /proc's point of view: empty exe link.
    bool NeedsVerify(CProcInfo* rec, bool verify);
    // An empty exe link: the process has exited, whatever the table says.
    static bool GoneFromProc(uint32_t pid);
    void SetParent(CProcInfo* child, CProcInfo* parent);
    void DropFormerLink(CProcInfo* rec, CProcInfo* former);

    // ---- exit and reaping (main lock held)
    void MoveToDelList(CProcInfo* rec);
    void ReapDelProcInfo();
    void ClearExit();

    // ---- snapshot (main lock held unless said)
    bool IsNeedSnapUpdate(bool force, bool lockSnap);  // takes the lock itself
    // UpdateProcSnap keeping, by pid, what the scan read of each process.
    using ScanTexts = std::map<uint32_t, CProcOs::CReadOnce::Texts>;
    bool UpdateProcSnap(bool force, bool lockSnap, bool flag, ScanTexts* kept);  // takes the lock itself
    void SwitchToSnap(CProcInfo* rec);
    // readCmdLine: read the command line again when the item has none.
    void InsertToSnap(CProcItem& item, bool readCmdLine);
    void DelFromSnap(CProcInfo* rec);
    void ClearExitSnap();
    void ReportNewProc(CProcInfo* rec);
    // A destroyed record's exit, with the start of the process it described.
    void ReportExitLocked(uint32_t pid, uint64_t startTicks);
    // One handler's exit report: the container side's carries the start time.
    static void ReportExitTo(IProcEvent* h, uint32_t pid, uint64_t startTicks);
    void ClearCacheByTime(int64_t t);  // m_mtxHighPrio held

    // ---- thread ids
    void InitProcTid(uint32_t pid);
    time_t WallNow();

    // ---- budget hooks (main lock held); no-ops without an adapter
    bool BudgetCreated(CProcInfo* rec);
    void BudgetUpdated(CProcInfo* rec);
    void BudgetDeleted(CProcInfo* rec);
    void BudgetRegister(CProcInfo* rec);

    hlx::CMutexUtil m_mtxProc;
    hlx::CMutexUtil m_mtxHighPrio;
    hlx::CMutexUtil m_mtxTid;
    hlx::CMutexUtil m_mtxHndl;
    int32_t m_nProcSeq;
    bool m_bSnapUpdating;
    bool m_bCmdChainTooLong;  // written without the lock: accessed atomically
    bool m_bEventMuted;
    bool m_bSnapLocked;
    int32_t m_nQueueSizeRatio;  // written without the lock: accessed atomically
    uint32_t m_nSnapCount;
    uint64_t m_nSnapLockTid;
    uint64_t m_ulLastSnapTime;
    uint64_t m_ulLastReapTime;
    std::map<uint32_t, CProcInfo*> m_mapProc;
    std::map<uint32_t, stTidNode> m_mapTid;
    CListNode m_listLive;
    CListNode m_listDel;
    CListNode m_listSnap;
    std::list<IProcEvent*> m_listEventHndl;
    std::map<std::string, int64_t> m_mapHighPrioPath;
    int32_t m_nSnapInitState;
    CProcInfoBudgetAdapter* m_pBudgetAdapter;
    std::function<time_t()> m_fnWallClock;
};

template <class Then>
bool CProcMngPri::WithProcItem(uint32_t pid, Then then)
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
    return then(item);
}

template <class Then>
bool CProcMngPri::WithRecord(uint32_t pid, Then then)
{
    if (pid == 0) {
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxProc);
    CProcInfo* rec = Lookup(pid);
    return rec != nullptr && then(rec);
}
