#include "support/Dockerd.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace {

// Debian's client matches the daemon's API; a newer one on PATH works too.
std::string DockerClient()
{
    return access("/usr/bin/docker", X_OK) == 0 ? "/usr/bin/docker" : "docker";
}

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

Dockerd::Dockerd(const std::string& owner) : m_strOwner(owner) {}

Dockerd::~Dockerd()
{
    m_guard.Release();
    enginetest::ReapChild(m_pid);
}

bool Dockerd::Installed()
{
    return enginetest::HaveProgram("dockerd") && enginetest::HaveProgram(DockerClient());
}

std::string Dockerd::SkipReason()
{
    return "dockerd is not installed (scripts/deps.sh installs docker.io)";
}

std::string Dockerd::Name(const std::string& base) const
{
    return "procmng-" + m_strOwner + "-" + std::to_string(getpid()) + "-" + base;
}

bool Dockerd::Start(std::string& error)
{
    m_strDir = enginetest::MakeScratchDir(m_strOwner, "dockerd");
    if (m_strDir.empty()) {
        error = "cannot create a scratch directory";
        return false;
    }
    m_strSocket = m_strDir + "/docker.sock";
    m_strDataRoot = m_strDir + "/data";
    m_strPidFile = m_strDir + "/docker.pid";
    std::string tag = m_strOwner + "-" + std::to_string(getpid()) + "-" + m_strDir.substr(m_strDir.rfind('-') + 1);
    m_strCgroupParent = "/procmng-" + tag;

    std::string prelude = "S=\"$1/docker.sock\"; C=" + DockerClient() +
                          "\nif [ -S \"$S\" ]; then ids=$(timeout 30 $C -H \"unix://$S\" ps -aq 2>/dev/null);"
                          " [ -n \"$ids\" ] && timeout 60 $C -H \"unix://$S\" rm -f $ids >/dev/null 2>&1; fi";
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
    if (!enginetest::WaitForPing(m_strSocket, 60000)) {
        std::ifstream in(logPath);
        error = "dockerd did not answer /_ping: " +
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return false;
    }
    return true;
}

int Dockerd::Docker(const std::vector<std::string>& args, std::string* out, int timeoutMs)
{
    std::vector<std::string> argv = {DockerClient(), "-H", "unix://" + m_strSocket};
    argv.insert(argv.end(), args.begin(), args.end());
    return enginetest::RunCommand(argv, out, timeoutMs);
}

bool Dockerd::ImportBusybox(const std::string& tag, std::string& error)
{
    std::string tar = enginetest::BuildBusyboxTar(m_strDir, error);
    if (tar.empty()) {
        return false;
    }
    std::string out;
    if (Docker({"import", "-c", "CMD [\"/bin/sh\"]", tar, tag}, &out) != 0) {
        error = "docker import: " + out;
        return false;
    }
    return true;
}

std::string Dockerd::Run(const std::vector<std::string>& args, std::string* error)
{
    std::vector<std::string> argv = {"run", "-d"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (Docker(argv, &out) != 0) {
        if (error != nullptr) {
            *error = "docker run: " + out;
        }
        return std::string();
    }
    // The id is the last line; warnings may come first.
    std::string id = Trim(out);
    size_t nl = id.rfind('\n');
    if (nl != std::string::npos) {
        id = Trim(id.substr(nl + 1));
    }
    if (id.size() != 64) {
        if (error != nullptr) {
            *error = "docker run gave no id: " + out;
        }
        return std::string();
    }
    return id;
}

bool Dockerd::Remove(const std::string& idOrName)
{
    return Docker({"rm", "-f", idOrName}) == 0;
}

pid_t Dockerd::InitPid(const std::string& idOrName)
{
    std::string out;
    if (Docker({"inspect", "-f", "{{.State.Pid}}", idOrName}, &out) != 0) {
        return 0;
    }
    return static_cast<pid_t>(atol(Trim(out).c_str()));
}
