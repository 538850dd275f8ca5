// The manager's lifecycle, reference counting and handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>

#include "ProcCacheFixture.h"
#include "support/ChildProcess.h"

using proctest::ProcCacheTest;
using proctest::RecordingHandler;

namespace {

// Checks the process manager's start and stop, then the exact reference counts and exit reports of
// its records. A record from Exec carries one reference for the table and one for the caller.
// DelProcInfo followed by ReapNow gives up the table's share and PutProcInfo the caller's; the
// release that brings the count to zero sends the exit report to the registered handlers. The
// lifecycle test polls the monitor lines before and after UnInit to see the manager withdraw.
bool HasProcMngLine()
{
    std::vector<std::string> lines = standin::PollMonitorLines();
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.rfind("ProcMng==>", 0) == 0; });
}

TEST(ProcMngLifecycle, InitPublishesAndUnInitWithdraws)
{
    // The manager is a static pointer, so one left over from another test in this process would
    // make the checks below meaningless.
    ASSERT_EQ(CProcMng::m_pPriv, nullptr);
    CProcMng::UnInit();  // without Init: nothing to do
    EXPECT_EQ(CProcMng::m_pPriv, nullptr);

    ASSERT_TRUE(CProcMng::Init());
    ASSERT_NE(CProcMng::m_pPriv, nullptr);
    EXPECT_TRUE(HasProcMngLine()) << "the manager is a monitor point";
    EXPECT_EQ(standin::CollectExceptionInfo().count("quillmarkmonitor_proc_info_num"), 1u)
        << "and an exception-info source";

    CProcMng::UnInit();
    EXPECT_EQ(CProcMng::m_pPriv, nullptr);
    EXPECT_FALSE(HasProcMngLine());
    EXPECT_EQ(standin::CollectExceptionInfo().count("quillmarkmonitor_proc_info_num"), 0u);
}

TEST_F(ProcCacheTest, PathAccessorsCopyTheRecordsTexts)
{
    CProcInfo* p = Exec({700, 1, "/opt/app/run -x", "/opt/app/run"});
    // Set by hand to differ from the plain path, so that a mix-up of the output arguments would
    // show.
    p->m_strHostPath = "/proc/9/root/opt/app/run";
    std::string path, name, host, onlyName;
    CProcMng::GetPathInfo(p, path, name, host);
    CProcMng::GetPathName(p, onlyName);
    EXPECT_EQ(path, "/opt/app/run");
    EXPECT_EQ(name, "run");
    EXPECT_EQ(host, "/proc/9/root/opt/app/run");
    EXPECT_EQ(onlyName, "run");
    m_pMng->PutProcInfo(p);
}

TEST_F(ProcCacheTest, GetAndPutAcceptNullAndCountReferences)
{
    EXPECT_EQ(m_pMng->GetProcInfo(nullptr), nullptr);
    m_pMng->PutProcInfo(static_cast<CProcInfo*>(nullptr));

    std::list<CProcInfo*> held;
    for (uint32_t pid : {801u, 802u, 803u}) {
        held.push_back(Exec({pid, 1, "p" + std::to_string(pid)}));
        EXPECT_EQ(m_pMng->GetProcInfo(held.back()), held.back());
    }
    for (CProcInfo* p : held) {
        EXPECT_EQ(p->m_nRef, 3) << "table, exec hand-out and GetProcInfo";
    }
    // The list overload empties its argument, so the pointers are copied first. Each count goes
    // from 3 to 2 here, and the release through rest leaves the table's reference alone.
    std::vector<CProcInfo*> copy(held.begin(), held.end());
    m_pMng->PutProcInfo(held);
    EXPECT_TRUE(held.empty());
    for (CProcInfo* p : copy) {
        EXPECT_EQ(p->m_nRef, 2);
    }
    std::list<CProcInfo*> rest(copy.begin(), copy.end());
    m_pMng->PutProcInfo(rest);
}

// The exit report comes exactly once, from the last release, while the record
// still exists.
TEST_F(ProcCacheTest, LastReleaseReportsExitOnceBeforeDestruction)
{
    RecordingHandler* h = AddHandler(false);
    CProcInfo* p = Exec({900, 1, "worker"});
    m_pMng->DelProcInfo(900);
    ReapNow();
    EXPECT_EQ(h->ExitsOf(900), 0) << "our reference keeps it alive after it left the table";
    EXPECT_EQ(p->m_nRef, 1);

    // Read before the last release: the handler must still see this number, and only afterwards
    // may it drop by one.
    int32_t alive = g_nProcInfoNum;
    m_pMng->PutProcInfo(p);
    ASSERT_EQ(h->ExitsOf(900), 1);
    EXPECT_EQ(h->aliveAtExit.back(), alive) << "reported before the destructor ran";
    EXPECT_EQ(g_nProcInfoNum, alive - 1);
}

TEST_F(ProcCacheTest, SwapIntoSlotHoldingTheSameRecordKeepsItAlive)
{
    RecordingHandler* h = AddHandler(false);
    CProcInfo* slot = Exec({910, 1, "held"});
    CProcInfo* rec = slot;
    m_pMng->DelProcInfo(910);
    ReapNow();
    ASSERT_EQ(rec->m_nRef, 1) << "the slot holds the last reference";

    // Slot and argument are the same pointer with a count of 1. Releasing the old value before
    // taking the new one would reach 0 and destroy the record being stored.
    m_pMng->SwapProcInfo(slot, rec);
    EXPECT_EQ(slot, rec);
    EXPECT_EQ(rec->m_nRef, 1);
    EXPECT_EQ(h->ExitsOf(910), 0);

    CProcInfo* other = Exec({911, 1, "other"});
    m_pMng->SwapProcInfo(slot, other);
    EXPECT_EQ(slot, other);
    EXPECT_EQ(h->ExitsOf(910), 1) << "the replaced reference was the last one";
    // Table, Exec hand-out and slot make 3. The put below leaves 2, and swapping in null returns
    // the slot's share, so 1 remains.
    EXPECT_EQ(other->m_nRef, 3);
    m_pMng->PutProcInfo(other);
    m_pMng->SwapProcInfo(slot, nullptr);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(other->m_nRef, 1);
}

TEST_F(ProcCacheTest, ReleaseBelowZeroLogsAndNeverDestroysAgain)
{
    RecordingHandler* h = AddHandler(false);
    // Built directly, so it is in no table and the test must delete it itself. The two releases
    // take the count from 0 to -1 and -2, and each logs once.
    CProcInfo* stray = new CProcInfo(920, 1, 1);
    stray->m_nRef = 0;  // every reference already returned
    int32_t alive = g_nProcInfoNum;
    {
        standin::LogCapture log;
        m_pMng->PutProcInfo(stray);
        m_pMng->PutProcInfo(stray);
        EXPECT_EQ(log.Count("exception:920!!!"), 2);
    }
    EXPECT_EQ(stray->m_nRef, -2);
    EXPECT_EQ(g_nProcInfoNum, alive);
    EXPECT_EQ(h->ExitsOf(920), 0);
    delete stray;
}

TEST_F(ProcCacheTest, HandlersAreCalledPerRegistration)
{
    RecordingHandler* h = AddHandler(false);
    m_pMng->RegisterEventHndl(h);
    RecordingHandler* second = AddHandler(false);
    m_pMng->ReportExitEvent(77);
    EXPECT_EQ(h->ExitsOf(77), 2) << "registered twice, called twice";
    EXPECT_EQ(second->ExitsOf(77), 1);

    m_pMng->UnRegisterEventHndl(h);
    m_pMng->ReportExitEvent(78);
    EXPECT_EQ(h->ExitsOf(78), 1) << "one unregistration removes one registration";

    RecordingHandler unknown;
    m_pMng->UnRegisterEventHndl(&unknown);
    m_pMng->ReportExitEvent(79);
    // Removing a handler that was never registered changes nothing: h and second are each called
    // once, which makes 2.
    EXPECT_EQ(h->ExitsOf(79) + second->ExitsOf(79), 2);
}

// A handler that accepts a record entering the snapshot holds a reference:
// the record outlives its removal from the table until the handler lets go.
TEST_F(ProcCacheTest, HandlerReferenceOutlivesTheTable)
{
    RecordingHandler* h = AddHandler(true);
    // This update takes in the processes already running without reporting them, so the child has
    // to start after it to be reported.
    ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false));
    EXPECT_TRUE(h->reported.empty()) << "the first update is muted";

    ChildProcess child({"sleep", "600"});
    ASSERT_TRUE(child.WaitExec());
    uint32_t pid = static_cast<uint32_t>(child.Pid());
    ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false));
    ASSERT_EQ(h->ReportsOf(pid), 1);
    // The handler's two lists run in parallel: the position of the pid in reported is the position
    // of its record in kept. The assertion above ensures that the pid is found and the index is
    // valid.
    CProcInfo* rec = h->kept[std::find(h->reported.begin(), h->reported.end(), pid) -
                             h->reported.begin()];
    EXPECT_EQ(rec->m_strCmdLine, "sleep 600");
    ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false));
    EXPECT_EQ(h->ReportsOf(pid), 1) << "reported once while it stays in the snapshot";

    child.Kill();
    ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false));
    EXPECT_EQ(rec->m_nStatus, 2) << "the sweep moved the vanished process to the delete list";
    ReapNow();
    EXPECT_EQ(Peek(pid), nullptr);
    EXPECT_EQ(h->ExitsOf(pid), 0) << "the handler still holds it";
    EXPECT_EQ(rec->m_strCmdLine, "sleep 600");

    auto it = std::find(h->kept.begin(), h->kept.end(), rec);
    // Erased before the release, because that release destroys the record and would leave a
    // dangling pointer in the list. From here on the positions in kept and reported no longer
    // match.
    h->kept.erase(it);
    m_pMng->PutProcInfo(rec);
    EXPECT_EQ(h->ExitsOf(pid), 1);
}

}  // namespace
