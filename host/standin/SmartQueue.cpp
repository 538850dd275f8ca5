/*
 * Does the accounting for a memory budget shared by queues, and keeps the list of those queues for
 * statistics. MemoryBudgetManager counts reserved bytes, adds a baseline from outside the queues
 * and turns the sum into a percentage and a state from 0 to 2. It only counts: no memory is
 * allocated or freed here, so callers must pair each reservation with a release. SmartQueueManager
 * stores borrowed pointers to a budget and to the queues and asks each queue for its figures on
 * demand. Every manager guards its state with its own mutex.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>

#include "host/HlxTickClock.h"
#include "host/SmartQueue.h"
#include "host/standin/Standin.h"

namespace {

uint64_t SatAdd(uint64_t a, uint64_t b)
{
    // Compares before adding, because the sum itself would wrap. With b = 10 and a five below the
    // maximum, a exceeds max - 10, so the result is the maximum.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Resident set size of this process: the second field of /proc/self/statm, in pages.
uint64_t ReadRss()
{
    // The e in the mode closes the descriptor on exec, so a child process does not inherit it.
    FILE* f = fopen("/proc/self/statm", "re");
    if (f == nullptr) {
        return 0;
    }
    unsigned long long size = 0;
    unsigned long long resident = 0;
    const int n = fscanf(f, "%llu %llu", &size, &resident);
    fclose(f);
    if (n != 2) {
        return 0;
    }
    const long page = sysconf(_SC_PAGESIZE);
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page > 0 ? page : 4096);
}

}  // namespace

// The helper methods take no lock, so callers must hold mtx. They must not call the public
// getters, which would lock the same non-recursive mutex again.
struct MemoryBudgetManager::Impl {
    std::mutex mtx;
    uint64_t limit = 0;
    uint64_t usage = 0;     // every reservation, forced and pre-existing included
    uint64_t baseline = 0;  // memory outside the queues that counts against the limit
    uint32_t highPercent = 80;
    uint32_t criticalPercent = 95;
    // The last process size read, with the clock value in milliseconds at that moment. Both mean
    // nothing until rssValid is set.
    uint64_t rss = 0;
    uint64_t rssAt = 0;
    bool rssValid = false;

    uint64_t Effective() const { return SatAdd(usage, baseline); }
    uint32_t Percent() const
    {
        const uint64_t eff = Effective();
        if (limit == 0) {
            // Avoids dividing by zero: with no limit set, any use at all counts as full.
            return eff > 0 ? 100u : 0u;
        }
        // Widen before multiplying: usage may be near the top of the range.
        const unsigned __int128 pct = static_cast<unsigned __int128>(eff) * 100u / limit;
        // A tiny limit can push the percentage beyond 32 bits. Clamping keeps it high, where a
        // plain cast could wrap to a small number and hide the overload.
        return pct > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                          : static_cast<uint32_t>(pct);
    }
    int State() const
    {
        const uint32_t pct = Percent();
        // Percentages are rounded down, so with the default thresholds 949 of 1000 bytes is 94 and
        // state 1, and 950 is 95 and state 2.
        return pct >= criticalPercent ? 2 : (pct >= highPercent ? 1 : 0);
    }
};

MemoryBudgetManager::MemoryBudgetManager(uint64_t totalLimit) : m_pImpl(new Impl())
{
    m_pImpl->limit = totalLimit;
}

MemoryBudgetManager::~MemoryBudgetManager()
{
    delete m_pImpl;
}

bool MemoryBudgetManager::tryReserveDelta(uint64_t bytes, int /*priority*/)
{
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    const uint64_t eff = m_pImpl->Effective();
    // The first test guarantees that limit - eff cannot wrap, and comparing with the remainder
    // avoids a sum that could overflow. With a limit of 100 and 90 in effect, 10 bytes are granted
    // and 11 refused.
    if (eff > m_pImpl->limit || bytes > m_pImpl->limit - eff) {
        return false;
    }
    m_pImpl->usage += bytes;
    return true;
}

void MemoryBudgetManager::forceReserve(uint64_t bytes)
{
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    // May go past the limit. tryReserveDelta then refuses everything, even 0 bytes, until
    // effective usage is back within the limit.
    m_pImpl->usage = SatAdd(m_pImpl->usage, bytes);
}

void MemoryBudgetManager::release(uint64_t bytes)
{
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    // Releasing more than is reserved stops at 0, where an unsigned subtraction would wrap to a
    // huge usage.
    m_pImpl->usage -= std::min(bytes, m_pImpl->usage);
}

void MemoryBudgetManager::registerPreExistingUsage(uint64_t bytes)
{
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    // Counted like a forced reservation, so release can give it back, unlike the baseline, which
    // is only replaced.
    m_pImpl->usage = SatAdd(m_pImpl->usage, bytes);
}

uint64_t MemoryBudgetManager::totalLimit()
{
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    return m_pImpl->limit;
}

uint64_t MemoryBudgetManager::currentUsage()
{
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    return m_pImpl->usage;
}

uint64_t MemoryBudgetManager::effectiveUsage()
{
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    return m_pImpl->Effective();
}

uint64_t MemoryBudgetManager::processMemoryUsage()
{
    return ReadRss();
}

uint32_t MemoryBudgetManager::usagePercent()
{
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    return m_pImpl->Percent();
}

int MemoryBudgetManager::state()
{
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    return m_pImpl->State();
}

BudgetSnapshot MemoryBudgetManager::cachedSnapshot()
{
    // The process size is read at most once a second; the budget figures are current.
    const uint64_t now = hlx::CGetTickClock::GetOsClock();
    bool refresh = false;
    {
        std::lock_guard<std::mutex> lk(m_pImpl->mtx);
        // Reads again if there is no value yet, if the clock has stepped back, or after 1000 ms. A
        // value from 5000 is kept at 5999 and renewed at 6000.
        refresh = !m_pImpl->rssValid || now < m_pImpl->rssAt || now - m_pImpl->rssAt >= 1000;
    }
    // Done without the lock so that reservations need not wait for a file read. Two threads may
    // both refresh, and the one that stores last wins.
    const uint64_t rss = refresh ? ReadRss() : 0;
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    if (refresh) {
        m_pImpl->rss = rss;
        m_pImpl->rssAt = now;
        m_pImpl->rssValid = true;
    }
    // Filled under a single lock, so usage, percentage and state describe the same moment.
    BudgetSnapshot s;
    s.globalUsage = m_pImpl->usage;
    s.effectiveUsage = m_pImpl->Effective();
    s.processMemory = m_pImpl->rss;
    s.limit = m_pImpl->limit;
    s.usagePercent = m_pImpl->Percent();
    s.state = m_pImpl->State();
    return s;
}

void MemoryBudgetManager::setTotalLimit(uint64_t totalLimit)
{
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    // Lowering the limit below current usage takes nothing back. It only blocks new reservations
    // and raises the percentage.
    m_pImpl->limit = totalLimit;
}

void MemoryBudgetManager::setBaselineUsage(uint64_t bytes)
{
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    m_pImpl->baseline = bytes;
}

void MemoryBudgetManager::setStateThresholds(uint32_t highPercent, uint32_t criticalPercent)
{
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    m_pImpl->highPercent = highPercent;
    // The critical threshold is never below the high one. Passing 90 and 80 sets both to 90, and
    // the state then goes from 0 straight to 2.
    m_pImpl->criticalPercent = std::max(highPercent, criticalPercent);
}

// Owns neither the budget nor the queues. Each must outlive its entry here, and a queue has to
// unregister before it is destroyed.
struct SmartQueueManager::Impl {
    std::mutex mtx;
    MemoryBudgetManager* budget = nullptr;
    std::vector<IManagedQueue*> queues;
};

SmartQueueManager::SmartQueueManager() : m_pImpl(new Impl()) {}

SmartQueueManager::~SmartQueueManager()
{
    delete m_pImpl;
}

MemoryBudgetManager* SmartQueueManager::budget()
{
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    return m_pImpl->budget;
}

void SmartQueueManager::setBudget(MemoryBudgetManager* budget)
{
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    m_pImpl->budget = budget;
}

void SmartQueueManager::registerQueue(IManagedQueue* q)
{
    if (q == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    // A second registration is ignored, so a queue appears once in the statistics and one
    // unregisterQueue removes it.
    if (std::find(m_pImpl->queues.begin(), m_pImpl->queues.end(), q) == m_pImpl->queues.end()) {
        m_pImpl->queues.push_back(q);
    }
}

void SmartQueueManager::unregisterQueue(IManagedQueue* q)
{
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    // Has no effect for an unknown queue. Once this returns, fillAllStats no longer calls q.
    m_pImpl->queues.erase(std::remove(m_pImpl->queues.begin(), m_pImpl->queues.end(), q),
                          m_pImpl->queues.end());
}

void SmartQueueManager::fillAllStats(std::vector<QueueStat>& stats)
{
    // The lock stays held while the queues fill their records, so a queue
    // cannot unregister and go away halfway; lock order: manager, then queue.
    std::lock_guard<std::mutex> lk(m_pImpl->mtx);
    stats.clear();
    stats.reserve(m_pImpl->queues.size());
    for (IManagedQueue* q : m_pImpl->queues) {
        QueueStat s;
        // Runs under the manager's mutex, so fillStat must not call back into this manager.
        q->fillStat(s);
        stats.push_back(s);
    }
}

namespace {
std::mutex g_mtxLocalCache;
SmartQueueLocalCacheStats g_localCache;
}  // namespace

void getSmartQueueLocalCacheStatsSnapshot(SmartQueueLocalCacheStats& snapshot)
{
    std::lock_guard<std::mutex> lk(g_mtxLocalCache);
    // Copied as a whole under the lock, so a reader never gets figures from two different
    // settings.
    snapshot = g_localCache;
}

namespace standin {

void SetLocalCacheStats(const SmartQueueLocalCacheStats& stats)
{
    std::lock_guard<std::mutex> lk(g_mtxLocalCache);
    g_localCache = stats;
}

}  // namespace standin
