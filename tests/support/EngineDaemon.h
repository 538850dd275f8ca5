#pragma once
// What the engine fixtures (Dockerd, Podman) share: a unique scratch directory,
// commands run with captured output, a readiness poll over the engine socket,
// the busybox image built at test time, and a cleanup guard that tears
// everything down even when the test process dies.
#include <sys/types.h>

#include <string>
#include <vector>

namespace enginetest {

// Runs argv (searched in PATH) with extraEnv ("NAME=value") added; stdout and
// stderr go to out. The exit status, or -1 when it could not run or timed out
// (the command is then killed).
int RunCommand(const std::vector<std::string>& argv, std::string* out = nullptr, int timeoutMs = 120000,
               const std::vector<std::string>& extraEnv = {});

// This process's environment with extra "NAME=value" entries.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra);
// Starts argv (searched in PATH) in a session of its own with env, stdin from
// /dev/null and output to logPath. The pid, or -1.
pid_t SpawnDaemon(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& logPath);

// Reaps a child that should be gone (waits up to timeoutMs).
void ReapChild(pid_t pid, int timeoutMs = 5000);

// True when an executable of that name is on PATH (or is an absolute path).
bool HaveProgram(const std::string& name);

// A fresh directory /tmp/procmng-<owner>-<what>-<pid>-<n>.
std::string MakeScratchDir(const std::string& owner, const std::string& what);

// GET of path over a unix socket (HTTP/1.0); the body, or false.
bool UnixHttpGet(const std::string& socket, const std::string& path, std::string& body,
                 int timeoutMs = 2000);
// Polls GET /_ping until it answers "OK".
bool WaitForPing(const std::string& socket, int timeoutMs);

// Builds dir/busybox.tar: a root with bin/ (busybox-static and one link per
// applet), etc/passwd, proc/, sys/, dev/, tmp/. The tar path, empty on failure.
std::string BuildBusyboxTar(const std::string& dir, std::string& error);

// A setsid'ed shell that waits for this process to go away (or for Release)
// and then runs the cleanup script. Everything an engine fixture starts is
// named under its scratch directory and cgroup parent, so the script finds
// what to stop without asking the test: processes whose command line names
// the directory, processes in the cgroup parent, mounts below the directory.
class CleanupGuard {
public:
    CleanupGuard() = default;
    ~CleanupGuard();
    CleanupGuard(const CleanupGuard&) = delete;
    CleanupGuard& operator=(const CleanupGuard&) = delete;

    // prelude: engine-specific shell run first (removing containers through
    // the engine while it still answers). pidFile: the daemon's pid file.
    bool Arm(const std::string& dir, const std::string& cgroupParent, const std::string& pidFile,
             const std::string& prelude);
    // Runs the cleanup now and waits for it.
    void Release();

private:
    pid_t m_pid = -1;
    int m_fd = -1;
};

}  // namespace enginetest
