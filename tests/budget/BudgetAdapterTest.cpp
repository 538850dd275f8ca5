// The process cache's memory budget adapter on the stand-in budget manager:
// what a record costs, when it is refused, how growth is forced, and the
// rate-limited aggregate lines as the agent's log shows them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "budget/ModuleCommon/SmartQueue/proc_info_budget_adapter.h"
#include "host/SmartQueue.h"
#include "host/standin/Standin.h"
#include "proc/ProcInfo.h"

namespace {

// Drives the budget adapter through the life of a record (created, updated, deleted) and checks
// that three ledgers agree: the m_ulBudget fields in the record, the adapter's own usage and
// count, and the shared MemoryBudgetManager. The expected sums rest on one cost model: 584 bytes
// for an empty record, capacity plus 17 for a non-empty string, and 80 for each chain node plus
// its string. Log tests capture the lines and set the time through FakeClock, because the rate
// limits depend on both a count and the clock. FullBudget prepares the state in which growth has
// to be forced.
const uint64_t kMB = 1048576;

using Rec = std::unique_ptr<CProcInfo>;

// The record starts unaccounted: it costs nothing in any ledger until it is passed to
// onProcInfoCreated or registerExistingProcInfo.
Rec NewRec(uint32_t pid = 100) {
    Rec r(new CProcInfo(pid, 0));
    r->m_nPPid = 1;
    return r;
}

// The result is a copy, so a test that changes the adapter afterwards has to call this again.
QueueStat Stat(CProcInfoBudgetAdapter& a) {
    QueueStat s;
    a.fillStat(s);
    return s;
}

// Keeps the order of the log, so comparing the whole vector also checks which line came first.
std::vector<std::string> LinesWith(const standin::LogCapture& cap, const std::string& needle) {
    std::vector<std::string> out;
    for (const std::string& l : cap.Lines())
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

// A settable wall clock for the adapter's log rate limits.
struct FakeClock {
    // The time source copies this pointer, so the adapter can still read the clock after the
    // FakeClock is gone, as happens when FullBudget destroys its members in reverse order. The
    // start value is the base for the times in DropRateCase.
    std::shared_ptr<std::atomic<time_t>> t = std::make_shared<std::atomic<time_t>>(1000000);
    void Attach(CProcInfoBudgetAdapter& a) const {
        auto p = t;
        a.setTimeSourceForTest([p] { return p->load(); });
    }
    void Set(time_t v) const { t->store(v); }
};

}  // namespace

// ---------------------------------------------------------------- estimate

struct EstimateCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    void (*fill)(CProcInfo&);
    // The three parts are already contained in total; they are not added to it. A chain text of
    // "[\"a\"]" gives total 616 and cmdChain 32.
    uint64_t total, cmdLine, cmdChain, chainList;
};

// The sums assume a string type whose inline buffer holds 15 characters, as in libstdc++. A short
// text then costs 15 + 17 = 32 whatever its length, one of 100 characters costs 117, and an empty
// one costs nothing.
TEST(BudgetEstimate, TableOfRecords) {
    static const EstimateCase cases[] = {
        {"empty record", [](CProcInfo&) {}, 584, 0, 0, 0},
        // A short string sits in the inline buffer: capacity 15.
        {"short command line", [](CProcInfo& r) { r.m_strCmdLine = "ls -l"; }, 584 + 32, 32, 0, 0},
        {"long command line", [](CProcInfo& r) { r.m_strCmdLine = std::string(100, 'x'); }, 584 + 117, 117, 0,
         0},
        {"chain text", [](CProcInfo& r) { r.m_strCmdChain = "[\"a\"]"; }, 584 + 32, 0, 32, 0},
        {"chain of two, one without command line",
         [](CProcInfo& r) {
             // The empty command line adds nothing to its node, so this node costs 80 and the next
             // 80 + 32 = 112, together the 192 of chainList.
             r.m_listCmdChain.push_back(CProcTreeNode{1, ""});
             r.m_listCmdChain.push_back(CProcTreeNode{2, "bash"});
         },
         584 + 80 + 32 + 80, 0, 0, 192},
        {"empty extended information", [](CProcInfo& r) { r.m_pExtInfo = new CProcExtInfo(); }, 584 + 72, 0, 0, 0},
        {"extended information with strings",
         [](CProcInfo& r) {
             // An attached CProcExtInfo costs 72 even when empty. These bytes and those of its
             // strings count only in the total, not in one of the three parts.
             r.m_pExtInfo = new CProcExtInfo();
             r.m_pExtInfo->m_strCwd = "/tmp";
             r.m_pExtInfo->m_strTty = "pts/0";
             r.m_pExtInfo->m_strHostReserved = "h";
         },
         584 + 72 + 3 * 32, 0, 0, 0},
        {"every string of the record",
         [](CProcInfo& r) {
             // Naming every string here catches one that the estimate leaves out: the total would
             // be 32 short. The command line and the chain text also show up in their own parts,
             // hence the two 32s in the expected row.
             std::string* all[] = {
                 &r.m_strCmdLine,       &r.m_strCmdIndex,      &r.m_strPath,         &r.m_strName,
                 &r.m_strComm,          &r.m_strCmdChain,      &r.m_strExtra1,       &r.m_strExtra2,
                 &r.m_strExtra3,        &r.m_strCgroup,        &r.m_strHostPath,     &r.m_strContainerId,
                 &r.m_strContainerName, &r.m_strImageId,       &r.m_strImage,        &r.m_strContainerType,
                 &r.m_strInstanceId,    &r.m_strPodName,       &r.m_strNamespace,    &r.m_strNodeId,
                 &r.m_strNodeName,      &r.m_strClusterId,     &r.m_strContainerIp,  &r.m_strHostName,
                 &r.m_strHostReserved1, &r.m_strHostReserved2, &r.m_strHostReserved3, &r.m_strHostReserved4,
             };
             for (std::string* s : all) *s = "x";
         },
         584 + 28 * 32, 32, 32, 0},
    };
    for (const EstimateCase& c : cases) {
        Rec r = NewRec();
        c.fill(*r);
        const stProcInfoBudgetEstimate e = CProcInfoBudgetAdapter::estimate(r.get());
        EXPECT_EQ(e.ulTotal, c.total) << c.name;
        EXPECT_EQ(e.ulCmdLine, c.cmdLine) << c.name;
        EXPECT_EQ(e.ulCmdChain, c.cmdChain) << c.name;
        EXPECT_EQ(e.ulChainList, c.chainList) << c.name;
    }
}

// ---------------------------------------------------------------- admission

TEST(BudgetAdmission, AcceptedRecordIsReservedInBothLedgers) {
    // 584 for the record and 32 for the short command line make 616, and the same number must
    // appear in the record, the adapter and the shared budget.
    MemoryBudgetManager budget(64 * kMB);
    CProcInfoBudgetAdapter a(&budget, 8 * kMB, 6144);
    Rec r = NewRec();
    r->m_strCmdLine = "ls -l";
    ASSERT_TRUE(a.onProcInfoCreated(r.get()));
    EXPECT_EQ(r->m_ulBudgetBytes, 616u);
    EXPECT_EQ(r->m_ulBudgetCmdLine, 32u);
    EXPECT_EQ(a.memoryUsage(), 616u);
    EXPECT_EQ(a.count(), 1u);
    EXPECT_EQ(budget.currentUsage(), 616u);
    const QueueStat s = Stat(a);
    EXPECT_EQ(s.pushTotal, 1u);
    EXPECT_EQ(s.cmdLineBytes, 32u);
}

struct RefusalCase {
    const char* name;
    // Each case makes one of the two limits tight and leaves the other wide, so only one reason
    // can apply.
    uint64_t budgetBytes;   // shared budget
    uint64_t queueLimit;    // this queue
    uint64_t othersHold;    // reserved by other queues before the record comes
    int preloaded;          // empty records already in this queue
    int reason;
};

// The first limit is one byte below the 584 an empty record needs. The second is 1852: three
// records take 1752 and leave 100. In the third, other queues hold 3596 of 4096, so 500 bytes
// remain in the shared budget while the queue itself has plenty of room.
TEST(BudgetAdmission, RefusalsNameTheirReason) {
    static const RefusalCase cases[] = {
        {"record alone above the queue limit, empty queue", 64 * kMB, 583, 0, 0, DROP_REASON_QUEUE_MEM},
        {"queue full", 64 * kMB, 584 * 3 + 100, 0, 3, DROP_REASON_QUEUE_MEM},
        {"shared budget full", 4096, 64 * kMB, 4096 - 500, 0, DROP_REASON_GLOBAL_MEM},
    };
    for (const RefusalCase& c : cases) {
        MemoryBudgetManager budget(c.budgetBytes);
        if (c.othersHold) {
            ASSERT_TRUE(budget.tryReserveDelta(c.othersHold, 1)) << c.name;
        }
        CProcInfoBudgetAdapter a(&budget, c.queueLimit, 6144);
        // Holds the preloaded records for the whole case, since the adapter is given only raw
        // pointers.
        std::vector<Rec> pre;
        for (int i = 0; i < c.preloaded; ++i) {
            pre.push_back(NewRec(200 + i));
            ASSERT_TRUE(a.onProcInfoCreated(pre.back().get())) << c.name;
        }
        // A refusal must leave no trace: whatever was reserved on the way to it has to be returned
        // before the call ends, in the queue and in the shared budget.
        const uint64_t usageBefore = a.memoryUsage();
        const uint64_t budgetBefore = budget.currentUsage();

        Rec r = NewRec();
        EXPECT_FALSE(a.onProcInfoCreated(r.get())) << c.name;
        EXPECT_EQ(r->m_ulBudgetBytes, 0u) << c.name;
        EXPECT_EQ(a.memoryUsage(), usageBefore) << c.name;
        EXPECT_EQ(a.count(), static_cast<uint64_t>(c.preloaded)) << c.name;
        EXPECT_EQ(budget.currentUsage(), budgetBefore) << c.name;
        const QueueStat s = Stat(a);
        EXPECT_EQ(s.dropTotal, 1u) << c.name;
        // Reasons count from 1 and the array from 0. Checking all nine slots also catches a drop
        // booked under two reasons.
        for (int reason = 1; reason <= 9; ++reason)
            EXPECT_EQ(s.drops[reason - 1], reason == c.reason ? 1u : 0u) << c.name << " reason " << reason;
        EXPECT_EQ(s.pushTotal, static_cast<uint64_t>(c.preloaded)) << c.name;
    }
}

// Without a manager nothing can be reserved, so even a small record is refused. A null record must
// give false as well, not a crash.
TEST(BudgetAdmission, WithoutBudgetManagerEveryRecordIsRefused) {
    CProcInfoBudgetAdapter a(nullptr, 64 * kMB, 6144);
    Rec r = NewRec();
    EXPECT_FALSE(a.onProcInfoCreated(r.get()));
    EXPECT_FALSE(a.onProcInfoCreated(nullptr));
    EXPECT_EQ(a.count(), 0u);
    EXPECT_EQ(r->m_ulBudgetBytes, 0u);
}

TEST(BudgetAdmission, RaisedLimitLetsTheRecordIn) {
    MemoryBudgetManager budget(64 * kMB);
    CProcInfoBudgetAdapter a(&budget, 100, 6144);
    Rec r = NewRec();
    EXPECT_FALSE(a.onProcInfoCreated(r.get()));
    // Exactly the cost of an empty record. With the 583 case above this fixes the boundary: a
    // record that just fills the limit is accepted.
    a.updateMemoryLimit(584);
    EXPECT_EQ(a.memoryLimit(), 584u);
    EXPECT_TRUE(a.onProcInfoCreated(r.get()));
}

// registerExistingProcInfo returns no verdict: the record is already there, so it is charged even
// though 900 + 584 = 1484 exceeds the budget of 1000. It counts as a push like an admitted one.
TEST(BudgetAdmission, ExistingRecordIsAccountedEvenPastTheBudget) {
    MemoryBudgetManager budget(1000);
    ASSERT_TRUE(budget.tryReserveDelta(900, 1));
    CProcInfoBudgetAdapter a(&budget, 64 * kMB, 6144);
    Rec r = NewRec();
    a.registerExistingProcInfo(r.get());
    EXPECT_EQ(r->m_ulBudgetBytes, 584u);
    EXPECT_EQ(a.memoryUsage(), 584u);
    EXPECT_EQ(a.count(), 1u);
    EXPECT_EQ(budget.currentUsage(), 900u + 584u);
    EXPECT_EQ(Stat(a).pushTotal, 1u);
}

// ---------------------------------------------------------------- updates and release

TEST(BudgetRelease, DeletingReturnsUsageAndCount) {
    MemoryBudgetManager budget(64 * kMB);
    CProcInfoBudgetAdapter a(&budget, 8 * kMB, 6144);
    Rec first = NewRec(10);
    ASSERT_TRUE(a.onProcInfoCreated(first.get()));
    // The baseline is taken with one record already in, so a release that wrongly resets the sums
    // to zero would show.
    const uint64_t usage = a.memoryUsage(), cnt = a.count(), shared = budget.currentUsage();

    Rec second = NewRec(11);
    // The command line costs 317 and the chain node 112, so this record holds 1013 bytes spread
    // over two of the per-field sums. All of it must come back.
    second->m_strCmdLine = std::string(300, 'c');
    second->m_listCmdChain.push_back(CProcTreeNode{1, "init"});
    ASSERT_TRUE(a.onProcInfoCreated(second.get()));
    a.onProcInfoDeleted(second.get());

    EXPECT_EQ(a.memoryUsage(), usage);
    EXPECT_EQ(a.count(), cnt);
    EXPECT_EQ(budget.currentUsage(), shared);
    EXPECT_EQ(second->m_ulBudgetBytes, 0u);
    EXPECT_EQ(second->m_ulBudgetCmdLine, 0u);
    EXPECT_EQ(second->m_ulBudgetChainList, 0u);
    const QueueStat s = Stat(a);
    EXPECT_EQ(s.popTotal, 1u);
    EXPECT_EQ(s.cmdLineBytes, 0u);
    EXPECT_EQ(s.chainListBytes, 0u);

    // An unaccounted record is not released twice.
    a.onProcInfoDeleted(second.get());
    // The first release set m_ulBudgetBytes to 0, and that is what makes the second one do
    // nothing.
    EXPECT_EQ(Stat(a).popTotal, 1u);
    EXPECT_EQ(a.memoryUsage(), usage);
}

TEST(BudgetRelease, ShrinkGivesBytesBack) {
    MemoryBudgetManager budget(64 * kMB);
    CProcInfoBudgetAdapter a(&budget, 8 * kMB, 6144);
    Rec r = NewRec();
    r->m_strCmdLine = std::string(1000, 'x');
    ASSERT_TRUE(a.onProcInfoCreated(r.get()));
    ASSERT_EQ(a.memoryUsage(), 584u + 1017u);

    // Swapping with a temporary drops the heap buffer as well. clear() alone would keep the
    // capacity, and the charge follows capacity.
    std::string().swap(r->m_strCmdLine);
    a.onProcInfoUpdated(r.get());
    // The cost goes from 584 + 1017 = 1601 back to 584, and the difference of 1017 must leave both
    // the queue and the shared budget.
    EXPECT_EQ(r->m_ulBudgetBytes, 584u);
    EXPECT_EQ(a.memoryUsage(), 584u);
    EXPECT_EQ(budget.currentUsage(), 584u);
    EXPECT_EQ(Stat(a).cmdLineBytes, 0u);
}

// An update only adjusts an existing charge. If it charged a refused record, that record would
// enter the ledgers past the admission check.
TEST(BudgetRelease, UpdateOfUnaccountedRecordIsIgnored) {
    MemoryBudgetManager budget(64 * kMB);
    CProcInfoBudgetAdapter a(&budget, 8 * kMB, 6144);
    Rec r = NewRec();
    r->m_strCmdLine = std::string(1000, 'x');
    a.onProcInfoUpdated(r.get());
    EXPECT_EQ(r->m_ulBudgetBytes, 0u);
    EXPECT_EQ(a.memoryUsage(), 0u);
    EXPECT_EQ(budget.currentUsage(), 0u);
}

// Same total, bytes moved from the command line to the chain text: the
// per-field sums must follow, or deleting the record later leaves them wrong.
TEST(BudgetRelease, FieldSumsFollowPartsWhenTotalIsUnchanged) {
    MemoryBudgetManager budget(64 * kMB);
    CProcInfoBudgetAdapter a(&budget, 8 * kMB, 6144);
    Rec r = NewRec();
    r->m_strCmdLine = "a";
    ASSERT_TRUE(a.onProcInfoCreated(r.get()));
    // The command line loses 32 bytes and the chain text gains 32, so the total stays at 616 and
    // the difference is zero. An update that stopped at a zero difference would leave cmdLineBytes
    // at 32.
    r->m_strCmdLine.clear();
    r->m_strCmdLine.shrink_to_fit();
    r->m_strCmdChain = "b";
    a.onProcInfoUpdated(r.get());
    QueueStat s = Stat(a);
    EXPECT_EQ(r->m_ulBudgetBytes, 616u);
    EXPECT_EQ(s.cmdLineBytes, 0u);
    EXPECT_EQ(s.cmdChainBytes, 32u);
    a.onProcInfoDeleted(r.get());
    s = Stat(a);
    EXPECT_EQ(s.cmdLineBytes, 0u);
    EXPECT_EQ(s.cmdChainBytes, 0u);
}

TEST(BudgetRelease, ClearKeepsTotalsAndReleasesTheBudgetOnce) {
    MemoryBudgetManager budget(64 * kMB);
    ASSERT_TRUE(budget.tryReserveDelta(5000, 1));  // another queue's bytes
    CProcInfoBudgetAdapter a(&budget, 8 * kMB, 6144);
    // Room for exactly two empty records, so the third is refused. With the delete below, the
    // push, pop and drop totals are all non-zero before clear(), and losing one of them would be
    // seen.
    a.updateMemoryLimit(584 * 2);
    Rec r1 = NewRec(21), r2 = NewRec(22), r3 = NewRec(23);
    ASSERT_TRUE(a.onProcInfoCreated(r1.get()));
    ASSERT_TRUE(a.onProcInfoCreated(r2.get()));
    ASSERT_FALSE(a.onProcInfoCreated(r3.get()));
    a.onProcInfoDeleted(r2.get());
    const QueueStat before = Stat(a);

    // clear() returns only the bytes of this queue, so the 5000 held for another queue have to
    // stay in the shared budget.
    a.clear();
    QueueStat s = Stat(a);
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.memoryUsage, 0u);
    EXPECT_EQ(s.pushTotal, before.pushTotal);
    EXPECT_EQ(s.popTotal, before.popTotal);
    EXPECT_EQ(s.dropTotal, before.dropTotal);
    EXPECT_EQ(s.drops[DROP_REASON_QUEUE_MEM - 1], 1u);
    EXPECT_EQ(budget.currentUsage(), 5000u);

    // r1 still carries its reservation; the budget already has it back, so
    // its release is no underflow either.
    standin::LogCapture cap;
    a.onProcInfoDeleted(r1.get());
    EXPECT_EQ(budget.currentUsage(), 5000u);
    EXPECT_EQ(a.memoryUsage(), 0u);
    EXPECT_EQ(r1->m_ulBudgetBytes, 0u);
    // Releasing a record that clear() has already written off is not counted as a pop either.
    EXPECT_EQ(Stat(a).popTotal, before.popTotal);
    EXPECT_TRUE(LinesWith(cap, "underflow").empty());
}

// A record accounted before clear() holds nothing afterwards: deleting,
// shrinking or growing it must leave the bytes and count of the records
// accounted since exactly as they are.
TEST(BudgetRelease, RecordFromBeforeClearLeavesLaterRecordsAccounted) {
    struct Case {
        const char* name;
        // Takes the adapter and the record from before clear(), and does the one thing to it that
        // the case is about.
        void (*change)(CProcInfoBudgetAdapter&, CProcInfo&);
    };
    static const Case cases[] = {
        {"deleted", [](CProcInfoBudgetAdapter& a, CProcInfo& r) { a.onProcInfoDeleted(&r); }},
        {"shrunk",
         [](CProcInfoBudgetAdapter& a, CProcInfo& r) {
             std::string().swap(r.m_strCmdLine);
             a.onProcInfoUpdated(&r);
         }},
        {"grown",
         [](CProcInfoBudgetAdapter& a, CProcInfo& r) {
             r.m_strCmdLine.assign(5000, 'g');
             a.onProcInfoUpdated(&r);
         }},
    };
    for (const Case& c : cases) {
        MemoryBudgetManager budget(64 * kMB);
        CProcInfoBudgetAdapter a(&budget, 8 * kMB, 6144);
        Rec old = NewRec(31);
        // This record holds 2601 bytes and the later one 701. Subtracting the old charge by
        // mistake would take away all the later record has, so the error can't hide in a small
        // difference.
        old->m_strCmdLine.assign(2000, 'o');  // larger than the later record
        ASSERT_TRUE(a.onProcInfoCreated(old.get())) << c.name;
        a.clear();
        Rec later = NewRec(32);
        later->m_strCmdLine.assign(100, 'l');
        ASSERT_TRUE(a.onProcInfoCreated(later.get())) << c.name;
        const uint64_t laterBytes = later->m_ulBudgetBytes;
        ASSERT_EQ(laterBytes, 584u + 117u) << c.name;

        c.change(a, *old);
        EXPECT_EQ(a.memoryUsage(), laterBytes) << c.name;
        EXPECT_EQ(a.count(), 1u) << c.name;
        EXPECT_EQ(budget.currentUsage(), laterBytes) << c.name;
        EXPECT_EQ(Stat(a).cmdLineBytes, 117u) << c.name;
        // The update cases must also reset the record to zero, otherwise the next call would again
        // treat it as holding bytes in this queue.
        EXPECT_EQ(old->m_ulBudgetBytes, 0u) << c.name << ": still looks accounted";

        // The later record still releases exactly what it holds.
        a.onProcInfoDeleted(later.get());
        EXPECT_EQ(a.memoryUsage(), 0u) << c.name;
        EXPECT_EQ(a.count(), 0u) << c.name;
        EXPECT_EQ(budget.currentUsage(), 0u) << c.name;
    }
}

// ---------------------------------------------------------------- statistics

TEST(BudgetStat, FillStatReportsTheQueue) {
    MemoryBudgetManager budget(64 * kMB);
    // With a limit of 2000, r1 at 760 and r2 at 584 fit, while big needs 584 + 3017 = 3601 and is
    // refused. Each of the push, pop and drop totals thus gets a value of its own origin.
    CProcInfoBudgetAdapter a(&budget, 2000, 77);
    Rec r1 = NewRec(1), r2 = NewRec(2), big = NewRec(3);
    r1->m_strCmdLine = "init";
    r1->m_strCmdChain = "[\"init\"]";
    r1->m_listCmdChain.push_back(CProcTreeNode{1, "init"});
    big->m_strCmdLine = std::string(3000, 'b');
    ASSERT_TRUE(a.onProcInfoCreated(r1.get()));
    ASSERT_TRUE(a.onProcInfoCreated(r2.get()));
    ASSERT_FALSE(a.onProcInfoCreated(big.get()));
    a.onProcInfoDeleted(r2.get());

    const QueueStat s = Stat(a);
    EXPECT_EQ(s.name, "proc_info_context");
    EXPECT_EQ(s.kind, 1);
    EXPECT_EQ(s.priority, 2);
    EXPECT_EQ(s.pressurePolicy, 3);
    EXPECT_EQ(s.count, 1u);
    // What is left after r2 is deleted: r1 with its command line, its chain text and one chain
    // node of 80 + 32.
    EXPECT_EQ(s.memoryUsage, 584u + 32 + 32 + 112);
    EXPECT_EQ(s.memoryLimit, 2000u);
    EXPECT_EQ(s.countLimit, 77u);
    EXPECT_EQ(s.pushTotal, 2u);
    EXPECT_EQ(s.popTotal, 1u);
    EXPECT_EQ(s.dropTotal, 1u);
    EXPECT_EQ(s.pressureCleanupBytes, 0u);
    EXPECT_EQ(s.pressureCleanupCount, 0u);
    // Slot 1 belongs to reason 2, the queue limit that refused big.
    const uint64_t drops[9] = {0, 1, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(s.drops[i], drops[i]) << "reason " << i + 1;
    EXPECT_EQ(s.cmdLineBytes, 32u);
    EXPECT_EQ(s.cmdChainBytes, 32u);
    EXPECT_EQ(s.chainListBytes, 112u);
    // The adapter does not free records to relieve pressure; both calls report that nothing was
    // cleaned, in line with the two supports methods.
    EXPECT_EQ(a.cleanupOldest(10), 0u);
    EXPECT_EQ(a.cleanupOldestBytes(1 << 20), 0u);
    EXPECT_FALSE(a.supportsCleanup());
    EXPECT_FALSE(a.supportsPressureCleanup());
}

// ---------------------------------------------------------------- drop aggregate line

namespace {

// Fits only a queue with limit 0 that has accepted nothing: count and memory are fixed at zero,
// and total is printed twice, since each drop has the reason queue_mem. The estimate of 584 bytes
// is rounded to 0.001MB.
std::string DropLine(const char* reason, uint64_t interval, uint64_t total, const BudgetSnapshot& snap) {
    char buf[1024];
    snprintf(buf, sizeof buf,
             "[SmartQueue] Drop Aggregate: queue=proc_info_context kind=PROC_INFO_ADAPTER reason=%s interval=%llu "
             "total=%llu count=0/6144 memory=0.000/0.000MB estimated=0.001MB global=%.3fMB effective=%.3fMB "
             "limit=%.3fMB usage=%u%% reasons(global_mem=0 queue_mem=%llu queue_cnt=0 oversized=0 pressure=0 "
             "not_init=0 invalid=0)",
             reason, static_cast<unsigned long long>(interval), static_cast<unsigned long long>(total),
             snap.globalUsage / 1048576.0, snap.effectiveUsage / 1048576.0, snap.limit / 1048576.0,
             snap.usagePercent, static_cast<unsigned long long>(total));
    return buf;
}

}  // namespace

TEST(BudgetDropLine, FirstRefusalIsLoggedAtOnce) {
    MemoryBudgetManager budget(3 * kMB);
    // A limit of 0 refuses every record, so the number of calls equals the number of drops.
    CProcInfoBudgetAdapter a(&budget, 0, 6144);
    FakeClock clock;
    clock.Attach(a);
    standin::LogCapture cap;
    Rec r = NewRec();
    ASSERT_FALSE(a.onProcInfoCreated(r.get()));
    // No reservation succeeded, so the snapshot taken now shows the same figures as the one
    // printed in the line.
    EXPECT_EQ(LinesWith(cap, "Drop Aggregate"),
              std::vector<std::string>{DropLine("queue_mem", 1, 1, budget.cachedSnapshot())});
}

struct DropRateCase {
    const char* name;
    time_t laterTime;  // clock when the next 1000 drops happen; -1: time() fails
    bool lineAfter1000;
};

// After the first line, another needs both 1000 more drops and 60 more seconds. A failed clock
// gives no line, since the elapsed time is unknown. A clock that went back an hour does give one;
// otherwise the log would stay silent until the old time was reached again.
TEST(BudgetDropLine, OneLinePerThousandDropsAndMinute) {
    static const DropRateCase cases[] = {
        {"59 s later", 1000000 + 59, false},
        {"60 s later", 1000000 + 60, true},
        {"clock failed", -1, false},
        {"clock stepped back", 1000000 - 3600, true},
    };
    for (const DropRateCase& c : cases) {
        MemoryBudgetManager budget(64 * kMB);
        CProcInfoBudgetAdapter a(&budget, 0, 6144);
        FakeClock clock;
        clock.Attach(a);
        standin::LogCapture cap;
        Rec r = NewRec();
        ASSERT_FALSE(a.onProcInfoCreated(r.get()));
        ASSERT_EQ(cap.Count("Drop Aggregate"), 1) << c.name;

        clock.Set(c.laterTime);
        // The same record can be offered again and again because a refusal leaves it unaccounted.
        for (int i = 0; i < 999; ++i) a.onProcInfoCreated(r.get());
        EXPECT_EQ(cap.Count("Drop Aggregate"), 1) << c.name << ": the next 999 stay quiet";

        a.onProcInfoCreated(r.get());  // the 1000th after the first line
        const std::vector<std::string> lines = LinesWith(cap, "Drop Aggregate");
        if (!c.lineAfter1000) {
            EXPECT_EQ(lines.size(), 1u) << c.name;
            continue;
        }
        ASSERT_EQ(lines.size(), 2u) << c.name;
        // The interval counts from the previous line, the total from the start: 1 + 1000 = 1001.
        EXPECT_EQ(lines[1], DropLine("queue_mem", 1000, 1001, budget.cachedSnapshot())) << c.name;

        // The counting starts over from that line.
        for (int i = 0; i < 999; ++i) a.onProcInfoCreated(r.get());
        EXPECT_EQ(cap.Count("Drop Aggregate"), 2) << c.name;
    }
}

// ---------------------------------------------------------------- forced growth

namespace {

// An adapter on a shared budget that is full once the record is in.
struct FullBudget {
    // The members depend on this order: the adapter gets a pointer to the budget, so the budget
    // must be built before it and destroyed after it.
    MemoryBudgetManager budget{64 * 1024};
    // The queue limit is far above the 64 KiB of the shared budget, so growth is forced because of
    // the shared budget and not the queue.
    CProcInfoBudgetAdapter adapter{&budget, 64 * kMB, 6144};
    Rec rec = NewRec(4242);
    FakeClock clock;

    FullBudget() {
        clock.Attach(adapter);
        rec->m_nPPid = 4000;
        rec->m_ulStartTime = 1700000000;
        rec->m_strCmdLine = "sh";
        // EXPECT and not ASSERT, because the ASSERT macros return from the function and gtest does
        // not allow that in a constructor.
        EXPECT_TRUE(adapter.onProcInfoCreated(rec.get()));
        // The record holds 616 of 65536 bytes. Reserving the other 64920 leaves nothing free, so
        // even one more byte has to be forced.
        const uint64_t rest = budget.totalLimit() - budget.currentUsage();
        EXPECT_TRUE(budget.tryReserveDelta(rest, 1));
    }
};

}  // namespace

TEST(BudgetGrowth, GrowthPastAFullBudgetIsForcedAndLogged) {
    FullBudget f;
    const uint64_t usage = f.adapter.memoryUsage();
    const uint64_t shared = f.budget.currentUsage();
    // Starts after the fixture is set up, so the captured lines come from the growth alone.
    standin::LogCapture cap;

    f.rec->m_strCmdLine = std::string(kMB, 'a');
    f.adapter.onProcInfoUpdated(f.rec.get());

    // The new charge for the command line less the 32 bytes that "sh" had cost: 1048561, which the
    // log rounds to 1.000MB. The whole record, now 1049177 bytes, prints as 1.001MB.
    const uint64_t delta = (kMB + 17) - 32;
    EXPECT_EQ(f.rec->m_ulBudgetBytes, 616u + delta);
    EXPECT_EQ(f.adapter.memoryUsage(), usage + delta);
    EXPECT_EQ(f.budget.currentUsage(), shared + delta);
    EXPECT_EQ(Stat(f.adapter).cmdLineBytes, kMB + 17);

    const BudgetSnapshot snap = f.budget.cachedSnapshot();
    char force[512];
    snprintf(force, sizeof force,
             "[SmartQueue] ForceReserve Aggregate: queue=proc_info_context interval=1 total=1 delta=1.000MB "
             "count=1/6144 memory=1.001/64.000MB global=%.3fMB effective=%.3fMB limit=%.3fMB usage=%u%%",
             snap.globalUsage / 1048576.0, snap.effectiveUsage / 1048576.0, snap.limit / 1048576.0,
             snap.usagePercent);
    // raw_size is the plain text length, 1048576, while field_size includes the 17 extra bytes.
    // Old and new sizes are those before and after the update, so the adapter has to work out the
    // growth before it overwrites the record's stored parts.
    char growth[1024];
    snprintf(growth, sizeof growth,
             "[SmartQueue] ProcInfoGrowth ForceReserve: queue=proc_info_context pid=4242 ppid=4000 "
             "start=1700000000 old=0.001MB new=1.001MB delta=1.000MB dominant=cmdLine field_grow(cmdLine=1.000MB "
             "cmdChain=0.000MB listCmdChain=0.000MB other=0.000MB) field_shrink(cmdLine=0.000MB cmdChain=0.000MB "
             "listCmdChain=0.000MB) field_size(cmdLine=1.000MB cmdChain=0.000MB listCmdChain=0.000MB) "
             "raw_size(cmdLine=1048576 cmdChain=0 listCmdChain=0) count=1/6144 memory=1.001/64.000MB "
             "global=%.3fMB effective=%.3fMB actual_rss=%.3fMB limit=%.3fMB usage=%u%% total_force=1",
             snap.globalUsage / 1048576.0, snap.effectiveUsage / 1048576.0, snap.processMemory / 1048576.0,
             snap.limit / 1048576.0, snap.usagePercent);
    // Both lines contain "ForceReserve". The comparison demands exactly these two, the aggregate
    // before the detail.
    const std::vector<std::string> want = {force, growth};
    EXPECT_EQ(LinesWith(cap, "ForceReserve"), want);
}

struct DominantCase {
    const char* name;
    void (*grow)(CProcInfo&);
    const char* dominant;
};

// Dominant is the part that grew most, not the largest one. In the last case the command line
// grows by 1017 - 32 = 985 and the path by 4017, so "other" wins. The chain list grows by 40 nodes
// of 80 + 117, 7880 bytes.
TEST(BudgetGrowth, DominantFieldOfTheGrowth) {
    static const DominantCase cases[] = {
        {"command line", [](CProcInfo& r) { r.m_strCmdLine = std::string(5000, 'a'); }, "cmdLine"},
        {"chain text", [](CProcInfo& r) { r.m_strCmdChain = std::string(5000, 'c'); }, "cmdChain"},
        {"chain list",
         [](CProcInfo& r) {
             for (int i = 0; i < 40; ++i) r.m_listCmdChain.push_back(CProcTreeNode{1, std::string(100, 'l')});
         },
         "listCmdChain"},
        {"other strings", [](CProcInfo& r) { r.m_strPath = std::string(5000, 'p'); }, "other"},
        // The command line grows less than the path: "other" stays ahead.
        {"path beats command line",
         [](CProcInfo& r) {
             r.m_strCmdLine = std::string(1000, 'a');
             r.m_strPath = std::string(4000, 'p');
         },
         "other"},
    };
    for (const DominantCase& c : cases) {
        FullBudget f;
        standin::LogCapture cap;
        c.grow(*f.rec);
        f.adapter.onProcInfoUpdated(f.rec.get());
        const std::vector<std::string> lines = LinesWith(cap, "ProcInfoGrowth");
        ASSERT_EQ(lines.size(), 1u) << c.name;
        // The spaces on both sides make the whole word match, so a longer name with the same
        // beginning would not pass.
        EXPECT_NE(lines[0].find(std::string(" dominant=") + c.dominant + " "), std::string::npos)
            << c.name << ": " << lines[0];
    }
}

TEST(BudgetGrowth, ForcedGrowthLinesAreRateLimited) {
    FullBudget f;
    standin::LogCapture cap;
    // Each round makes the string 16 characters longer, so each update has to force 16 more bytes.
    // The first takes the charge from 32 to 133.
    for (int i = 1; i <= 1001; ++i) {
        // A fresh string each time: its capacity is exactly its length.
        f.rec->m_strCmdLine = std::string(static_cast<size_t>(100 + i * 16), 'g');
        f.adapter.onProcInfoUpdated(f.rec.get());
        // The minute has passed from here on, yet no line may appear until the count is reached as
        // well. Round 1001 is the 1000th after the first line.
        if (i == 2) f.clock.Set(1000000 + 60);
    }
    // The first forced growth and the 1000th after it (60 s later).
    EXPECT_EQ(cap.Count("ForceReserve Aggregate"), 2);
    EXPECT_EQ(cap.Count("ProcInfoGrowth"), 2);
    const std::vector<std::string> lines = LinesWith(cap, "ForceReserve Aggregate");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(" interval=1000 total=1001 "), std::string::npos) << lines[1];
    // Only the lines are limited; the suppressed rounds must still be charged in full.
    EXPECT_EQ(f.adapter.memoryUsage(), f.rec->m_ulBudgetBytes);
}

// A clock that returns -1 may silence the log but not the accounting: the record still ends at 584
// + 5017. The search text covers both kinds of line.
TEST(BudgetGrowth, FailingClockSuppressesTheForceLine) {
    FullBudget f;
    f.adapter.setTimeSourceForTest([] { return static_cast<time_t>(-1); });
    standin::LogCapture cap;
    f.rec->m_strCmdLine = std::string(5000, 'a');
    f.adapter.onProcInfoUpdated(f.rec.get());
    EXPECT_EQ(f.rec->m_ulBudgetBytes, 584u + 5017u);
    EXPECT_EQ(cap.Count("ForceReserve"), 0);
}

// ---------------------------------------------------------------- threads

// Event threads create and destroy records at once; the ledgers must end
// where they started.
TEST(BudgetThreads, ConcurrentCreateAndDeleteBalance) {
    MemoryBudgetManager budget(64 * kMB);
    // 74752 bytes, room for 128 empty records. Each thread holds at most one record at a time, so
    // the limit is not tight; the loop still accepts a refusal and the final sums allow for it.
    CProcInfoBudgetAdapter a(&budget, 16 * 584 * 8, 6144);
    std::vector<std::thread> threads;
    std::atomic<uint64_t> accepted{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&a, &accepted, t] {
            for (int i = 0; i < 2000; ++i) {
                // The record lives for one round only and is destroyed after its release, so no
                // charge is left on a record that is gone.
                Rec r = NewRec(static_cast<uint32_t>(t * 10000 + i));
                if (!a.onProcInfoCreated(r.get())) continue;
                accepted++;
                // Lengths run from 0 to 63, so the updates cover no change at all, strings in the
                // inline buffer and strings on the heap, each with a different charge to return.
                r->m_strCmdLine.assign(static_cast<size_t>(i % 64), 'x');
                a.onProcInfoUpdated(r.get());
                a.onProcInfoDeleted(r.get());
            }
        });
    }
    for (std::thread& th : threads) th.join();
    const QueueStat s = Stat(a);
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.memoryUsage, 0u);
    EXPECT_EQ(s.cmdLineBytes, 0u);
    EXPECT_EQ(budget.currentUsage(), 0u);
    EXPECT_EQ(s.pushTotal, accepted.load());
    EXPECT_EQ(s.popTotal, accepted.load());
    // 8 threads with 2000 attempts each. Every attempt must end as a push or as a drop, so a lost
    // increment in either counter would show here.
    EXPECT_EQ(s.pushTotal + s.dropTotal, 16000u);
}
