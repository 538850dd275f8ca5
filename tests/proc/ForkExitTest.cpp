// Fork and exec events with and without kernel start times, pid rotation,
// provisional records, the delete list and its reaping.
#include <gtest/gtest.h>

#include "ProcCacheFixture.h"
#include "support/ChildProcess.h"

using proctest::ExecSpec;
using proctest::kFakePidBase;
using proctest::kReapIntervalMs;
using proctest::kRetentionMs;
using proctest::ProcCacheTest;
using proctest::RecordingHandler;

namespace {

// Drives the process table through exec, fork, exit and lookup events and checks which record a
// pid then leads to, what it holds and when it is destroyed. Start times in nanoseconds are
// compared with the clock ticks that /proc reports, so most tests build them as a tick count times
// this constant. References handed out by Find, Exec and ExecAt go back through PutProcInfo, and
// several outcomes depend on whether the test still holds one. Reaping depends on the tick clock,
// which the tests move by hand.
constexpr uint64_t kNs = 10000000;  // one clock tick in nanoseconds

class ForkExitTest : public ProcCacheTest {
protected:
    // An exec event with start times; returns the handed-out reference.
    CProcInfo* ExecAt(const ExecSpec& s, uint64_t startNs, uint64_t parentStartNs = 0)
    {
        // Uses EXPECT rather than ASSERT because gtest's fatal checks cannot be used in a function
        // that returns a value. If no record is handed out, the caller gets null.
        CProcInfo* out = nullptr;
        EXPECT_TRUE(m_pMng->CreateProc(s.pid, startNs, parentStartNs, MakeExec(s), out));
        return out;
    }
};

TEST_F(ForkExitTest, DeletedRecordsAreKeptFiveMinutesAndReapedOncePerSecond)
{
    const uint32_t pid = kFakePidBase;
    ExecAndPut({pid, 1, "short lived"});
    uint64_t t0 = standin::GetTickClock();
    m_pMng->DelProcInfo(pid);
    ASSERT_TRUE(InTable(pid)) << "an exited record is still found by pid";

    // The rows build on each other, since a pass that runs starts a new one-second wait. The pass
    // at 299500 blocks those at 300000 and 300499, which come 500 and 999 ms later; at 300500 the
    // full second is over.
    struct Step {
        uint64_t at;  // ms after the exit
        bool present;
    } steps[] = {
        {299500, true},   // a pass runs; not old enough yet
        {300000, true},   // old enough, but within a second of the last pass
        {300499, true},
        {300500, false},  // the next pass removes it
    };
    for (const Step& s : steps) {
        standin::SetTickClock(t0 + s.at);
        TriggerReap();
        EXPECT_EQ(InTable(pid), s.present) << "at +" << s.at << " ms";
    }
}

TEST_F(ForkExitTest, AtExactlyRetentionTheFirstPassReaps)
{
    ExecAndPut({kFakePidBase, 1, "a"});
    m_pMng->DelProcInfo(kFakePidBase);
    // The jump also puts any earlier pass far more than a second back, so only the age decides
    // here. An age equal to the retention time is enough.
    standin::AdvanceTickClock(kRetentionMs);
    TriggerReap();
    EXPECT_FALSE(InTable(kFakePidBase));
}

TEST_F(ForkExitTest, LookupMovesAnExitedRecordBackToTheLiveList)
{
    ExecAndPut({kFakePidBase, 1, "a"});
    m_pMng->DelProcInfo(kFakePidBase);
    CProcInfo* p = Find(kFakePidBase);
    ASSERT_NE(p, nullptr);
    // The lookup changes the list the record is on but not its status, so the status alone does
    // not tell whether a record is waiting to be reaped.
    EXPECT_EQ(p->m_nStatus, 2) << "still marked exited";
    m_pMng->PutProcInfo(p);
    ReapNow();
    EXPECT_TRUE(InTable(kFakePidBase)) << "no longer on the delete list";
}

TEST_F(ForkExitTest, FindByStartTime)
{
    const uint32_t known = kFakePidBase;
    const uint32_t unknown = kFakePidBase + 1;
    m_pMng->PutProcInfo(ExecAt({known, 1, "known"}, 500 * kNs));
    ExecAndPut({unknown, 1, "unknown"});  // no start time; ticks from the exec record
    {
        CProcInfo* p = Find(unknown);
        // Sets the ticks by hand, leaving a record whose tick count is known but whose nanosecond
        // start is not.
        p->m_ulStartTicks = 700;
        m_pMng->PutProcInfo(p);
    }
    // Order matters for the last three rows. 700 * kNs + 5 divides down to tick 700, so it matches
    // and is stored as the exact start. After that nanoseconds are compared, and + 6 fails
    // although it lies in the same tick.
    struct Case {
        uint32_t pid;
        uint64_t startNs;
        bool found;
    } cases[] = {
        {known, 0, true},                // 0 matches any record of the pid
        {known, 500 * kNs, true},
        {known, 501 * kNs, false},       // another process with the same pid
        {unknown, 701 * kNs, false},     // unknown start, ticks differ
        {unknown, 700 * kNs + 5, true},  // ticks match: adopted
        {unknown, 700 * kNs + 6, false}, // now known
    };
    for (const Case& c : cases) {
        standin::LogCapture log;
        CProcInfo* out = nullptr;
        EXPECT_EQ(m_pMng->FindProcInfoByStartTime(c.pid, c.startNs, out, false), c.found)
            << c.pid - kFakePidBase << " @" << c.startNs;
        if (c.pid == unknown && c.found) {
            EXPECT_TRUE(log.Contains("refresh start time:" + std::to_string(unknown) + ", " +
                                     std::to_string(c.startNs)));
            EXPECT_EQ(out->m_ulStartNs, c.startNs);
        }
        m_pMng->PutProcInfo(out);
    }
}

TEST_F(ForkExitTest, ExecWithStartTimesDetectsPidRotation)
{
    const uint32_t pid = kFakePidBase;
    // This reference is kept across the next exec, so the first record is shared by the table and
    // the test when the pid is reused.
    CProcInfo* held = ExecAt({pid, 1, "first program"}, 100 * kNs);
    EXPECT_EQ(held->m_ulStartTicks, 100u);
    EXPECT_EQ(held->m_ulStartNs, 100 * kNs);
    {
        standin::LogCapture log;
        CProcInfo* fresh = ExecAt({pid, 1, "second program"}, 200 * kNs);
        ASSERT_NE(fresh, held);
        EXPECT_TRUE(log.Contains("pid rotation:" + std::to_string(pid) + ", " +
                                 std::to_string(200 * kNs) + ", " + std::to_string(100 * kNs)));
        EXPECT_EQ(held->m_strCmdLine, "first program") << "the old process keeps its data";
        EXPECT_EQ(fresh->m_strCmdLine, "second program");
        // The sequence number tells the two outcomes apart: a new process gets another one, while
        // a different pointer alone could also be a copy of the same process.
        EXPECT_NE(fresh->m_nSeq, held->m_nSeq) << "a different process, not a clone";
        EXPECT_EQ(Peek(pid), fresh);
        m_pMng->PutProcInfo(fresh);
    }
    m_pMng->PutProcInfo(held);
    {
        // Held by the table alone: still a new record, logged as fork-only.
        standin::LogCapture log;
        // Taken without a reference and used only for comparing addresses, since the next exec may
        // take this record out of the table.
        CProcInfo* before = Peek(pid);
        CProcInfo* third = ExecAt({pid, 1, "third program"}, 300 * kNs);
        EXPECT_NE(third, before);
        EXPECT_TRUE(log.Contains("pid rotation only fork:" + std::to_string(pid)));
        m_pMng->PutProcInfo(third);
    }
    // Same start, only the table holds it: updated in place.
    CProcInfo* same = Peek(pid);
    // Start time and pid match and nobody else holds the record, so the same object is changed.
    // The parent start time, 0 until now, is filled in as well.
    CProcInfo* again = ExecAt({pid, 1, "third program -v"}, 300 * kNs, 5 * kNs);
    EXPECT_EQ(again, same);
    EXPECT_EQ(again->m_strCmdLine, "third program -v");
    EXPECT_EQ(again->m_ulParentStartNs, 5 * kNs);
    m_pMng->PutProcInfo(again);
}

TEST_F(ForkExitTest, StaleExecEventOnSharedRecordChangesNothing)
{
    const uint32_t pid = kFakePidBase;
    // Held by the table and by this test, which is the count of 2 checked below. The event time of
    // 5000 is what later events are measured against.
    CProcInfo* held = ExecAt({pid, 1, "current", "/usr/bin/prog", 5000}, 100 * kNs);
    m_pMng->SetTimeStamp(held, 5000);

    // A marker address that is never dereferenced. CreateProc returns true for the outdated event
    // yet leaves the output alone, so a caller must set its pointer to null beforehand and test
    // it, not just the return value.
    CProcInfo* untouched = reinterpret_cast<CProcInfo*>(0x1);
    EXPECT_TRUE(m_pMng->CreateProc(pid, 100 * kNs, 0, MakeExec({pid, 1, "late", "/x", 4000}), untouched));
    EXPECT_EQ(untouched, reinterpret_cast<CProcInfo*>(0x1)) << "the output is not written";
    EXPECT_EQ(held->m_strCmdLine, "current");
    EXPECT_EQ(held->m_nRef, 2);
    EXPECT_EQ(Peek(pid), held);

    // A newer event for the same process clones the shared record.
    CProcInfo* newer = ExecAt({pid, 1, "newer", "/usr/bin/prog", 6000}, 100 * kNs);
    // The event at 6000 is newer than 5000, but another holder may be reading the record. The
    // change therefore goes into a copy, and the holder keeps seeing "current".
    EXPECT_NE(newer, held);
    EXPECT_EQ(newer->m_strCmdLine, "newer");
    EXPECT_EQ(held->m_strCmdLine, "current");
    m_pMng->PutProcInfo(newer);
    m_pMng->PutProcInfo(held);
}

TEST_F(ForkExitTest, ForkEventCopiesTheParentAndReplacesThePid)
{
    const uint32_t parentPid = kFakePidBase;
    const uint32_t childPid = kFakePidBase + 1;
    stSimpleExecInfo e = MakeExec({parentPid, 1, "bash -l", "/bin/bash"});
    e.m_strCgroup = "0::/user.slice\n";
    e.m_strTty = "/dev/pts/3";
    CProcInfo* parent = nullptr;
    ASSERT_TRUE(m_pMng->CreateProc(parentPid, e, parent));
    // Set on the record directly, after the exec event, so the child can only have it by copying
    // the parent's record.
    parent->m_strContainerId = "c0ffee";

    ExecAndPut({childPid, 1, "stale record of a dead process"});
    // Holding the old record keeps its memory in use, so the new one cannot land on the same
    // address and the pointer comparison below means something.
    CProcInfo* stale = Find(childPid);
    m_pMng->OnForkEvent(childPid, parentPid, 4242, false);
    CProcInfo* child = Find(childPid);
    ASSERT_NE(child, nullptr);
    EXPECT_NE(child, stale) << "a fork always makes a new record";
    EXPECT_EQ(child->m_pParent, parent);
    EXPECT_EQ(child->m_nLevel, parent->m_nLevel + 1);
    EXPECT_EQ(child->m_ulTimeStamp, 4242u);
    EXPECT_EQ(child->m_strCmdLine, "bash -l");
    EXPECT_EQ(child->m_strPath, "/bin/bash");
    EXPECT_EQ(child->m_strCgroup, "0::/user.slice\n");
    EXPECT_EQ(child->m_strContainerId, "c0ffee");
    ASSERT_NE(child->m_pExtInfo, nullptr);
    EXPECT_TRUE(child->m_pExtInfo->m_bInherited);
    EXPECT_EQ(child->m_pExtInfo->m_strTty, "/dev/pts/3");
    EXPECT_EQ(child->m_nStatus, 1);
    m_pMng->PutProcInfo(stale);
    m_pMng->PutProcInfo(child);
    m_pMng->PutProcInfo(parent);

    // Zero is not a usable pid on either side of a fork. The second call would add childPid + 1 if
    // only the child's pid were checked.
    m_pMng->OnForkEvent(0, parentPid, 1, false);
    m_pMng->OnForkEvent(childPid + 1, 0, 1, false);
    EXPECT_FALSE(InTable(childPid + 1)) << "a fork without pid or parent pid is ignored";
}

TEST_F(ForkExitTest, ForkEventWithStartTimes)
{
    const uint32_t parentPid = kFakePidBase;
    const uint32_t childPid = kFakePidBase + 1;
    // The fork below names the same start, 50 * kNs, as its parent start time, so this cached
    // record qualifies as the parent.
    CProcInfo* parent = ExecAt({parentPid, 1, "server"}, 50 * kNs);

    m_pMng->OnForkEventByStartTime(childPid, parentPid, 60 * kNs, 50 * kNs, false);
    CProcInfo* child = Find(childPid);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->m_pParent, parent);
    EXPECT_EQ(child->m_ulStartNs, 60 * kNs);
    EXPECT_EQ(child->m_ulParentStartNs, 50 * kNs);
    EXPECT_EQ(child->m_ulStartTicks, 60u);
    EXPECT_EQ(child->m_ulStartTime, CProcOs::GetStartTime(60));
    EXPECT_EQ(child->m_strCmdLine, "server");

    // The same fork again (same start): the record is reused, not copied again.
    child->m_strCmdLine = "server --worker";
    m_pMng->OnForkEventByStartTime(childPid, parentPid, 60 * kNs, 50 * kNs, false);
    EXPECT_EQ(Peek(childPid), child);
    EXPECT_EQ(child->m_strCmdLine, "server --worker");
    EXPECT_EQ(child->m_pParent, parent) << "the earlier parent reference was returned, not kept twice";

    // Another start: a new process under the old pid.
    m_pMng->OnForkEventByStartTime(childPid, parentPid, 61 * kNs, 50 * kNs, false);
    CProcInfo* rotated = Find(childPid);
    // The old child is still referenced here, so differing addresses prove that a second record
    // was made. Its command line is the parent's "server" again, not the edited text.
    EXPECT_NE(rotated, child);
    EXPECT_EQ(rotated->m_strCmdLine, "server");
    m_pMng->PutProcInfo(rotated);
    m_pMng->PutProcInfo(child);

    // A fork event naming the process as its own parent links nothing.
    m_pMng->OnForkEventByStartTime(childPid, childPid, 61 * kNs, 61 * kNs, false);
    CProcInfo* self = Find(childPid);
    // A record linked to itself would hold its own reference and never be freed, and a walk up the
    // parents would not end.
    EXPECT_NE(self->m_pParent, self);
    m_pMng->PutProcInfo(self);
    m_pMng->PutProcInfo(parent);
}

// A fork whose parent the table does not hold reads the parent from /proc
// (a real process here) and copies it; with start times, only the process
// that started at the parent's start time is taken.
TEST_F(ForkExitTest, ForkOfAnUncachedParentReadsItFromProc)
{
    ChildProcess real({"sleep", "600", "uncached-parent"});
    // Until the exec has happened, /proc still shows the command line and path of the test
    // program, which would be read as the parent's.
    ASSERT_TRUE(real.WaitExec());
    const uint32_t parentPid = static_cast<uint32_t>(real.Pid());
    const uint64_t parentTicks = CProcOs::GetProcStartTime(parentPid, true);
    ASSERT_NE(parentTicks, 0u);
    std::string parentPath;
    ASSERT_TRUE(CProcOs::GetProcPath(parentPid, parentPath));
    struct Case {
        const char* name;
        bool startTimes;
        uint64_t parentStartNs;
        bool linked;
    };
    // parentTicks * kNs + 7 still divides down to parentTicks, so the process is accepted although
    // the nanoseconds are not on a tick boundary. Five ticks later means that another process had
    // the pid. A parent start of 0 skips the comparison.
    const Case cases[] = {
        {"without start times", false, 0, true},
        {"with the parent's start time", true, parentTicks * kNs + 7, true},
        {"with start times, parent start unknown", true, 0, true},
        {"with another start time: another process", true, (parentTicks + 5) * kNs, false},
    };
    const uint32_t childPid = kFakePidBase + 10;
    for (const Case& c : cases) {
        // The parent must not be cached at the start of a case, or the fork would find it in the
        // table and /proc would not be read.
        ASSERT_FALSE(InTable(parentPid)) << c.name;
        if (c.startTimes) {
            m_pMng->OnForkEventByStartTime(childPid, parentPid, (parentTicks + 1) * kNs, c.parentStartNs, false);
        } else {
            m_pMng->OnForkEvent(childPid, parentPid, 99, false);
        }
        // Checks that the real parent is still running under the same path. Otherwise a parent
        // that died early would look like a failed lookup in the checks below.
        std::string stillThere;
        ASSERT_TRUE(CProcOs::GetProcPath(parentPid, stillThere) && stillThere == parentPath)
            << c.name << ": something else killed the parent process";
        CProcInfo* child = Find(childPid);
        ASSERT_NE(child, nullptr) << c.name;
        EXPECT_EQ(child->m_nPPid, parentPid) << c.name;
        EXPECT_EQ(InTable(parentPid), c.linked) << c.name;
        if (c.linked) {
            ASSERT_NE(child->m_pParent, nullptr) << c.name;
            EXPECT_EQ(child->m_pParent->m_nPid, parentPid) << c.name;
            EXPECT_EQ(child->m_pParent->m_ulStartTicks, parentTicks) << c.name;
            EXPECT_EQ(child->m_pParent->m_strCmdLine, "sleep 600 uncached-parent") << c.name;
            EXPECT_EQ(child->m_pParent->m_strPath, parentPath) << c.name;
            // The record takes the event's nanosecond value as it came, including 0 when none was
            // known; the ticks checked above come from /proc.
            EXPECT_EQ(child->m_pParent->m_ulStartNs, c.parentStartNs) << c.name;
            // The fork's copy of its parent.
            EXPECT_EQ(child->m_strCmdLine, "sleep 600 uncached-parent") << c.name;
            EXPECT_EQ(child->m_strPath, parentPath) << c.name;
            EXPECT_EQ(child->m_nLevel, child->m_pParent->m_nLevel + 1) << c.name;
        } else {
            // The child is still recorded with its parent's pid, but without a link and without
            // copied fields, because the process now under that pid is not the one that forked.
            EXPECT_EQ(child->m_pParent, nullptr) << c.name;
            EXPECT_TRUE(child->m_strCmdLine.empty()) << c.name;
        }
        m_pMng->PutProcInfo(child);
        // Empties the table, which the check at the top of the next round relies on.
        ExpectEveryRecordDestroyed();
    }
}

TEST_F(ForkExitTest, ProvisionalRecords)
{
    // This reference is given away to CreateTmpProc below, so the test must not return it itself;
    // doing so would release it twice.
    CProcInfo* parent = Exec({kFakePidBase, 1, "init-like", "/sbin/init"});
    parent->m_strCgroup = "1:name=systemd:/\n";
    // The caller's reference moves into the provisional record's link.
    ASSERT_TRUE(m_pMng->CreateTmpProc(kFakePidBase + 1, kFakePidBase, 77, parent));
    CProcInfo* tmp = Find(kFakePidBase + 1);
    ASSERT_NE(tmp, nullptr);
    EXPECT_EQ(tmp->m_pParent, parent);
    EXPECT_EQ(tmp->m_strCmdLine, "init-like");
    EXPECT_EQ(tmp->m_strPath, "/sbin/init");
    EXPECT_EQ(tmp->m_strCgroup, "1:name=systemd:/\n");
    EXPECT_EQ(tmp->m_nLevel, parent->m_nLevel + 1);
    EXPECT_EQ(tmp->m_ulTimeStamp, 77u);
    EXPECT_EQ(tmp->m_nStatus, 1);
    m_pMng->PutProcInfo(tmp);

    // Without a parent the fields come from /proc: ours.
    uint32_t self = static_cast<uint32_t>(getpid());
    ASSERT_TRUE(m_pMng->CreateTmpProc(self, 0, 0, nullptr));
    CProcInfo* me = Find(self);
    ASSERT_NE(me, nullptr);
    // Ties the test to the name of its own program: the command line must contain "test_proc", so
    // renaming the binary breaks this check.
    EXPECT_NE(me->m_strCmdLine.find("test_proc"), std::string::npos);
    EXPECT_FALSE(me->m_strPath.empty());
    EXPECT_FALSE(me->m_strCgroup.empty());
    m_pMng->PutProcInfo(me);
    EXPECT_FALSE(m_pMng->CreateTmpProc(0, 0, 0, nullptr));
}

TEST_F(ForkExitTest, CreateByStartTimeChecksTheProcessStart)
{
    uint32_t self = static_cast<uint32_t>(getpid());
    uint64_t ticks = CProcOs::GetProcStartTime(self, true);
    ASSERT_NE(ticks, 0u);
    {
        standin::LogCapture log;
        CProcInfo* out = nullptr;
        // The start is compared in ticks with what /proc reports. Three ticks off means another
        // process, so the call fails and no record is left behind.
        EXPECT_FALSE(m_pMng->CreateProcByStartTime(self, (ticks + 3) * kNs, out));
        EXPECT_TRUE(log.Contains("start time not match on create proc_info:" + std::to_string(self) +
                                 ", " + std::to_string(ticks) + ", " + std::to_string(ticks + 3)));
        EXPECT_FALSE(InTable(self));
    }
    CProcInfo* out = nullptr;
    // One nanosecond past the tick still divides down to the same tick and is accepted. The record
    // keeps the exact nanoseconds next to the tick count.
    ASSERT_TRUE(m_pMng->CreateProcByStartTime(self, ticks * kNs + 1, out));
    EXPECT_EQ(out->m_ulStartNs, ticks * kNs + 1);
    EXPECT_EQ(out->m_ulStartTicks, ticks);
    EXPECT_EQ(out->m_nStatus, 1);
    m_pMng->PutProcInfo(out);
}

TEST_F(ForkExitTest, ExitReportReachesHandlersOnlyAtDestruction)
{
    RecordingHandler* h = AddHandler(false);
    ExecAndPut({kFakePidBase, 1, "a"});
    m_pMng->DelProcInfo(kFakePidBase);
    EXPECT_EQ(h->ExitsOf(kFakePidBase), 0) << "moving to the delete list is not the end";
    // DelProcInfo alone reports nothing, as a lookup can still bring the record back. The handler
    // hears of the exit once, when reaping destroys the record.
    ReapNow();
    EXPECT_EQ(h->ExitsOf(kFakePidBase), 1);
}

}  // namespace
