// The monitor line and the exception report of the process manager.
#include "proc/ProcMngPri.h"

#include <cstdio>

#include "host/Singleton.h"
#include "host/SmartQueue.h"

// ---------------------------------------------------------------- monitoring

std::string CProcMngPri::GetMonitorInfo()
{
    // Reading and zeroing are one atomic step, so the figure covers the time since the previous
    // call and an increment in between goes to the next one.
    long long cut = static_cast<long long>(
        __atomic_exchange_n(&g_nCmdChainTooLongCount, 0, __ATOMIC_RELAXED));
    uint32_t procInfoNum = static_cast<uint32_t>(__atomic_load_n(&g_nProcInfoNum, __ATOMIC_RELAXED));
    uint32_t cacheSize = 0;
    uint32_t snapCount = 0;
    uint32_t cacheLength = 0;
    int32_t initState = 0;
    {
        // The table figures are gathered under one lock and so belong to the same moment; the line
        // is formatted after the lock is released.
        hlx::CMutexLockUtil lock(m_mtxProc);
        cacheSize = static_cast<uint32_t>(m_mapProc.size());
        snapCount = m_nSnapCount;
        for (const auto& entry : m_mapProc) {
            // Only the chain string and the command line are summed, in bytes; paths and other
            // fields are not part of ProcCacheLength.
            cacheLength += static_cast<uint32_t>(entry.second->m_strCmdChain.size());
            cacheLength += static_cast<uint32_t>(entry.second->m_strCmdLine.size());
        }
        initState = m_nSnapInitState;
    }
    // The fixed text takes 103 characters and the six numbers at most 71, so the line fits with
    // its terminator.
    char line[256];
    std::snprintf(line, sizeof(line),
                  "ProcMng==>ProcCacheSize:%u,SnapProcSize:%u,cmd_chain_too_long:%lld,"
                  "ProcInfoSize:%u,ProcCacheLength:%u,ProcSnapInit:%d",
                  cacheSize, snapCount, cut, procInfoNum, cacheLength, initState);
    return line;
}

namespace {

// All counters start at 0, so the first report of a queue gives its full totals as the change.
struct QueueCounters {
    uint64_t push = 0;
    uint64_t drop = 0;
    uint64_t reasons[9] = {};
};

// Previous counters between two exception reports, process-wide.
struct ExceptionState {
    // Each mutex guards the members that follow it: mtxQueues the map, mtxLocalCache the two sums.
    // They are never held together here.
    hlx::CMutexUtil mtxQueues;
    std::map<std::string, QueueCounters> queues;
    hlx::CMutexUtil mtxLocalCache;
    uint64_t savedSum = 0;
    uint64_t replayOk = 0;
};

ExceptionState& GetExceptionState()
{
    // Allocated and not deleted, so no destructor runs at exit while another thread may still be
    // reporting.
    static ExceptionState* s_state = new ExceptionState();  // lives to process exit
    return *s_state;
}

// A counter below its previous value was reset: its current value is the delta.
uint64_t CounterDelta(uint64_t now, uint64_t before)
{
    // From 120 to 150 the change is 30. From 120 to 20 the counter has restarted, and 20 is
    // reported instead of a wrapped unsigned difference.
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
    // Assignment overwrites an entry already in the map, whereas the emplace in ReportFigure keeps
    // it.
    info[key] = std::to_string(value);
}

void ReportFigure(std::map<std::string, std::string>& info, const std::string& key, int64_t value)
{
    // These figures go to two places: to CMtIntf directly and into the caller's map.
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
    // Without a queue manager the report holds only the record count and still succeeds.
    if (queues == nullptr) {
        return true;
    }
    MemoryBudgetManager* budget = queues->budget();
    if (budget != nullptr) {
        int state = budget->state();
        // Every state above 0 counts as degraded: state 2 reports degraded 1 and state 2.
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
    // Taken separately from the queue statistics, so the two snapshots may differ slightly in
    // time.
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
    // Drops that the local cache saved are subtracted, but not below zero: 5 drops against 8 saved
    // give 0, where plain unsigned subtraction would wrap to a huge number.
    uint64_t uncached = drop > saved ? drop - saved : 0;
    SetFigure(info, "smartqueue_queue_count", stats.size());
    SetFigure(info, "smartqueue_push_total", push);
    SetFigure(info, "smartqueue_pop_total", pop);
    SetFigure(info, "smartqueue_drop_total", drop);
    SetFigure(info, "smartqueue_uncached_drop_total", uncached);
    // The keys down to smartqueue_drop_not_init depend on the index order of QueueStat::drops; a
    // reason inserted there shifts the meaning of each key after it.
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

    // The totals above run on from report to report; most per-queue figures below are changes
    // since the last one.
    ExceptionState& state = GetExceptionState();
    for (const QueueStat& s : stats) {
        std::string prefix = "smartqueue_queue_" + SanitizeQueueName(s.name) + "_";
        hlx::CMutexLockUtil lock(state.mtxQueues);
        // A queue seen for the first time gets a zeroed entry. With 40 pushes it reports 40, and
        // at 55 the next report gives 15. The reference is used only while the lock is held.
        QueueCounters& before = state.queues[SanitizeQueueName(s.name)];
        uint32_t mask = 0;
        for (int r = 0; r < 9; ++r) {
            // Compared before the old value is overwritten below; the other way round each change
            // would be 0. Growth at indexes 0 and 3 sets bits 1 and 4, so the mask is 5.
            if (CounterDelta(s.drops[r], before.reasons[r]) != 0) {
                mask |= kReasonBit[r];
            }
            before.reasons[r] = s.drops[r];
        }
        SetFigure(info, prefix + "push", CounterDelta(s.pushTotal, before.push));
        SetFigure(info, prefix + "drop", CounterDelta(s.dropTotal, before.drop));
        // The current value, not a change since the last report.
        SetFigure(info, prefix + "count", s.count);
        SetFigure(info, prefix + "drop_reason", mask);
        before.push = s.pushTotal;
        before.drop = s.dropTotal;
    }
    {
        hlx::CMutexLockUtil lock(state.mtxLocalCache);
        // Both changes are worked out before the new baselines are stored, under one lock, so that
        // concurrent reports do not mix their baselines.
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
