/*
 * Forks children, follows them into their new program and reaps them. A close-on-exec pipe reports
 * the exec: an errno arrives when it failed, end of file when the write end closed. A child whose
 * setup failed closes the pipe as well, so WaitExec also compares /proc/<pid>/cmdline with the
 * expected argv. Wait and Kill share m_reaped, which keeps a pid from being waited for or
 * signalled after it was reaped.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, std::function<bool()> setup)
{
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
        // The kernel ends each argument with a NUL, so {"sleep", "5"} is expected as 8 bytes.
        m_expectCmdline += a;
        m_expectCmdline += '\0';
    }
    args.push_back(nullptr);
    if (argv.empty()) {
        return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    m_pid = fork();
    if (m_pid == 0) {
        close(fds[0]);
        if (setup && !setup()) {
            _exit(127);
        }
        execvp(args[0], args.data());
        int err = errno;
        ssize_t w = write(fds[1], &err, sizeof(err));
        (void)w;
        _exit(127);
    }
    // While the parent held a write end, the read in WaitExec could not reach end of file.
    close(fds[1]);
    if (m_pid < 0) {
        close(fds[0]);
        return;
    }
    m_execPipe = fds[0];
}

ChildProcess::ChildProcess(std::function<void()> body)
{
    m_pid = fork();
    if (m_pid == 0) {
        body();
        _exit(0);
    }
    m_execChecked = true;
    m_execOk = m_pid > 0;
}

ChildProcess::~ChildProcess()
{
    Kill();
    if (m_execPipe >= 0) {
        close(m_execPipe);
    }
}

bool ChildProcess::WaitFor(const std::function<bool()>& pred, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool ChildProcess::WaitExec(int timeoutMs)
{
    if (m_pid <= 0) {
        return false;
    }
    if (!m_execChecked) {
        // Set before polling, so the pipe is consulted once and a time-out counts as failure in
        // later calls too.
        m_execChecked = true;
        struct pollfd p = {m_execPipe, POLLIN, 0};
        int err = 0;
        if (poll(&p, 1, timeoutMs) == 1 && read(m_execPipe, &err, sizeof(err)) == 0) {
            m_execOk = true;
        }
    }
    if (!m_execOk || m_expectCmdline.empty()) {
        return m_execOk;
    }
    // The pipe closes before the kernel has set up the new argument pages.
    std::string path = "/proc/" + std::to_string(m_pid) + "/cmdline";
    // The full time-out starts again here, so one call can take about twice timeoutMs.
    return WaitFor([&] { return ReadAll(path) == m_expectCmdline; }, timeoutMs);
}

int ChildProcess::Wait(int timeoutMs)
{
    if (m_pid <= 0 || m_reaped) {
        return -1;
    }
    int status = -1;
    bool done = WaitFor(
        [&] {
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            // Errors such as ECHILD end the polling too; status then stays -1, and that is what
            // the caller gets.
            return r == m_pid || (r < 0 && errno != EINTR);
        },
        timeoutMs);
    if (!done) {
        return -1;
    }
    m_reaped = true;
    return status;
}

void ChildProcess::Kill()
{
    if (m_pid <= 0 || m_reaped) {
        return;
    }
    kill(m_pid, SIGKILL);
    int status;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
}

std::unique_ptr<ChildProcess> StartChrooted(const std::string& dir)
{
    std::unique_ptr<ChildProcess> child(new ChildProcess([dir]() {
        if (chroot(dir.c_str()) != 0) {
            _exit(1);
        }
        pause();
    }));
    const std::string link = "/proc/" + std::to_string(child->Pid()) + "/root";
    bool in = ChildProcess::WaitFor([&]() {
        char buf[4096];
        ssize_t n = readlink(link.c_str(), buf, sizeof(buf));
        // readlink adds no terminator, hence the length. dir has to be spelled as the kernel
        // prints it, without symlinks or a trailing slash.
        return n > 0 && std::string(buf, n) == dir;
    });
    return in ? std::move(child) : nullptr;
}
