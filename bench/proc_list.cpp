// CPU cost of one whole-host process enumeration, per process, beside procps'
// ps on the same host. Arguments are the number of extra sleeping processes the
// benchmark starts first. The enumeration's yield sleeps are shortened to zero.
//
//   bench_proc_list                       # Google Benchmark run
//   bench_proc_list --scan-once           # one enumeration, for strace -c
//   bench_proc_list --figures             # FIGURE lines for scripts/bench.sh:
//                                         # us, ps, libproc2 and psutil with
//                                         # 200, 2000 and 10000 extra sleepers
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <vector>

#include "bench/BenchSupport.h"
#include "host/standin/Standin.h"
#include "proc/Proc_linux.h"

namespace {

bench::Sleepers* g_sleepers = nullptr;

void EnsureSleepers(size_t n)
{
    g_sleepers->Resize(n);
}

double ThreadCpuSeconds()
{
    return bench::ThreadCpu();
}

void BM_GetProcList(benchmark::State& state)
{
    EnsureSleepers(static_cast<size_t>(state.range(0)));
    double cpu = 0;
    size_t procs = 0;
    for (auto _ : state) {
        std::list<CProcItem> list;
        double t0 = ThreadCpuSeconds();
        CProcOs::GetProcList(list, 1000000, true, false);
        cpu += ThreadCpuSeconds() - t0;
        procs += list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["procs"] = static_cast<double>(procs) / static_cast<double>(state.iterations());
    state.counters["cpu_us_per_proc"] = cpu * 1e6 / static_cast<double>(procs);
}

// CPU of one "ps -eo pid,ppid,lstart,comm,args" run (user + system of the
// child), output to /dev/null.
void BM_Ps(benchmark::State& state)
{
    EnsureSleepers(static_cast<size_t>(state.range(0)));
    double cpu = 0;
    size_t procs = 0;
    for (auto _ : state) {
        pid_t p = fork();
        if (p == 0) {
            int fd = open("/dev/null", O_WRONLY);
            dup2(fd, 1);
            execlp("ps", "ps", "-eo", "pid,ppid,lstart,comm,args", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        struct rusage ru;
        wait4(p, &status, 0, &ru);
        double c = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
        state.SetIterationTime(c);
        cpu += c;
        std::list<CProcItem> list;
        CProcOs::GetProcList(list, 1000000, false, false);
        procs += list.size();
    }
    state.counters["procs"] = static_cast<double>(procs) / static_cast<double>(state.iterations());
    state.counters["cpu_us_per_proc"] = cpu * 1e6 / static_cast<double>(procs);
}

BENCHMARK(BM_GetProcList)->Arg(0)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ps)->Arg(0)->Arg(200)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Median CPU per listed process of reps enumerations (with command lines, as
// the snapshot asks), and the processes listed.
double OursPerProcessUs(int reps, size_t& procs)
{
    std::vector<double> per;
    for (int i = 0; i < reps; ++i) {
        std::list<CProcItem> list;
        double t0 = bench::ThreadCpu();
        CProcOs::GetProcList(list, 1000000, true, false);
        double cpu = bench::ThreadCpu() - t0;
        procs = list.size();
        per.push_back(cpu * 1e6 / static_cast<double>(list.size()));
    }
    return bench::Median(per);
}

// The syscall floor of the same field set: readdir of /proc, then per process
// the stat, cmdline and cgroup files read into a stack buffer and the exe
// link, nothing parsed or kept. Median CPU per process of reps passes.
double FloorPerProcessUs(int reps)
{
    std::vector<double> per;
    for (int i = 0; i < reps; ++i) {
        const double t0 = bench::ThreadCpu();
        DIR* dir = opendir("/proc");
        if (dir == nullptr) {
            return 0;
        }
        size_t procs = 0;
        char buf[8192];
        char path[300];  // d_name holds up to 255 bytes
        while (struct dirent* ent = readdir(dir)) {
            if (ent->d_name[0] < '1' || ent->d_name[0] > '9') {
                continue;
            }
            for (const char* leaf : {"stat", "cmdline", "cgroup"}) {
                snprintf(path, sizeof(path), "/proc/%s/%s", ent->d_name, leaf);
                int fd = open(path, O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    if (read(fd, buf, sizeof(buf) - 1) < 0) {
                        buf[0] = '\0';
                    }
                    close(fd);
                }
            }
            snprintf(path, sizeof(path), "/proc/%s/exe", ent->d_name);
            if (readlink(path, buf, sizeof(buf) - 1) < 0) {
                buf[0] = '\0';
            }
            ++procs;
        }
        closedir(dir);
        per.push_back((bench::ThreadCpu() - t0) * 1e6 / static_cast<double>(procs > 0 ? procs : 1));
    }
    return bench::Median(per);
}

// Median CPU (user + system) and wall milliseconds of whole runs of argv.
struct RunCost {
    double cpuMs = 0, wallMs = 0;
};

RunCost WholeRuns(const std::vector<std::string>& argv, int reps)
{
    std::vector<double> cpu, wall;
    for (int i = 0; i < reps; ++i) {
        const double t0 = bench::Monotonic();
        std::vector<bench::PeerSample> one = bench::RunPeer(argv, false);
        const double t1 = bench::Monotonic();
        if (one.empty()) {
            return RunCost {};
        }
        cpu.push_back(one[0].cpuUs / 1000);
        wall.push_back((t1 - t0) * 1000);
    }
    return RunCost {bench::Median(cpu), bench::Median(wall)};
}

// Whole program against whole program at the host's own process count: what
// a user waits for and what it costs, start-up and container side included.
void CommandFigures()
{
    const std::string tool = bench::SelfDir() + "/../tool/procmng";
    if (access(tool.c_str(), X_OK) != 0) {
        fprintf(stderr, "no %s: the command figures are skipped\n", tool.c_str());
        return;
    }
    const int reps = 9;
    const std::string note =
        "whole runs at the host's own process count, output to a pipe, median of 9; CPU: user + system "
        "of the run (wait4), start-up, the snapshot and the container side's set-up and teardown included";
    const RunCost ps = WholeRuns({"ps", "-eo", "pid,ppid,user,tty,lstart,args"}, reps);
    const RunCost oursPs = WholeRuns({tool, "ps"}, reps);
    const RunCost oursJson = WholeRuns({tool, "ps", "--json"}, reps);
    const RunCost pstree = WholeRuns({"pstree", "-p"}, reps);
    bench::Figure("command/procmng_ps", oursPs.cpuMs, "ps_-eo", ps.cpuMs, "ms_cpu", "lower",
                  note + "; ps -eo pid,ppid,user,tty,lstart,args");
    bench::Figure("command/procmng_ps_wall", oursPs.wallMs, "ps_-eo", ps.wallMs, "ms", "lower",
                  note + "; ps -eo pid,ppid,user,tty,lstart,args");
    bench::Figure("command/procmng_ps_json", oursJson.cpuMs, "pstree_-p", pstree.cpuMs, "ms_cpu", "lower",
                  note + "; ours also writes every record's chain; pstree -p only the tree");
    const std::string self = std::to_string(getpid());
    const RunCost show = WholeRuns({tool, "show", self}, reps);
    const RunCost psOne = WholeRuns({"ps", "-o", "pid,ppid,user,tty,lstart,args", "-p", self}, reps);
    bench::Figure("command/procmng_show_wall", show.wallMs, "ps_-p", psOne.wallMs, "ms", "lower",
                  note + "; procmng show PID beside ps -o pid,ppid,user,tty,lstart,args -p PID");
}

int Figures()
{
    CommandFigures();
    for (size_t extra : {200, 2000, 10000}) {
        if (!g_sleepers->Resize(extra)) {
            fprintf(stderr, "could not start %zu sleeping processes\n", extra);
            return 1;
        }
        const int reps = extra >= 10000 ? 3 : extra >= 2000 ? 5 : 9;
        size_t procs = 0;
        const double ours = OursPerProcessUs(reps, procs);
        const bench::EnumPeers peers = bench::MeasureEnumPeers(reps);
        const std::string fig = "enumeration/+" + std::to_string(extra) + "(" + std::to_string(procs) + ")";
        const std::string note =
            "CPU per process listed, +N extra sleepers (processes listed); ours: GetProcList with command "
            "lines and cgroup texts, yield sleeps shortened to 0; ps: whole runs; libproc2, psutil: their "
            "listing passes; median of 9, 5, 3 passes";
        bench::Figure(fig, ours, "ps", peers.psUs, "us_cpu/proc", "lower", note);
        bench::Figure(fig, ours, "libproc2", peers.libproc2Us, "us_cpu/proc", "lower", note);
        bench::Figure(fig, ours, "libproc2+exe+cg", peers.libproc2AllUs, "us_cpu/proc", "lower",
                      note + "; libproc2+exe+cg: also the executable link and cgroup text, as ours");
        bench::Figure(fig, ours, "psutil", peers.psutilUs, "us_cpu/proc", "lower", note);
        bench::Figure(fig, ours, "syscall_floor", FloorPerProcessUs(reps), "us_cpu/proc", "lower",
                      note + "; syscall_floor: readdir, then stat, cmdline and cgroup read into a stack "
                      "buffer and the exe link per process, nothing parsed or kept");
    }
    g_sleepers->Resize(0);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    bench::Sleepers sleepers;
    g_sleepers = &sleepers;
    standin::InstallHostServices();
    standin::SetLogLevel(3);
    standin::SetSleepScalePercent(0);
    CProcOs::Init();
    int rc = 0;
    if (argc > 1 && strcmp(argv[1], "--scan-once") == 0) {
        std::list<CProcItem> list;
        CProcOs::GetProcList(list, 1000000, true, false);
        printf("%zu processes\n", list.size());
    } else if (argc > 1 && strcmp(argv[1], "--figures") == 0) {
        rc = Figures();
    } else {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    sleepers.Resize(0);
    standin::RemoveHostServices();
    return rc;
}
