/*
 * Runs commands and daemons for engine fixtures and makes sure that what they start is torn down.
 * A fixture makes a scratch directory, arms the guard, spawns its daemon and waits for the ping;
 * the container commands then go through the virtual Client. The guard is a shell blocked on a
 * pipe whose write end this process holds, so closing that end, by Release or by process death,
 * starts the cleanup script. The script finds its targets by directory path and cgroup name, which
 * is why both must be unique to one engine.
 */
#include "support/EngineDaemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace enginetest {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so setting the system time neither shortens nor extends a
// time-out.
int ElapsedMs(Clock::time_point since)
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The generic part of every cleanup: $1 scratch dir, $2 cgroup parent (no
// leading "/"), $3 daemon pid file.
const char kCleanupScript[] = R"SH(
D="$1"; CG="$2"; PIDF="$3"
stop_pid() {
  local pid="$1"
  [ -n "$pid" ] && grep -qaF -- "$D" /proc/$pid/cmdline 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 150); do
    [ -d /proc/$pid ] || return 0
    grep -q '^State:[[:space:]]*Z' /proc/$pid/status 2>/dev/null && return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
}
stop_pid "$(cat "$PIDF" 2>/dev/null)"
for p in /proc/[0-9]*; do
  pid=${p#/proc/}
  [ "$pid" = "$$" ] && continue
  grep -qaF -- "$D" $p/cmdline 2>/dev/null && kill -KILL "$pid" 2>/dev/null
done
if [ -n "$CG" ]; then
  for h in /sys/fs/cgroup/*/; do
    [ -d "$h$CG" ] || continue
    find "$h$CG" -name cgroup.procs -exec cat {} + 2>/dev/null | while read -r pid; do
      kill -KILL "$pid" 2>/dev/null
    done
  done
  sleep 0.2
fi
awk -v d="$D" '$5 == d || index($5, d "/") == 1 {print $5}' /proc/self/mountinfo | sort -r |
  while read -r m; do umount -l "$m" 2>/dev/null; done
if [ -n "$CG" ]; then
  for h in /sys/fs/cgroup/*/; do
    [ -d "$h$CG" ] && find "$h$CG" -depth -type d -exec rmdir {} \; 2>/dev/null
  done
fi
rm -rf -- "$D"
)SH";

}  // namespace

// Collects output through one pipe shared by stdout and stderr, so the two arrive interleaved as
// written. Reading goes on until end of file or the deadline, and only then is the child reaped.
int RunCommand(const std::vector<std::string>& argv, std::string* out, int timeoutMs,
               const std::vector<std::string>& extraEnv)
{
    if (argv.empty()) {
        return -1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose the close-on-exec flag, while the two original pipe ends keep
    // it and vanish in the child at exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Own process group, so a time-out can take the whole command down.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means the child's own pid becomes its group id, which the kill after a time-out
    // relies on.
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> envStore = EnvironmentWith(extraEnv);
    std::vector<char*> env;
    for (std::string& e : envStore) {
        env.push_back(const_cast<char*>(e.c_str()));
    }
    env.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent has to drop its write end, or the read loop would not see end of file after the
    // child exits.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        if (out != nullptr) {
            *out = std::string("cannot run ") + argv[0] + ": " + strerror(rc);
        }
        return -1;
    }
    std::string text;
    Clock::time_point start = Clock::now();
    bool timedOut = false;
    for (;;) {
        // The remaining time is worked out anew for each poll: with timeoutMs 1000 and 300 ms
        // gone, the next poll waits at most 700 ms, so steady output cannot stretch the limit.
        int left = timeoutMs - ElapsedMs(start);
        if (left <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd p = {fds[0], POLLIN, 0};
        int n = poll(&p, 1, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Zero from poll means the time ran out. Another poll error also ends the reading but
            // does not count as a time-out, so the child is waited for and not killed.
            timedOut = n == 0;
            break;
        }
        char buf[4096];
        ssize_t r = read(fds[0], buf, sizeof(buf));
        // End of file needs every holder of the write end to close it, so a background process
        // that inherited the output keeps this loop going until the deadline.
        if (r <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(r));
    }
    close(fds[0]);
    if (timedOut) {
        // The negative pid signals the whole group, including helpers the command started.
        kill(-pid, SIGKILL);
    }
    int status = 0;
    // The child is reaped on the time-out path too, so no zombie stays behind. Output read before
    // the time-out is still handed to the caller.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out != nullptr) {
        *out = text;
    }
    // Death by a signal has no exit status and is reported as -1, like a time-out.
    if (timedOut || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        // The name keeps its '=', so an extra entry "PATH=/x" replaces PATH but leaves a variable
        // such as PATHS alone.
        std::string name = entry.substr(0, entry.find('=') + 1);
        bool overridden = false;
        for (const std::string& x : extra) {
            overridden = overridden || x.compare(0, name.size(), name) == 0;
        }
        if (!overridden) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Returns as soon as fork succeeds. A program that cannot be executed still yields a pid here; its
// child exits with 127, and the caller notices when the daemon does not answer.
pid_t SpawnDaemon(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& logPath)
{
    if (argv.empty()) {
        return -1;
    }
    // Everything the child needs is built before fork: no allocation after it.
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // A new session detaches the daemon from the terminal, so Ctrl-C in the test run does not
    // reach it directly and the guard can stop it in order.
    setsid();
    int null = open("/dev/null", O_RDONLY);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (null >= 0) {
        dup2(null, 0);
    }
    if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
    }
    execvpe(args[0], args.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    _exit(127);
}

// Sends no signal. The loop ends when waitpid returns the pid, when it fails because there is no
// such child, or when the time is up.
void ReapChild(pid_t pid, int timeoutMs)
{
    if (pid <= 0) {
        return;
    }
    Clock::time_point start = Clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0 && ElapsedMs(start) < timeoutMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool HaveProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos) {
        return access(name.c_str(), X_OK) == 0;
    }
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    // For "/usr/bin:/bin" the first round takes characters 0 to 7 and moves start to 9. The second
    // has no colon, ends at 13 and sets start to 14, past the size, which stops the loop.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The counter is shared by all callers in the process, and mkdir itself decides whether a name is
// free, so there is no gap between checking and creating. A directory left by an earlier process
// with the same pid gives EEXIST and the next number is tried; another error returns an empty
// string.
std::string MakeScratchDir(const std::string& owner, const std::string& what)
{
    static std::atomic<int> counter(0);
    for (;;) {
        std::string dir = "/tmp/procmng-" + owner + "-" + what + "-" + std::to_string(getpid()) + "-" +
                          std::to_string(++counter);
        if (mkdir(dir.c_str(), 0700) == 0) {
            return dir;
        }
        if (errno != EEXIST) {
            return std::string();
        }
    }
}

bool UnixHttpGet(const std::string& socket, const std::string& path, std::string& body, int timeoutMs)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero, which the memset above has already put in
    // place.
    if (socket.size() >= sizeof(addr.sun_path)) {
        close(fd);
        return false;
    }
    memcpy(addr.sun_path, socket.c_str(), socket.size());
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The limit
    // applies to each socket call, not to the exchange as a whole.
    struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return false;
    }
    // With HTTP/1.0 and no keep-alive the server closes the connection after its answer, so the
    // body can be read to end of file without parsing a length.
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: engine\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return false;
    }
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t head = answer.find("\r\n\r\n");
    // The first 12 characters cover the version, a space and the three-digit status. Statuses
    // other than 200 count as failure.
    if (answer.compare(0, 12, "HTTP/1.0 200") != 0 && answer.compare(0, 12, "HTTP/1.1 200") != 0) {
        return false;
    }
    body = head == std::string::npos ? std::string() : answer.substr(head + 4);
    return true;
}

// Failed connects are expected while the daemon has not created its socket yet, so they just lead
// to another try. The deadline is checked between tries, so a last slow request may run somewhat
// past it.
bool WaitForPing(const std::string& socket, int timeoutMs)
{
    Clock::time_point start = Clock::now();
    while (ElapsedMs(start) < timeoutMs) {
        std::string body;
        if (UnixHttpGet(socket, "/_ping", body, 1000) && body.compare(0, 2, "OK") == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string BuildBusyboxTar(const std::string& dir, std::string& error)
{
    const char* busybox = "/bin/busybox";
    if (access(busybox, X_OK) != 0) {
        error = "busybox-static is not installed (/bin/busybox)";
        return std::string();
    }
    std::string root = dir + "/busybox-root";
    // The empty first entry creates the root itself, which has to exist before its subdirectories.
    // The mkdir results are ignored, so building again in the same directory reuses the tree.
    for (const char* sub : {"", "/bin", "/etc", "/proc", "/sys", "/dev", "/tmp", "/root"}) {
        mkdir((root + sub).c_str(), 0755);
    }
    std::string out;
    if (RunCommand({"cp", busybox, root + "/bin/busybox"}, &out) != 0) {
        error = "copy busybox: " + out;
        return std::string();
    }
    std::string applets;
    if (RunCommand({busybox, "--list"}, &applets) != 0) {
        error = "busybox --list failed";
        return std::string();
    }
    size_t start = 0;
    while (start < applets.size()) {
        size_t end = applets.find('\n', start);
        if (end == std::string::npos) {
            end = applets.size();
        }
        std::string name = applets.substr(start, end - start);
        start = end + 1;
        // A link named busybox would collide with the binary just copied, and a name with a slash
        // would point outside bin.
        if (name.empty() || name == "busybox" || name.find('/') != std::string::npos) {
            continue;
        }
        // The relative target resolves within bin both here and inside the container, where the
        // scratch path does not exist.
        symlink("busybox", (root + "/bin/" + name).c_str());
    }
    // The temporary stream closes at the end of the statement, so the file is complete before tar
    // reads it.
    std::ofstream(root + "/etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n";
    std::ofstream(root + "/etc/group") << "root:x:0:\n";
    std::string tar = dir + "/busybox.tar";
    if (RunCommand({"tar", "-C", root, "-cf", tar, "."}, &out) != 0) {
        error = "tar: " + out;
        return std::string();
    }
    return tar;
}

CleanupGuard::~CleanupGuard()
{
    Release();
}

bool CleanupGuard::Arm(const std::string& dir, const std::string& cgroupParent,
                       const std::string& pidFile, const std::string& prelude)
{
    // Arming again first runs the cleanup of the earlier directory and waits for it.
    Release();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    // The guard waits for end of input: our write end closes when Release
    // runs or when this process dies in any way.
    std::string script = "cat >/dev/null\n" + prelude + "\n" + kCleanupScript;
    std::string cg = cgroupParent;
    // The script appends this name to hierarchy paths that already end in '/': "/procmng-a"
    // becomes "procmng-a", giving /sys/fs/cgroup/memory/procmng-a.
    while (!cg.empty() && cg[0] == '/') {
        cg.erase(0, 1);
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        setsid();
        // The child's inherited copy of the write end closes at exec thanks to O_CLOEXEC. If it
        // stayed open, the guard would hold its own input open and cat would not finish.
        dup2(fds[0], 0);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        // The argument after the script becomes $0, so dir, cg and pidFile arrive as $1 to $3.
        // This command line contains the directory too, which is why the script skips its own pid
        // when killing by name.
        execl("/bin/bash", "bash", "-c", script.c_str(), "procmng-cleanup", dir.c_str(), cg.c_str(),
              pidFile.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    m_pid = pid;
    m_fd = fds[1];
    return true;
}

// The pipe is closed before the wait; the other order would deadlock, as the shell is waiting for
// that close. Both fields return to -1, so a second call does nothing.
void CleanupGuard::Release()
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    if (m_pid > 0) {
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
}

EngineDaemon::EngineDaemon(const std::string& owner, const std::string& client)
    : m_strOwner(owner), m_strClient(client)
{
}

EngineDaemon::~EngineDaemon()
{
    // The guard goes first because its script stops the daemon. The daemon is a child of this
    // process and stays a zombie until reaped below, so the script accepts state Z as stopped.
    m_guard.Release();
    ReapChild(m_pid);
}

std::string EngineDaemon::Name(const std::string& base) const
{
    return "procmng-" + m_strOwner + "-" + std::to_string(getpid()) + "-" + base;
}

bool EngineDaemon::MakeDir(const std::string& what, std::string& error)
{
    m_strDir = MakeScratchDir(m_strOwner, what);
    if (m_strDir.empty()) {
        error = "cannot create a scratch directory";
        return false;
    }
    return true;
}

// Needs m_strSocket to be set. Reading the log into the error keeps the daemon's own reason, since
// the cleanup deletes the log with the directory.
bool EngineDaemon::WaitReady(const std::string& what, const std::string& logPath, int timeoutMs,
                             std::string& error)
{
    if (!WaitForPing(m_strSocket, timeoutMs)) {
        std::ifstream in(logPath);
        error = what + " did not answer /_ping: " +
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return false;
    }
    return true;
}

bool EngineDaemon::ImportBusybox(const std::string& tag, std::string& error)
{
    std::string tar = BuildBusyboxTar(m_strDir, error);
    if (tar.empty()) {
        return false;
    }
    std::string out;
    if (Client({"import", "-c", "CMD [\"/bin/sh\"]", tar, tag}, &out, 120000) != 0) {
        error = m_strClient + " import: " + out;
        return false;
    }
    return true;
}

std::string EngineDaemon::Run(const std::vector<std::string>& args, std::string* error)
{
    std::vector<std::string> argv = {"run", "-d"};
    // Engine options go before the caller's arguments, because those include the image, and
    // whatever follows the image belongs to the container's command.
    std::vector<std::string> own = RunOptions();
    argv.insert(argv.end(), own.begin(), own.end());
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (Client(argv, &out, 120000) != 0) {
        if (error != nullptr) {
            *error = m_strClient + " run: " + out;
        }
        return std::string();
    }
    // The id is the last line; warnings may come first.
    std::string id = Trim(out);
    size_t nl = id.rfind('\n');
    if (nl != std::string::npos) {
        id = Trim(id.substr(nl + 1));
    }
    // A full container id has 64 characters, so a shorter or longer last line is taken as a
    // message and reported with the whole output.
    if (id.size() != 64) {
        if (error != nullptr) {
            *error = m_strClient + " run gave no id: " + out;
        }
        return std::string();
    }
    return id;
}

bool EngineDaemon::Remove(const std::string& idOrName)
{
    std::vector<std::string> argv = {"rm", "-f"};
    std::vector<std::string> own = RemoveOptions();
    argv.insert(argv.end(), own.begin(), own.end());
    argv.push_back(idOrName);
    return Client(argv, nullptr, 120000) == 0;
}

pid_t EngineDaemon::InitPid(const std::string& idOrName)
{
    std::string out;
    if (Client({"inspect", "-f", "{{.State.Pid}}", idOrName}, &out, 120000) != 0) {
        return 0;
    }
    // atol gives 0 for text that is not a number, which matches the value for an unknown
    // container.
    return static_cast<pid_t>(atol(Trim(out).c_str()));
}

}  // namespace enginetest
