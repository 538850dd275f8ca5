// CPU cost of one whole-host process enumeration, per process, beside procps'
// ps on the same host. Arguments are the number of extra sleeping processes the
// benchmark starts first. The enumeration's yield sleeps are shortened to zero.
//
//   bench_proc_list                       # Google Benchmark run
//   bench_proc_list --scan-once           # one enumeration, for strace -c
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

#include "host/standin/Standin.h"
#include "proc/Proc_linux.h"

namespace {

std::vector<pid_t> g_sleepers;

void KillSleepers()
{
    for (pid_t p : g_sleepers) {
        kill(p, SIGKILL);
    }
    for (pid_t p : g_sleepers) {
        waitpid(p, nullptr, 0);
    }
    g_sleepers.clear();
}

void EnsureSleepers(size_t n)
{
    if (g_sleepers.size() == n) {
        return;
    }
    KillSleepers();
    for (size_t i = 0; i < n; ++i) {
        pid_t p = fork();
        if (p == 0) {
            execlp("sleep", "sleep", "100000", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (p > 0) {
            g_sleepers.push_back(p);
        }
    }
    // Wait until every one of them is sleep, not a copy of us.
    for (pid_t p : g_sleepers) {
        std::string comm;
        while (!CProcOs::GetProcComm(static_cast<uint32_t>(p), comm) || comm != "sleep") {
            usleep(1000);
        }
    }
}

double ThreadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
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

}  // namespace

int main(int argc, char** argv)
{
    standin::InstallHostServices();
    standin::SetLogLevel(3);
    standin::SetSleepScalePercent(0);
    CProcOs::Init();
    if (argc > 1 && strcmp(argv[1], "--scan-once") == 0) {
        std::list<CProcItem> list;
        CProcOs::GetProcList(list, 1000000, true, false);
        printf("%zu processes\n", list.size());
        standin::RemoveHostServices();
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    KillSleepers();
    standin::RemoveHostServices();
    return 0;
}
