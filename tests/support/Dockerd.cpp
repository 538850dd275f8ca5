/*
 * Runs a private dockerd and talks to it through the docker command line. Start must come first:
 * it makes the scratch directory, derives the socket, data, pid file and cgroup names from it,
 * arms the cleanup guard, spawns the daemon and polls the socket. The base class's container
 * commands then reach Docker through the Client override, which addresses that same socket.
 */
#include "support/Dockerd.h"

#include <unistd.h>

namespace {

// Debian's client matches the daemon's API; a newer one on PATH works too.
std::string DockerClient()
{
    return access("/usr/bin/docker", X_OK) == 0 ? "/usr/bin/docker" : "docker";
}

}  // namespace

Dockerd::Dockerd(const std::string& owner) : EngineDaemon(owner, "docker") {}

bool Dockerd::Installed()
{
    return enginetest::HaveProgram("dockerd") && enginetest::HaveProgram(DockerClient());
}

std::string Dockerd::SkipReason()
{
    return "dockerd is not installed (scripts/deps.sh installs docker.io)";
}

bool Dockerd::Start(std::string& error)
{
    if (!MakeDir("dockerd", error)) {
        return false;
    }
    m_strSocket = m_strDir + "/docker.sock";
    m_strDataRoot = m_strDir + "/data";
    m_strPidFile = m_strDir + "/docker.pid";
    // The digits after the last '-' of the directory keep two engines of one process apart:
    // /tmp/procmng-runtime-dockerd-4242-1 gives the tag runtime-4242-1.
    std::string tag = m_strOwner + "-" + std::to_string(getpid()) + "-" + m_strDir.substr(m_strDir.rfind('-') + 1);
    m_strCgroupParent = "/procmng-" + tag;

    // Runs inside the guard's shell, where $1 is the scratch directory. The socket test skips it
    // when the daemon never came up, and the timeouts keep a hung daemon from blocking the rest of
    // the cleanup.
    std::string prelude = "S=\"$1/docker.sock\"; C=" + DockerClient() +
                          "\nif [ -S \"$S\" ]; then ids=$(timeout 30 $C -H \"unix://$S\" ps -aq 2>/dev/null);"
                          " [ -n \"$ids\" ] && timeout 60 $C -H \"unix://$S\" rm -f $ids >/dev/null 2>&1; fi";
    // Armed before the daemon is spawned, so a test that dies during start-up still gets its
    // cleanup.
    if (!m_guard.Arm(m_strDir, m_strCgroupParent, m_strPidFile, prelude)) {
        error = "cannot start the cleanup guard";
        return false;
    }

    std::vector<std::string> argv = {
        "dockerd",
        "--data-root=" + m_strDataRoot,
        "--exec-root=" + m_strDir + "/exec",
        "--host=unix://" + m_strSocket,
        "--pidfile=" + m_strPidFile,
        "--iptables=false",
        "--ip-forward=false",
        "--ip-masq=false",
        "--bridge=none",
        "--storage-driver=overlay2",
        "--exec-opt=native.cgroupdriver=cgroupfs",
        "--cgroup-parent=" + m_strCgroupParent,
        "--containerd-namespace=procmng-" + tag,
        "--containerd-plugins-namespace=procmng-" + tag + "-plugins",
        "--log-level=warn",
    };
    std::string logPath = m_strDir + "/dockerd.log";
    pid_t pid = enginetest::SpawnDaemon(argv, enginetest::EnvironmentWith({}), logPath);
    if (pid < 0) {
        error = "cannot start dockerd";
        return false;
    }
    m_pid = pid;
    return WaitReady("dockerd", logPath, 60000, error);
}

int Dockerd::Docker(const std::vector<std::string>& args, std::string* out, int timeoutMs)
{
    std::vector<std::string> argv = {DockerClient(), "-H", "unix://" + m_strSocket};
    argv.insert(argv.end(), args.begin(), args.end());
    return enginetest::RunCommand(argv, out, timeoutMs);
}
