#include "support/Podman.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace {

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

Podman::Podman(const std::string& owner) : m_strOwner(owner) {}

Podman::~Podman()
{
    m_guard.Release();
    enginetest::ReapChild(m_pid);
}

bool Podman::Installed()
{
    return enginetest::HaveProgram("podman");
}

std::string Podman::SkipReason()
{
    return "podman is not installed (scripts/deps.sh installs podman)";
}

std::string Podman::Name(const std::string& base) const
{
    return "procmng-" + m_strOwner + "-" + std::to_string(getpid()) + "-" + base;
}

std::vector<std::string> Podman::Env() const
{
    return {"CONTAINERS_CONF=" + m_strDir + "/containers.conf",
            "CONTAINERS_STORAGE_CONF=" + m_strDir + "/storage.conf",
            "CONTAINERS_REGISTRIES_CONF=" + m_strDir + "/registries.conf",
            "TMPDIR=" + m_strDir + "/tmp", "XDG_RUNTIME_DIR=" + m_strDir + "/xdg"};
}

bool Podman::Start(std::string& error)
{
    m_strDir = enginetest::MakeScratchDir(m_strOwner, "podman");
    if (m_strDir.empty()) {
        error = "cannot create a scratch directory";
        return false;
    }
    m_strSocket = m_strDir + "/podman.sock";
    m_strCgroupParent = "/procmng-" + m_strOwner + "-" + std::to_string(getpid()) + "-podman-" +
                        m_strDir.substr(m_strDir.rfind('-') + 1);
    for (const char* sub : {"/tmp", "/xdg", "/net", "/run", "/root"}) {
        mkdir((m_strDir + sub).c_str(), 0700);
    }
    // podman asks for nofile 1048576 by default; the hard limit here is lower.
    struct rlimit nofile;
    getrlimit(RLIMIT_NOFILE, &nofile);
    std::string nofileLimit = nofile.rlim_max == RLIM_INFINITY ? "1048576" : std::to_string(nofile.rlim_max);
    struct rlimit nproc;
    getrlimit(RLIMIT_NPROC, &nproc);
    // Not above the pid limit (a larger value is refused inside the container).
    rlim_t nprocValue = nproc.rlim_max == RLIM_INFINITY || nproc.rlim_max > 32768 ? 32768 : nproc.rlim_max;
    std::string nprocLimit = std::to_string(nprocValue);
    std::ofstream(m_strDir + "/containers.conf")
        << "[containers]\n"
        << "default_ulimits = [\"nofile=" << nofileLimit << ":" << nofileLimit << "\", \"nproc=" << nprocLimit
        << ":" << nprocLimit << "\"]\n"
        << "netns = \"none\"\n"
        << "[engine]\n"
        << "cgroup_manager = \"cgroupfs\"\n"
        << "events_logger = \"file\"\n"
        << "events_logfile_path = \"" << m_strDir << "/events.log\"\n"
        << "tmp_dir = \"" << m_strDir << "/tmp\"\n"
        << "static_dir = \"" << m_strDir << "/root/libpod\"\n"
        << "volume_path = \"" << m_strDir << "/root/volumes\"\n"
        << "lock_type = \"file\"\n"
        << "[network]\n"
        << "network_config_dir = \"" << m_strDir << "/net\"\n";
    std::ofstream(m_strDir + "/storage.conf") << "[storage]\n"
                                              << "driver = \"overlay\"\n"
                                              << "graphroot = \"" << m_strDir << "/root\"\n"
                                              << "runroot = \"" << m_strDir << "/run\"\n";
    std::ofstream(m_strDir + "/registries.conf") << "unqualified-search-registries = []\n";

    std::string prelude = "export CONTAINERS_CONF=\"$1/containers.conf\" CONTAINERS_STORAGE_CONF=\"$1/storage.conf\""
                          " TMPDIR=\"$1/tmp\" XDG_RUNTIME_DIR=\"$1/xdg\"\n"
                          "[ -f \"$1/storage.conf\" ] && timeout 60 podman rm -af -t 0 >/dev/null 2>&1";
    std::string pidFile = m_strDir + "/service.pid";
    if (!m_guard.Arm(m_strDir, m_strCgroupParent, pidFile, prelude)) {
        error = "cannot start the cleanup guard";
        return false;
    }

    std::vector<std::string> argv = {"podman", "system", "service", "--time=0", "unix://" + m_strSocket};
    std::vector<std::string> env = enginetest::EnvironmentWith(Env());
    pid_t pid = enginetest::SpawnDaemon(argv, env, m_strDir + "/service.log");
    if (pid < 0) {
        error = "cannot start podman system service";
        return false;
    }
    m_pid = pid;
    std::ofstream(pidFile) << pid << "\n";
    if (!enginetest::WaitForPing(m_strSocket, 30000)) {
        std::ifstream in(m_strDir + "/service.log");
        error = "podman system service did not answer /_ping: " +
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return false;
    }
    return true;
}

int Podman::Cli(const std::vector<std::string>& args, std::string* out, int timeoutMs)
{
    std::vector<std::string> argv = {"podman"};
    argv.insert(argv.end(), args.begin(), args.end());
    return enginetest::RunCommand(argv, out, timeoutMs, Env());
}

bool Podman::ImportBusybox(const std::string& tag, std::string& error)
{
    std::string tar = enginetest::BuildBusyboxTar(m_strDir, error);
    if (tar.empty()) {
        return false;
    }
    std::string out;
    if (Cli({"import", "-c", "CMD [\"/bin/sh\"]", tar, tag}, &out) != 0) {
        error = "podman import: " + out;
        return false;
    }
    return true;
}

std::string Podman::Run(const std::vector<std::string>& args, std::string* error)
{
    std::vector<std::string> argv = {"run", "-d", "--cgroup-parent=" + m_strCgroupParent};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (Cli(argv, &out) != 0) {
        if (error != nullptr) {
            *error = "podman run: " + out;
        }
        return std::string();
    }
    std::string id = Trim(out);
    size_t nl = id.rfind('\n');
    if (nl != std::string::npos) {
        id = Trim(id.substr(nl + 1));
    }
    if (id.size() != 64) {
        if (error != nullptr) {
            *error = "podman run gave no id: " + out;
        }
        return std::string();
    }
    return id;
}

bool Podman::Remove(const std::string& idOrName)
{
    return Cli({"rm", "-f", "-t", "0", idOrName}) == 0;
}

pid_t Podman::InitPid(const std::string& idOrName)
{
    std::string out;
    if (Cli({"inspect", "-f", "{{.State.Pid}}", idOrName}, &out) != 0) {
        return 0;
    }
    return static_cast<pid_t>(atol(Trim(out).c_str()));
}
