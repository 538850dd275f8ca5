#pragma once
// A real child process for tests: started with exactly the argv given, killed
// and reaped when the object goes away.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class ChildProcess {
public:
    // Forks and execs argv[0] (searched in PATH) with argv as given, empty
    // arguments included. setup runs in the child between fork and exec; the
    // child is a fork of a threaded process, so keep setup to plain system
    // calls. A setup that returns false makes the child exit with 127.
    explicit ChildProcess(const std::vector<std::string>& argv, std::function<bool()> setup = {});
    // Forks a child that runs body and never execs; it exits when body returns.
    explicit ChildProcess(std::function<void()> body);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    // True once the new program is in place: exec succeeded and
    // /proc/<pid>/cmdline holds argv. A forked-only child is ready at once.
    bool WaitExec(int timeoutMs = 10000);
    // Polls until pred() holds (for children that change themselves after exec).
    static bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 10000);
    // Waits for the child to exit on its own; its wait status, or -1 on time-out.
    int Wait(int timeoutMs = 10000);
    // SIGKILL and reap (idempotent).
    void Kill();

private:
    pid_t m_pid = -1;
    int m_execPipe = -1;  // read end; EOF on exec, an errno when exec failed
    bool m_reaped = false;
    bool m_execChecked = false;
    bool m_execOk = false;
    std::string m_expectCmdline;
};

// A child chrooted into dir that waits there until destroyed, as a container's
// process does: returned once its /proc/<pid>/root names dir, null when it
// never does.
std::unique_ptr<ChildProcess> StartChrooted(const std::string& dir);
