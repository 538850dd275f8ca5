// Real process trees: a child and a grandchild with their own command lines,
// looked up and chained through /proc, killed, and a pid reused by a new
// process that only its start time tells apart.
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ProcCacheFixture.h"
#include "support/ChildProcess.h"

using proctest::ProcCacheTest;

namespace {

constexpr uint64_t kNs = 10000000;

// The first process whose parent is ppid.
uint32_t FindChildOf(uint32_t ppid)
{
    std::list<CProcItem> items;
    CProcOs::GetProcList(items, 100000, false, false);
    for (const CProcItem& it : items) {
        if (it.m_nPPid == ppid) {
            return it.m_nPid;
        }
    }
    return 0;
}

// A process started under a pid of our choosing (clone3 with set_tid): how a
// pid gets reused by the kernel, without cycling through the whole pid space.
class PidReuser {
public:
    // -1 when the kernel refuses (pid taken, no privilege).
    pid_t Start(pid_t pid, const char* seconds)
    {
        struct clone_args args;
        std::memset(&args, 0, sizeof(args));
        args.exit_signal = SIGCHLD;
        args.set_tid = reinterpret_cast<uint64_t>(&pid);
        args.set_tid_size = 1;
        long r = syscall(SYS_clone3, &args, sizeof(args));
        if (r == 0) {
            execlp("sleep", "sleep", seconds, static_cast<char*>(nullptr));
            _exit(127);
        }
        m_pid = static_cast<pid_t>(r);
        return m_pid;
    }
    ~PidReuser()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
};

TEST_F(ProcCacheTest, ChildAndGrandchildChainUpToTheirService)
{
    ChildProcess child({"sh", "-c", "sleep 601 & wait"});
    ASSERT_TRUE(child.WaitExec());
    uint32_t childPid = static_cast<uint32_t>(child.Pid());
    uint32_t grandPid = 0;
    ASSERT_TRUE(ChildProcess::WaitFor([&] {
        grandPid = FindChildOf(childPid);
        std::string cmd;
        return grandPid != 0 && CProcOs::GetCmdLine(grandPid, cmd, false) && cmd == "sleep 601";
    }));

    CProcInfo* grand = nullptr;
    ASSERT_TRUE(m_pMng->CreateProc(grandPid, grand));
    EXPECT_EQ(grand->m_strCmdLine, "sleep 601");
    EXPECT_EQ(grand->m_nPPid, childPid);
    ASSERT_TRUE(m_pMng->ComputeCmdChain(grand));
    m_pMng->ComputeCmdChainString(grand);

    // The chain walks /proc upwards: grandchild, child, this test, ... service.
    std::vector<CProcTreeNode> chain(grand->m_listCmdChain.begin(), grand->m_listCmdChain.end());
    ASSERT_GE(chain.size(), 3u);
    EXPECT_EQ(chain[0].m_nPid, grandPid);
    EXPECT_EQ(chain[1].m_nPid, childPid);
    EXPECT_EQ(chain[1].m_strCmdLine, "sh -c sleep 601 & wait");
    EXPECT_EQ(chain[2].m_nPid, static_cast<uint32_t>(getpid()));
    CProcInfo* service = m_pMng->GetService(grand);
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(service->IsServiceProcess());
    EXPECT_EQ(chain.back().m_nPid, service->m_nPid);
    // Levels are fixed when a parent is attached: the child was new then.
    EXPECT_EQ(grand->m_nLevel, 2u);
    EXPECT_NE(grand->m_strCmdChain.find("{\"" + std::to_string(childPid) +
                                        "\":\"sh -c sleep 601 & wait\"}"),
              std::string::npos);
    m_pMng->PutProcInfo(service);

    // The parent link is confirmed against /proc, unless the host ordered
    // the parent after its child.
    m_pMng->CheckProcParent(grand);
    EXPECT_TRUE(grand->m_bParentChecked);
    CProcInfo* childRec = m_pMng->GetParent(grand);
    ASSERT_NE(childRec, nullptr);
    EXPECT_EQ(childRec->m_nPid, childPid);
    childRec->m_llOrder = 50;
    grand->m_llOrder = 10;
    grand->m_bParentChecked = false;
    m_pMng->CheckProcParent(grand);
    EXPECT_FALSE(grand->m_bParentChecked);
    grand->m_llOrder = 50;
    m_pMng->CheckProcParent(grand);
    EXPECT_TRUE(grand->m_bParentChecked);

    // Killed: the grandchild's record vanishes from verified lookups. The
    // grandchild goes first so that the shell reaps it.
    kill(static_cast<pid_t>(grandPid), SIGKILL);
    EXPECT_NE(child.Wait(), -1);
    CProcInfo* out = nullptr;
    ASSERT_TRUE(m_pMng->FindProcInfo(grandPid, out, false)) << "still cached until it is reaped";
    m_pMng->PutProcInfo(out);
    CProcItem item;
    EXPECT_FALSE(m_pMng->UpdateProc(grandPid, out, item));
    CProcInfo* gone = nullptr;
    EXPECT_FALSE(m_pMng->CreateProc(grandPid, 0, gone, false));
    m_pMng->PutProcInfo(childRec);
    m_pMng->PutProcInfo(grand);
}

TEST_F(ProcCacheTest, ReusedPidWithAnotherStartTimeIsANewRecord)
{
    ChildProcess first({"sleep", "600"});
    ASSERT_TRUE(first.WaitExec());
    pid_t pid = first.Pid();
    uint32_t upid = static_cast<uint32_t>(pid);
    uint64_t firstTicks = CProcOs::GetProcStartTime(upid, true);
    CProcInfo* old = nullptr;
    ASSERT_TRUE(m_pMng->CreateProcByStartTime(upid, firstTicks * kNs, old));
    EXPECT_EQ(old->m_strCmdLine, "sleep 600");
    first.Kill();
    m_pMng->DelProcInfo(upid);

    // The kernel counts start times in ticks of 10 ms: wait for the next one.
    ASSERT_TRUE(ChildProcess::WaitFor([&] {
        struct timespec ts;
        clock_gettime(CLOCK_BOOTTIME, &ts);
        uint64_t nowTicks = static_cast<uint64_t>(ts.tv_sec) * 100 + ts.tv_nsec / kNs;
        return nowTicks > firstTicks + 1;
    }));
    PidReuser second;
    if (second.Start(pid, "601") != pid) {
        GTEST_SKIP() << "the kernel would not hand out pid " << pid << " again: " << strerror(errno);
    }
    ASSERT_TRUE(ChildProcess::WaitFor([&] {
        std::string cmd;
        return CProcOs::GetCmdLine(upid, cmd, false) && cmd == "sleep 601";
    }));
    uint64_t secondTicks = CProcOs::GetProcStartTime(upid, true);
    ASSERT_NE(secondTicks, firstTicks);

    CProcInfo* out = nullptr;
    EXPECT_FALSE(m_pMng->FindProcInfoByStartTime(upid, secondTicks * kNs, out, false))
        << "the cached record is another process";
    CProcInfo* fresh = nullptr;
    ASSERT_TRUE(m_pMng->CreateProcByStartTime(upid, secondTicks * kNs, fresh));
    EXPECT_NE(fresh, old);
    EXPECT_EQ(fresh->m_strCmdLine, "sleep 601");
    EXPECT_EQ(old->m_strCmdLine, "sleep 600") << "holders of the old record keep its data";
    EXPECT_FALSE(m_pMng->CreateProcByStartTime(upid, firstTicks * kNs, out))
        << "the old start no longer matches /proc";
    ASSERT_TRUE(m_pMng->FindProcInfoByStartTime(upid, secondTicks * kNs, out, true));
    EXPECT_EQ(out, fresh);
    m_pMng->PutProcInfo(out);
    m_pMng->PutProcInfo(fresh);
    m_pMng->PutProcInfo(old);
}

}  // namespace
