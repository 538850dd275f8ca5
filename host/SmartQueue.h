#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The agent's shared memory budget and the queues that take part in it.

struct QueueStat {
    std::string name;
    int kind = 0;
    int priority = 0;
    int pressurePolicy = 0;
    uint64_t count = 0;
    uint64_t memoryUsage = 0;
    uint64_t memoryLimit = 0;
    uint64_t countLimit = 0;
    uint64_t pushTotal = 0;
    uint64_t popTotal = 0;
    uint64_t dropTotal = 0;
    uint64_t pressureCleanupBytes = 0;
    uint64_t pressureCleanupCount = 0;
    uint64_t drops[9] = {};  // by drop reason 1..9
    uint64_t cmdLineBytes = 0;
    uint64_t cmdChainBytes = 0;
    uint64_t chainListBytes = 0;
};

struct BudgetSnapshot {
    uint64_t globalUsage = 0;
    uint64_t effectiveUsage = 0;
    uint64_t processMemory = 0;
    uint64_t limit = 0;
    uint32_t usagePercent = 0;
    int state = 0;
};

class IManagedQueue {
public:
    virtual ~IManagedQueue() = default;
    virtual std::string name() = 0;
    virtual int kind() = 0;
    virtual int priority() = 0;
    virtual int pressureCleanupPolicy() = 0;
    virtual uint64_t count() = 0;
    virtual uint64_t memoryUsage() = 0;
    virtual uint64_t memoryLimit() = 0;
    virtual uint64_t countLimit() = 0;
    virtual void updateMemoryLimit(uint64_t limit) = 0;
    virtual void clear() = 0;
    virtual void fillStat(QueueStat& stat) = 0;
    virtual uint64_t cleanupOldest(uint64_t count) = 0;
    virtual uint64_t cleanupOldestBytes(uint64_t bytes) = 0;
    virtual uint64_t cleanupOldestBytesToLocalCache(uint64_t) { return 0; }
    virtual bool supportsCleanup() = 0;
    virtual bool supportsPressureCleanup() = 0;
};

class MemoryBudgetManager {
public:
    explicit MemoryBudgetManager(uint64_t totalLimit);
    ~MemoryBudgetManager();
    MemoryBudgetManager(const MemoryBudgetManager&) = delete;
    MemoryBudgetManager& operator=(const MemoryBudgetManager&) = delete;

    // Granted only while effective usage + bytes stays within the limit; the
    // priority does not change the decision.
    bool tryReserveDelta(uint64_t bytes, int priority);
    // Always granted; may take usage past the limit.
    void forceReserve(uint64_t bytes);
    void release(uint64_t bytes);  // never below 0
    void registerPreExistingUsage(uint64_t bytes);

    uint64_t totalLimit();
    uint64_t currentUsage();
    uint64_t effectiveUsage();
    uint64_t processMemoryUsage();
    uint32_t usagePercent();
    // 0 normal, 1 high, 2 critical.
    int state();
    BudgetSnapshot cachedSnapshot();

    // Settings of the host (not called by the library).
    void setTotalLimit(uint64_t totalLimit);
    // Memory outside the queues that counts against the limit (effective usage =
    // current usage + baseline); default 0.
    void setBaselineUsage(uint64_t bytes);
    // state() is 1 from highPercent, 2 from criticalPercent (defaults 80, 95).
    void setStateThresholds(uint32_t highPercent, uint32_t criticalPercent);

private:
    struct Impl;
    Impl* m_pImpl;
};

struct SmartQueueLocalCacheStats {
    bool enabled = false;
    uint64_t usedBytes = 0;
    uint64_t savedFromDrop = 0;
    uint64_t savedFromCleanup = 0;
    uint64_t replayOk = 0;
};

// CSingleton<SmartQueueManager>::m_pInstance.
class SmartQueueManager {
public:
    SmartQueueManager();
    ~SmartQueueManager();
    SmartQueueManager(const SmartQueueManager&) = delete;
    SmartQueueManager& operator=(const SmartQueueManager&) = delete;

    MemoryBudgetManager* budget();
    void setBudget(MemoryBudgetManager* budget);
    void registerQueue(IManagedQueue* q);
    void unregisterQueue(IManagedQueue* q);
    void fillAllStats(std::vector<QueueStat>& stats);

private:
    struct Impl;
    Impl* m_pImpl;
};

void getSmartQueueLocalCacheStatsSnapshot(SmartQueueLocalCacheStats& snapshot);
