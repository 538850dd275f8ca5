// The start-up snapshot of a busy host (2000 extra sleeping processes, sleeps
// shortened) in CPU time per process, beside ps on the same host; the
// periodic refresh; and the resident memory the table adds per record at 6144
// records, beside the budget adapter's estimate.
//
//   bench_proc_snapshot              Google Benchmark run
//   bench_proc_snapshot --figures    FIGURE lines for scripts/bench.sh: the
//                                    start-up snapshot per record with 200, 2000
//                                    and 10000 extra sleepers, beside ps,
//                                    libproc2 and psutil
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "budget/ModuleCommon/SmartQueue/proc_info_budget_adapter.h"
#include "host/standin/Standin.h"
#include "proc/ProcMngPri.h"

namespace {

constexpr int kSleepers = 2000;
bench::Sleepers* g_sleepers = nullptr;

double CpuSeconds()
{
    return bench::ProcessCpu();
}

void StartSleepers()
{
    g_sleepers->Resize(kSleepers);
}

void StopSleepers()
{
    g_sleepers->Resize(0);
}

// Empties the table through the delete list so every record is destroyed.
void Drain(CProcMngPri* pri)
{
    std::vector<uint32_t> pids;
    pri->GetTablePids(pids);
    for (uint32_t pid : pids) {
        pri->DelProcInfo(pid);
    }
    standin::AdvanceTickClock(400000);
    CProcInfo* none = nullptr;
    pri->CreateProc(4194303, 0, none, false);
}

// Bytes glibc's allocator takes for a request of n (its chunk, header included).
size_t Chunk(size_t n)
{
    return std::max<size_t>(32, (n + 8 + 15) & ~static_cast<size_t>(15));
}

size_t HeapOf(const std::string& s)
{
    return s.capacity() > 15 ? Chunk(s.capacity() + 1) : 0;
}

// Where a record's heap bytes go, by part, summed over records.
struct RecordBytes {
    double object = 0, chainList = 0, chainText = 0, cmdline = 0, otherText = 0, ext = 0;
    void Add(const CProcInfo* p)
    {
        object += static_cast<double>(Chunk(sizeof(CProcInfo)));
        for (const CProcTreeNode& node : p->m_listCmdChain) {
            chainList += static_cast<double>(Chunk(sizeof(CProcTreeNode) + 2 * sizeof(void*)) + HeapOf(node.m_strCmdLine));
        }
        chainText += static_cast<double>(HeapOf(p->m_strCmdChain));
        cmdline += static_cast<double>(HeapOf(p->m_strCmdLine) + HeapOf(p->m_strCmdIndex));
        for (const std::string* s : {&p->m_strPath, &p->m_strName, &p->m_strComm, &p->m_strCgroup, &p->m_strExtra1,
                                     &p->m_strExtra2, &p->m_strExtra3, &p->m_strHostPath, &p->m_strContainerId}) {
            otherText += static_cast<double>(HeapOf(*s));
        }
        if (p->m_pExtInfo != nullptr) {
            ext += static_cast<double>(Chunk(sizeof(CProcExtInfo)) + HeapOf(p->m_pExtInfo->m_strCwd) +
                                       HeapOf(p->m_pExtInfo->m_strTty));
        }
    }
};

long ResidentPages()
{
    long size = 0;
    long resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &size, &resident) != 2) {
            resident = 0;
        }
        fclose(f);
    }
    return resident;
}

// 6144 typical records (exec records with their chains and texts, extended
// information) in the table; resident growth per record beside the estimate.
void BM_ResidentPerRecord(benchmark::State& state)
{
    const uint32_t n = 6144;
    const uint32_t base = 4000000;
    for (auto _ : state) {
        CProcMng::Init();
        CProcMngPri* pri = static_cast<CProcMngPri*>(CProcMng::m_pPriv);
        long before = ResidentPages();
        for (uint32_t i = 0; i < n; ++i) {
            stSimpleExecInfo e;
            e.m_nPid = base + i;
            e.m_nPPid = i == 0 ? 1 : base + (i - 1) / 4;
            e.m_strPath = "/usr/bin/python3.11";
            e.m_strName = "python3.11";
            e.m_strComm = "python3";
            e.m_strCmdLine = "python3 /opt/app/worker.py --id " + std::to_string(i) + " --queue default";
            e.m_strCmdIndex = "0,6,8,25,27,30,32,38,40,46,48,54";
            e.m_strCgroup = "0::/system.slice/app-worker.service\n";
            e.m_strCwd = "/opt/app";
            CProcInfo* p = nullptr;
            pri->CreateProc(e.m_nPid, e, p);
            pri->ComputeCmdChain(p);
            pri->ComputeCmdChainString(p);
            pri->PutProcInfo(p);
        }
        long after = ResidentPages();
        uint64_t estimate = 0;
        RecordBytes parts;
        for (uint32_t i = 0; i < n; ++i) {
            CProcInfo* p = pri->PeekProcInfo(base + i);
            estimate += CProcInfoBudgetAdapter::estimate(p).ulTotal;
            parts.Add(p);
            pri->PutProcInfo(p);
        }
        // The allocator's chunks of each part (the object, the chain list's
        // nodes with their copies of the ancestors' command lines, ...).
        state.counters["object_bytes"] = parts.object / n;
        state.counters["chain_list_bytes"] = parts.chainList / n;
        state.counters["chain_text_bytes"] = parts.chainText / n;
        state.counters["cmdline_index_bytes"] = parts.cmdline / n;
        state.counters["other_text_bytes"] = parts.otherText / n;
        state.counters["ext_info_bytes"] = parts.ext / n;
        state.counters["resident_bytes_per_record"] =
            static_cast<double>((after - before) * sysconf(_SC_PAGESIZE)) / n;
        state.counters["estimate_bytes_per_record"] = static_cast<double>(estimate) / n;
        Drain(pri);
        CProcMng::UnInit();
    }
}
BENCHMARK(BM_ResidentPerRecord)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StartUpSnapshot(benchmark::State& state)
{
    double perProcess = 0;
    size_t records = 0;
    for (auto _ : state) {
        CProcMng::Init();
        CProcMngPri* pri = static_cast<CProcMngPri*>(CProcMng::m_pPriv);
        double cpu0 = CpuSeconds();
        pri->InitSnap(true, false);
        double cpu = CpuSeconds() - cpu0;
        std::vector<uint32_t> pids;
        pri->GetTablePids(pids);
        records = pids.size();
        perProcess = cpu * 1e6 / static_cast<double>(records);
        state.PauseTiming();
        Drain(pri);
        CProcMng::UnInit();
        state.ResumeTiming();
    }
    state.counters["processes"] = static_cast<double>(records);
    state.counters["cpu_us_per_process"] = perProcess;
}
BENCHMARK(BM_StartUpSnapshot)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PeriodicRefresh(benchmark::State& state)
{
    CProcMng::Init();
    CProcMngPri* pri = static_cast<CProcMngPri*>(CProcMng::m_pPriv);
    pri->UpdateProcSnap(true, false, false);
    double perProcess = 0;
    for (auto _ : state) {
        double cpu0 = CpuSeconds();
        pri->UpdateProcSnap(true, false, false);
        double cpu = CpuSeconds() - cpu0;
        std::vector<uint32_t> snap;
        pri->GetProcSnap(snap);
        perProcess = cpu * 1e6 / static_cast<double>(snap.size());
    }
    state.counters["cpu_us_per_process"] = perProcess;
    Drain(pri);
    CProcMng::UnInit();
}
BENCHMARK(BM_PeriodicRefresh)->Iterations(3)->Unit(benchmark::kMillisecond);

// ps listing every process with the fields the snapshot keeps.
void BM_PsSameHost(benchmark::State& state)
{
    double perProcess = 0;
    for (auto _ : state) {
        int out[2];
        if (pipe(out) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execlp("ps", "ps", "-e", "-o", "pid,ppid,uid,gid,sid,tty,lstart,comm,args",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        size_t lines = 0;
        char buf[65536];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof(buf))) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                lines += buf[i] == '\n' ? 1 : 0;
            }
        }
        close(out[0]);
        int status = 0;
        struct rusage ru;
        wait4(pid, &status, 0, &ru);
        double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        perProcess = cpu * 1e6 / static_cast<double>(lines > 1 ? lines - 1 : 1);
    }
    state.counters["cpu_us_per_process"] = perProcess;
}
BENCHMARK(BM_PsSameHost)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- figures

// CPU per record of one start-up snapshot on a fresh manager (median of reps),
// and the records it left in the table.
// The container side is up, as in the agent, so every record gets its
// container lookup. Only the snapshot's own thread is measured: while its
// sleeps are shortened the container threads spin on theirs.
bool SnapshotPerRecordUs(int reps, size_t& records, double& perRecordUs)
{
    std::vector<double> per;
    for (int i = 0; i < reps; ++i) {
        CProcMng::Init();
        CProcMngPri* pri = static_cast<CProcMngPri*>(CProcMng::m_pPriv);
        {
            bench::ContainerSide containers;
            if (!containers.Ok()) {
                return false;
            }
            standin::SetSleepScalePercent(0);
            const double t0 = bench::ThreadCpu();
            pri->InitSnap(true, false);
            const double cpu = bench::ThreadCpu() - t0;
            standin::SetSleepScalePercent(100);
            std::vector<uint32_t> pids;
            pri->GetTablePids(pids);
            records = pids.size();
            per.push_back(cpu * 1e6 / static_cast<double>(records));
        }
        standin::SetSleepScalePercent(0);
        Drain(pri);
        CProcMng::UnInit();
    }
    perRecordUs = bench::Median(per);
    return true;
}

// One start-up snapshot at the host's own process count with the library's
// real pacing (the scan's yields, the batch sleeps): its wall time, beside
// the CPU its thread spent in the same run.
bool PacedSnapshot(size_t& records, double& wallS, double& cpuS)
{
    CProcMng::Init();
    CProcMngPri* pri = static_cast<CProcMngPri*>(CProcMng::m_pPriv);
    {
        bench::ContainerSide containers;
        if (!containers.Ok()) {
            return false;
        }
        standin::SetSleepScalePercent(100);
        const double w0 = bench::Monotonic();
        const double c0 = bench::ThreadCpu();
        pri->InitSnap(true, false);
        cpuS = bench::ThreadCpu() - c0;
        wallS = bench::Monotonic() - w0;
        std::vector<uint32_t> pids;
        pri->GetTablePids(pids);
        records = pids.size();
    }
    standin::SetSleepScalePercent(0);
    Drain(pri);
    CProcMng::UnInit();
    return true;
}

int Figures()
{
    size_t pacedRecords = 0;
    double wallS = 0, cpuS = 0;
    if (!PacedSnapshot(pacedRecords, wallS, cpuS)) {
        fprintf(stderr, "cannot start the container side\n");
        return 1;
    }
    bench::Figure("snapshot/paced(" + std::to_string(pacedRecords) + ")", wallS, "cpu_same_run", cpuS, "s",
                  "none",
                  "one CProcMng::InitSnap at the host's own process count with the library's real pacing "
                  "(250 ms per 64 /proc entries in the scan, the batch and end sleeps); ours: wall time, "
                  "peer: the CPU of the snapshot's thread in the same run");
    for (size_t extra : {200, 2000, 10000}) {
        if (!g_sleepers->Resize(extra)) {
            fprintf(stderr, "could not start %zu sleeping processes\n", extra);
            return 1;
        }
        const int reps = extra >= 10000 ? 3 : extra >= 2000 ? 5 : 9;
        size_t records = 0;
        double ours = 0;
        if (!SnapshotPerRecordUs(reps, records, ours)) {
            fprintf(stderr, "cannot start the container side\n");
            return 1;
        }
        const bench::EnumPeers peers = bench::MeasureEnumPeers(reps);
        const std::string fig = "snapshot/+" + std::to_string(extra) + "(" + std::to_string(records) + ")";
        const std::string note =
            "CPU per record, +N extra sleepers (records in the table afterwards: a scan reads at most "
            "6144 processes and the snapshot list takes no new ones over 4096); ours: CProcMng::InitSnap "
            "on a fresh manager with the container side started (scan, container lookup, time stamp, "
            "extended information, command chain and text, thread ids), CPU of its thread, its sleeps "
            "shortened to 0 through standin::SetSleepScalePercent(0); peers list every process with "
            "pid, ppid, start, comm, args";
        bench::Figure(fig, ours, "ps", peers.psUs, "us_cpu/proc", "lower", note);
        bench::Figure(fig, ours, "libproc2", peers.libproc2Us, "us_cpu/proc", "lower", note);
        bench::Figure(fig, ours, "psutil", peers.psutilUs, "us_cpu/proc", "lower", note);
    }
    g_sleepers->Resize(0);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    standin::InstallHostServices();
    standin::SetLogLevel(2);
    standin::SetSleepScalePercent(0);
    standin::SetTickClock(10000000);
    bench::Sleepers sleepers;
    g_sleepers = &sleepers;
    if (argc > 1 && strcmp(argv[1], "--figures") == 0) {
        int rc = Figures();
        standin::RemoveHostServices();
        return rc;
    }
    benchmark::Initialize(&argc, argv);
    StartSleepers();
    // The resident figure runs first, before the snapshots grow the heap.
    benchmark::RunSpecifiedBenchmarks();
    StopSleepers();
    benchmark::Shutdown();
    standin::RemoveHostServices();
    return 0;
}
