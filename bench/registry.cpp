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
//
//   bench_registry              Google Benchmark run
//   bench_registry --figures    FIGURE lines for scripts/bench.sh: identity per
//                               process on sleeping children moved into cgroups
//                               named the way five runtimes name them, beside
//                               libproc2 and a bare read; registry lookups
//                               beside a bare std::map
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
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/standin/Standin.h"
#include "proc/Proc_linux.h"

namespace {

// Finds where the cgroup v1 hierarchy with the devices controller is mounted, or returns an empty
// string when there is none. A v2 mount has type cgroup2 and so fails the exact type test.
std::string V1DevicesMount()
{
    FILE* f = fopen("/proc/self/mounts", "r");
    char dev[256], dir[256], type[64], opts[512];
    std::string found;
    // The widths are one below the buffer sizes to leave room for the terminator. The two trailing
    // numbers are read but not stored, so a complete mount line yields 4, not 6.
    while (f != nullptr && fscanf(f, "%255s %255s %63s %511s %*d %*d", dev, dir, type, opts) == 4) {
        // Commas are put round the option list so that one search matches a whole option at the
        // start, middle or end: "rw,nosuid,devices" becomes ",rw,nosuid,devices,", which contains
        // ",devices,".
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
    // The text is small enough to sit in the stdio buffer until fclose, so a refusal by the
    // kernel, such as a rejected write to cgroup.procs, shows up in the result of fclose. Calling
    // fclose first in the expression also closes the file when fputs has failed.
    return fclose(f) == 0 && ok;
}

// Builds a 64-digit lowercase hex id that differs per n and per running process. The widths add up
// as 8 + 8 + 48: with pid 4242 and n = 1 the id is 00001092, then 00000001, then be7c5 padded with
// zeros to 48 digits.
std::string HexId(uint32_t n)
{
    char buf[65];
    snprintf(buf, sizeof(buf), "%08x%08x%048x", static_cast<unsigned>(getpid()), n, 0xbe7c4u + n);
    return std::string(buf, 64);
}

// This process moved into <devices>/registry-bench-<pid>/docker/<id> while it lives.
class BenchCgroup {
public:
    // The mkdir results are not checked because the write to cgroup.procs decides success: it
    // cannot work unless the whole path exists. Processes created after this point inherit the
    // cgroup, which is how the parked processes get into it, while a child forked earlier stays
    // behind.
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
        // A cgroup that still holds a process cannot be removed, so this process first goes back
        // to the root of the hierarchy, and then the directories go from the deepest up. Other
        // members must have exited by now; main ensures this by ending the ParkedProcesses block
        // before this object is destroyed.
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
    // Starts up to n children and stops quietly at the first mmap or clone that fails, so Pids()
    // may hold fewer than n entries. Callers must go by its size.
    explicit ParkedProcesses(size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
            if (stack == MAP_FAILED) {
                break;
            }
            // The stack grows downwards, so clone is given the upper end of the mapping. SIGCHLD
            // as the exit signal lets the destructor collect the child with a plain waitpid. Each
            // child keeps the pointer to this object, which therefore has to stay at the same
            // address while they run.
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
        // The flag is set before the wake. A child that has read 0 but is not asleep yet then
        // finds that the futex word no longer equals the expected 0, so its wait returns at once
        // and it sees the flag; with the order reversed it could miss the wake and sleep on.
        __atomic_store_n(&m_nStop, 1, __ATOMIC_SEQ_CST);
        syscall(SYS_futex, &m_nStop, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
        // The children run on these stacks until they exit, so all of them are reaped before the
        // first stack is unmapped.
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
        // A futex wait can also return early, for example on a signal, so the flag is read again
        // after each return.
        while (__atomic_load_n(&self->m_nStop, __ATOMIC_SEQ_CST) == 0) {
            syscall(SYS_futex, &self->m_nStop, FUTEX_WAIT, 0, nullptr, nullptr, 0);
        }
        // Ends this task alone. A normal exit would run the exit handlers and flush the stdio
        // buffers that live in the memory shared with the parent.
        syscall(SYS_exit, 0);
        return 0;
    }

    std::vector<void*> m_vecStacks;
    std::vector<uint32_t> m_vecPids;
    int m_nStop = 0;
};

// Ties the host services to a scope. It is the first object in main, so it is destroyed last,
// after the registry and the cgroup helper.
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
    // The text is fetched once, before timing starts, and passed to each call, which leaves the
    // parsing as the measured work. Its size also gives the bytes per iteration for the throughput
    // figure.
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

// Gives the benchmark functions access to the world that main owns. It is set after Populate and
// cleared before that world is destroyed.
RegistryWorld* g_world = nullptr;

// Fills the registry in two steps: one container for each parked process, then further pids spread
// over those containers until allPids reaches 49000. With 49000 or more accepted containers the
// second step adds nothing.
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
    // The parked processes are cloned without a new mount namespace, so the link of this process
    // is also theirs. One read serves all records, and the later namespace check on each init
    // process matches.
    DockerContainerParser::GetNsLinkPath(getpid(), "mnt", link);
    base.m_strMntNsLink = link;
    for (size_t i = 0; i < inits.size(); ++i) {
        DockerInfo r = base;
        // Numbering starts at 1 because HexId(0) is already the id in the name of the shared
        // cgroup.
        r.m_strId = HexId(static_cast<uint32_t>(i + 1));
        r.m_strName = "app-" + std::to_string(i);
        r.m_nInitPid = inits[i];
        // The start time differs from one child to the next, so it is read for each. A lookup
        // compares it with /proc to tell the recorded init process from a later one with the same
        // pid.
        r.m_ulInitStartTime = CProcOs::GetProcStartTime(inits[i], true);
        // A pid goes into the list when the registry has accepted it, so the benchmarks draw from
        // pids it knows.
        if (w.mng.TryAddContainer(inits[i], r)) {
            w.initPids.push_back(inits[i]);
        }
    }
    w.containers = w.initPids.size();
    w.allPids = w.initPids;
    // The other processes of the containers; the registry takes what it is told.
    uint32_t extra = 1u << 30;
    for (size_t i = 0; w.allPids.size() < 49000; ++i) {
        // Deals the pids out in turn. With 16000 containers there are 33000 to place: i = 0 goes
        // to container 1, i = 15999 to container 16000 and i = 16000 to container 1 again.
        // Containers 1 to 1000 end up with three extra pids and the others with two.
        const std::string id = HexId(static_cast<uint32_t>(i % w.containers + 1));
        if (w.mng.TryAddContainerProc(id, extra)) {
            w.allPids.push_back(extra);
        }
        ++extra;
    }
}

// Draws init pids at random, so that successive lookups do not walk the registry in order; the
// fixed seed repeats the same sequence in each run. The draw and the construction of the output
// record are inside the timing. A hit_ratio below 1 means that some lookups failed, which makes
// the time incomparable.
void BM_RegistryGetDockerInfoByPid(benchmark::State& state)
{
    std::mt19937 rng(7);
    // The range includes both ends. An empty list would make size() - 1 wrap round, so main
    // registers these benchmarks after it has seen at least one container.
    std::uniform_int_distribution<size_t> pick(0, g_world->initPids.size() - 1);
    size_t hits = 0;
    for (auto _ : state) {
        DockerInfo out;
        hits += g_world->mng.GetDockerInfoByPid(g_world->initPids[pick(rng)], out, false, "", "");
    }
    state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
    state.counters["containers"] = static_cast<double>(g_world->containers);
}

// Uses the same random access as the full-record lookup but asks for the init pid alone, so no
// DockerInfo is built in the loop.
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
    // Draws from allPids, made-up pids included. That is possible because this lookup works from
    // the registry's own maps and does not ask /proc about the pid.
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

// ---- figures

// Container-named cgroups under <devices>/procmng-bench-<pid>, one per child,
// in the naming of five runtimes; removed (deepest first) at destruction,
// after the caller has killed the children.
class ContainerCgroups {
public:
    explicit ContainerCgroups(const std::string& mount)
        : m_strMount(mount), m_strRoot("/procmng-bench-" + std::to_string(getpid()))
    {
        m_bOk = MakeDir(m_strRoot);
    }
    ~ContainerCgroups()
    {
        // Parents are recorded before their children, so walking the list backwards removes each
        // directory after its contents. A directory that still holds a process stays, since the
        // result of rmdir is not examined.
        for (auto it = m_vecDirs.rbegin(); it != m_vecDirs.rend(); ++it) {
            rmdir((m_strMount + *it).c_str());
        }
    }
    // A copy would own the same directories and remove them a second time.
    ContainerCgroups(const ContainerCgroups&) = delete;
    ContainerCgroups& operator=(const ContainerCgroups&) = delete;

    bool Ok() const { return m_bOk; }

    // Moves pid into a new cgroup for container number n (style n % 5).
    bool Add(uint32_t n, pid_t pid)
    {
        // The offset keeps these ids apart from the registry's, which run from 1 to 16000 by
        // default.
        const std::string id = HexId(100000 + n);
        char uid[40];
        // Gives the 8-4-4-4-12 form of a UUID, 36 characters, which fits the buffer with its
        // terminator. For n = 203 the last group is 0000000000cb.
        snprintf(uid, sizeof(uid), "%08x-be7c-4000-8000-%012x", static_cast<unsigned>(getpid()), n);
        std::vector<std::string> parts;
        // The caller passes n from 200 to 399, so each of the five styles gets 40 containers. For
        // example, n = 203 leaves remainder 3 and is named in the cri-containerd style.
        switch (n % 5) {
        case 0:
            parts = {"docker", id};
            break;
        case 1:
            parts = {"kubepods", "burstable", std::string("pod") + uid, id};
            break;
        case 2:
            parts = {"system.slice", "docker-" + id + ".scope"};
            break;
        case 3:
            parts = {"kubepods.slice", "kubepods-burstable.slice",
                     std::string("kubepods-burstable-pod") + uid + ".slice", "cri-containerd-" + id + ".scope"};
            break;
        default:
            parts = {"kubepods.slice", "kubepods-besteffort.slice",
                     std::string("kubepods-besteffort-pod") + uid + ".slice", "crio-" + id + ".scope"};
            break;
        }
        std::string path = m_strRoot;
        // Creates the path one level at a time, as mkdir makes a single level. On failure the
        // levels made so far are already in m_vecDirs, so the destructor still removes them.
        for (const std::string& part : parts) {
            path += "/" + part;
            if (!MakeDir(path)) {
                return false;
            }
        }
        return WriteText(m_strMount + path + "/cgroup.procs", std::to_string(pid));
    }

private:
    bool MakeDir(const std::string& path)
    {
        if (mkdir((m_strMount + path).c_str(), 0755) == 0) {
            m_vecDirs.push_back(path);
            return true;
        }
        // A directory that exists already counts as success but is not recorded: containers of one
        // style share parents such as docker or kubepods.slice, and each parent must be listed
        // once, at the place where it was created.
        return errno == EEXIST;
    }

    bool m_bOk = false;
    std::string m_strMount, m_strRoot;
    std::vector<std::string> m_vecDirs;  // in creation order
};

// The least any reader does: read the file and find a 64-hex run.
bool BareReadHasId(uint32_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%u/cgroup", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // One read of at most 8192 bytes is enough for this comparison. A failed read gives n = -1, so
    // the scan does not start and the result is false.
    char buf[8192];
    ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    int run = 0;
    for (ssize_t i = 0; i < n; ++i) {
        const char c = buf[i];
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
            // Returns at the 64th digit in a row, so a longer run counts too. In
            // "docker-<id>.scope" the letters d, c and e each start a run that the next character
            // resets; the dash resets it once more, and the id then reaches 64.
            if (++run == 64) {
                return true;
            }
        } else {
            run = 0;
        }
    }
    return false;
}

// The note text in IdentityFigures spells out 200 children and 50 passes, so it has to change
// together with these two values.
constexpr size_t kIdentityProcs = 200;
constexpr int kIdentityPasses = 50;

// CPU microseconds per process of passes over pids: ours (GetCgroupByPid +
// GetDockerIdFromInput), the bare read, libproc2; and how many had an id.
struct IdentityCost {
    double ours = 0, bare = 0, libproc2 = 0;
    size_t oursIds = 0, bareIds = 0;
};

// Runs the three readers one after another over the same pids with the same number of passes. The
// id counts are overwritten in each pass and so describe the last one, to be compared with the
// number of pids.
IdentityCost MeasureIdentity(const std::vector<uint32_t>& pids)
{
    IdentityCost c;
    double t0 = bench::ThreadCpu();
    for (int pass = 0; pass < kIdentityPasses; ++pass) {
        size_t ids = 0;
        for (uint32_t pid : pids) {
            std::string cgroup, id;
            uint32_t v = 0;
            ids += DockerMng::GetCgroupByPid(pid, cgroup, v, "") && DockerMng::GetDockerIdFromInput(cgroup, id);
        }
        c.oursIds = ids;
    }
    // 50 passes over 200 pids make 10000 calls. A CPU time of 0.05 seconds would thus be reported
    // as 0.05 * 1e6 / 10000 = 5 microseconds per process.
    const double calls = static_cast<double>(kIdentityPasses) * static_cast<double>(pids.size());
    c.ours = (bench::ThreadCpu() - t0) * 1e6 / calls;
    t0 = bench::ThreadCpu();
    for (int pass = 0; pass < kIdentityPasses; ++pass) {
        size_t ids = 0;
        for (uint32_t pid : pids) {
            ids += BareReadHasId(pid);
        }
        c.bareIds = ids;
    }
    c.bare = (bench::ThreadCpu() - t0) * 1e6 / calls;
    // The libproc2 reader is a separate program, which receives the mode, the pass count and then
    // the pids as arguments, so it works on the same processes.
    std::vector<std::string> args = {bench::SelfDir() + "/bench_proc2_list", "cgroup",
                                     std::to_string(kIdentityPasses)};
    for (uint32_t pid : pids) {
        args.push_back(std::to_string(pid));
    }
    c.libproc2 = bench::PerProcessUs(bench::RunPeer(args, true));
    return c;
}

// Starts 400 sleeping children, leaves the first 200 in the cgroup they inherited and moves the
// other 200 into container-named ones, then measures both groups. Returns 1 when the setup fails
// or the ids found are not as expected.
int IdentityFigures(const std::string& mount)
{
    bench::Sleepers sleepers;
    if (!sleepers.Resize(2 * kIdentityProcs)) {
        fprintf(stderr, "cannot start the sleeping children\n");
        return 1;
    }
    int rc = 0;
    {
        ContainerCgroups cgroups(mount);
        std::vector<uint32_t> host, container;
        for (size_t i = 0; i < sleepers.Size(); ++i) {
            const uint32_t pid = static_cast<uint32_t>(sleepers.Pid(i));
            if (i < kIdentityProcs) {
                host.push_back(pid);
            } else if (cgroups.Ok() && cgroups.Add(static_cast<uint32_t>(i), sleepers.Pid(i))) {
                container.push_back(pid);
            }
        }
        // A child that could not be moved is missing from the list, so a size other than 200 shows
        // that the setup is incomplete and no measurement is taken.
        if (container.size() != kIdentityProcs) {
            fprintf(stderr, "cannot move the children into container cgroups (root needed)\n");
            rc = 1;
        } else {
            const IdentityCost h = MeasureIdentity(host);
            const IdentityCost k = MeasureIdentity(container);
            // Times mean something when the answers are right: each container process must yield
            // an id with both methods, and no host process may yield one with ours. A mismatch
            // makes the return value 1, though the figures are still printed.
            if (k.oursIds != container.size() || h.oursIds != 0 || k.bareIds != container.size()) {
                fprintf(stderr, "identity: %zu of %zu container ids found, %zu host ids\n", k.oursIds,
                        container.size(), h.oursIds);
                rc = 1;
            }
            // The peer reads only the cgroup file, as the identity does: libproc2
            // reads the status file too, which is not the same work.
            const std::string note =
                "real /proc/<pid>/cgroup of 200 sleeping children x 50 passes; container ones moved into "
                "devices cgroups named as docker, kubepods, docker-*.scope, cri-containerd-*.scope and "
                "crio-*.scope name them; ours: GetCgroupByPid + GetDockerIdFromInput; bare_read: "
                "open/read/close of the same file and a scan for a 64-hex run";
            bench::Figure("identity/container_process", k.ours, "bare_read", k.bare, "us_cpu/proc", "lower",
                          note);
            bench::Figure("identity/host_process", h.ours, "bare_read", h.bare, "us_cpu/proc", "lower", note);
        }
        sleepers.Resize(0);  // empty cgroups before they are removed
    }
    return rc;
}

// Registry lookups beside the same records in bare ordered maps.
void RegistryFigures(RegistryWorld& w)
{
    std::map<uint32_t, DockerInfo> byPid;
    std::map<uint32_t, uint32_t> pidToInit;
    for (uint32_t pid : w.initPids) {
        DockerInfo info;
        w.mng.GetDockerInfoByPid(pid, info, false, "", "");
        byPid[pid] = info;
    }
    for (uint32_t pid : w.allPids) {
        uint32_t init = 0;
        w.mng.PidMapToDockerInitPid(pid, init);
        pidToInit[pid] = init;
    }
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> pickInit(0, w.initPids.size() - 1);
    std::uniform_int_distribution<size_t> pickAny(0, w.allPids.size() - 1);
    const int n = 20000;
    std::vector<uint32_t> inits, any;
    // The keys are drawn before the clock starts, which keeps the random generator out of the
    // times and gives the registry and the map the same keys in the same order.
    for (int i = 0; i < n; ++i) {
        inits.push_back(w.initPids[pickInit(rng)]);
        any.push_back(w.allPids[pickAny(rng)]);
    }
    size_t hits = 0;
    double t0 = bench::ThreadCpu();
    for (uint32_t pid : inits) {
        DockerInfo out;
        hits += w.mng.GetDockerInfoByPid(pid, out, false, "", "");
    }
    const double ours = (bench::ThreadCpu() - t0) * 1e6 / n;
    t0 = bench::ThreadCpu();
    for (uint32_t pid : inits) {
        DockerInfo out;
        auto it = byPid.find(pid);
        if (it != byPid.end()) {
            // GetDockerInfoByPid hands back a copy of the record, so the map side copies it as
            // well; DoNotOptimize then stops the compiler from dropping the unused copy.
            out = it->second;
            hits += 1;
        }
        benchmark::DoNotOptimize(out);
    }
    const double peer = (bench::ThreadCpu() - t0) * 1e6 / n;
    const std::string note = std::to_string(w.containers) + " containers, " +
                             std::to_string(w.allPids.size()) +
                             " pids, random pids; GetDockerInfoByPid checks the pid's cgroup and the init "
                             "process (start time, mount namespace) in /proc, then copies the record; "
                             "std::map: the same records by value";
    // The count runs on through both loops, so 20000 lookups on each side must give 40000. A lower
    // number means that some lookups missed; it is reported on stderr and the figure is printed
    // all the same.
    if (hits != 2u * n) {
        fprintf(stderr, "registry: %zu hits of %d\n", hits, 2 * n);
    }
    bench::Figure("registry/GetDockerInfoByPid", ours, "std::map", peer, "us_cpu/lookup", "lower", note);
    hits = 0;
    t0 = bench::ThreadCpu();
    for (uint32_t pid : any) {
        uint32_t init = 0;
        hits += w.mng.PidMapToDockerInitPid(pid, init);
    }
    const double oursMap = (bench::ThreadCpu() - t0) * 1e6 / n;
    t0 = bench::ThreadCpu();
    for (uint32_t pid : any) {
        auto it = pidToInit.find(pid);
        // Presence is all that is counted here. Both sides add to the same total again, which
        // should reach 40000.
        hits += it != pidToInit.end();
        benchmark::DoNotOptimize(it);
    }
    const double peerMap = (bench::ThreadCpu() - t0) * 1e6 / n;
    if (hits != 2u * n) {
        fprintf(stderr, "registry: %zu pid map hits of %d\n", hits, 2 * n);
    }
    bench::Figure("registry/PidMapToDockerInitPid", oursMap, "std::map", peerMap, "us_cpu/lookup", "lower",
                  std::to_string(w.containers) + " containers, " + std::to_string(w.allPids.size()) +
                      " pids, random pids; PidMapToDockerInitPid: pid map, then container map by id, "
                      "under the registry lock; std::map: pid to init pid");
}

}  // namespace

int main(int argc, char** argv)
{
    Host host;
    standin::SetLogLevel(3);
    const bool figures = argc > 1 && strcmp(argv[1], "--figures") == 0;
    if (figures) {
        // Before this process leaves the host cgroup: the children start here.
        if (IdentityFigures(V1DevicesMount()) != 0) {
            return 1;
        }
    } else {
        benchmark::Initialize(&argc, argv);
    }

    // A host process: a child that stays where this process was.
    const pid_t hostChild = fork();
    if (hostChild == 0) {
        pause();
        _exit(0);
    }
    BenchCgroup cgroup;
    if (hostChild < 0 || !cgroup.Ok()) {
        fprintf(stderr, "cannot create a cgroup under the devices hierarchy (root needed)\n");
        // The test for a positive pid matters: after a failed fork the value is -1, and kill with
        // -1 would signal every process that this one may signal.
        if (hostChild > 0) {
            kill(hostChild, SIGKILL);
            waitpid(hostChild, nullptr, 0);
        }
        return 1;
    }
    const uint32_t self = static_cast<uint32_t>(getpid());
    const uint32_t other = static_cast<uint32_t>(hostChild);
    // The identity benchmarks take their pid as an extra argument: the forked child for the host
    // case and this process, by now inside the container-named cgroup, for the container case.
    // Registering runs nothing; that happens in RunSpecifiedBenchmarks, which the figures mode
    // does not reach.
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
        // Taken after the children were started, so the vectors of ParkedProcesses are not counted
        // in the difference.
        const size_t heapBefore = mallinfo2().uordblks;
        Populate(world, inits.Pids(), cgroup.Path());
        const size_t heapAfter = mallinfo2().uordblks;
        g_world = &world;
        // The heap the registry holds, bench bookkeeping (two pid vectors) included.
        fprintf(stderr, "registry: %zu containers, %zu pids, %zu heap bytes\n", world.containers,
                world.allPids.size(), heapAfter - heapBefore);
        if (world.containers == 0) {
            rc = 1;
        } else if (figures) {
            RegistryFigures(world);
        } else {
            benchmark::RegisterBenchmark("BM_RegistryGetDockerInfoByPid",
                                         BM_RegistryGetDockerInfoByPid);
            benchmark::RegisterBenchmark("BM_RegistryGetDockerInitPidByPid",
                                         BM_RegistryGetDockerInitPidByPid);
            benchmark::RegisterBenchmark("BM_RegistryPidMapToDockerInitPid",
                                         BM_RegistryPidMapToDockerInitPid);
            benchmark::RunSpecifiedBenchmarks();
        }
        if (!figures) {
            benchmark::Shutdown();
        }
        // The pointer is cleared while the world still exists, so it does not dangle after the
        // block ends.
        g_world = nullptr;
    }
    kill(hostChild, SIGKILL);
    waitpid(hostChild, nullptr, 0);
    return rc;
}
