/*
 * Compares the process lookups with what the kernel reports for this process and for children
 * started by the test. A child is looked up only after its exec or its renaming has been seen,
 * because until then /proc still shows the state it had right after the fork. The last test swaps
 * the util that GetProcessUtil returns for the whole program, and puts the default back for later
 * tests.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/HlxProcessUtil.h"
#include "host/HlxThread.h"
#include "host/standin/Standin.h"
#include "support/ChildProcess.h"

namespace {

// The cast makes both sides unsigned, as the pid lists are.
bool Has(const std::vector<uint32_t>& v, pid_t pid)
{
    return std::find(v.begin(), v.end(), static_cast<uint32_t>(pid)) != v.end();
}

TEST(HostProcessUtil, OwnProcessFacts)
{
    hlx::IProcessUtil* u = hlx::GetProcessUtil();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->GetClockTicks(), sysconf(_SC_CLK_TCK));
    EXPECT_EQ(u->GetCurrentPid(), static_cast<uint32_t>(getpid()));
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe));
    ASSERT_GT(n, 0);
    // readlink does not end its result with a NUL, so the string is built from the returned
    // length.
    EXPECT_EQ(u->GetProcessPath(getpid(), true, false), std::string(exe, static_cast<size_t>(n)));
    EXPECT_EQ(u->GetProcessPath(getpid(), false, false), "/proc/" + std::to_string(getpid()) + "/exe");
    // This pid is above the highest value Linux allows (4194304), so no process can have it.
    EXPECT_EQ(u->GetProcessPath(999999999, true, true), "");

    // A thread of ours shows up among the thread ids.
    std::mutex m;
    std::condition_variable cv;
    uint64_t tid = 0;
    bool done = false;
    // The thread publishes its id and then stays blocked until done is set, so it is still alive
    // when the ids are listed.
    std::thread t([&] {
        std::unique_lock<std::mutex> lk(m);
        tid = hlx::CThreadUtil::GetCurrOsThreadId();
        cv.notify_all();
        cv.wait(lk, [&] { return done; });
    });
    std::vector<uint64_t> tids;
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return tid != 0; });
        // EXPECT rather than ASSERT: leaving the test here would destroy a joinable std::thread,
        // which ends the program.
        EXPECT_TRUE(u->GetThreadIds(getpid(), tids));
        done = true;
    }
    cv.notify_all();
    t.join();
    EXPECT_NE(std::find(tids.begin(), tids.end(), tid), tids.end());
    // On Linux the main thread's id equals the process id.
    EXPECT_NE(std::find(tids.begin(), tids.end(), static_cast<uint64_t>(getpid())), tids.end());
    EXPECT_FALSE(u->GetThreadIds(999999999, tids));
}

TEST(HostProcessUtil, ChildCommandLineAndLookups)
{
    hlx::IProcessUtil* u = hlx::GetProcessUtil();
    ASSERT_NE(u, nullptr);
    // Names unique to this test run.
    const std::string comm = "hpu" + std::to_string(getpid() % 100000) + "x";
    ChildProcess sleeper({"sleep", "3600"});
    ASSERT_TRUE(sleeper.WaitExec());
    // Empty arguments survive as empty fields between the spaces.
    ChildProcess withEmpty({"/usr/bin/python3", "-c", "import time; time.sleep(3600)", "", "tail arg"});
    ASSERT_TRUE(withEmpty.WaitExec());
    ChildProcess named([comm] {
        // The name has at most 3 + 5 + 1 = 9 characters, so it fits the 15 the kernel keeps.
        prctl(PR_SET_NAME, comm.c_str(), 0, 0, 0);
        pause();
    });
    // The child sets its name some time after it was started, so the lookup is repeated until it
    // appears.
    ASSERT_TRUE(ChildProcess::WaitFor([&] {
        std::vector<uint32_t> p;
        u->GetPidsByCommName(comm, p, 1, 10, nullptr);
        return Has(p, named.Pid());
    }));

    EXPECT_EQ(u->GetProcessCmdLine(sleeper.Pid()), "sleep 3600");
    // The empty argument leaves two spaces in a row before "tail arg".
    EXPECT_EQ(u->GetProcessCmdLine(withEmpty.Pid()), "/usr/bin/python3 -c import time; time.sleep(3600)  tail arg");
    EXPECT_EQ(u->GetProcessCmdLine(999999999), "");

    std::vector<uint32_t> pids{12345};
    int err = -1;
    // For pid 4242 the child is named hpu4242x and the search is for hpu4242: found with 0 as the
    // third argument, not found with 1.
    EXPECT_TRUE(u->GetPidsByCommName(comm.substr(0, comm.size() - 1), pids, 0, 0, &err));
    EXPECT_EQ(err, 0);  // the whole list was read
    EXPECT_TRUE(Has(pids, named.Pid()));
    EXPECT_FALSE(Has(pids, 12345));  // the output is replaced
    EXPECT_FALSE(Has(pids, sleeper.Pid()));
    u->GetPidsByCommName(comm.substr(0, comm.size() - 1), pids, 1, 0, nullptr);
    EXPECT_FALSE(Has(pids, named.Pid()));  // exact: a prefix is not the name
    u->GetPidsByCommName(comm, pids, 1, 0, nullptr);
    EXPECT_TRUE(Has(pids, named.Pid()));

    EXPECT_TRUE(u->GetPidsByName("sleep", pids, 10, 0));
    EXPECT_TRUE(Has(pids, sleeper.Pid()));
    EXPECT_FALSE(Has(pids, named.Pid()));
}

TEST(HostProcessUtil, CanBeReplacedOrAbsent)
{
    // Kept so that the default can be put back after the null util.
    hlx::IProcessUtil* def = standin::DefaultProcessUtil();
    EXPECT_EQ(hlx::GetProcessUtil(), def);
    EXPECT_TRUE(def->IsCommNameMode());
    standin::SetCommNameMode(false);
    EXPECT_FALSE(def->IsCommNameMode());
    standin::SetCommNameMode(true);
    standin::SetProcessUtil(nullptr);
    EXPECT_EQ(hlx::GetProcessUtil(), nullptr);
    standin::SetProcessUtil(def);
    EXPECT_EQ(hlx::GetProcessUtil(), def);
}

}  // namespace
