// Whether a process has ended, as the ended-container rules ask it: from
// inside the exec path's read-once scope too, where the library's reader
// hands back the stat text it read while the process still ran.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "container/registry/DockerMng.h"
#include "proc/Proc_linux.h"
#include "support/ChildProcess.h"

namespace {

char StateOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST(EndedProcess, TheStateNowCountsNotTheOneTheScopeRead)
{
    enum Then { Running, Zombie, Reaped };
    struct Case {
        const char* what;
        Then then;
        bool ended;
    };
    const std::vector<Case> cases = {
        {"still running", Running, false},
        {"exited, not yet reaped", Zombie, true},
        {"exited and reaped", Reaped, true},
    };
    for (const Case& c : cases) {
        // A child of its own: killed, it stays a zombie until this test reaps it.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            pause();
            _exit(0);
        }
        ASSERT_TRUE(ChildProcess::WaitFor([&]() { return StateOf(pid) == 'S'; })) << c.what;
        bool ended = false;
        {
            CProcOs::CReadOnce once(static_cast<uint32_t>(pid));
            ASSERT_NE(CProcOs::GetProcStartTime(static_cast<uint32_t>(pid), true), 0u) << c.what;
            if (c.then != Running) {
                ASSERT_EQ(kill(pid, SIGKILL), 0);
                ASSERT_TRUE(ChildProcess::WaitFor([&]() { return StateOf(pid) == 'Z'; })) << c.what;
            }
            if (c.then == Reaped) {
                ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
            }
            ended = DockerMng::IsProcessEnded(static_cast<uint32_t>(pid));
        }
        EXPECT_EQ(ended, c.ended) << c.what;
        if (c.then != Reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    EXPECT_FALSE(DockerMng::IsProcessEnded(0)) << "pid 0 is no process";
}

}  // namespace
