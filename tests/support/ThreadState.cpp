/*
 * Reads a thread's scheduler state from its stat file under /proc/self/task, keyed by the kernel
 * id that CurrentTid() returns.
 */
#include "support/ThreadState.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace fixture {

pid_t CurrentTid()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

bool ThreadAsleep(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    // The state follows the command name, which may itself hold ") ".
    const size_t close = s.rfind(") ");
    // A thread that is gone yields empty text and ends here.
    if (close == std::string::npos || close + 2 >= s.size()) {
        return false;
    }
    // In "42 (a) b) S 1" this picks S.
    const char state = s[close + 2];
    return state == 'S' || state == 'D';
}

}  // namespace fixture
