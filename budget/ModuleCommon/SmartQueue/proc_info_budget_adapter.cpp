/*
 * Charges the estimated memory of process records to a shared budget manager without storing the
 * records themselves. A record enters through onProcInfoCreated, which may refuse it, or
 * registerExistingProcInfo, which does not; onProcInfoUpdated then follows its size and
 * onProcInfoDeleted gives the charge back. The amount charged is written into the record, so later
 * calls work from what was really charged and not from a fresh guess. Sums and counters are
 * guarded by m_mtxAdapter, and methods ending in Locked expect the caller to hold it. clear()
 * returns everything at once and raises a generation number that makes charges still stored in
 * records void.
 */
#include "budget/ModuleCommon/SmartQueue/proc_info_budget_adapter.h"

#include <limits>

#include "host/HlxLog.h"
#include "proc/ProcInfo.h"

namespace {

const char* const kQueueName = "proc_info_context";
const int kKind = 1;
const int kPriority = 2;
const int kPressurePolicy = 3;
const int kCreatePriority = 3;
const int kGrowPriority = 2;

// Aggregate lines: the first one at once, then at most one per 60 s and only
// once 1000 more events piled up, so a refusal storm costs a line a minute.
const uint64_t kLogEvery = 1000;
const time_t kLogSeconds = 60;

// Fixed parts of the estimate: the record itself, each chain element, the
// extended block and the list/map bookkeeping around a record.
const uint64_t kRecordBase = 488;
// Added per chain element on top of its string, so an element with an empty command line still
// costs 80.
const uint64_t kChainNode = 80;
const uint64_t kExtInfo = 72;
const uint64_t kTableOverhead = 96;

// Counts the capacity, since that is what the string holds in memory, not its length. A capacity
// of 30 costs 47; an empty string costs nothing, whatever its capacity.
uint64_t cost(const std::string& s) { return s.empty() ? 0 : s.capacity() + 17; }

double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// The log formats use %llu, while uint64_t may be unsigned long on 64-bit platforms, so each value
// is converted before it is passed as a variable argument.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Subtracts but stops at 0, so a sum that has drifted below a part cannot wrap to a huge value.
uint64_t subFloor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint64_t addSat(uint64_t a, uint64_t b) {
    // Compares against the maximum minus b because a + b could itself wrap before the test.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Decides whether an aggregate line is due. After a first line at total 1, a total of 900 gives
// none, and 1001 gives one once 60 s have passed.
bool dueForLine(uint64_t total, uint64_t lastTotal, time_t now, time_t last) {
    if (lastTotal == 0) return true;
    if (total - lastTotal < kLogEvery) return false;
    // A last time later than now means the clock was set back. The line is then allowed, as
    // waiting for the clock to catch up could silence the log for long.
    return last == 0 || last > now || now - last >= kLogSeconds;
}

}  // namespace

const char* DropReasonName(int reason) {
    // The position is the reason code, so the order must stay in step with the DROP_REASON values
    // and with the bound of 9 below.
    static const char* const names[] = {"none",    "global_mem", "queue_mem", "queue_cnt",
                                        "oversized", "expired",  "overwrite", "pressure",
                                        "invalid", "not_initialized"};
    if (reason < 0 || reason > 9) return "unknown";
    return names[reason];
}

// The budget may be null: creations are then refused, while the other paths keep the local sums
// and skip the manager. The pointer is not deleted here.
CProcInfoBudgetAdapter::CProcInfoBudgetAdapter(MemoryBudgetManager* budget, uint64_t memoryLimit,
                                               uint64_t countLimit)
    : m_pBudget(budget), m_ulMemoryLimit(memoryLimit), m_ulCountLimit(countLimit),
      m_fnTime([] { return ::time(nullptr); }) {}

// Gives back whatever is still charged, so a non-null budget manager must outlive this object.
CProcInfoBudgetAdapter::~CProcInfoBudgetAdapter() { clear(); }

std::string CProcInfoBudgetAdapter::name() { return kQueueName; }
int CProcInfoBudgetAdapter::kind() { return kKind; }
int CProcInfoBudgetAdapter::priority() { return kPriority; }
int CProcInfoBudgetAdapter::pressureCleanupPolicy() { return kPressurePolicy; }

uint64_t CProcInfoBudgetAdapter::count() {
    hlx::CMutexLockUtil lock(m_mtxAdapter);
    return m_ulCount;
}

uint64_t CProcInfoBudgetAdapter::memoryUsage() {
    hlx::CMutexLockUtil lock(m_mtxAdapter);
    return m_ulUsage;
}

uint64_t CProcInfoBudgetAdapter::memoryLimit() {
    hlx::CMutexLockUtil lock(m_mtxAdapter);
    return m_ulMemoryLimit;
}

uint64_t CProcInfoBudgetAdapter::countLimit() {
    hlx::CMutexLockUtil lock(m_mtxAdapter);
    return m_ulCountLimit;
}

// Lowering the limit below the current usage evicts nothing; it only makes onProcInfoCreated
// refuse until usage has fallen far enough.
void CProcInfoBudgetAdapter::updateMemoryLimit(uint64_t limit) {
    hlx::CMutexLockUtil lock(m_mtxAdapter);
    m_ulMemoryLimit = limit;
}

// Returns the whole usage in one release and zeroes the current sums. The running totals of
// pushes, pops, drops and forced growth are kept.
void CProcInfoBudgetAdapter::clear() {
    hlx::CMutexLockUtil lock(m_mtxAdapter);
    if (m_pBudget != nullptr && m_ulUsage > 0) m_pBudget->release(m_ulUsage);
    m_ulUsage = 0;
    m_ulCount = 0;
    m_ulCmdLineBytes = 0;
    m_ulCmdChainBytes = 0;
    m_ulChainListBytes = 0;
    // Records still carry their old charge, and they cannot be reached from here. The new
    // generation lets heldLocked recognise those charges and discard them.
    ++m_ulGeneration;
}

void CProcInfoBudgetAdapter::fillStat(QueueStat& stat) {
    hlx::CMutexLockUtil lock(m_mtxAdapter);
    stat.name = kQueueName;
    stat.kind = kKind;
    stat.priority = kPriority;
    stat.pressurePolicy = kPressurePolicy;
    stat.count = m_ulCount;
    stat.memoryUsage = m_ulUsage;
    stat.memoryLimit = m_ulMemoryLimit;
    stat.countLimit = m_ulCountLimit;
    stat.pushTotal = m_ulPushTotal;
    stat.popTotal = m_ulPopTotal;
    stat.dropTotal = m_ulDropTotal;
    stat.pressureCleanupBytes = 0;
    stat.pressureCleanupCount = 0;
    // Slot i holds the count for reason i + 1, as reason 0 means no drop.
    for (int i = 0; i < 9; ++i) stat.drops[i] = m_ulDrops[i];
    stat.cmdLineBytes = m_ulCmdLineBytes;
    stat.cmdChainBytes = m_ulCmdChainBytes;
    stat.chainListBytes = m_ulChainListBytes;
}

// Only charges are kept here, not the records, so there is nothing to evict. Both cleanup calls
// report 0, in line with the two supports methods.
uint64_t CProcInfoBudgetAdapter::cleanupOldest(uint64_t) { return 0; }
uint64_t CProcInfoBudgetAdapter::cleanupOldestBytes(uint64_t) { return 0; }
bool CProcInfoBudgetAdapter::supportsCleanup() { return false; }
bool CProcInfoBudgetAdapter::supportsPressureCleanup() { return false; }

void CProcInfoBudgetAdapter::setTimeSourceForTest(std::function<time_t()> source) {
    hlx::CMutexLockUtil lock(m_mtxAdapter);
    // An empty function restores the system clock, because calling an empty std::function in now()
    // would throw.
    if (source)
        m_fnTime = std::move(source);
    else
        m_fnTime = [] { return ::time(nullptr); };
}

time_t CProcInfoBudgetAdapter::now() { return m_fnTime(); }

BudgetSnapshot CProcInfoBudgetAdapter::snapshot() {
    return m_pBudget != nullptr ? m_pBudget->cachedSnapshot() : BudgetSnapshot();
}

// Adds up the sizes and changes nothing in the record. A null record yields a default estimate. No
// lock is taken here, so the caller must keep the record from changing during the call.
stProcInfoBudgetEstimate CProcInfoBudgetAdapter::estimate(const CProcInfo* rec) {
    stProcInfoBudgetEstimate est;
    if (rec == nullptr) return est;
    est.ulCmdLine = cost(rec->m_strCmdLine);
    est.ulCmdChain = cost(rec->m_strCmdChain);
    // Two elements, one with a string capacity of 30 and one empty, add 47 + 80 + 80 = 207.
    for (const CProcTreeNode& node : rec->m_listCmdChain) est.ulChainList += cost(node.m_strCmdLine) + kChainNode;

    const std::string* const strings[] = {
        &rec->m_strCmdIndex,      &rec->m_strPath,          &rec->m_strName,          &rec->m_strComm,
        &rec->m_strExtra1,        &rec->m_strExtra2,        &rec->m_strExtra3,        &rec->m_strCgroup,
        &rec->m_strHostPath,      &rec->m_strContainerId,   &rec->m_strContainerName, &rec->m_strImageId,
        &rec->m_strImage,         &rec->m_strContainerType, &rec->m_strInstanceId,    &rec->m_strPodName,
        &rec->m_strNamespace,     &rec->m_strNodeId,        &rec->m_strNodeName,      &rec->m_strClusterId,
        &rec->m_strContainerIp,   &rec->m_strHostName,      &rec->m_strHostReserved1, &rec->m_strHostReserved2,
        &rec->m_strHostReserved3, &rec->m_strHostReserved4,
    };
    // A record with only empty strings and no extended block comes to 488 + 96 = 584. The fixed
    // parts keep the total of a real record above 0, which lets a stored 0 mean "not charged".
    uint64_t total = kRecordBase + est.ulCmdLine + est.ulCmdChain + est.ulChainList + kTableOverhead;
    for (const std::string* s : strings) total += cost(*s);
    if (rec->m_pExtInfo != nullptr) {
        const CProcExtInfo* ext = rec->m_pExtInfo;
        total += cost(ext->m_strCwd) + cost(ext->m_strHostReserved) + cost(ext->m_strTty) + kExtInfo;
    }
    est.ulTotal = total;
    return est;
}

// Writes the charge into the record and adds it to the sums. It overwrites what the record held
// without giving it back, so it expects a record with no live charge, and the budget manager must
// already know of the bytes.
void CProcInfoBudgetAdapter::accountLocked(CProcInfo* rec, const stProcInfoBudgetEstimate& est) {
    rec->m_ulBudgetBytes = est.ulTotal;
    rec->m_ulBudgetCmdLine = est.ulCmdLine;
    rec->m_ulBudgetCmdChain = est.ulCmdChain;
    rec->m_ulBudgetChainList = est.ulChainList;
    rec->m_ulBudgetGen = m_ulGeneration;
    m_ulUsage = addSat(m_ulUsage, est.ulTotal);
    m_ulCount += 1;
    m_ulPushTotal += 1;
    m_ulCmdLineBytes = addSat(m_ulCmdLineBytes, est.ulCmdLine);
    m_ulCmdChainBytes = addSat(m_ulCmdChainBytes, est.ulCmdChain);
    m_ulChainListBytes = addSat(m_ulChainListBytes, est.ulChainList);
}

// Moves the byte sums from the parts stored in rec to est, then stores est.
void CProcInfoBudgetAdapter::adjustSumsLocked(const CProcInfo* rec, const stProcInfoBudgetEstimate& est) {
    // Takes the old part out before adding the new one, reading the old values from rec. The
    // record is not changed here, so callers must store the new parts only after this call.
    m_ulCmdLineBytes = addSat(subFloor(m_ulCmdLineBytes, rec->m_ulBudgetCmdLine), est.ulCmdLine);
    m_ulCmdChainBytes = addSat(subFloor(m_ulCmdChainBytes, rec->m_ulBudgetCmdChain), est.ulCmdChain);
    m_ulChainListBytes = addSat(subFloor(m_ulChainListBytes, rec->m_ulBudgetChainList), est.ulChainList);
}

// Tells whether the record carries a charge that still counts. It also wipes a charge from before
// the last clear(), so an update or deletion of such a record changes no sums.
bool CProcInfoBudgetAdapter::heldLocked(CProcInfo* rec) {
    if (rec->m_ulBudgetBytes == 0) return false;
    if (rec->m_ulBudgetGen == m_ulGeneration) return true;
    // clear() gave these bytes back already; releasing them again would take
    // them from records accounted since.
    rec->m_ulBudgetBytes = 0;
    rec->m_ulBudgetCmdLine = 0;
    rec->m_ulBudgetCmdChain = 0;
    rec->m_ulBudgetChainList = 0;
    rec->m_ulBudgetGen = 0;
    return false;
}

// Checks the local limit, reserves globally without the lock, then checks again and accounts. On
// false nothing stays reserved and the record's budget fields are untouched.
bool CProcInfoBudgetAdapter::onProcInfoCreated(CProcInfo* rec) {
    if (rec == nullptr || m_pBudget == nullptr) return false;
    const stProcInfoBudgetEstimate est = estimate(rec);
    const uint64_t bytes = est.ulTotal;
    {
        hlx::CMutexLockUtil lock(m_mtxAdapter);
        // Turns away a record that cannot fit before the budget manager is asked. With a limit of
        // 1000 and 600 in use, 584 more makes 1184 and is refused; reaching the limit exactly is
        // accepted.
        if (bytes > m_ulMemoryLimit || m_ulUsage + bytes > m_ulMemoryLimit) {
            recordDropLocked(DROP_REASON_QUEUE_MEM, bytes);
            return false;
        }
    }
    // The budget manager may block; never call it with our lock held here.
    if (!m_pBudget->tryReserveDelta(bytes, kCreatePriority)) {
        hlx::CMutexLockUtil lock(m_mtxAdapter);
        recordDropLocked(DROP_REASON_GLOBAL_MEM, bytes);
        return false;
    }
    hlx::CMutexLockUtil lock(m_mtxAdapter);
    // Others may have filled the queue while we were reserving.
    if (bytes > m_ulMemoryLimit || m_ulUsage + bytes > m_ulMemoryLimit) {
        // The reservation has already succeeded at this point, so it must be handed back or those
        // bytes would stay taken with no record to release them.
        m_pBudget->release(bytes);
        recordDropLocked(DROP_REASON_QUEUE_MEM, bytes);
        return false;
    }
    accountLocked(rec, est);
    return true;
}

// For records that exist already and so cannot be refused. Neither limit is checked, and usage may
// end above the memory limit, which then blocks new creations until it falls.
void CProcInfoBudgetAdapter::registerExistingProcInfo(CProcInfo* rec) {
    if (rec == nullptr) return;
    const stProcInfoBudgetEstimate est = estimate(rec);
    if (m_pBudget != nullptr) m_pBudget->registerPreExistingUsage(est.ulTotal);
    hlx::CMutexLockUtil lock(m_mtxAdapter);
    accountLocked(rec, est);
}

// Measures the record again and passes only the difference to the budget manager. A record without
// a live charge is ignored, not charged anew.
void CProcInfoBudgetAdapter::onProcInfoUpdated(CProcInfo* rec) {
    if (rec == nullptr) return;
    hlx::CMutexLockUtil lock(m_mtxAdapter);
    if (!heldLocked(rec)) return;
    const uint64_t oldBytes = rec->m_ulBudgetBytes;
    const stProcInfoBudgetEstimate est = estimate(rec);
    // Keeps the old parts for the growth log line, as the copies in the record are overwritten
    // before that line is written.
    stProcInfoBudgetEstimate oldParts;
    oldParts.ulTotal = oldBytes;
    oldParts.ulCmdLine = rec->m_ulBudgetCmdLine;
    oldParts.ulCmdChain = rec->m_ulBudgetCmdChain;
    oldParts.ulChainList = rec->m_ulBudgetChainList;

    // The sums follow the parts even when the total stays the same: a command
    // line that shrank by what the chain grew still moves bytes between them.
    adjustSumsLocked(rec, est);
    // Stored only now, because adjustSumsLocked has just read the old values from these fields.
    rec->m_ulBudgetCmdLine = est.ulCmdLine;
    rec->m_ulBudgetCmdChain = est.ulCmdChain;
    rec->m_ulBudgetChainList = est.ulChainList;
    if (est.ulTotal == oldBytes) return;

    // A record going from 584 to 684 reserves 100, not 684. The adapter's own memory limit is not
    // tested here, so growth can carry usage past it.
    if (est.ulTotal > oldBytes) {
        const uint64_t delta = est.ulTotal - oldBytes;
        bool forced = false;
        if (m_pBudget != nullptr && !m_pBudget->tryReserveDelta(delta, kGrowPriority)) {
            // Growth of a record already in the table cannot be refused.
            m_pBudget->forceReserve(delta);
            forced = true;
        }
        rec->m_ulBudgetBytes = est.ulTotal;
        m_ulUsage = addSat(m_ulUsage, delta);
        if (forced) {
            m_ulForceTotal += 1;
            // The detailed line appears only together with an aggregate line, so it shares the
            // same rate limit.
            if (logForceAggregateLocked(delta)) logGrowthLocked(rec, oldBytes, oldParts, est);
        }
        return;
    }

    const uint64_t shrink = oldBytes - est.ulTotal;
    // Never gives back more than is recorded as used: with a shrink of 100 and a usage of 60, only
    // 60 is released and usage stops at 0.
    const uint64_t held = shrink < m_ulUsage ? shrink : m_ulUsage;
    if (m_pBudget != nullptr && held > 0) m_pBudget->release(held);
    rec->m_ulBudgetBytes = est.ulTotal;
    m_ulUsage -= held;
}

// Releases the stored charge, not a new estimate, so strings changed without an update call cannot
// unbalance the sums.
void CProcInfoBudgetAdapter::onProcInfoDeleted(CProcInfo* rec) {
    if (rec == nullptr) return;
    hlx::CMutexLockUtil lock(m_mtxAdapter);
    // The charge is zeroed at the end of this method, so a second call for the same record stops
    // here and releases nothing twice.
    if (!heldLocked(rec)) return;
    const uint64_t bytes = rec->m_ulBudgetBytes;
    if (m_ulUsage < bytes) {
        HLX_LOG(hlx::HLX_LOG_WARN,
                "[SmartQueue] proc_info_context onProcInfoDeleted underflow: releasing=%llu total=%llu pid=%u "
                "estBytes=%llu",
                ull(bytes), ull(m_ulUsage), rec->m_nPid, ull(bytes));
    }
    // Limits the release to the usage on record, so the subtraction below cannot wrap even in the
    // case just logged.
    const uint64_t held = bytes < m_ulUsage ? bytes : m_ulUsage;
    if (m_pBudget != nullptr && held > 0) m_pBudget->release(held);
    m_ulUsage -= held;
    m_ulCmdLineBytes = subFloor(m_ulCmdLineBytes, rec->m_ulBudgetCmdLine);
    m_ulCmdChainBytes = subFloor(m_ulCmdChainBytes, rec->m_ulBudgetCmdChain);
    m_ulChainListBytes = subFloor(m_ulChainListBytes, rec->m_ulBudgetChainList);
    if (m_ulCount > 0) m_ulCount -= 1;
    m_ulPopTotal += 1;
    rec->m_ulBudgetBytes = 0;
    rec->m_ulBudgetCmdLine = 0;
    rec->m_ulBudgetCmdChain = 0;
    rec->m_ulBudgetChainList = 0;
    rec->m_ulBudgetGen = 0;
}

// Counts a refusal and, when one is due, writes a line that covers all refusals since the last. A
// reason outside 1 to 9 still adds to the total but to no slot.
void CProcInfoBudgetAdapter::recordDropLocked(int reason, uint64_t bytes) {
    if (reason >= 1 && reason <= 9) m_ulDrops[reason - 1] += 1;
    m_ulDropTotal += 1;

    time_t t = now();
    // If the clock fails, the time of the last line stands in for now. The first line still gets
    // out, and after a line with a real time no further one is due until the clock works again.
    if (t == static_cast<time_t>(-1)) t = m_tDropLogTime;
    if (!dueForLine(m_ulDropTotal, m_ulDropLogTotal, t, m_tDropLogTime)) return;

    const BudgetSnapshot snap = snapshot();
    // The slots are indexed by reason minus one, so the closing arguments 6, 8 and 7 are pressure,
    // not_init and invalid, in the order of the format text.
    HLX_LOG(hlx::HLX_LOG_WARN,
            "[SmartQueue] Drop Aggregate: queue=proc_info_context kind=PROC_INFO_ADAPTER reason=%s interval=%llu "
            "total=%llu count=%llu/%llu memory=%.3f/%.3fMB estimated=%.3fMB global=%.3fMB effective=%.3fMB "
            "limit=%.3fMB usage=%u%% reasons(global_mem=%llu queue_mem=%llu queue_cnt=%llu oversized=%llu "
            "pressure=%llu not_init=%llu invalid=%llu)",
            DropReasonName(reason), ull(m_ulDropTotal - m_ulDropLogTotal), ull(m_ulDropTotal), ull(m_ulCount),
            ull(m_ulCountLimit), mb(m_ulUsage), mb(m_ulMemoryLimit), mb(bytes), mb(snap.globalUsage),
            mb(snap.effectiveUsage), mb(snap.limit), snap.usagePercent, ull(m_ulDrops[0]), ull(m_ulDrops[1]),
            ull(m_ulDrops[2]), ull(m_ulDrops[3]), ull(m_ulDrops[6]), ull(m_ulDrops[8]), ull(m_ulDrops[7]));
    // Updated after the line is written, since the interval it prints is the distance from the
    // previous logged total.
    m_tDropLogTime = t;
    m_ulDropLogTotal = m_ulDropTotal;
}

// Returns true only if a line was written, which the caller uses to decide on the detailed line.
// The caller must raise m_ulForceTotal first: a logged total of 0 would read as "nothing logged
// yet". A failed clock means no line at all.
bool CProcInfoBudgetAdapter::logForceAggregateLocked(uint64_t delta) {
    const time_t t = now();
    if (t == static_cast<time_t>(-1)) return false;
    if (!dueForLine(m_ulForceTotal, m_ulForceLogTotal, t, m_tForceLogTime)) return false;

    const BudgetSnapshot snap = snapshot();
    HLX_LOG(hlx::HLX_LOG_WARN,
            "[SmartQueue] ForceReserve Aggregate: queue=proc_info_context interval=%llu total=%llu delta=%.3fMB "
            "count=%llu/%llu memory=%.3f/%.3fMB global=%.3fMB effective=%.3fMB limit=%.3fMB usage=%u%%",
            ull(m_ulForceTotal - m_ulForceLogTotal), ull(m_ulForceTotal), mb(delta), ull(m_ulCount),
            ull(m_ulCountLimit), mb(m_ulUsage), mb(m_ulMemoryLimit), mb(snap.globalUsage),
            mb(snap.effectiveUsage), mb(snap.limit), snap.usagePercent);
    m_tForceLogTime = t;
    m_ulForceLogTotal = m_ulForceTotal;
    return true;
}

// Explains one forced growth by naming the part that grew most. It takes the old sizes as
// arguments because the record already holds the new ones.
void CProcInfoBudgetAdapter::logGrowthLocked(const CProcInfo* rec, uint64_t oldBytes,
                                             const stProcInfoBudgetEstimate& oldParts,
                                             const stProcInfoBudgetEstimate& est) {
    const uint64_t delta = subFloor(est.ulTotal, oldBytes);
    const uint64_t growCmdLine = subFloor(est.ulCmdLine, oldParts.ulCmdLine);
    const uint64_t growCmdChain = subFloor(est.ulCmdChain, oldParts.ulCmdChain);
    const uint64_t growChainList = subFloor(est.ulChainList, oldParts.ulChainList);
    // What the three named parts do not explain. If the command line grew by 300 while the chain
    // shrank by 100, the delta is 200 and this stops at 0 instead of wrapping.
    const uint64_t growOther = subFloor(delta, addSat(addSat(growCmdLine, growCmdChain), growChainList));

    // The comparisons are strict, so on a tie the earlier candidate wins, starting with "other".
    const char* dominant = "other";
    uint64_t best = growOther;
    if (growCmdLine > best) {
        dominant = "cmdLine";
        best = growCmdLine;
    }
    if (growCmdChain > best) {
        dominant = "cmdChain";
        best = growCmdChain;
    }
    if (growChainList > best) {
        dominant = "listCmdChain";
        best = growChainList;
    }
    if (best == 0) dominant = "mixed";

    // Uses the manager's cached figures, taken after the reservation was forced through.
    const BudgetSnapshot snap = snapshot();
    HLX_LOG(hlx::HLX_LOG_WARN,
            "[SmartQueue] ProcInfoGrowth ForceReserve: queue=proc_info_context pid=%u ppid=%u start=%llu "
            "old=%.3fMB new=%.3fMB delta=%.3fMB dominant=%s field_grow(cmdLine=%.3fMB cmdChain=%.3fMB "
            "listCmdChain=%.3fMB other=%.3fMB) field_shrink(cmdLine=%.3fMB cmdChain=%.3fMB listCmdChain=%.3fMB) "
            "field_size(cmdLine=%.3fMB cmdChain=%.3fMB listCmdChain=%.3fMB) raw_size(cmdLine=%llu cmdChain=%llu "
            "listCmdChain=%llu) count=%llu/%llu memory=%.3f/%.3fMB global=%.3fMB effective=%.3fMB "
            "actual_rss=%.3fMB limit=%.3fMB usage=%u%% total_force=%llu",
            rec->m_nPid, rec->m_nPPid, ull(rec->m_ulStartTime), mb(oldBytes), mb(est.ulTotal), mb(delta), dominant,
            mb(growCmdLine), mb(growCmdChain), mb(growChainList), mb(growOther),
            mb(subFloor(oldParts.ulCmdLine, est.ulCmdLine)), mb(subFloor(oldParts.ulCmdChain, est.ulCmdChain)),
            mb(subFloor(oldParts.ulChainList, est.ulChainList)), mb(est.ulCmdLine), mb(est.ulCmdChain),
            mb(est.ulChainList), ull(rec->m_strCmdLine.size()), ull(rec->m_strCmdChain.size()),
            ull(rec->m_listCmdChain.size()), ull(m_ulCount), ull(m_ulCountLimit), mb(m_ulUsage),
            mb(m_ulMemoryLimit), mb(snap.globalUsage), mb(snap.effectiveUsage), mb(snap.processMemory),
            mb(snap.limit), snap.usagePercent, ull(m_ulForceTotal));
}
