// A process chooses its own command name, and it may look like stat fields.
// Every stat reader must still see the kernel's fields, not the name's.
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <string>

#include "host/standin/Standin.h"
#include "proc/Proc_linux.h"
#include "support/ChildProcess.h"

namespace {

// Starts a real child that renames itself to text resembling stat fields, then checks that the
// single-process readers and the full listing agree on its parent, session, start ticks and name.
// UptimeTicks turns the system uptime into clock ticks plus one; taken before the child starts and
// again after the read, it brackets the start time.
uint64_t UptimeTicks()
{
    double up = 0;
    FILE* f = fopen("/proc/uptime", "r");
    if (f != nullptr) {
        if (fscanf(f, "%lf", &up) != 1) {
            up = 0;
        }
        fclose(f);
    }
    return static_cast<uint64_t>(up * static_cast<double>(sysconf(_SC_CLK_TCK))) + 1;
}

class RenamedChild : public ::testing::TestWithParam<const char*> {};

TEST_P(RenamedChild, StatFieldsAreTheKernels)
{
    const char* name = GetParam();
    uint64_t before = UptimeTicks();
    ChildProcess child([name] {
        prctl(PR_SET_NAME, name, 0, 0, 0);
        // pause returns after a handled signal, so the loop keeps the child alive until the test
        // ends it.
        for (;;) {
            pause();
        }
    });
    uint32_t pid = static_cast<uint32_t>(child.Pid());
    std::string comm;
    // The child renames itself only after it is running, so until then its old name may still be
    // read.
    ASSERT_TRUE(ChildProcess::WaitFor([&] { return CProcOs::GetProcComm(pid, comm) && comm == name; }));
    uint32_t self = static_cast<uint32_t>(getpid());
    int session = static_cast<int>(getsid(0));

    uint64_t ticks = 0;
    uint32_t ppid = 0;
    std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
    ASSERT_TRUE(CProcOs::GetProcStartTimeAndPpid(statPath.c_str(), ticks, ppid));
    EXPECT_EQ(ppid, self);
    // With uptime 50.00 at 100 ticks a second, before is 5001, and a child started in tick 5000
    // just passes.
    EXPECT_GE(ticks + 1, before);  // uptime is rounded, ticks are not
    EXPECT_LE(ticks, UptimeTicks());
    EXPECT_EQ(CProcOs::GetProcStartTime(pid, true), ticks);

    int sid = -1;
    ASSERT_TRUE(CProcOs::GetProcSid(pid, sid));
    EXPECT_EQ(sid, session);
    std::string tty = "junk";
    sid = -1;
    ASSERT_TRUE(CProcOs::GetProcSidAndTty(pid, sid, tty));
    // The terminal name is not compared, since it depends on where the tests are run.
    EXPECT_EQ(sid, session);

    CProcExtInfo ext;
    std::string ignored;
    ASSERT_TRUE(CProcOs::GetProcExtInfo(pid, ignored, &ext));
    EXPECT_EQ(ext.m_nSid, session);
    EXPECT_EQ(ext.m_nUid, static_cast<int>(getuid()));

    CProcItem item(pid, 0);
    ASSERT_TRUE(CProcOs::GetProc(item));
    EXPECT_EQ(item.m_nPPid, self);
    EXPECT_EQ(item.m_ulStartTicks, ticks);
    EXPECT_EQ(item.m_strComm, name);

    standin::SetSleepScalePercent(0);
    std::list<CProcItem> list;
    CProcOs::GetProcList(list, 100000, true, false);
    standin::SetSleepScalePercent(100);
    // Without this flag a listing that misses the child would skip the checks in the loop and
    // pass.
    bool listed = false;
    for (const CProcItem& it : list) {
        if (it.m_nPid == pid) {
            listed = true;
            EXPECT_EQ(it.m_nPPid, self);
            EXPECT_EQ(it.m_ulStartTicks, ticks);
            EXPECT_EQ(it.m_strComm, name);
        }
    }
    EXPECT_TRUE(listed);
}

// Names of at most 15 bytes, as the kernel keeps them.
INSTANTIATE_TEST_SUITE_P(Names, RenamedChild,
                         ::testing::Values("x) S 1 1 1", "a) (b) Z 1 2 3", ") R 1 1 1 1 1 1", "plain"));

}  // namespace
