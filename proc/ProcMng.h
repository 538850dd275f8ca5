/*
 * Declares the abstract manager that callers reach through the static m_pPriv, and the handler
 * interface it calls back. Init must run before m_pPriv is used, and UnInit ends its life. Records
 * travel as counted pointers: GetProcInfo adds a reference, the PutProcInfo forms give one back,
 * and SwapProcInfo does both for a stored pointer. Registered handlers hear of new snapshot
 * records and of exits, partly while the main lock is held.
 */
#pragma once
// The process manager's exported interface. Every CProcInfo* handed out carries
// one reference that the receiver returns with PutProcInfo.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "proc/ProcInfo.h"

struct DockerInfo;
class CProcInfoBudgetAdapter;

// The manager stores handlers as plain pointers and does not delete them. ReportExitEvent walks a
// copy of the list, so a call can still arrive just after UnRegisterEventHndl returns; the handler
// has to outlive it.
class IProcEvent {
public:
    virtual ~IProcEvent() = default;
    // A record entered the snapshot list. The handler may change the pointer;
    // true means it keeps a reference to the record the pointer then designates.
    virtual bool EventCallBack(CProcInfo*& proc) = 0;
    // ReportExitEvent calls this without holding a manager lock and ignores the result. It does
    // not look at the mute flag that silences new-record events, so an exit can be reported for a
    // pid that was never announced.
    virtual bool ProcExitEventCallBack(uint32_t pid)
    {
        (void)pid;
        return true;
    }
};

class CProcMng {
public:
    virtual ~CProcMng() = default;

    // Removes the first match only, and does nothing for an unknown handler.
    virtual void UnRegisterEventHndl(IProcEvent* h) = 0;
    // Duplicates are not filtered: a handler registered twice is called twice per event and needs
    // two UnRegisterEventHndl calls.
    virtual void RegisterEventHndl(IProcEvent* h) = 0;
    virtual void PutProcInfo(CProcInfo* p) = 0;
    // Returns one reference per entry under a single hold of the lock, skipping nulls, then
    // empties the list so that the pointers cannot be returned again.
    virtual void PutProcInfo(std::list<CProcInfo*>& procs) = 0;
    // The caller must already hold the main lock. On the last reference the budget is settled and
    // the exit reported before the delete, while the record's fields are still readable.
    virtual void PutProcInfoNoLock(CProcInfo* p) = 0;
    virtual void DelProcInfo(uint32_t pid) = 0;
    virtual bool FindProcInfo(uint32_t pid, CProcInfo*& out, bool verify) = 0;
    virtual bool FindSnapProcInfo(uint32_t pid, CProcInfo*& out) = 0;
    virtual CProcInfo* GetParent(CProcInfo* p) = 0;
    virtual CProcInfo* GetService(CProcInfo* p) = 0;
    virtual bool CreateProc(uint32_t pid, uint32_t ppid, CProcInfo*& out, bool force) = 0;
    virtual bool CreateProc(uint32_t pid, CProcItem& item, CProcInfo*& out, bool flag) = 0;
    virtual bool CreateProc(uint32_t pid, CProcInfo*& out) = 0;
    virtual bool CreateProc(uint32_t pid, const stSimpleExecInfo& exec, CProcInfo*& out) = 0;
    virtual bool UpdateProc(uint32_t pid, CProcInfo*& out, CProcItem& item) = 0;
    virtual bool CreateTmpProc(uint32_t pid, uint32_t ppid, uint64_t stamp, CProcInfo* parent) = 0;
    virtual bool UpdateProcSnap(bool force, bool lockSnap, bool flag) = 0;
    virtual void UnLockProcSnap() = 0;
    virtual CProcExtInfo* GetProcExtInfo(CProcInfo* p) = 0;
    virtual bool CreateProcExtInfo(CProcInfo* p) = 0;
    virtual void GetProcSnap(std::vector<uint32_t>& pids) = 0;
    virtual void GetPidByPath(std::vector<uint32_t>& pids, std::string& path, std::string& name) = 0;
    // Returns p itself with one more reference, or null for null. The lock protects only the
    // count, so p must already be kept alive by another reference.
    virtual CProcInfo* GetProcInfo(CProcInfo* p) = 0;
    // The slot owns one reference, so it must hold null or a counted record on entry; passing null
    // for p empties it. With slot equal to p and a count of 1, the count goes to 2 and back to 1,
    // where the reverse order would free the record first.
    virtual void SwapProcInfo(CProcInfo*& slot, CProcInfo* p) = 0;
    virtual void AddHighPrioProcPath(const std::string& path) = 0;
    virtual void RemoveHighPrioProcPath(const std::string& path) = 0;
    virtual bool IsHighPrioProcPath(const std::string& path) = 0;
    virtual void SetCmdChainTooLong(bool on) = 0;
    virtual bool ComputeCmdChain(CProcInfo* p) = 0;
    virtual void DumpCmdChain(CProcInfo* p) = 0;
    virtual void ClearService(CProcInfo* p) = 0;
    virtual void ClearParent(CProcInfo* p) = 0;
    virtual void ClearCmdChain(CProcInfo* p) = 0;
    virtual void InitSnap(bool force, bool flag) = 0;
    virtual void ComputeCmdChainString(CProcInfo* p) = 0;
    virtual void AddTidCache(uint32_t tid, uint32_t tgid, uint64_t start) = 0;
    virtual bool GetTgidByTid(uint32_t tid, uint32_t& tgid, uint64_t& start) = 0;
    virtual void DelTgidByTid(uint32_t tid) = 0;
    virtual void ClearTidCache() = 0;
    virtual void ReportExitEvent(uint32_t pid) = 0;
    virtual void GetDockerByPid(uint32_t pid, CProcInfo* p) = 0;
    virtual void AppenFileStat(CProcInfo* p) = 0;
    virtual void SetTimeStamp(CProcInfo* p, uint64_t stamp) = 0;
    virtual void SetQueueSizeRatio(long ratio) = 0;
    // The adapter is borrowed, not owned. Null switches the budget hooks off, and BudgetCreated
    // then accepts every record.
    virtual void SetSmartQueueAdapter(CProcInfoBudgetAdapter* adapter) = 0;
    virtual void OnForkEvent(uint32_t pid, uint32_t ppid, uint64_t stamp, bool verify) = 0;
    virtual bool CreateProcByStartTime(uint32_t pid, uint64_t startNs, CProcInfo*& out) = 0;
    virtual std::string CreateProcUuid(uint32_t pid, uint64_t start) = 0;
    virtual void OnForkEventByStartTime(uint32_t pid, uint32_t ppid, uint64_t startNs,
                                        uint64_t parentStartNs, bool verify) = 0;
    virtual bool FindProcInfoByStartTime(uint32_t pid, uint64_t startNs, CProcInfo*& out,
                                         bool verify) = 0;
    virtual bool CreateProc(uint32_t pid, uint64_t startNs, uint64_t parentStartNs,
                            const stSimpleExecInfo& exec, CProcInfo*& out) = 0;
    virtual void ClearProcRelationCache() = 0;
    virtual void CheckProcParent(CProcInfo* p) = 0;
    virtual bool MergeDockerInfo(uint32_t pid, uint64_t startTicks, CProcInfo* p,
                                 const DockerInfo& info) = 0;

    static CProcMng* m_pPriv;
    // A repeated call keeps the existing manager and still returns true. The null check takes no
    // lock, so Init and UnInit must not run concurrently.
    static bool Init();
    // Does nothing without a manager. Afterwards m_pPriv is null again, so references have to be
    // returned before this call.
    static void UnInit();
    // A null p leaves the output untouched, so a caller reusing a string sees its old value. Takes
    // neither a lock nor a reference; p must stay valid during the copy.
    static void GetPathName(CProcInfo* p, std::string& name);
    static void GetPathInfo(CProcInfo* p, std::string& path, std::string& name,
                            std::string& hostPath);
};

// Whether a cgroup text can carry a container id.
bool IsValidCgroup(const std::string& cgroupText);
