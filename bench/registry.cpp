// Container identity and registry lookups on a live host.
//
// Identity: GetCgroupByPid plus GetDockerIdFromInput per call, on the real
// cgroup file of a host process and of a process in a container-named cgroup
// (and on the same texts handed in, to separate parsing from the /proc read).
//
// Registry: lookups by pid with BENCH_REGISTRY_CONTAINERS containers (default
// 16000) and 49000 registered pids. Every container needs a live init process
// with its own start time and mount namespace link; light children of this
// process serve, all in one container-named cgroup so the containment check
// passes as it does for real containers.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/standin/Standin.h"
#include "proc/Proc_linux.h"

namespace {

std::string V1DevicesMount()
{
    FILE* f = fopen("/proc/self/mounts", "r");
    char dev[256], dir[256], type[64], opts[512];
    std::string found;
    while (f != nullptr && fscanf(f, "%255s %255s %63s %511s %*d %*d", dev, dir, type, opts) == 4) {
        if (std::string(type) == "cgroup" && ("," + std::string(opts) + ",").find(",devices,") !=
                                                 std::string::npos) {
            found = dir;
            break;
        }
    }
    if (f != nullptr) {
        fclose(f);
    }
    return found;
}

bool WriteText(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    bool ok = fputs(text.c_str(), f) >= 0;
    return fclose(f) == 0 && ok;
}

std::string HexId(uint32_t n)
{
    char buf[65];
    snprintf(buf, sizeof(buf), "%08x%08x%048x", static_cast<unsigned>(getpid()), n, 0xbe7c4u + n);
    return std::string(buf, 64);
}

// This process moved into <devices>/registry-bench-<pid>/docker/<id> while it lives.
class BenchCgroup {
public:
    BenchCgroup()
    {
        m_strMount = V1DevicesMount();
        if (m_strMount.empty()) {
            return;
        }
        m_strRoot = "/registry-bench-" + std::to_string(getpid());
        m_strPath = m_strRoot + "/docker/" + HexId(0);
        mkdir((m_strMount + m_strRoot).c_str(), 0755);
        mkdir((m_strMount + m_strRoot + "/docker").c_str(), 0755);
        mkdir((m_strMount + m_strPath).c_str(), 0755);
        m_bOk = WriteText(m_strMount + m_strPath + "/cgroup.procs", std::to_string(getpid()));
    }
    ~BenchCgroup()
    {
        WriteText(m_strMount + "/cgroup.procs", std::to_string(getpid()));
        rmdir((m_strMount + m_strPath).c_str());
        rmdir((m_strMount + m_strRoot + "/docker").c_str());
        rmdir((m_strMount + m_strRoot).c_str());
    }
    bool Ok() const { return m_bOk; }
    const std::string& Path() const { return m_strPath; }

private:
    bool m_bOk = false;
    std::string m_strMount, m_strRoot, m_strPath;
};

// Processes parked until the end, standing in for container init processes.
// They share this process's memory (clone with CLONE_VM but without
// CLONE_THREAD), so thousands cost little, yet each is its own thread group:
// /proc/<pid>/stat of a thread would sum over every thread of the group and
// measure that instead of the registry.
class ParkedProcesses {
public:
    explicit ParkedProcesses(size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
            if (stack == MAP_FAILED) {
                break;
            }
            int pid = clone(&ParkedProcesses::Body, static_cast<char*>(stack) + kStack,
                            CLONE_VM | SIGCHLD, this);
            if (pid <= 0) {
                munmap(stack, kStack);
                break;
            }
            m_vecStacks.push_back(stack);
            m_vecPids.push_back(static_cast<uint32_t>(pid));
        }
    }
    ~ParkedProcesses()
    {
        __atomic_store_n(&m_nStop, 1, __ATOMIC_SEQ_CST);
        syscall(SYS_futex, &m_nStop, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
        for (uint32_t pid : m_vecPids) {
            waitpid(static_cast<pid_t>(pid), nullptr, 0);
        }
        for (void* stack : m_vecStacks) {
            munmap(stack, kStack);
        }
    }
    const std::vector<uint32_t>& Pids() const { return m_vecPids; }

private:
    static constexpr size_t kStack = 64 * 1024;

    // Raw system calls only: the child shares memory (and errno) with us.
    static int Body(void* arg)
    {
        auto* self = static_cast<ParkedProcesses*>(arg);
        while (__atomic_load_n(&self->m_nStop, __ATOMIC_SEQ_CST) == 0) {
            syscall(SYS_futex, &self->m_nStop, FUTEX_WAIT, 0, nullptr, nullptr, 0);
        }
        syscall(SYS_exit, 0);
        return 0;
    }

    std::vector<void*> m_vecStacks;
    std::vector<uint32_t> m_vecPids;
    int m_nStop = 0;
};

struct Host {
    Host() { standin::InstallHostServices(); }
    ~Host() { standin::RemoveHostServices(); }
};

// ---- identity

void IdentityFromProc(benchmark::State& state, uint32_t pid)
{
    std::string probe;
    uint32_t version = 0;
    const bool container = DockerMng::GetCgroupByPid(pid, probe, version, "");
    for (auto _ : state) {
        std::string cgroup, id;
        uint32_t v = 0;
        bool ok = DockerMng::GetCgroupByPid(pid, cgroup, v, "") &&
                  DockerMng::GetDockerIdFromInput(cgroup, id);
        benchmark::DoNotOptimize(ok);
    }
    state.SetLabel(container ? "container process" : "host process");
}

void IdentityFromText(benchmark::State& state, uint32_t pid)
{
    std::string text;
    CProcOs::GetCgroup(pid, text);
    for (auto _ : state) {
        std::string cgroup, id;
        uint32_t v = 0;
        bool ok = DockerMng::GetCgroupByPid(pid, cgroup, v, text) &&
                  DockerMng::GetDockerIdFromInput(cgroup, id);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// ---- registry

struct RegistryWorld {
    DockerMng mng;
    std::vector<uint32_t> initPids;
    std::vector<uint32_t> allPids;
    size_t containers = 0;
};

RegistryWorld* g_world = nullptr;

void Populate(RegistryWorld& w, const std::vector<uint32_t>& inits, const std::string& cgroup)
{
    DockerInfo base;
    base.m_strCgroup = cgroup;
    base.m_nCgroupVersion = 1;
    base.m_bComplete = true;
    base.m_vecEnvs = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    base.m_vecArgs = {"/usr/bin/app", "--config", "/etc/app/config.yaml"};
    base.m_strImage = "registry.example/team/app:1.2.3";
    std::string link;
    DockerContainerParser::GetNsLinkPath(getpid(), "mnt", link);
    base.m_strMntNsLink = link;
    for (size_t i = 0; i < inits.size(); ++i) {
        DockerInfo r = base;
        r.m_strId = HexId(static_cast<uint32_t>(i + 1));
        r.m_strName = "app-" + std::to_string(i);
        r.m_nInitPid = inits[i];
        r.m_ulInitStartTime = CProcOs::GetProcStartTime(inits[i], true);
        if (w.mng.TryAddContainer(inits[i], r)) {
            w.initPids.push_back(inits[i]);
        }
    }
    w.containers = w.initPids.size();
    w.allPids = w.initPids;
    // The other processes of the containers; the registry takes what it is told.
    uint32_t extra = 1u << 30;
    for (size_t i = 0; w.allPids.size() < 49000; ++i) {
        const std::string id = HexId(static_cast<uint32_t>(i % w.containers + 1));
        if (w.mng.TryAddContainerProc(id, extra)) {
            w.allPids.push_back(extra);
        }
        ++extra;
    }
}

void BM_RegistryGetDockerInfoByPid(benchmark::State& state)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> pick(0, g_world->initPids.size() - 1);
    size_t hits = 0;
    for (auto _ : state) {
        DockerInfo out;
        hits += g_world->mng.GetDockerInfoByPid(g_world->initPids[pick(rng)], out, false, "", "");
    }
    state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
    state.counters["containers"] = static_cast<double>(g_world->containers);
}

void BM_RegistryGetDockerInitPidByPid(benchmark::State& state)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<size_t> pick(0, g_world->initPids.size() - 1);
    for (auto _ : state) {
        uint32_t init = 0;
        benchmark::DoNotOptimize(
            g_world->mng.GetDockerInitPidByPid(g_world->initPids[pick(rng)], init, false, "", ""));
    }
}

void BM_RegistryPidMapToDockerInitPid(benchmark::State& state)
{
    std::mt19937 rng(13);
    std::uniform_int_distribution<size_t> pick(0, g_world->allPids.size() - 1);
    for (auto _ : state) {
        uint32_t init = 0;
        benchmark::DoNotOptimize(
            g_world->mng.PidMapToDockerInitPid(g_world->allPids[pick(rng)], init));
    }
    uint32_t pids = 0, dockers = 0;
    g_world->mng.GetPidDockerCount(pids, dockers);
    state.counters["pids"] = pids;
}

}  // namespace

int main(int argc, char** argv)
{
    Host host;
    standin::SetLogLevel(3);
    benchmark::Initialize(&argc, argv);

    // A host process: a child that stays where this process was.
    const pid_t hostChild = fork();
    if (hostChild == 0) {
        pause();
        _exit(0);
    }
    BenchCgroup cgroup;
    if (hostChild < 0 || !cgroup.Ok()) {
        fprintf(stderr, "cannot create a cgroup under the devices hierarchy (root needed)\n");
        if (hostChild > 0) {
            kill(hostChild, SIGKILL);
            waitpid(hostChild, nullptr, 0);
        }
        return 1;
    }
    const uint32_t self = static_cast<uint32_t>(getpid());
    const uint32_t other = static_cast<uint32_t>(hostChild);
    benchmark::RegisterBenchmark("BM_Identity/proc/host", IdentityFromProc, other);
    benchmark::RegisterBenchmark("BM_Identity/text/host", IdentityFromText, other);
    benchmark::RegisterBenchmark("BM_Identity/proc/container", IdentityFromProc, self);
    benchmark::RegisterBenchmark("BM_Identity/text/container", IdentityFromText, self);

    size_t containers = 16000;
    if (const char* env = getenv("BENCH_REGISTRY_CONTAINERS")) {
        containers = static_cast<size_t>(strtoul(env, nullptr, 10));
    }
    int rc = 0;
    {
        ParkedProcesses inits(containers);
        RegistryWorld world;
        const size_t heapBefore = mallinfo2().uordblks;
        Populate(world, inits.Pids(), cgroup.Path());
        const size_t heapAfter = mallinfo2().uordblks;
        g_world = &world;
        // The heap the registry holds, bench bookkeeping (two pid vectors) included.
        fprintf(stderr, "registry: %zu containers, %zu pids, %zu heap bytes\n", world.containers,
                world.allPids.size(), heapAfter - heapBefore);
        if (world.containers == 0) {
            rc = 1;
        } else {
            benchmark::RegisterBenchmark("BM_RegistryGetDockerInfoByPid",
                                         BM_RegistryGetDockerInfoByPid);
            benchmark::RegisterBenchmark("BM_RegistryGetDockerInitPidByPid",
                                         BM_RegistryGetDockerInitPidByPid);
            benchmark::RegisterBenchmark("BM_RegistryPidMapToDockerInitPid",
                                         BM_RegistryPidMapToDockerInitPid);
            benchmark::RunSpecifiedBenchmarks();
        }
        benchmark::Shutdown();
        g_world = nullptr;
    }
    kill(hostChild, SIGKILL);
    waitpid(hostChild, nullptr, 0);
    return rc;
}
