// The readers' text cases from a directory laid out like /proc: the reader
// itself (paths, bounds, read-once scopes) on texts no real process would
// show, without root and without bind mounts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "proc/Proc_linux.h"

namespace {

// Lays out a small temporary copy of the /proc layout for one made-up process and checks what the
// CProcOs readers return for it. The fixture builds the tree and points CProcOs at it before a
// test body runs. The body then writes a file through Write or WritePid, calls a reader and
// compares the outputs. The root and the boot clock are static state of CProcOs, shared with the
// other tests in the same program, so TearDown puts both back before it deletes the tree.
constexpr uint32_t kPid = 4242;

class ProcRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char dir[] = "/tmp/procmng_procroot_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_root = dir;
        // mkdir makes one level only, so the pid directory has to exist before ns can go under it.
        ASSERT_EQ(mkdir(PidDir().c_str(), 0755), 0);
        ASSERT_EQ(mkdir((PidDir() + "/ns").c_str(), 0755), 0);
        ASSERT_TRUE(CProcOs::SetProcRootForTest(m_root));
    }
    void TearDown() override
    {
        // The root goes back first because Init reads stat and uptime below the current root; the
        // other way round it would take the clock from the test tree.
        EXPECT_TRUE(CProcOs::SetProcRootForTest("/proc"));
        CProcOs::Init();  // the boot clock and driver list of the real host again
        std::string cmd = "rm -rf '" + m_root + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string PidDir() const { return m_root + "/" + std::to_string(kPid); }
    // Opening with "w" truncates, so a second call replaces the earlier text. A failed ASSERT here
    // leaves only this helper, and the calling test goes on.
    void Write(const std::string& rel, const std::string& text)
    {
        FILE* f = fopen((m_root + "/" + rel).c_str(), "w");
        ASSERT_NE(f, nullptr) << rel;
        // An empty text passes too: fwrite returns 0, which equals its size.
        ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
        fclose(f);
    }
    void WritePid(const std::string& leaf, const std::string& text) { Write(std::to_string(kPid) + "/" + leaf, text); }

    std::string m_root;
};

// A stat line with the given command name, parent, session, tty and start.
std::string StatLine(const std::string& comm, unsigned ppid, int sid, int tty, unsigned long long start)
{
    // The start time must stay the 22nd field, where proc stat keeps it. The fixed numbers between
    // tty and start fill fields 8 to 21, so adding or dropping one would shift it.
    return std::to_string(kPid) + " (" + comm + ") S " + std::to_string(ppid) + " 10 " + std::to_string(sid) +
           " " + std::to_string(tty) + " -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(start) +
           " 1000 100 18446744073709551615\n";
}

TEST_F(ProcRootTest, StatReadersSeeTheKernelsFieldsWhateverTheName)
{
    // With "a) S 1 2 3 4" the line begins "4242 (a) S 1 2 3 4) S 77 10 55". Splitting at the first
    // closing paren would give parent 1, splitting at the last gives 77.
    const char* names[] = {"plain", "a) S 1 2 3 4", ") 9 9 9 (", "((", "x)", "", "tab\there"};
    for (const char* name : names) {
        WritePid("stat", StatLine(name, 77, 55, 34816, 123456789));
        uint64_t ticks = 0;
        uint32_t ppid = 0;
        ASSERT_TRUE(CProcOs::GetProcStartTimeAndPpid((PidDir() + "/stat").c_str(), ticks, ppid)) << name;
        EXPECT_EQ(ppid, 77u) << name;
        EXPECT_EQ(ticks, 123456789u) << name;
        EXPECT_EQ(CProcOs::GetProcStartTime(kPid, true), 123456789u) << name;
        int sid = 0;
        ASSERT_TRUE(CProcOs::GetProcSid(kPid, sid)) << name;
        EXPECT_EQ(sid, 55) << name;
        // Inside a scope the name comes from stat, as the comm file has it.
        CProcOs::CReadOnce once(kPid);
        std::string comm;
        // An empty name counts as a failed read, and comm then stays empty.
        EXPECT_EQ(CProcOs::GetProcComm(kPid, comm), *name != '\0') << name;
        EXPECT_EQ(comm, name);
    }
    // Without a closing paren there is no place to start counting fields. The reader must fail and
    // leave 5 and 6 as they were, while GetProcStartTime, which has no separate status, returns 0.
    WritePid("stat", std::to_string(kPid) + " (no close paren S 1 2 3\n");
    uint64_t ticks = 5;
    uint32_t ppid = 6;
    EXPECT_FALSE(CProcOs::GetProcStartTimeAndPpid((PidDir() + "/stat").c_str(), ticks, ppid));
    EXPECT_EQ(ticks, 5u);
    EXPECT_EQ(ppid, 6u);
    EXPECT_EQ(CProcOs::GetProcStartTime(kPid, true), 0u);
}

TEST_F(ProcRootTest, StatusIdsAndTheirAbsence)
{
    // The ids are the first two numbers of a line, real then effective, so "1 2 3 4" gives 1 and
    // 2. The -7 rows mean the outputs keep their starting value: when either line is unusable,
    // none of the four is written.
    struct Case {
        const char* text;
        bool ok;
        int uid, euid, gid, egid;
    } cases[] = {
        {"Name:\tx\nUid:\t1 2 3 4\nGid:\t5 6 7 8\n", true, 1, 2, 5, 6},
        {"Gid:\t5 6 7 8\nUid:\t1 2 3 4\n", false, -7, -7, -7, -7},  // Gid must follow Uid
        {"Uid:\t1\nGid:\t5 6 7 8\n", false, -7, -7, -7, -7},
        {"Uid:\t0 0 0 0\nGid:\t0 0 0 0", true, 0, 0, 0, 0},
        {"Uid:\t1 2 3 4\nGroups:\t5\n", false, -7, -7, -7, -7},
        {"", false, -7, -7, -7, -7},
    };
    for (const Case& c : cases) {
        WritePid("status", c.text);
        int uid = -7, euid = -7, gid = -7, egid = -7;
        EXPECT_EQ(CProcOs::GetProcIds(kPid, uid, euid, gid, egid), c.ok) << c.text;
        EXPECT_EQ(uid, c.uid) << c.text;
        EXPECT_EQ(euid, c.euid) << c.text;
        EXPECT_EQ(gid, c.gid) << c.text;
        EXPECT_EQ(egid, c.egid) << c.text;
    }
}

TEST_F(ProcRootTest, CgroupTextIsCutAtItsLastWholeLine)
{
    // One line is 104 bytes, so the loop stops at 78 lines or 8112 bytes. One more makes 8216,
    // over the 8191 bound, and the cut falls back to 8112.
    const std::string line = "0::/system.slice/" + std::string(80, 'a') + ".scope\n";
    std::string text;
    while (text.size() + line.size() <= 8191) {
        text += line;
    }
    WritePid("cgroup", text);
    std::string got;
    ASSERT_TRUE(CProcOs::GetCgroup(kPid, got));
    EXPECT_EQ(got, text) << "a text within the bound is read whole";
    WritePid("cgroup", text + line);
    ASSERT_TRUE(CProcOs::GetCgroup(kPid, got));
    EXPECT_EQ(got, text) << "a longer one ends at the last line that fits";
    WritePid("cgroup", std::string(9000, 'x'));
    ASSERT_TRUE(CProcOs::GetCgroup(kPid, got));
    EXPECT_EQ(got.size(), 8191u) << "a single line longer than the bound is kept cut";
}

TEST_F(ProcRootTest, NamespaceLinks)
{
    // The id is the text between the brackets, and the part before them is not checked against the
    // link's name. Empty brackets succeed with an empty id, so only the return value tells that
    // from a failure.
    struct Case {
        const char* target;
        bool ok;
        const char* id;
    } cases[] = {
        {"pid:[4026531836]", true, "4026531836"},
        {"net:[]", true, ""},
        {"pid:4026531836", false, ""},
        {"pid:[4026531836", false, ""},
        {"[x]", true, "x"},
    };
    const std::string link = PidDir() + "/ns/pid";
    for (const Case& c : cases) {
        // symlink fails if the name exists, so the link of the previous case goes first. On the
        // first pass there is nothing to remove and the result is ignored.
        unlink(link.c_str());
        ASSERT_EQ(symlink(c.target, link.c_str()), 0);
        // Unlike the status ids, a failed read must clear the output, and a leftover "stale" would
        // show that it did not.
        std::string id = "stale";
        EXPECT_EQ(CProcOs::GetNsId(kPid, "pid", id), c.ok) << c.target;
        EXPECT_EQ(id, c.id) << c.target;
    }
    std::string id;
    EXPECT_FALSE(CProcOs::GetNsId(kPid, "mnt", id)) << "no such link";
}

TEST_F(ProcRootTest, BootTimeFromBtimeElseUptime)
{
    Write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n");
    // Both sources are present here; had uptime been used, the boot time would lie 100 seconds
    // before now.
    Write("uptime", "100.00 50.00\n");
    ASSERT_TRUE(CProcOs::Init());
    EXPECT_EQ(CProcOs::m_ulBootTime.load(), 1700000000u);

    // ago is the whole seconds taken off the current time: 100.50 counts as 100. A value that is
    // not a number, negative or absurdly large counts as 0, so boot time becomes now and Init
    // still succeeds.
    struct Case {
        const char* uptime;
        uint64_t ago;
    } cases[] = {{"100.50 50.00\n", 100}, {"nan 1\n", 0}, {"-5 1\n", 0}, {"1e300 1\n", 0}};
    Write("stat", "cpu  1 2 3\nprocesses 9\n");
    for (const Case& c : cases) {
        Write("uptime", c.uptime);
        // The clock may tick during Init, so the result is held between two readings. With before
        // 1000 and after 1001, an uptime of 100.50 allows 900 to 901.
        const uint64_t before = static_cast<uint64_t>(time(nullptr));
        ASSERT_TRUE(CProcOs::Init());
        const uint64_t after = static_cast<uint64_t>(time(nullptr));
        EXPECT_GE(CProcOs::m_ulBootTime.load(), before - c.ago) << c.uptime;
        EXPECT_LE(CProcOs::m_ulBootTime.load(), after - c.ago) << c.uptime;
    }
}

TEST_F(ProcRootTest, RootsThatAreRefused)
{
    EXPECT_FALSE(CProcOs::SetProcRootForTest(""));
    EXPECT_FALSE(CProcOs::SetProcRootForTest(std::string(200, 'r')));
    // The 99 exists only in this tree, so reading it back proves which root is in use.
    WritePid("stat", StatLine("kept", 1, 1, 0, 99));
    EXPECT_EQ(CProcOs::GetProcStartTime(kPid, true), 99u) << "a refused root leaves the one set";
    ASSERT_TRUE(CProcOs::SetProcRootForTest(m_root + "//"));
    EXPECT_EQ(CProcOs::GetProcStartTime(kPid, true), 99u) << "a root with trailing slashes is taken";
}

}  // namespace
