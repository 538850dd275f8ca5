#pragma once
// What the engine fixtures (Dockerd, Podman) share: a unique scratch directory,
// commands run with captured output, a readiness poll over the engine socket,
// the busybox image built at test time, a cleanup guard that tears
// everything down even when the test process dies, and the container
// commands both engines' clients spell alike (EngineDaemon).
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

// The base of Dockerd and Podman: the state a started engine has and the
// container commands whose client syntax the two engines share. A subclass
// starts its daemon and says how to run its client.
class EngineDaemon {
public:
    virtual ~EngineDaemon();
    EngineDaemon(const EngineDaemon&) = delete;
    EngineDaemon& operator=(const EngineDaemon&) = delete;

    // Imports the busybox image under tag (as "name:tag").
    bool ImportBusybox(const std::string& tag, std::string& error);
    // "<client> run -d" + the engine's own options + args; the full
    // container id, empty on failure.
    std::string Run(const std::vector<std::string>& args, std::string* error = nullptr);
    // Removes the container at once (sleep as pid 1 ignores SIGTERM).
    bool Remove(const std::string& idOrName);
    // State.Pid of a container, 0 when unknown.
    pid_t InitPid(const std::string& idOrName);
    // A container name unique to this engine: "procmng-<owner>-<pid>-<base>".
    std::string Name(const std::string& base) const;

    const std::string& Socket() const { return m_strSocket; }
    const std::string& Dir() const { return m_strDir; }
    const std::string& CgroupParent() const { return m_strCgroupParent; }
    pid_t Pid() const { return m_pid; }

protected:
    // owner: the engineer area of the tests ("runtime", "processor", ...);
    // client: the client's name in error texts ("docker", "podman").
    EngineDaemon(const std::string& owner, const std::string& client);

    // The engine's client against this instance: exit status, output in out.
    virtual int Client(const std::vector<std::string>& args, std::string* out, int timeoutMs) = 0;
    // Options "run -d" and "rm -f" need on this engine before the caller's.
    virtual std::vector<std::string> RunOptions() const { return {}; }
    virtual std::vector<std::string> RemoveOptions() const { return {}; }

    // m_strDir: a fresh scratch directory for what ("dockerd", "podman").
    bool MakeDir(const std::string& what, std::string& error);
    // Waits for /_ping on m_strSocket; on timeout error names what and
    // carries the daemon's log.
    bool WaitReady(const std::string& what, const std::string& logPath, int timeoutMs, std::string& error);

    std::string m_strOwner;
    std::string m_strClient;
    std::string m_strDir;
    std::string m_strSocket;
    std::string m_strCgroupParent;
    pid_t m_pid = -1;
    CleanupGuard m_guard;
};

}  // namespace enginetest
