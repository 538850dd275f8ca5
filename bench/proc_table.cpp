// The process table under exec-event load: start-time exec events on a warm
// table (records present, or all new with one eviction each), start-time
// lookups, the command chain of a 30-deep ancestry, and the heap a record
// really takes beside the budget adapter's estimate.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "budget/ModuleCommon/SmartQueue/proc_info_budget_adapter.h"
#include "host/standin/Standin.h"
#include "proc/ProcMngPri.h"

namespace {

constexpr uint32_t kTable = 6144;
constexpr uint32_t kBase = 4000000;  // above pid_max: records never meet /proc
constexpr uint64_t kNs = 10000000;

stSimpleExecInfo TypicalExec(uint32_t pid, uint32_t ppid)
{
    stSimpleExecInfo e;
    e.m_nPid = pid;
    e.m_nPPid = ppid;
    e.m_strPath = "/usr/bin/python3.11";
    e.m_strName = "python3.11";
    e.m_strComm = "python3";
    e.m_strCmdLine = "python3 /opt/app/worker.py --id " + std::to_string(pid) + " --queue default";
    e.m_strCmdIndex = "0,6,8,25,27,30,32,38,40,46,48,54";
    e.m_strCgroup = "0::/system.slice/app-worker.service\n";
    e.m_strCwd = "/opt/app";
    e.m_nUid = e.m_nEuid = 1000;
    e.m_nGid = e.m_nEgid = 1000;
    e.m_nSid = static_cast<int32_t>(ppid);
    return e;
}

struct Manager {
    Manager()
    {
        CProcMng::Init();
        mng = CProcMng::m_pPriv;
        pri = static_cast<CProcMngPri*>(mng);
    }
    ~Manager()
    {
        std::vector<uint32_t> pids;
        pri->GetTablePids(pids);
        for (uint32_t pid : pids) {
            mng->DelProcInfo(pid);
        }
        standin::AdvanceTickClock(400000);
        CProcInfo* none = nullptr;
        mng->CreateProc(4194303, 0, none, false);  // reaps everything
        CProcMng::UnInit();
    }
    // kTable records from start-time exec events, parents first.
    void Fill(uint32_t base)
    {
        mng->PutProcInfo(Exec(base, 1, 1));
        for (uint32_t i = 1; i < kTable; ++i) {
            mng->PutProcInfo(Exec(base + i, base + (i - 1) / 4, i + 1));
        }
    }
    CProcInfo* Exec(uint32_t pid, uint32_t ppid, uint64_t startTicks)
    {
        CProcInfo* out = nullptr;
        mng->CreateProc(pid, startTicks * kNs, 0, TypicalExec(pid, ppid), out);
        return out;
    }
    CProcMng* mng = nullptr;
    CProcMngPri* pri = nullptr;
};

void BM_ExecStartTimeKnownPids(benchmark::State& state)
{
    Manager m;
    m.Fill(kBase);
    uint32_t i = 0;
    for (auto _ : state) {
        uint32_t pid = kBase + (i++ % kTable);
        m.mng->PutProcInfo(m.Exec(pid, kBase, pid - kBase + 1));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecStartTimeKnownPids);

void BM_ExecStartTimeNewPidsWithEviction(benchmark::State& state)
{
    Manager m;
    m.Fill(kBase);
    uint32_t pid = kBase + kTable;
    for (auto _ : state) {
        m.mng->PutProcInfo(m.Exec(pid, kBase, pid));
        ++pid;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecStartTimeNewPidsWithEviction);

void BM_FindProcInfoByStartTime(benchmark::State& state)
{
    Manager m;
    m.Fill(kBase);
    uint32_t i = 0;
    for (auto _ : state) {
        uint32_t n = i++ % kTable;
        CProcInfo* out = nullptr;
        m.mng->FindProcInfoByStartTime(kBase + n, (n + 1) * kNs, out, false);
        m.mng->PutProcInfo(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindProcInfoByStartTime);

// A line of 31 records: the deepest has 30 ancestors up to its service.
// Arg 0: only the deepest record is recomputed (ancestors warm: one lookup and
// one list copy). Arg 1: the whole ancestry is recomputed.
void BM_CmdChain30Deep(benchmark::State& state)
{
    Manager m;
    const uint32_t base = kBase;
    for (uint32_t i = 0; i <= 30; ++i) {
        m.mng->PutProcInfo(m.Exec(base + i, i == 0 ? 1 : base + i - 1, i + 1));
    }
    CProcInfo* deepest = nullptr;
    m.mng->FindProcInfo(base + 30, deepest, false);
    std::vector<CProcInfo*> line;
    for (uint32_t i = 0; i <= 30; ++i) {
        CProcInfo* p = nullptr;
        m.mng->FindProcInfo(base + i, p, false);
        line.push_back(p);
    }
    bool cold = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (CProcInfo* p : line) {
            if (cold || p == deepest) {
                m.mng->ClearService(p);
                m.mng->ClearCmdChain(p);
            }
        }
        state.ResumeTiming();
        m.mng->ComputeCmdChain(deepest);
        m.mng->ComputeCmdChainString(deepest);
    }
    state.counters["entries"] = static_cast<double>(deepest->m_listCmdChain.size());
    state.counters["json_bytes"] = static_cast<double>(deepest->m_strCmdChain.size());
    for (CProcInfo* p : line) {
        m.mng->PutProcInfo(p);
    }
    m.mng->PutProcInfo(deepest);
}
BENCHMARK(BM_CmdChain30Deep)->Arg(0)->Arg(1);

// Heap bytes per record (malloc statistics around filling the table with
// typical records, chains and texts computed) beside the adapter's estimate.
void BM_HeapBytesPerRecord(benchmark::State& state)
{
    for (auto _ : state) {
        malloc_trim(0);
        size_t before = mallinfo2().uordblks;
        uint64_t estimate = 0;
        {
            Manager m;
            m.Fill(kBase);
            for (uint32_t i = 0; i < kTable; ++i) {
                CProcInfo* p = nullptr;
                m.mng->FindProcInfo(kBase + i, p, false);
                m.mng->ComputeCmdChain(p);
                m.mng->ComputeCmdChainString(p);
                m.mng->PutProcInfo(p);
            }
            size_t after = mallinfo2().uordblks;
            for (uint32_t i = 0; i < kTable; ++i) {
                CProcInfo* p = nullptr;
                m.mng->FindProcInfo(kBase + i, p, false);
                estimate += CProcInfoBudgetAdapter::estimate(p).ulTotal;
                m.mng->PutProcInfo(p);
            }
            state.counters["heap_bytes_per_record"] =
                static_cast<double>(after - before) / static_cast<double>(kTable);
        }
        state.counters["estimate_bytes_per_record"] =
            static_cast<double>(estimate) / static_cast<double>(kTable);
    }
}
BENCHMARK(BM_HeapBytesPerRecord)->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    standin::InstallHostServices();
    standin::SetLogLevel(2);
    standin::SetTickClock(10000000);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    standin::RemoveHostServices();
    return 0;
}
