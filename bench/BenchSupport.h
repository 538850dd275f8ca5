#pragma once
// What the benchmark programs share: the FIGURE lines scripts/bench.sh turns
// into its table, CPU clocks, sleeping children, and running the peer tools
// (ps, the libproc2 driver, the psutil script) beside us.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container/messages/DockerMetaSender.h"
#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerMng.h"
#include "host/standin/Standin.h"

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_HAVE_CALLGRIND 1
#endif
#endif

extern char** environ;

namespace bench {

// FIGURE figure=<id> ours=<v> peer=<name> peer_value=<v> unit=<unit> better=<lower|higher|none> note=<text>
// Values are plain numbers; every field but note is free of spaces; note runs
// to the end of the line.
inline void Figure(const std::string& figure, double ours, const std::string& peer, double peerValue,
                   const std::string& unit, const char* better, const std::string& note = "")
{
    printf("FIGURE figure=%s ours=%.6g peer=%s peer_value=%.6g unit=%s better=%s note=%s\n",
           figure.c_str(), ours, peer.c_str(), peerValue, unit.c_str(), better, note.c_str());
    fflush(stdout);
}

inline double Seconds(const timespec& ts)
{
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double ThreadCpu()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return Seconds(ts);
}

inline double ProcessCpu()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return Seconds(ts);
}

inline double Monotonic()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Seconds(ts);
}

inline double RusageCpu(const rusage& ru)
{
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// p in [0, 100]; nearest rank.
inline double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size()));
    return v[std::min(rank, v.size() - 1)];
}

inline double Median(const std::vector<double>& v) { return Percentile(v, 50); }

// Directory of this executable: the C driver is built beside it.
inline std::string SelfDir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return ".";
    }
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

inline void RaiseNoFile(rlim_t want)
{
    rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        if (want > rl.rlim_max) {
            want = rl.rlim_max;
        }
        if (rl.rlim_cur < want) {
            rl.rlim_cur = want;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
    }
}

// ---- sleeping children

namespace detail {
// A fixed array, so the signal handler can walk it without allocating.
constexpr size_t kMaxSleepers = 16384;
inline pid_t g_sleeperPids[kMaxSleepers];
inline volatile sig_atomic_t g_sleeperCount = 0;

inline void KillSleepersFromSignal(int sig)
{
    for (sig_atomic_t i = 0; i < g_sleeperCount; ++i) {
        kill(g_sleeperPids[i], SIGKILL);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}
}  // namespace detail

// Extra sleeping processes ("sleep 900": a child left by a crashed run ends on
// its own). Spawned with posix_spawn, so the cost does not grow with our heap.
// Every one is killed and reaped by Resize(0) and at destruction; an
// interrupting signal kills them too.
class Sleepers {
public:
    Sleepers()
    {
        signal(SIGINT, detail::KillSleepersFromSignal);
        signal(SIGTERM, detail::KillSleepersFromSignal);
        signal(SIGHUP, detail::KillSleepersFromSignal);
        signal(SIGPIPE, detail::KillSleepersFromSignal);
    }
    ~Sleepers() { Resize(0); }
    Sleepers(const Sleepers&) = delete;
    Sleepers& operator=(const Sleepers&) = delete;

    // False when fewer than n could be started (the ones started stay).
    bool Resize(size_t n)
    {
        n = std::min(n, detail::kMaxSleepers);
        while (static_cast<size_t>(detail::g_sleeperCount) > n) {
            pid_t p = detail::g_sleeperPids[detail::g_sleeperCount - 1];
            detail::g_sleeperCount = detail::g_sleeperCount - 1;
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        char arg0[] = "sleep";
        char arg1[] = "900";
        char* argv[] = {arg0, arg1, nullptr};
        while (static_cast<size_t>(detail::g_sleeperCount) < n) {
            pid_t p = 0;
            if (posix_spawnp(&p, "sleep", nullptr, nullptr, argv, environ) != 0) {
                return false;
            }
            detail::g_sleeperPids[detail::g_sleeperCount] = p;
            detail::g_sleeperCount = detail::g_sleeperCount + 1;
        }
        WaitAllExeced();
        return true;
    }
    size_t Size() const { return static_cast<size_t>(detail::g_sleeperCount); }
    pid_t Pid(size_t i) const { return detail::g_sleeperPids[i]; }

private:
    // Until every child runs sleep (posix_spawn returns once exec started, but
    // be sure the comm is "sleep" before anyone counts them).
    static void WaitAllExeced()
    {
        for (sig_atomic_t i = 0; i < detail::g_sleeperCount; ++i) {
            char path[64];
            snprintf(path, sizeof(path), "/proc/%d/comm", detail::g_sleeperPids[i]);
            for (int tries = 0; tries < 5000; ++tries) {
                char comm[32] = {};
                FILE* f = fopen(path, "r");
                if (f == nullptr) {
                    break;
                }
                bool ok = fgets(comm, sizeof(comm), f) != nullptr && strncmp(comm, "sleep", 5) == 0;
                fclose(f);
                if (ok) {
                    break;
                }
                usleep(1000);
            }
        }
    }
};

// ---- the container side

// The container side started as the agent starts it (processor, registry,
// sender, pod worker), so the process manager's container lookups do their
// real work. The runtime rescan at enable time runs without its throttling
// sleeps; afterwards sleeps are at full length again (the container threads
// would spin on shortened ones). The processor leaves the registry and the
// sender to the agent's lifetime; this takes them down too. Needs the process
// manager to exist.
class ContainerSide {
public:
    ContainerSide()
    {
        m_pProcessor = new CDockerProcessor();
        standin::SetSleepScalePercent(0);
        m_bOk = m_pProcessor->Init();
        m_pProcessor->SetEnableProc(true);
        standin::SetSleepScalePercent(100);
    }
    ~ContainerSide()
    {
        m_pProcessor->UnInit();
        delete m_pProcessor;
        delete CSingleton<CDockerMetaSender>::m_pInstance;
        delete CSingleton<DockerMng>::m_pInstance;
    }
    ContainerSide(const ContainerSide&) = delete;
    ContainerSide& operator=(const ContainerSide&) = delete;
    bool Ok() const { return m_bOk; }

private:
    CDockerProcessor* m_pProcessor = nullptr;
    bool m_bOk = false;
};

// ---- peers

// One measured pass of a peer: the processes it listed and its CPU time.
struct PeerSample {
    double procs = 0;
    double cpuUs = 0;
};

// Runs argv with its output on a pipe. When lineSamples is set, the program
// reports its own passes as lines "procs=N cpu_us=X"; otherwise the sample is
// the child's whole CPU time (user + system, from wait4) and the processes are
// its output lines less the header.
inline std::vector<PeerSample> RunPeer(const std::vector<std::string>& args, bool lineSamples)
{
    std::vector<PeerSample> out;
    int fds[2];
    if (pipe(fds) != 0) {
        return out;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return out;
    }
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        }
    }
    close(fds[0]);
    int status = 0;
    rusage ru {};
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return out;
    }
    if (!lineSamples) {
        PeerSample s;
        s.procs = static_cast<double>(std::count(text.begin(), text.end(), '\n')) - 1;
        s.cpuUs = RusageCpu(ru) * 1e6;
        out.push_back(s);
        return out;
    }
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        PeerSample s;
        if (sscanf(text.c_str() + at, "procs=%lf cpu_us=%lf", &s.procs, &s.cpuUs) == 2) {
            out.push_back(s);
        }
        at = end + 1;
    }
    return out;
}

// Median CPU microseconds per listed process over the samples; 0 when none.
inline double PerProcessUs(const std::vector<PeerSample>& samples)
{
    std::vector<double> v;
    for (const PeerSample& s : samples) {
        if (s.procs > 0) {
            v.push_back(s.cpuUs / s.procs);
        }
    }
    return Median(v);
}

// The three enumeration peers, each asked for pid, ppid, start time, comm and
// args of every process: procps ps (whole runs), procps' library libproc2
// through our C driver, and python3-psutil's process_iter (both measuring
// their listing passes only, without program start-up).
struct EnumPeers {
    double psUs = 0;
    double libproc2Us = 0;
    double libproc2AllUs = 0;  // also the executable path and cgroup text, as we read them
    double psutilUs = 0;
};

inline EnumPeers MeasureEnumPeers(int reps)
{
    EnumPeers p;
    std::vector<PeerSample> ps;
    for (int i = 0; i < reps; ++i) {
        std::vector<PeerSample> one = RunPeer({"ps", "-eo", "pid,ppid,lstart,comm,args"}, false);
        ps.insert(ps.end(), one.begin(), one.end());
    }
    p.psUs = PerProcessUs(ps);
    p.libproc2Us =
        PerProcessUs(RunPeer({SelfDir() + "/bench_proc2_list", "list", std::to_string(reps)}, true));
    p.libproc2AllUs =
        PerProcessUs(RunPeer({SelfDir() + "/bench_proc2_list", "listall", std::to_string(reps)}, true));
    p.psutilUs = PerProcessUs(RunPeer(
        {"/usr/bin/python3", std::string(PROCMNG_BENCH_DIR) + "/psutil_list.py", std::to_string(reps)},
        true));
    return p;
}

}  // namespace bench
