// The records themselves: construction defaults, the identity copy, the
// service-process rule and the two link-clearing members.
#include <gtest/gtest.h>

#include "ProcCacheFixture.h"

using proctest::ProcCacheTest;
using proctest::RecordingHandler;

namespace {

// Checks both constructors: the two-argument form takes pid and sequence number and leaves the
// parent pid 0, the three-argument form puts the parent pid between them.
TEST(ProcRecord, ConstructorsSetTheInterfaceDefaults)
{
    int32_t before = g_nProcInfoNum;
    {
        CProcInfo byPid(42, 7);
        EXPECT_EQ(byPid.m_nPid, 42u);
        EXPECT_EQ(byPid.m_nPPid, 0u);
        EXPECT_EQ(byPid.m_nSeq, 7u);
        EXPECT_TRUE(byPid.IsServiceProcess()) << "no parent pid means a service process";

        CProcInfo full(42, 41, 9);
        EXPECT_EQ(full.m_nPPid, 41u);
        EXPECT_EQ(full.m_nRef, 1);
        EXPECT_EQ(full.m_nLevel, 1u);
        EXPECT_EQ(full.m_nStatus, 0);
        EXPECT_EQ(full.m_llOrder, -1);
        EXPECT_FALSE(full.m_bInSnap || full.m_bVerifyParent || full.m_bCmdChainTooLong ||
                     full.m_bParentChecked);
        // One sum covers seven fields that must start at zero; a single nonzero one makes it fail.
        EXPECT_EQ(full.m_ulTimeStamp + full.m_ulStartTime + full.m_ulStartTicks + full.m_ulDelTime +
                      full.m_ulStartNs + full.m_ulParentStartNs + full.m_ulBudgetBytes,
                  0u);
        EXPECT_EQ(full.m_pExtInfo, nullptr);
        EXPECT_EQ(full.m_pParent, nullptr);
        EXPECT_EQ(full.m_pService, nullptr);
        // Records on the stack are counted as well: byPid and full make two, and the end of the
        // block takes both off again.
        EXPECT_EQ(g_nProcInfoNum, before + 2);
    }
    EXPECT_EQ(g_nProcInfoNum, before);
}

TEST(ProcRecord, CopyConstructorTakesOnlyTheIdentity)
{
    // The source gets values that differ from the defaults, so a field copied by mistake shows up
    // in the checks below.
    CProcInfo src(100, 99, 5);
    src.m_nLevel = 7;
    src.m_strCmdLine = "bash -l";
    src.m_strPath = "/bin/bash";
    src.m_nRef = 4;
    src.m_pExtInfo = new CProcExtInfo();

    CProcInfo copy(&src);
    EXPECT_EQ(copy.m_nPid, 100u);
    EXPECT_EQ(copy.m_nPPid, 99u);
    EXPECT_EQ(copy.m_nSeq, 5u);
    EXPECT_EQ(copy.m_nLevel, 7u);
    // The source's count of 4 stands for its own holders; the copy starts with a single reference.
    EXPECT_EQ(copy.m_nRef, 1);
    EXPECT_TRUE(copy.m_strCmdLine.empty());
    EXPECT_TRUE(copy.m_strPath.empty());
    EXPECT_EQ(copy.m_pExtInfo, nullptr);
    EXPECT_EQ(copy.m_pParent, nullptr);
    EXPECT_EQ(copy.m_pService, nullptr);
}

TEST(ProcRecord, ExtInfoStartsUnknown)
{
    // Taken before the construction, so the creation time can be equal or later even if the second
    // changes in between.
    time_t before = time(nullptr);
    CProcExtInfo ext;
    EXPECT_EQ(ext.m_nSid, -1);
    EXPECT_EQ(ext.m_nUid, -1);
    EXPECT_EQ(ext.m_nEuid, -1);
    EXPECT_EQ(ext.m_nGid, -1);
    EXPECT_EQ(ext.m_nEgid, -1);
    EXPECT_EQ(ext.m_nFileUid, -1);
    EXPECT_EQ(ext.m_nFileGid, -1);
    EXPECT_EQ(ext.m_nFileMode, 0u);
    EXPECT_FALSE(ext.m_bInherited);
    EXPECT_GE(ext.m_nCreateTime, static_cast<int32_t>(before));
}

TEST(ProcRecord, ServiceProcessRule)
{
    struct Case {
        uint32_t pid;
        uint32_t ppid;
        bool service;
    } cases[] = {
        {1, 0, true}, {0, 0, true}, {500, 1, true}, {500, 0, true}, {500, 2, false}, {2, 1, true},
    };
    for (const Case& c : cases) {
        CProcInfo rec(c.pid, c.ppid, 1);
        EXPECT_EQ(rec.IsServiceProcess(), c.service) << c.pid << "/" << c.ppid;
    }
}

// The link members lower counts; the manager operations built on them must
// still destroy a record whose last reference was the link.
TEST_F(ProcCacheTest, ClearParentAndServiceMembers)
{
    CProcInfo orphan(300, 200, 1);
    EXPECT_EQ(orphan.ClearParent(), nullptr);
    EXPECT_EQ(orphan.m_nPPid, 0u) << "clearing sets the parent pid to 0 even without a parent";

    CProcInfo service(1, 0, 2);
    // The self link is set by hand without raising the count, so the count of 1 checked below
    // shows that ClearService takes nothing off for it.
    service.m_pService = &service;
    EXPECT_EQ(service.ClearService(), &service);
    EXPECT_EQ(service.m_pService, &service) << "a service process stays its own service";
    EXPECT_EQ(service.m_nRef, 1);
}

TEST_F(ProcCacheTest, ClearParentOfLastLinkDestroysTheParent)
{
    // Parent pid 1 makes 600 a service process, so it becomes both parent and service of 601. Exec
    // hands out a reference for each record, which the test must return.
    CProcInfo* parent = Exec({600, 1, "parent"});
    CProcInfo* child = Exec({601, 600, "child"});
    ASSERT_TRUE(m_pMng->ComputeCmdChain(child));
    ASSERT_EQ(child->m_pParent, parent);
    // The parent leaves the table; the child's link and our reference remain.
    m_pMng->DelProcInfo(600);
    ReapNow();
    m_pMng->PutProcInfo(parent);
    // Counted while the child's links still keep the parent alive, hence one less at the end. From
    // here on the parent pointer must not be followed.
    int32_t alive = g_nProcInfoNum;

    // Registered only now, so an exit recorded for 600 comes from the clearing calls below and not
    // from DelProcInfo.
    RecordingHandler* h = AddHandler(false);
    m_pMng->ClearService(child);  // the service was the parent: one link less
    // The last link to the parent goes here, so this call has to destroy it.
    m_pMng->ClearParent(child);
    EXPECT_EQ(child->m_pParent, nullptr);
    EXPECT_EQ(child->m_nPPid, 0u);
    EXPECT_EQ(h->ExitsOf(600), 1) << "the parent must be destroyed, not left at count 0";
    EXPECT_EQ(g_nProcInfoNum, alive - 1);
    // Without this the record would outlive the table and fail the fixture's check in TearDown.
    m_pMng->PutProcInfo(child);
}

}  // namespace
