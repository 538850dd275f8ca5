#pragma once
// The process cache's participant in the agent's shared memory budget. Every
// record in the process table is reserved in the budget by its estimated size;
// a record that does not fit is refused, a record that grows is always
// accounted (forced if need be), and a destroyed record gives its bytes back.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "host/HlxLock.h"
#include "host/SmartQueue.h"

class CProcInfo;

enum DropReason {
    DROP_REASON_NONE = 0,
    DROP_REASON_GLOBAL_MEM = 1,
    DROP_REASON_QUEUE_MEM = 2,
    DROP_REASON_QUEUE_CNT = 3,
    DROP_REASON_OVERSIZED = 4,
    DROP_REASON_EXPIRED = 5,
    DROP_REASON_OVERWRITE = 6,
    DROP_REASON_PRESSURE = 7,
    DROP_REASON_INVALID = 8,
    DROP_REASON_NOT_INITIALIZED = 9,
};

// "none", "global_mem", ... as log lines name them; "unknown" outside 0..9.
const char* DropReasonName(int reason);

// Estimated bytes of one record and the parts of it that tend to grow.
struct stProcInfoBudgetEstimate {
    uint64_t ulTotal = 0;
    uint64_t ulCmdLine = 0;
    uint64_t ulCmdChain = 0;
    uint64_t ulChainList = 0;
};

class CProcInfoBudgetAdapter : public IManagedQueue {
public:
    CProcInfoBudgetAdapter(MemoryBudgetManager* budget, uint64_t memoryLimit, uint64_t countLimit);
    ~CProcInfoBudgetAdapter() override;
    CProcInfoBudgetAdapter(const CProcInfoBudgetAdapter&) = delete;
    CProcInfoBudgetAdapter& operator=(const CProcInfoBudgetAdapter&) = delete;

    // IManagedQueue
    std::string name() override;
    int kind() override;
    int priority() override;
    int pressureCleanupPolicy() override;
    uint64_t count() override;
    uint64_t memoryUsage() override;
    uint64_t memoryLimit() override;
    uint64_t countLimit() override;
    void updateMemoryLimit(uint64_t limit) override;
    void clear() override;
    void fillStat(QueueStat& stat) override;
    uint64_t cleanupOldest(uint64_t count) override;
    uint64_t cleanupOldestBytes(uint64_t bytes) override;
    bool supportsCleanup() override;
    bool supportsPressureCleanup() override;

    // Process-cache hooks, called with the process manager's main lock held.
    // May the new record enter the table? true: it is now accounted.
    bool onProcInfoCreated(CProcInfo* rec);
    // Re-accounts an accounted record after its strings or chain changed.
    void onProcInfoUpdated(CProcInfo* rec);
    // Releases an accounted record and marks it unaccounted.
    void onProcInfoDeleted(CProcInfo* rec);
    // Accounts a record that is already in the table, without asking the budget.
    void registerExistingProcInfo(CProcInfo* rec);

    MemoryBudgetManager* budget() { return m_pBudget; }

    static stProcInfoBudgetEstimate estimate(const CProcInfo* rec);

    // Wall-clock seconds for the log rate limits; (time_t)-1 means the clock
    // failed. Tests replace it to step through minutes without sleeping.
    void setTimeSourceForTest(std::function<time_t()> source);

private:
    void recordDropLocked(int reason, uint64_t bytes);
    bool logForceAggregateLocked(uint64_t delta);
    void logGrowthLocked(const CProcInfo* rec, uint64_t oldBytes, const stProcInfoBudgetEstimate& oldParts,
                         const stProcInfoBudgetEstimate& est);
    void accountLocked(CProcInfo* rec, const stProcInfoBudgetEstimate& est);
    void adjustSumsLocked(const CProcInfo* rec, const stProcInfoBudgetEstimate& est);
    // Whether rec's budget fields are part of the current accounting; a record
    // accounted before a clear() is forgotten (its fields zeroed) and false.
    bool heldLocked(CProcInfo* rec);
    BudgetSnapshot snapshot();
    time_t now();

    MemoryBudgetManager* m_pBudget;
    uint64_t m_ulUsage = 0;
    uint64_t m_ulCount = 0;
    uint64_t m_ulMemoryLimit;
    uint64_t m_ulCountLimit;
    uint64_t m_ulDrops[9] = {};  // by drop reason 1..9
    uint64_t m_ulPushTotal = 0;
    uint64_t m_ulPopTotal = 0;
    uint64_t m_ulDropTotal = 0;
    uint64_t m_ulForceTotal = 0;
    time_t m_tDropLogTime = 0;
    uint64_t m_ulDropLogTotal = 0;
    time_t m_tForceLogTime = 0;
    uint64_t m_ulForceLogTotal = 0;
    uint64_t m_ulCmdLineBytes = 0;
    uint64_t m_ulCmdChainBytes = 0;
    uint64_t m_ulChainListBytes = 0;
    // Bumped by clear(): records stamped with an older one hold nothing.
    uint64_t m_ulGeneration = 1;
    hlx::CMutexUtil m_mtxAdapter;
    std::function<time_t()> m_fnTime;
};
