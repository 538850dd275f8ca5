/*
 * Runs a private podman API service whose configuration, storage and socket sit under one scratch
 * directory. Start() creates that directory first, because the other paths are built from
 * m_strDir, then writes the config files, arms the cleanup guard, spawns the service and waits for
 * it. Env() points both the service and each Cli() call at the same files, so both work on the
 * same containers.
 */
#include "support/Podman.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

Podman::Podman(const std::string& owner) : EngineDaemon(owner, "podman") {}

bool Podman::Installed()
{
    return enginetest::HaveProgram("podman");
}

std::string Podman::SkipReason()
{
    return "podman is not installed (scripts/deps.sh installs podman)";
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
    if (!MakeDir("podman", error)) {
        return false;
    }
    m_strSocket = m_strDir + "/podman.sock";
    // Ends in whatever follows the last '-' of the directory path: owner tool, pid 4242 and a
    // directory ending in -Ab12 give /procmng-tool-4242-podman-Ab12.
    m_strCgroupParent = "/procmng-" + m_strOwner + "-" + std::to_string(getpid()) + "-podman-" +
                        m_strDir.substr(m_strDir.rfind('-') + 1);
    for (const char* sub : {"/tmp", "/xdg", "/net", "/run", "/root"}) {
        mkdir((m_strDir + sub).c_str(), 0700);
    }
    // podman asks for nofile 1048576 by default; the hard limit here is lower.
    struct rlimit nofile;
    getrlimit(RLIMIT_NOFILE, &nofile);
    // Soft and hard limit are written alike: a hard limit of 524288 gives nofile=524288:524288.
    std::string nofileLimit = nofile.rlim_max == RLIM_INFINITY ? "1048576" : std::to_string(nofile.rlim_max);
    struct rlimit nproc;
    getrlimit(RLIMIT_NPROC, &nproc);
    // Not above the pid limit (a larger value is refused inside the container).
    rlim_t nprocValue = nproc.rlim_max == RLIM_INFINITY || nproc.rlim_max > 32768 ? 32768 : nproc.rlim_max;
    // An unlimited or 65536 hard limit has become 32768 here, while 4096 stays 4096.
    std::string nprocLimit = std::to_string(nprocValue);
    // The unnamed stream closes at the end of the statement, so the file is complete before podman
    // reads it.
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

    // Shell text for the guard, with $1 as the scratch directory. It repeats the exports so that
    // rm -af acts on this instance's containers, and does nothing once storage.conf is gone.
    std::string prelude = "export CONTAINERS_CONF=\"$1/containers.conf\" CONTAINERS_STORAGE_CONF=\"$1/storage.conf\""
                          " TMPDIR=\"$1/tmp\" XDG_RUNTIME_DIR=\"$1/xdg\"\n"
                          "[ -f \"$1/storage.conf\" ] && timeout 60 podman rm -af -t 0 >/dev/null 2>&1";
    std::string pidFile = m_strDir + "/service.pid";
    // Armed before the service is spawned, so no daemon runs without a guard; pidFile is written
    // only after the spawn.
    if (!m_guard.Arm(m_strDir, m_strCgroupParent, pidFile, prelude)) {
        error = "cannot start the cleanup guard";
        return false;
    }

    // --time=0 turns off the idle timeout, so the service stays up between requests.
    std::vector<std::string> argv = {"podman", "system", "service", "--time=0", "unix://" + m_strSocket};
    std::vector<std::string> env = enginetest::EnvironmentWith(Env());
    pid_t pid = enginetest::SpawnDaemon(argv, env, m_strDir + "/service.log");
    if (pid < 0) {
        error = "cannot start podman system service";
        return false;
    }
    m_pid = pid;
    std::ofstream(pidFile) << pid << "\n";
    return WaitReady("podman system service", m_strDir + "/service.log", 30000, error);
}

int Podman::Cli(const std::vector<std::string>& args, std::string* out, int timeoutMs)
{
    std::vector<std::string> argv = {"podman"};
    argv.insert(argv.end(), args.begin(), args.end());
    return enginetest::RunCommand(argv, out, timeoutMs, Env());
}
