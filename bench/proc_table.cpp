// The process table under exec-event load: start-time exec events on a warm
// table (records present, or all new with one eviction each), start-time
// lookups, the command chain of a 30-deep ancestry, and the heap a record
// really takes beside the budget adapter's estimate.
//
//   bench_proc_table                  Google Benchmark run
//   bench_proc_table --figures        FIGURE lines for scripts/bench.sh: fork,
//                                     exec and exit events per CPU second, the
//                                     latency of one exec event, beside a bare
//                                     std::map of the same records
//   bench_proc_table --memory         FIGURE lines: resident and heap bytes per
//                                     record at 6144 records beside the budget
//                                     estimate (run it in a fresh process)
//   bench_proc_table --callgrind      instructions per event, under
//                                     valgrind --tool=callgrind --instr-atstart=no
//                                     --collect-atstart=no
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchSupport.h"

#include "budget/ModuleCommon/SmartQueue/proc_info_budget_adapter.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/standin/Standin.h"
#include "proc/ProcMngPri.h"
#include "proc/Proc_linux.h"
#include "support/Dockerd.h"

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
    // n records from start-time exec events, parents first: a tree of fan-out
    // 4 under base, about 6 levels deep for the whole table.
    void Fill(uint32_t base, uint32_t n = kTable)
    {
        mng->PutProcInfo(Exec(base, 1, 1));
        for (uint32_t i = 1; i < n; ++i) {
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

namespace {

// ---- figures: the event path

// A bare ordered map of the same records: what any process cache costs at
// least, without references, lists, copy on write, budget or chains.
struct MapRecord {
    uint32_t ppid = 0;
    uint64_t startNs = 0;
    uint64_t parentStartNs = 0;
    int32_t uid = -1, gid = -1, sid = -1;
    std::string path, name, comm, cmdLine, cmdIndex, cgroup, cwd;
    std::string containerId, containerName, image, imageId;

    void Exec(const stSimpleExecInfo& e)
    {
        path = e.m_strPath;
        name = e.m_strName;
        comm = e.m_strComm;
        cmdLine = e.m_strCmdLine;
        cmdIndex = e.m_strCmdIndex;
        if (!e.m_strCgroup.empty()) {
            cgroup = e.m_strCgroup;
        }
        cwd = e.m_strCwd;
        uid = e.m_nUid;
        gid = e.m_nGid;
        sid = e.m_nSid;
    }
};
using RecordMap = std::map<uint32_t, MapRecord>;

void FillMap(RecordMap& map, uint32_t base, uint32_t n = kTable)
{
    for (uint32_t i = 0; i < n; ++i) {
        MapRecord& r = map[base + i];
        r.ppid = i == 0 ? 1 : base + (i - 1) / 4;
        r.startNs = (i + 1) * kNs;
        r.Exec(TypicalExec(base + i, r.ppid));
    }
}

// New processes fork from a few deep leaves of the warm tree (touched on
// every fork, so eviction never takes them), exec, and exit.
constexpr uint32_t kParents = 16;
constexpr uint32_t kBatch = 2000;

struct Batch {
    std::vector<uint32_t> pids, ppids;
    std::vector<uint64_t> startNs, parentStartNs;
    std::vector<stSimpleExecInfo> execs;
};

Batch MakeBatch(uint32_t& nextPid, uint32_t n)
{
    Batch b;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t pid = nextPid++;
        const uint32_t parentIndex = kTable - 1 - (pid % kParents);
        b.pids.push_back(pid);
        b.ppids.push_back(kBase + parentIndex);
        b.startNs.push_back(static_cast<uint64_t>(pid) * kNs);
        b.parentStartNs.push_back((parentIndex + 1) * kNs);
        stSimpleExecInfo e = TypicalExec(pid, kBase + parentIndex);
        e.m_ulTimeStamp = static_cast<uint64_t>(pid) * 10;
        b.execs.push_back(std::move(e));
    }
    return b;
}

void OursFork(Manager& m, const Batch& b)
{
    for (size_t i = 0; i < b.pids.size(); ++i) {
        m.mng->OnForkEventByStartTime(b.pids[i], b.ppids[i], b.startNs[i], b.parentStartNs[i], false);
    }
}

void OursExec(Manager& m, const Batch& b)
{
    for (size_t i = 0; i < b.pids.size(); ++i) {
        CProcInfo* out = nullptr;
        m.mng->CreateProc(b.pids[i], b.startNs[i], b.parentStartNs[i], b.execs[i], out);
        m.mng->PutProcInfo(out);
    }
}

void OursExit(Manager& m, const Batch& b)
{
    for (uint32_t pid : b.pids) {
        m.mng->DelProcInfo(pid);
        m.mng->ReportExitEvent(pid);
    }
}

void MapFork(RecordMap& map, const Batch& b)
{
    for (size_t i = 0; i < b.pids.size(); ++i) {
        auto parent = map.find(b.ppids[i]);
        MapRecord child = parent != map.end() ? parent->second : MapRecord();
        child.ppid = b.ppids[i];
        child.startNs = b.startNs[i];
        child.parentStartNs = b.parentStartNs[i];
        map[b.pids[i]] = std::move(child);
    }
}

void MapExec(RecordMap& map, const Batch& b)
{
    for (size_t i = 0; i < b.pids.size(); ++i) {
        auto it = map.find(b.pids[i]);
        if (it != map.end() && it->second.startNs == b.startNs[i]) {
            it->second.Exec(b.execs[i]);
        }
    }
}

void MapExit(RecordMap& map, const Batch& b)
{
    for (uint32_t pid : b.pids) {
        map.erase(pid);
    }
}

struct Rates {
    double fork = 0, exec = 0, exit = 0;  // events per CPU second, median over batches
    // A process's fork and exit together: the reaping of exited records that a
    // later fork pays belongs to the exit.
    double forkExit = 0;
};

template <typename Fork, typename Exec, typename Exit>
Rates MeasureRates(int batches, Fork fork, Exec exec, Exit exit)
{
    uint32_t nextPid = kBase + kTable + 1000;
    std::vector<double> f, e, x, fx;
    for (int i = 0; i <= batches; ++i) {
        Batch b = MakeBatch(nextPid, kBatch);
        double t0 = bench::ThreadCpu();
        fork(b);
        double t1 = bench::ThreadCpu();
        exec(b);
        double t2 = bench::ThreadCpu();
        exit(b);
        double t3 = bench::ThreadCpu();
        if (i == 0) {
            continue;  // the first batch brings the table to its steady state
        }
        f.push_back(kBatch / (t1 - t0));
        e.push_back(kBatch / (t2 - t1));
        x.push_back(kBatch / (t3 - t2));
        fx.push_back(kBatch / ((t1 - t0) + (t3 - t2)));
    }
    return Rates {bench::Median(f), bench::Median(e), bench::Median(x), bench::Median(fx)};
}

// ---- figures: latency of one exec event on real processes

double NowNs()
{
    return bench::Monotonic() * 1e9;
}

// The clock's own cost per reading pair, taken off every sample.
double ClockOverheadNs()
{
    std::vector<double> v;
    for (int i = 0; i < 10000; ++i) {
        double a = NowNs();
        double b = NowNs();
        v.push_back(b - a);
    }
    return bench::Median(v);
}

struct Latency {
    double p50 = 0, p99 = 0;
};

Latency LatencyOf(std::vector<double> samples, double overhead)
{
    for (double& s : samples) {
        s = s > overhead ? s - overhead : 0;
    }
    return Latency {bench::Percentile(samples, 50), bench::Percentile(samples, 99)};
}

constexpr int kLatencySamples = 20000;
constexpr size_t kRealProcs = 256;
constexpr size_t kContainerProcs = 64;

// Real processes for the exec events: sleeping children of this process on
// the host, or the sleeping processes of one container of a private dockerd.
class ProcSource {
public:
    virtual ~ProcSource() = default;
    virtual bool Start(std::string& error) = 0;
    const std::vector<pid_t>& Pids() const { return m_vecPids; }
    // The container they run in; empty on the host.
    const std::string& ContainerId() const { return m_strContainerId; }
    const std::string& ContainerName() const { return m_strContainerName; }

protected:
    std::vector<pid_t> m_vecPids;
    std::string m_strContainerId;
    std::string m_strContainerName;
};

class HostProcs : public ProcSource {
public:
    bool Start(std::string& error) override
    {
        if (!m_sleepers.Resize(kRealProcs)) {
            error = "cannot start the sleeping children";
            return false;
        }
        for (size_t i = 0; i < m_sleepers.Size(); ++i) {
            m_vecPids.push_back(m_sleepers.Pid(i));
        }
        return true;
    }

private:
    bench::Sleepers m_sleepers;
};

// The container's init (a busybox shell) starts kContainerProcs sleeps and
// waits; they are its children in /proc. The engine's API socket becomes the
// one the container side asks, so its start-up scan registers the container.
class ContainerProcs : public ProcSource {
public:
    bool Start(std::string& error) override
    {
        if (geteuid() != 0 || !Dockerd::Installed()) {
            error = geteuid() != 0 ? "not root" : Dockerd::SkipReason();
            return false;
        }
        m_engine = std::make_unique<Dockerd>("proctable-bench");
        if (!m_engine->Start(error) || !m_engine->ImportBusybox("benchbb:latest", error)) {
            return false;
        }
        m_strContainerName = m_engine->Name("exec");
        const std::string script =
            "for i in $(seq " + std::to_string(kContainerProcs) + "); do sleep 36000 & done; wait";
        m_strContainerId = m_engine->Run(
            {"--name", m_strContainerName, "-e", "PATH=/bin", "benchbb:latest", "sh", "-c", script}, &error);
        if (m_strContainerId.empty()) {
            return false;
        }
        const pid_t init = m_engine->InitPid(m_strContainerId);
        for (int tries = 0; tries < 5000 && m_vecPids.size() < kContainerProcs; ++tries) {
            m_vecPids = SleepingChildren(init);
            if (m_vecPids.size() < kContainerProcs) {
                usleep(1000);
            }
        }
        if (m_vecPids.size() < kContainerProcs) {
            error = "the container started " + std::to_string(m_vecPids.size()) + " sleeps";
            return false;
        }
        DockerContainerParser::dockerAPISocket = m_engine->Socket();
        return true;
    }

private:
    static std::string ReadSmall(const std::string& path)
    {
        char buf[4096];
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return std::string();
        }
        ssize_t n = read(fd, buf, sizeof(buf));
        close(fd);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // Children of init whose command is already "sleep".
    static std::vector<pid_t> SleepingChildren(pid_t init)
    {
        std::vector<pid_t> out;
        const std::string children =
            ReadSmall("/proc/" + std::to_string(init) + "/task/" + std::to_string(init) + "/children");
        size_t at = 0;
        while (at < children.size()) {
            const pid_t pid = static_cast<pid_t>(std::strtol(children.c_str() + at, nullptr, 10));
            if (pid > 0 && ReadSmall("/proc/" + std::to_string(pid) + "/comm") == "sleep\n") {
                out.push_back(pid);
            }
            at = children.find(' ', at);
            at = at == std::string::npos ? children.size() : at + 1;
        }
        return out;
    }

    std::unique_ptr<Dockerd> m_engine;
};

// One exec event as the agent handles it: the start-time create, the command
// chain and its text, the container lookup. The processes are real (so the
// container lookup reads their real cgroup); each goes through fork, exec and
// exit, and is reaped before its next turn, so every exec meets a new record.
class ExecEventRig {
public:
    // The source's processes live at least as long as the rig.
    bool Setup(const ProcSource& source)
    {
        // The parent is the deepest record of the warm tree: every chain has
        // the same known ancestry whatever runs this benchmark.
        const uint32_t filled = kTable - 2 * kRealProcs;
        m_mng.Fill(kBase, filled);
        m_container = std::make_unique<bench::ContainerSide>();
        if (!m_container->Ok()) {
            return false;
        }
        m_strContainerId = source.ContainerId();
        m_nParent = kBase + filled - 1;
        m_ulParentStartNs = filled * kNs;
        for (pid_t p : source.Pids()) {
            const uint32_t pid = static_cast<uint32_t>(p);
            m_vecPids.push_back(pid);
            m_vecStarts.push_back(CProcOs::GetProcStartTime(pid, true) * kNs);
            stSimpleExecInfo e = TypicalExec(pid, m_nParent);
            e.m_strCgroup.clear();  // the container side reads it
            m_vecExecs.push_back(std::move(e));
        }
        FillMap(m_map, kBase, filled);
        if (!m_strContainerId.empty()) {
            MapContainer& c = m_containers[m_strContainerId];
            c.name = source.ContainerName();
            c.image = "benchbb:latest";
            c.imageId = "sha256:" + std::string(64, '0');
        }
        return true;
    }
    // Entries and bytes of the chain text of the last exec event.
    size_t m_nChainEntries = 0, m_nChainBytes = 0;
    // Exec events whose record did not end with the source's container id:
    // none may (the container side's exit pass keeps a pid whose process
    // still runs, and a lookup registers and reads under one lock).
    size_t m_nMisattributed = 0;
    bool AttributionSound(size_t /*events*/) const
    {
        return m_nMisattributed == 0 && m_nMapMisattributed == 0;
    }

    void Fork(int i)
    {
        const size_t k = static_cast<size_t>(i) % m_vecPids.size();
        m_mng.mng->OnForkEventByStartTime(m_vecPids[k], m_nParent, m_vecStarts[k], m_ulParentStartNs, false);
        m_vecExecs[k].m_ulTimeStamp = static_cast<uint64_t>(i) + 1;
    }
    void Exec(int i)
    {
        const size_t k = static_cast<size_t>(i) % m_vecPids.size();
        const uint32_t pid = m_vecPids[k];
        CProcInfo* out = nullptr;
        m_mng.mng->CreateProc(pid, m_vecStarts[k], m_ulParentStartNs, m_vecExecs[k], out);
        m_mng.mng->ComputeCmdChain(out);
        m_mng.mng->ComputeCmdChainString(out);
        m_mng.mng->GetDockerByPid(pid, out);
        m_nChainEntries = out->m_listCmdChain.size();
        m_nChainBytes = out->m_strCmdChain.size();
        if (out->m_strContainerId != m_strContainerId) {
            ++m_nMisattributed;
        }
        m_mng.mng->PutProcInfo(out);
    }
    void Exit(int i)
    {
        const uint32_t pid = m_vecPids[static_cast<size_t>(i) % m_vecPids.size()];
        m_mng.mng->DelProcInfo(pid);
        m_mng.mng->ReportExitEvent(pid);
        // The process lives on (it serves the next turns), so the container
        // side's exit pass keeps it registered; a real exit would not. It is
        // dropped here, as that pass drops an ended process, so that every
        // exec event registers a new process of the container as a real one
        // does.
        if (DockerMng* registry = CSingleton<DockerMng>::m_pInstance) {
            registry->TryDelProc(pid);
        }
        standin::AdvanceTickClock(301000);  // reaped by the next fork
    }
    // The bare map doing the same work: insert the record, walk its parents
    // for the chain (a copy of each command line, at most 32 entries), write
    // the chain's text with the same writer, read the cgroup file for a
    // 64-hex run and, when there is one, copy the container's fields from a
    // map of containers, as the container lookup does.
    void MapExec(int i)
    {
        const size_t k = static_cast<size_t>(i) % m_vecPids.size();
        const uint32_t pid = m_vecPids[k];
        MapRecord& r = m_map[pid];
        r.ppid = m_nParent;
        r.startNs = m_vecStarts[k];
        r.Exec(m_vecExecs[k]);
        std::list<CProcTreeNode> chain;
        chain.push_back(CProcTreeNode {pid, r.cmdLine});
        for (uint32_t up = r.ppid; chain.size() < 32;) {
            auto parent = m_map.find(up);
            if (parent == m_map.end()) {
                break;
            }
            chain.push_back(CProcTreeNode {up, parent->second.cmdLine});
            up = parent->second.ppid;
        }
        const std::string text = CProcInfo::ListToString(chain);
        std::string id = ContainerIdOf(pid);
        if (!id.empty()) {
            auto c = m_containers.find(id);
            if (c != m_containers.end()) {
                r.containerId = std::move(id);
                r.containerName = c->second.name;
                r.image = c->second.image;
                r.imageId = c->second.imageId;
            }
        }
        m_nMapMisattributed += r.containerId != m_strContainerId ? 1 : 0;
        m_ulSink += text.size();
    }
    size_t m_nMapMisattributed = 0;
    // The last 64-hex run of the cgroup file, empty when none.
    static std::string ContainerIdOf(uint32_t pid)
    {
        char path[48];
        snprintf(path, sizeof(path), "/proc/%u/cgroup", pid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return std::string();
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        close(fd);
        int run = 0;
        const char* found = nullptr;
        for (ssize_t j = 0; j < n; ++j) {
            const char c = buf[j];
            run = ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) ? run + 1 : 0;
            if (run == 64 && (j + 1 == n || buf[j + 1] == '\n' || buf[j + 1] == '/')) {
                found = buf + j - 63;
            }
        }
        return found != nullptr ? std::string(found, 64) : std::string();
    }
    void MapExit(int i) { m_map.erase(m_vecPids[static_cast<size_t>(i) % m_vecPids.size()]); }

private:
    struct MapContainer {
        std::string name, image, imageId;
    };
    Manager m_mng;
    std::unique_ptr<bench::ContainerSide> m_container;  // gone before the manager
    RecordMap m_map;
    std::unordered_map<std::string, MapContainer> m_containers;
    std::string m_strContainerId;
    uint32_t m_nParent = 0;
    uint64_t m_ulParentStartNs = 0;
    std::vector<uint32_t> m_vecPids;
    std::vector<uint64_t> m_vecStarts;
    std::vector<stSimpleExecInfo> m_vecExecs;
    size_t m_ulSink = 0;
};

struct ExecLatency {
    Latency ours, peer;
    size_t chainEntries = 0, chainBytes = 0;
    size_t misattributed = 0;
};

bool MeasureExecLatency(const ProcSource& source, ExecLatency& out)
{
    ExecEventRig rig;
    if (!rig.Setup(source)) {
        return false;
    }
    const double overhead = ClockOverheadNs();
    std::vector<double> samples;
    for (int i = 0; i < kLatencySamples + 1000; ++i) {
        rig.Fork(i);
        const double t0 = NowNs();
        rig.Exec(i);
        const double t1 = NowNs();
        rig.Exit(i);
        if (i >= 1000) {
            samples.push_back(t1 - t0);
        }
    }
    out.ours = LatencyOf(samples, overhead);
    out.chainEntries = rig.m_nChainEntries;
    out.chainBytes = rig.m_nChainBytes;
    samples.clear();
    for (int i = 0; i < kLatencySamples + 1000; ++i) {
        const double t0 = NowNs();
        rig.MapExec(i);
        const double t1 = NowNs();
        rig.MapExit(i);
        if (i >= 1000) {
            samples.push_back(t1 - t0);
        }
    }
    out.peer = LatencyOf(samples, overhead);
    out.misattributed = rig.m_nMisattributed;
    if (!rig.AttributionSound(kLatencySamples + 1000)) {
        fprintf(stderr, "exec events with the wrong container: %zu ours, %zu map\n", rig.m_nMisattributed,
                rig.m_nMapMisattributed);
        return false;
    }
    return true;
}

int Figures()
{
    Rates ours;
    {
        Manager m;
        m.Fill(kBase);
        ours = MeasureRates(
            10, [&](const Batch& b) { OursFork(m, b); }, [&](const Batch& b) { OursExec(m, b); },
            [&](const Batch& b) { OursExit(m, b); });
    }
    RecordMap map;
    FillMap(map, kBase);
    const Rates peer = MeasureRates(
        10, [&](const Batch& b) { MapFork(map, b); }, [&](const Batch& b) { MapExec(map, b); },
        [&](const Batch& b) { MapExit(map, b); });
    const std::string note =
        "fork: OnForkEventByStartTime, exec: CreateProc with start times, exit: DelProcInfo + "
        "ReportExitEvent; warm table of 6144 records, new processes in batches of 2000, median of 10; "
        "std::map: the same records by value";
    bench::Figure("events/fork", ours.fork, "std::map", peer.fork, "events/cpu_s", "higher", note);
    bench::Figure("events/exec", ours.exec, "std::map", peer.exec, "events/cpu_s", "higher", note);
    bench::Figure("events/fork+exit", ours.forkExit, "std::map", peer.forkExit, "processes/cpu_s", "higher",
                  note + "; fork+exit: both events of one process, so the reaping a later fork does is counted");

    std::string error;
    ExecLatency host;
    {
        HostProcs procs;
        if (!procs.Start(error) || !MeasureExecLatency(procs, host)) {
            fprintf(stderr, "cannot run the exec latency of host processes: %s\n", error.c_str());
            return 1;
        }
    }
    const std::string lnote =
        "wall time of one exec event of a real host process: CreateProc with start times, "
        "ComputeCmdChain, ComputeCmdChainString (" + std::to_string(host.chainEntries) + " entries, " +
        std::to_string(host.chainBytes) + " bytes of JSON), GetDockerByPid with the container side started; "
        "std::map: the same work on a bare map (insert, parent walk, chain copy, the same text writer, a read "
        "of the cgroup file for a 64-hex run); " + std::to_string(kLatencySamples) + " events";
    bench::Figure("exec_event/p50", host.ours.p50 / 1000, "std::map", host.peer.p50 / 1000, "us", "lower", lnote);
    bench::Figure("exec_event/p99", host.ours.p99 / 1000, "std::map", host.peer.p99 / 1000, "us", "lower", lnote);

    ExecLatency cont;
    ContainerProcs procs;
    if (!procs.Start(error)) {
        fprintf(stderr, "no container exec figures: %s\n", error.c_str());
        return 0;
    }
    if (!MeasureExecLatency(procs, cont)) {
        fprintf(stderr, "cannot run the exec latency of container processes\n");
        return 1;
    }
    const std::string cnote =
        "the same exec event for " + std::to_string(kContainerProcs) + " processes inside one container of a "
        "private dockerd (the container registered by the container side's start-up scan, each event's "
        "process registered anew as a new process of it; " +
        std::to_string(cont.misattributed) + " of " + std::to_string(kLatencySamples + 1000) +
        " records left without its id); "
        "std::map: the same work, the container's fields copied from a map of containers by the cgroup's id";
    bench::Figure("exec_event/container_p50", cont.ours.p50 / 1000, "std::map", cont.peer.p50 / 1000, "us",
                  "lower", cnote);
    bench::Figure("exec_event/container_p99", cont.ours.p99 / 1000, "std::map", cont.peer.p99 / 1000, "us",
                  "lower", cnote);
    bench::Figure("exec_event/container_vs_host_p50", cont.ours.p50 / 1000, "host_process", host.ours.p50 / 1000,
                  "us", "lower", cnote + "; peer: our exec event of a host process, from the same run");
    return 0;
}

// ---- figures: memory

long ResidentBytes()
{
    long size = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &size, &resident) != 2) {
            resident = 0;
        }
        fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

int Memory()
{
    malloc_trim(0);
    const long rss0 = ResidentBytes();
    const size_t heap0 = mallinfo2().uordblks;
    Manager m;
    m.Fill(kBase);
    for (uint32_t i = 0; i < kTable; ++i) {
        CProcInfo* p = nullptr;
        m.mng->FindProcInfo(kBase + i, p, false);
        m.mng->ComputeCmdChain(p);
        m.mng->ComputeCmdChainString(p);
        m.mng->PutProcInfo(p);
    }
    const long rss1 = ResidentBytes();
    const size_t heap1 = mallinfo2().uordblks;
    uint64_t estimate = 0;
    size_t chain = 0;
    for (uint32_t i = 0; i < kTable; ++i) {
        CProcInfo* p = m.pri->PeekProcInfo(kBase + i);
        estimate += CProcInfoBudgetAdapter::estimate(p).ulTotal;
        chain += p->m_listCmdChain.size();
        m.mng->PutProcInfo(p);
    }
    const double est = static_cast<double>(estimate) / kTable;
    const std::string note = "6144 records from exec events with command chains (" +
                             std::to_string(chain / kTable) +
                             " entries on average) and their texts; resident: RSS delta, heap: mallinfo2 "
                             "in-use delta; ratio = measured / CProcInfoBudgetAdapter::estimate";
    bench::Figure("memory/resident", static_cast<double>(rss1 - rss0) / kTable, "budget_estimate", est,
                  "bytes/record", "none", note);
    bench::Figure("memory/heap", static_cast<double>(heap1 - heap0) / kTable, "budget_estimate", est,
                  "bytes/record", "none", note);
    return 0;
}

// ---- instruction counts

// Under callgrind (--instr-atstart=no --collect-atstart=no): instrumentation
// is on only around the measured loops, collection only around the measured
// work, and each figure is dumped under its name for scripts/bench.sh.
// Toggling collection is cheap; toggling instrumentation is not (it drops the
// translated code), so it happens once per loop. Outside valgrind this only
// runs the work.
void BeginLoop()
{
#ifdef BENCH_HAVE_CALLGRIND
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_ZERO_STATS;
#endif
}

void Counted(const std::function<void()>& work)
{
#ifdef BENCH_HAVE_CALLGRIND
    CALLGRIND_TOGGLE_COLLECT;
    work();
    CALLGRIND_TOGGLE_COLLECT;
#else
    work();
#endif
}

void EndLoop(const char* name)
{
#ifdef BENCH_HAVE_CALLGRIND
    CALLGRIND_DUMP_STATS_AT(name);
    CALLGRIND_STOP_INSTRUMENTATION;
#else
    (void)name;
#endif
}

void Section(const char* name, const std::function<void()>& work)
{
    BeginLoop();
    Counted(work);
    EndLoop(name);
}

int Callgrind()
{
    uint32_t nextPid = kBase + kTable + 1000;
    const Batch warm = MakeBatch(nextPid, kBatch);
    const Batch b = MakeBatch(nextPid, kBatch);
    {
        Manager m;
        m.Fill(kBase);
        OursFork(m, warm);
        OursExec(m, warm);
        OursExit(m, warm);
        Section("fork_ours", [&] { OursFork(m, b); });
        Section("exec_ours", [&] { OursExec(m, b); });
        Section("exit_ours", [&] { OursExit(m, b); });
        // The next batch's forks reap what the last exits left.
        const Batch c = MakeBatch(nextPid, kBatch);
        Section("fork_exit_ours", [&] {
            OursFork(m, c);
            OursExit(m, c);
        });
    }
    RecordMap map;
    FillMap(map, kBase);
    MapFork(map, warm);
    MapExec(map, warm);
    MapExit(map, warm);
    Section("fork_map", [&] { MapFork(map, b); });
    Section("exec_map", [&] { MapExec(map, b); });
    Section("exit_map", [&] { MapExit(map, b); });
    const Batch c = MakeBatch(nextPid, kBatch);
    Section("fork_exit_map", [&] {
        MapFork(map, c);
        MapExit(map, c);
    });
    constexpr int kEvents = 2000;
    // Our exec event and the map's on the processes of one source, counted
    // under prefix_ours and prefix_map.
    std::map<std::string, size_t> misses;
    auto countExecEvents = [&](const ProcSource& source, const std::string& prefix) {
        ExecEventRig rig;
        if (!rig.Setup(source)) {
            return false;
        }
        for (int i = 0; i < kEvents; ++i) {
            rig.Fork(i);
            rig.Exec(i);
            rig.Exit(i);
        }
        BeginLoop();
        for (int i = kEvents; i < 2 * kEvents; ++i) {
            rig.Fork(i);
            Counted([&] { rig.Exec(i); });
            rig.Exit(i);
        }
        EndLoop((prefix + "_ours").c_str());
        for (int i = 0; i < kEvents; ++i) {
            rig.MapExec(i);
            rig.MapExit(i);
        }
        BeginLoop();
        for (int i = kEvents; i < 2 * kEvents; ++i) {
            Counted([&] { rig.MapExec(i); });
            rig.MapExit(i);
        }
        EndLoop((prefix + "_map").c_str());
        misses[prefix] = rig.m_nMisattributed;
        if (!rig.AttributionSound(2 * kEvents)) {
            fprintf(stderr, "%s: exec events with the wrong container: %zu ours, %zu map\n", prefix.c_str(),
                    rig.m_nMisattributed, rig.m_nMapMisattributed);
            return false;
        }
        return true;
    };
    std::string error;
    {
        HostProcs procs;
        if (!procs.Start(error) || !countExecEvents(procs, "exec_event")) {
            fprintf(stderr, "host exec events: %s\n", error.c_str());
            return 1;
        }
    }
    bool container = false;
    {
        ContainerProcs procs;
        if (!procs.Start(error)) {
            fprintf(stderr, "no container exec figures: %s\n", error.c_str());
        } else if (!countExecEvents(procs, "exec_container")) {
            return 1;
        } else {
            container = true;
        }
    }
    // What scripts/bench.sh makes of the dumps.
    const char* note = "as above, instructions counted by callgrind over 2000 new processes";
    for (const char* ev : {"fork", "exec"}) {
        printf("CALLGRIND figure=events/%s/instructions ours=%s_ours peer=std::map peer_value=%s_map "
               "per=%u unit=instr/event better=lower note=%s\n",
               ev, ev, ev, kBatch, note);
    }
    printf("CALLGRIND figure=events/fork+exit/instructions ours=fork_exit_ours peer=std::map "
           "peer_value=fork_exit_map per=%u unit=instr/process better=lower note=%s\n",
           kBatch, "fork and exit of one process together (the reaping a later fork does belongs to the exit), "
                   "instructions counted by callgrind over 2000 new processes");
    printf("CALLGRIND figure=exec_event/instructions ours=exec_event_ours peer=std::map "
           "peer_value=exec_event_map per=%d unit=instr/event better=lower note=%s\n",
           kEvents, "one exec event as above (create, chain, text, container lookup), user-space "
                    "instructions counted by callgrind over 2000 events");
    if (container) {
        const std::string cnote =
            "one exec event as above of a process inside a container of a private dockerd (the container "
            "side knows the container and registers each event's process anew; " +
            std::to_string(misses["exec_container"]) + " of " + std::to_string(2 * kEvents) +
            " records left without its id; the map copies its fields from a map of containers), user-space "
            "instructions counted by callgrind over 2000 events";
        printf("CALLGRIND figure=exec_event/container_instructions ours=exec_container_ours peer=std::map "
               "peer_value=exec_container_map per=%d unit=instr/event better=lower note=%s\n",
               kEvents, cnote.c_str());
        printf("CALLGRIND figure=exec_event/container_vs_host_instructions ours=exec_container_ours "
               "peer=host_process peer_value=exec_event_ours per=%d unit=instr/event better=lower note=%s; "
               "peer: our exec event of a host process (goal: at most 2x)\n",
               kEvents, cnote.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    standin::InstallHostServices();
    standin::SetLogLevel(2);
    standin::SetTickClock(10000000);
    int rc = 0;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--figures") {
        rc = Figures();
    } else if (mode == "--memory") {
        rc = Memory();
    } else if (mode == "--callgrind") {
        rc = Callgrind();
    } else {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    standin::RemoveHostServices();
    return rc;
}
