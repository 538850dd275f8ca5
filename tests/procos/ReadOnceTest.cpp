// One pass over a process shares its reads: inside a CReadOnce scope the
// stat, status and cgroup texts of its pid are read once, and the command
// name comes from stat. A change to the process between two reads shows
// that the second came from memory. Only a process itself may rename its
// threads, so the renamed process is this one (or a forked child of it).
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

#include "proc/Proc_linux.h"
#include "support/ChildProcess.h"

namespace {

// Names this thread (the process's main thread, which gives the process its
// name); the name this test binary started with comes back at the end.
class Renamer {
public:
    Renamer() { prctl(PR_GET_NAME, m_saved, 0, 0, 0); }
    ~Renamer() { prctl(PR_SET_NAME, m_saved, 0, 0, 0); }
    bool Set(const std::string& name) { return prctl(PR_SET_NAME, name.c_str(), 0, 0, 0) == 0; }

private:
    char m_saved[32] = {};
};

std::string Comm(pid_t pid)
{
    std::string comm;
    EXPECT_TRUE(CProcOs::GetProcComm(static_cast<uint32_t>(pid), comm));
    return comm;
}

TEST(ReadOnce, CommandNameComesFromStatAsTheCommFileHasIt)
{
    ASSERT_EQ(getpid(), gettid()) << "the test runs on the main thread";
    const uint32_t self = static_cast<uint32_t>(getpid());
    Renamer r;
    const char* names[] = {"plain", "a) (b c", "x)", "(", "with space", "fifteen_chars_x"};
    for (const char* name : names) {
        ASSERT_TRUE(r.Set(name)) << name;
        const std::string outside = Comm(getpid());
        EXPECT_EQ(outside, name);
        CProcOs::CReadOnce once(self);
        EXPECT_EQ(Comm(getpid()), outside) << name;
    }
}

TEST(ReadOnce, ScopeServesTheFirstReadUntilItEnds)
{
    const uint32_t self = static_cast<uint32_t>(getpid());
    Renamer r;
    ASSERT_TRUE(r.Set("before"));
    {
        CProcOs::CReadOnce once(self);
        uint64_t ticks = CProcOs::GetProcStartTime(self, true);
        EXPECT_NE(ticks, 0u);
        EXPECT_EQ(Comm(getpid()), "before");
        ASSERT_TRUE(r.Set("after"));
        EXPECT_EQ(Comm(getpid()), "before") << "stat was read again inside the scope";
        {
            CProcOs::CReadOnce same(self);  // the same pid: still the same reads
            EXPECT_EQ(Comm(getpid()), "before");
        }
        EXPECT_EQ(Comm(getpid()), "before");
        EXPECT_EQ(CProcOs::GetProcStartTime(self, true), ticks);
    }
    EXPECT_EQ(Comm(getpid()), "after") << "the scope outlived itself";
}

TEST(ReadOnce, OnlyTheScopedPidIsServedFromMemory)
{
    ChildProcess other({"sleep", "600"});
    ASSERT_TRUE(other.WaitExec());
    const uint32_t self = static_cast<uint32_t>(getpid());
    Renamer r;
    ASSERT_TRUE(r.Set("self1"));
    {
        // A scope for another pid leaves this one's reads alone.
        CProcOs::CReadOnce once(static_cast<uint32_t>(other.Pid()));
        EXPECT_EQ(Comm(other.Pid()), "sleep");
        EXPECT_EQ(Comm(getpid()), "self1");
        ASSERT_TRUE(r.Set("self2"));
        EXPECT_EQ(Comm(getpid()), "self2");
    }
    uint64_t ticks = 0, otherTicks = 0;
    uint32_t ppid = 0, otherPpid = 0;
    const std::string selfStat = "/proc/" + std::to_string(self) + "/stat";
    const std::string otherStat = "/proc/" + std::to_string(other.Pid()) + "/stat";
    ASSERT_TRUE(CProcOs::GetProcStartTimeAndPpid(selfStat.c_str(), ticks, ppid));
    ASSERT_EQ(ppid, static_cast<uint32_t>(getppid()));
    {
        CProcOs::CReadOnce once(static_cast<uint32_t>(other.Pid()));
        ASSERT_TRUE(CProcOs::GetProcStartTimeAndPpid(otherStat.c_str(), otherTicks, otherPpid));
        EXPECT_EQ(otherPpid, self);
        uint64_t again = 0;
        uint32_t againPpid = 0;
        ASSERT_TRUE(CProcOs::GetProcStartTimeAndPpid(selfStat.c_str(), again, againPpid));
        EXPECT_EQ(againPpid, ppid) << "another pid's stat came from the scope";
        EXPECT_EQ(again, ticks);
    }
    CProcOs::CReadOnce outer(self);
    EXPECT_EQ(Comm(getpid()), "self2");
    {
        // Another pid's scope inside: the outer pid is read again meanwhile
        // and once more after it ends, then held again.
        CProcOs::CReadOnce inner(static_cast<uint32_t>(other.Pid()));
        ASSERT_TRUE(r.Set("self3"));
        EXPECT_EQ(Comm(getpid()), "self3");
    }
    ASSERT_TRUE(r.Set("self4"));
    EXPECT_EQ(Comm(getpid()), "self4");
    ASSERT_TRUE(r.Set("self5"));
    EXPECT_EQ(Comm(getpid()), "self4");
}
// A shorter read of a file the scope holds is that file's first bytes, as a
// shorter read of the file itself would be.
TEST(ReadOnce, ReadersWithDifferentBoundsAgreeInsideAndOutside)
{
    ChildProcess child({"sleep", "600"});
    ASSERT_TRUE(child.WaitExec());
    const uint32_t pid = static_cast<uint32_t>(child.Pid());
    int uid[4] = {}, inUid[4] = {};
    ASSERT_TRUE(CProcOs::GetProcIds(pid, uid[0], uid[1], uid[2], uid[3]));
    std::string user, cgroup, inUser, inCgroup;
    ASSERT_TRUE(CProcOs::GetProcUser(pid, user));
    ASSERT_TRUE(CProcOs::GetCgroup(pid, cgroup));
    int sid = 0, inSid = 0;
    ASSERT_TRUE(CProcOs::GetProcSid(pid, sid));
    CProcOs::CReadOnce once(pid);
    EXPECT_TRUE(CProcOs::GetProcUser(pid, inUser));
    EXPECT_TRUE(CProcOs::GetProcIds(pid, inUid[0], inUid[1], inUid[2], inUid[3]));
    EXPECT_TRUE(CProcOs::GetCgroup(pid, inCgroup));
    EXPECT_TRUE(CProcOs::GetProcSid(pid, inSid));
    EXPECT_EQ(inUser, user);
    EXPECT_EQ(inCgroup, cgroup);
    EXPECT_EQ(inSid, sid);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(inUid[i], uid[i]) << i;
    }
}

// A reader with a larger bound after one with a smaller: the scope read the
// file whole, not only the first reader's bytes.
TEST(ReadOnce, LargerReadAfterASmallerOneGetsTheWholeFile)
{
    const uint32_t self = static_cast<uint32_t>(getpid());
    const std::string status = "/proc/" + std::to_string(self) + "/status";
    std::string outside;
    ASSERT_TRUE(CProcOs::ReadSmallFile(status, outside));
    ASSERT_GT(outside.size(), 600u) << "status is longer than the short readers' bound";
    CProcOs::CReadOnce once(self);
    std::string user, inside;
    ASSERT_TRUE(CProcOs::GetProcUser(self, user));  // reads at most 511 bytes
    ASSERT_TRUE(CProcOs::ReadSmallFile(status, inside));
    EXPECT_GT(inside.size(), 600u);
    EXPECT_EQ(inside.substr(0, 200), outside.substr(0, 200));
}

TEST(ReadOnce, GoneProcessFailsInsideTheScopeToo)
{
    ChildProcess child({"sleep", "600"});
    ASSERT_TRUE(child.WaitExec());
    const uint32_t pid = static_cast<uint32_t>(child.Pid());
    child.Kill();
    CProcOs::CReadOnce once(pid);
    std::string comm, cgroup;
    EXPECT_FALSE(CProcOs::GetProcComm(pid, comm));
    EXPECT_FALSE(CProcOs::GetCgroup(pid, cgroup));
    EXPECT_EQ(CProcOs::GetProcStartTime(pid, true), 0u);
}

}  // namespace
