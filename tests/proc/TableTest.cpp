// The table: capacity and LRU eviction, copy on write, exec records, /proc
// based creation and refresh, extended information and file status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ProcCacheFixture.h"
#include "support/ChildProcess.h"

using proctest::ExecSpec;
using proctest::kFakePidBase;
using proctest::ProcCacheTest;

namespace {

// Tests run against one manager, m_pMng, and check its table through lookups and raw record
// fields. A record obtained from Exec, Find or CreateProc carries a reference for the caller,
// which must go back through PutProcInfo. Whether that reference is still held decides what the
// next exec on the pid does: a held record is copied, one that only the table holds is rewritten.
class ProcTableTest : public ProcCacheTest {
protected:
    // n records by exec event, oldest first in LRU order.
    void Fill(uint32_t first, uint32_t n)
    {
        // Record i gets pid first + i, so pid order equals age and a test can name the next victim
        // by its offset.
        for (uint32_t i = 0; i < n; ++i) {
            ExecAndPut({first + i, 1, "filler"});
        }
    }
};

TEST_F(ProcTableTest, FullTableEvictsDeletedThenLeastRecentlyUsed)
{
    const uint32_t base = kFakePidBase;
    // 6144 is the capacity at the default ratio, so from here on each new pid has to push one
    // record out.
    Fill(base, 6144);
    ASSERT_EQ(TableSize(), 6144u);
    // DelProcInfo only marks the records as exited; both still occupy their places. The order of
    // these calls matters: base + 500 exits first and so is evicted first, although base + 100
    // entered the table earlier.
    m_pMng->DelProcInfo(base + 500);
    m_pMng->DelProcInfo(base + 100);

    ExecAndPut({base + 7000, 1, "new"});
    EXPECT_EQ(TableSize(), 6144u) << "exactly one record makes room";
    EXPECT_FALSE(InTable(base + 500)) << "the oldest exited record goes first";
    EXPECT_TRUE(InTable(base + 100));
    EXPECT_TRUE(InTable(base));

    ExecAndPut({base + 7001, 1, "new"});
    EXPECT_FALSE(InTable(base + 100));
    EXPECT_TRUE(InTable(base));

    // No exited record left: the least recently used live one goes, and a
    // lookup counts as use.
    m_pMng->PutProcInfo(Find(base));
    // Both exited records are used up, so the victim is now a live one. The lookup moved base to
    // the recent end, which leaves base + 1 as the oldest.
    ExecAndPut({base + 7002, 1, "new"});
    EXPECT_TRUE(InTable(base));
    EXPECT_FALSE(InTable(base + 1));
    EXPECT_EQ(TableSize(), 6144u);
}

TEST_F(ProcTableTest, RatioSetsCapacity)
{
    // Capacity is the percentage of 6144, rounded down and never below one: 1 gives 61.44, so 61;
    // 50 gives 3072; 0 would give none but still leaves room for one record.
    struct Case {
        long ratio;
        uint32_t capacity;
    } cases[] = {{0, 1}, {1, 61}, {50, 3072}};
    for (const Case& c : cases) {
        m_pMng->SetQueueSizeRatio(c.ratio);
        // Bases lie 10000 pids apart per ratio point, more than the largest fill of 3077, so no
        // case meets a pid of another.
        uint32_t base = kFakePidBase + 10000 * static_cast<uint32_t>(c.ratio);
        Fill(base, c.capacity + 5);
        EXPECT_EQ(TableSize(), c.capacity) << "ratio " << c.ratio;
        EXPECT_TRUE(InTable(base + c.capacity + 4)) << "the newest always gets in";
        ExpectEveryRecordDestroyed();
    }
}

// Snapshot records are the last to be evicted: only when no exited or live
// record is left.
TEST_F(ProcTableTest, SnapshotRecordsAreEvictedLast)
{
    ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false));
    ReapNow();  // what the sweep put on the delete list is gone
    std::vector<uint32_t> snap;
    m_pMng->GetProcSnap(snap);
    ASSERT_GT(snap.size(), 2u);
    size_t size = TableSize();
    // Equal sizes prove that the table holds nothing but snapshot records, so the first eviction
    // below has no other kind to choose.
    ASSERT_EQ(size, snap.size());

    // The capacity drops to one, far below the current size. The table is not trimmed for that:
    // each insert removes a single record, so the size stays where it was.
    m_pMng->SetQueueSizeRatio(0);
    ExecAndPut({kFakePidBase, 1, "live"});
    EXPECT_EQ(TableSize(), size);
    EXPECT_FALSE(InTable(snap[0])) << "the head of the snapshot list made room";
    ExecAndPut({kFakePidBase + 1, 1, "live"});
    EXPECT_FALSE(InTable(kFakePidBase)) << "a live record goes before any snapshot record";
    EXPECT_TRUE(InTable(snap[1]));
}

TEST_F(ProcTableTest, ExecOnSharedRecordClonesIt)
{
    CProcInfo* held = Exec({kFakePidBase, 1, "old cmd", "/usr/bin/old"});
    // One reference belongs to the table and one to the caller. The second is what forces the next
    // exec to copy instead of overwriting.
    ASSERT_EQ(held->m_nRef, 2);
    CProcInfo* fresh = Exec({kFakePidBase, 1, "new cmd --flag", "/usr/bin/new"});
    ASSERT_NE(fresh, held);
    EXPECT_EQ(held->m_strCmdLine, "old cmd") << "the host's record keeps its data";
    EXPECT_EQ(held->m_strPath, "/usr/bin/old");
    EXPECT_EQ(fresh->m_strCmdLine, "new cmd --flag");
    EXPECT_EQ(fresh->m_nStatus, 1);
    EXPECT_EQ(fresh->m_nSeq, held->m_nSeq) << "a clone keeps the identity";
    EXPECT_EQ(Peek(kFakePidBase), fresh) << "the table now maps the pid to the copy";
    EXPECT_EQ(held->m_nRef, 1) << "only our reference is left on the old record";
    m_pMng->PutProcInfo(held);
    m_pMng->PutProcInfo(fresh);

    // Held by the table alone: updated in place.
    CProcInfo* p1 = Exec({kFakePidBase + 1, 1, "first"});
    // The address is kept just for the comparison below. The record outlives the PutProcInfo
    // because the table still holds it.
    CProcInfo* rec = p1;
    m_pMng->PutProcInfo(p1);
    CProcInfo* p2 = Exec({kFakePidBase + 1, 1, "second"});
    EXPECT_EQ(p2, rec);
    EXPECT_EQ(p2->m_strCmdLine, "second");
    m_pMng->PutProcInfo(p2);
}

// A clone shares the parent and service links of its source; both records
// hold their own references to them.
TEST_F(ProcTableTest, CloneCountsTheSharedLinks)
{
    CProcInfo* parent = Exec({kFakePidBase, 1, "parent"});
    CProcInfo* child = Exec({kFakePidBase + 1, kFakePidBase, "child"});
    ASSERT_TRUE(m_pMng->ComputeCmdChain(child));
    // Read after ComputeCmdChain, so the links of child are already counted. The clone then adds
    // exactly two, since its parent link and its service link both point to this record. Without
    // them, releasing child and clone would take away more references than were ever added.
    int64_t parentRefs = parent->m_nRef;
    CProcInfo* clone = Exec({kFakePidBase + 1, kFakePidBase, "child exec"});
    ASSERT_NE(clone, child);
    EXPECT_EQ(clone->m_pParent, parent);
    EXPECT_EQ(clone->m_pService, parent);
    EXPECT_EQ(parent->m_nRef, parentRefs + 2);
    m_pMng->PutProcInfo(child);
    m_pMng->PutProcInfo(clone);
    m_pMng->PutProcInfo(parent);
}

// Extended information from an exec record; values inherited at fork survive
// an exec record that does not know them.
TEST_F(ProcTableTest, ExecUidAgainstInheritedExtInfo)
{
    // A uid of -1 in the exec record means unknown. After a fork it leaves the inherited 1234 in
    // place, a known 77 replaces it, and without a fork there is nothing to inherit, so -1
    // remains.
    struct Case {
        bool forked;
        int32_t execUid;
        int32_t expectUid;
    } cases[] = {{true, -1, 1234}, {true, 77, 77}, {false, -1, -1}};
    uint32_t pid = kFakePidBase + 10;
    for (const Case& c : cases) {
        ++pid;
        CProcInfo* parent = Exec({kFakePidBase, 1, "parent", "/usr/bin/parent", 0, 1234});
        if (c.forked) {
            // The parent must already be in the table with its uid, because the forked record
            // takes its extended information from there.
            m_pMng->OnForkEvent(pid, kFakePidBase, 0, false);
            CProcInfo* forked = Find(pid);
            ASSERT_NE(forked, nullptr);
            ASSERT_NE(forked->m_pExtInfo, nullptr);
            EXPECT_TRUE(forked->m_pExtInfo->m_bInherited);
            m_pMng->PutProcInfo(forked);
        }
        CProcInfo* p = Exec({pid, kFakePidBase, "exec", "/usr/bin/exec", 0, c.execUid});
        ASSERT_NE(p->m_pExtInfo, nullptr);
        EXPECT_EQ(p->m_pExtInfo->m_nUid, c.expectUid) << "forked " << c.forked << " uid " << c.execUid;
        // The exec ends the inherited state even where the uid itself was carried over.
        EXPECT_FALSE(p->m_pExtInfo->m_bInherited);
        EXPECT_EQ(p->m_pExtInfo->m_nGid, 100);
        EXPECT_EQ(p->m_pExtInfo->m_strCwd, "/");
        m_pMng->PutProcInfo(p);
        m_pMng->PutProcInfo(parent);
    }
}

TEST_F(ProcTableTest, CgroupTextIsKeptWhenTheNewOneIsEmpty)
{
    stSimpleExecInfo e = MakeExec({kFakePidBase, 1, "a"});
    e.m_strCgroup = "12:devices:/docker/abc\n";
    CProcInfo* out = nullptr;
    ASSERT_TRUE(m_pMng->CreateProc(kFakePidBase, e, out));
    m_pMng->PutProcInfo(out);
    e.m_strCgroup.clear();
    e.m_strCmdLine = "b";
    // The reference was returned before this call, so the same record is refilled. An empty cgroup
    // text does not count as a new value, while the command line of the same exec record is taken.
    ASSERT_TRUE(m_pMng->CreateProc(kFakePidBase, e, out));
    EXPECT_EQ(out->m_strCgroup, "12:devices:/docker/abc\n");
    EXPECT_EQ(out->m_strCmdLine, "b");
    m_pMng->PutProcInfo(out);
}

// A deep record (service more than 30 levels up) is checked against /proc when
// the lookup asks for verification; a vanished process is then not found.
TEST_F(ProcTableTest, VerifiedLookupOfDeepVanishedRecord)
{
    const uint32_t base = kFakePidBase + 100;
    ExecAndPut({base, 1, "root"});
    for (uint32_t d = 1; d <= 31; ++d) {
        CProcInfo* p = Exec({base + d, base + d - 1, "level"});
        ASSERT_TRUE(m_pMng->ComputeCmdChain(p));  // top down: one step each
        m_pMng->PutProcInfo(p);
    }
    // Order matters for base + 31: the unverified lookup shows first that the record is in the
    // table, so the following miss can only come from the /proc check.
    struct Case {
        uint32_t pid;
        bool verify;
        bool found;
    } cases[] = {
        {base + 31, false, true},  // 31 levels below its service, not verified
        {base + 31, true, false},  // verified: /proc has no such process
        {base + 30, true, true},   // 30 levels: trusted without a check
    };
    for (const Case& c : cases) {
        CProcInfo* out = nullptr;
        EXPECT_EQ(m_pMng->FindProcInfo(c.pid, out, c.verify), c.found) << c.pid - base << " " << c.verify;
        m_pMng->PutProcInfo(out);
    }
    CProcInfo* out = nullptr;
    EXPECT_FALSE(m_pMng->FindProcInfo(0, out, false));
}

TEST_F(ProcTableTest, FileStatOnlyForRegularFiles)
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/procmng_proc_stat_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/exe";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // The mode is set explicitly because the one fopen gives depends on the umask.
    chmod(file.c_str(), 0750);
    struct Case {
        std::string path;
        std::string hostPath;
        bool regular;
    } cases[] = {
        {file, "", true},
        {dir, "", false},
        {std::string(dir) + "/missing", "", false},
        {"/nonexistent/exe", file, true},  // the host view wins when known
    };
    uint32_t pid = kFakePidBase;
    for (const Case& c : cases) {
        CProcInfo* p = Exec({++pid, 1, "x", c.path});
        // The host path has to be in place before AppenFileStat, which picks the file to examine
        // from it.
        p->m_strHostPath = c.hostPath;
        m_pMng->AppenFileStat(p);
        CProcExtInfo* ext = m_pMng->GetProcExtInfo(p);
        ASSERT_NE(ext, nullptr);
        if (c.regular) {
            EXPECT_EQ(ext->m_nFileUid, static_cast<int32_t>(getuid()));
            EXPECT_EQ(ext->m_nFileMode, static_cast<uint32_t>(S_IFREG | 0750));
        } else {
            // A directory and a missing file end alike: owner and group stay at -1 and the mode at
            // 0, the values for unknown.
            EXPECT_EQ(ext->m_nFileUid, -1) << c.path;
            EXPECT_EQ(ext->m_nFileGid, -1);
            EXPECT_EQ(ext->m_nFileMode, 0u);
        }
        m_pMng->PutProcInfo(p);
    }
    unlink(file.c_str());
    rmdir(dir);
}

// An exec on a record nobody else holds refills it in place: the owner and
// mode of the former executable must not stay with the new one.
TEST_F(ProcTableTest, ExecRefillForgetsTheFormerExecutablesOwnerAndMode)
{
    char dir[] = "/tmp/procmng_proc_refill_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/exe";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    chmod(file.c_str(), 0751);
    CProcInfo* p = Exec({kFakePidBase, 1, "old", file});
    m_pMng->AppenFileStat(p);
    CProcExtInfo* ext = m_pMng->GetProcExtInfo(p);
    ASSERT_NE(ext, nullptr);
    ASSERT_EQ(ext->m_nFileMode, static_cast<uint32_t>(S_IFREG | 0751));
    ASSERT_EQ(ext->m_nFileUid, static_cast<int32_t>(getuid()));
    ASSERT_EQ(ext->m_nFileGid, static_cast<int32_t>(getgid()));
    // Giving the reference back leaves the table as sole holder. If it were kept, the next exec
    // would produce a clone and the refill would not be tested.
    m_pMng->PutProcInfo(p);

    CProcInfo* again = Exec({kFakePidBase, 1, "new", "/usr/bin/other", 0, 1234});
    EXPECT_EQ(again, p) << "refilled in place";
    ext = m_pMng->GetProcExtInfo(again);
    ASSERT_NE(ext, nullptr);
    // The new path has not been examined yet, so its file fields must read unknown. The uid of the
    // process is separate and comes from the exec record.
    EXPECT_EQ(ext->m_nFileUid, -1);
    EXPECT_EQ(ext->m_nFileGid, -1);
    EXPECT_EQ(ext->m_nFileMode, 0u);
    EXPECT_EQ(ext->m_nUid, 1234);
    EXPECT_EQ(again->m_strCmdLine, "new");
    m_pMng->PutProcInfo(again);
    unlink(file.c_str());
    rmdir(dir);
}

TEST_F(ProcTableTest, ProcBasedCreateRefreshAndVanish)
{
    ChildProcess child({"sleep", "600"});
    // Until the exec has happened, /proc still describes the child as a copy of the test program.
    ASSERT_TRUE(child.WaitExec());
    uint32_t pid = static_cast<uint32_t>(child.Pid());

    CProcInfo* p = nullptr;
    ASSERT_TRUE(m_pMng->CreateProc(pid, p));
    EXPECT_EQ(p->m_strCmdLine, "sleep 600");
    // Pairs of first and last offset for each argument, both inclusive: "sleep" covers 0 to 4 and
    // "600" covers 6 to 8.
    EXPECT_EQ(p->m_strCmdIndex, "0,4,6,8");
    EXPECT_EQ(p->m_strComm, "sleep");
    // The expected name is taken from the path, since sleep may be a link to a program with
    // another file name.
    EXPECT_EQ(p->m_strName, p->m_strPath.substr(p->m_strPath.rfind('/') + 1));
    EXPECT_EQ(p->m_nPPid, static_cast<uint32_t>(getpid()));
    EXPECT_NE(p->m_ulStartTicks, 0u);
    EXPECT_EQ(p->m_nStatus, 1);

    // Unchanged executable: the same record comes back.
    CProcInfo* again = nullptr;
    ASSERT_TRUE(m_pMng->CreateProc(pid, 0, again, false));
    EXPECT_EQ(again, p);
    m_pMng->PutProcInfo(again);

    // Extended information from /proc.
    ASSERT_TRUE(m_pMng->CreateProcExtInfo(p));
    CProcExtInfo* ext = m_pMng->GetProcExtInfo(p);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->m_nUid, static_cast<int32_t>(getuid()));
    // The child inherits session and working directory from the test, so the test's own values
    // serve as the expected ones.
    EXPECT_EQ(ext->m_nSid, getsid(0));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(ext->m_strCwd, cwd);

    // Refresh while we hold it: a copy takes the new reading.
    CProcItem item;
    CProcInfo* updated = nullptr;
    ASSERT_TRUE(m_pMng->UpdateProc(pid, updated, item));
    EXPECT_NE(updated, p);
    EXPECT_EQ(updated->m_strCmdLine, "sleep 600");
    EXPECT_EQ(updated->m_nPPid, p->m_nPPid);
    m_pMng->PutProcInfo(updated);

    child.Kill();
    CProcInfo* gone = nullptr;
    CProcItem item2;
    EXPECT_FALSE(m_pMng->UpdateProc(pid, gone, item2));
    EXPECT_EQ(gone, nullptr);
    // The failed reading also discards the extended information read earlier, so ext must not be
    // used after this call.
    EXPECT_FALSE(m_pMng->CreateProcExtInfo(p));
    EXPECT_EQ(m_pMng->GetProcExtInfo(p), nullptr);
    CProcInfo* none = nullptr;
    EXPECT_FALSE(m_pMng->CreateProc(pid, none));
    EXPECT_EQ(p->m_strCmdLine, "sleep 600") << "a failed reading leaves the record as it was";
    m_pMng->PutProcInfo(p);
}

TEST_F(ProcTableTest, RawItemCreateRules)
{
    CProcItem noParent(kFakePidBase, 0);
    CProcInfo* out = nullptr;
    EXPECT_FALSE(m_pMng->CreateProc(kFakePidBase, noParent, out, false))
        << "an item without parent pid and command line is refused";
    EXPECT_FALSE(m_pMng->CreateProc(0, noParent, out, false));

    // A parent pid alone is enough for acceptance; the command line is still empty here.
    CProcItem item(kFakePidBase, 1);
    item.m_strPath = "/usr/sbin/daemon";
    item.m_strName = "daemon";
    item.m_strComm = "daemon";
    ASSERT_TRUE(m_pMng->CreateProc(kFakePidBase, item, out, false));
    EXPECT_EQ(out->m_nStatus, 1);
    EXPECT_EQ(out->m_strPath, "/usr/sbin/daemon");
    EXPECT_EQ(out->m_nPPid, 1u);
    m_pMng->PutProcInfo(out);
}

TEST_F(ProcTableTest, TimeStampsAndUuid)
{
    CProcInfo* p = Exec({kFakePidBase, 1, "x"});
    m_pMng->SetTimeStamp(p, 123456);
    EXPECT_EQ(p->m_ulTimeStamp, 123456u);
    // A null record is accepted and ignored.
    m_pMng->SetTimeStamp(nullptr, 1);
    m_pMng->PutProcInfo(p);
    EXPECT_EQ(m_pMng->CreateProcUuid(42, 7), "42|7");
    // At 100 ticks per second a tick is 10,000,000 ns: 1234567890123 / 10000000 = 123456.7, and
    // the fraction is cut off.
    EXPECT_EQ(CProcMngPri::nsec_to_clock_t(1234567890123ull), 123456u);
}

}  // namespace
