// The churn soak: thousands of short-lived processes, pids taken again, and
// children of container-named cgroups appearing and leaving, while every
// thread of the library and the host's lookups run at once. Bounded in count
// and in time; what it checks afterwards holds however far it got:
//   - no file descriptor and no thread is left behind,
//   - once every reference is returned and the table emptied, no record lives on,
//   - (under the sanitizer builds) no report.
// The figures are printed for the record.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "container/messages/DockerMetaSender.h"
#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/HlxProcessUtil.h"
#include "host/standin/Standin.h"
#include "proc/ProcMngPri.h"
#include "proc/Proc_linux.h"
#include "support/CgroupDir.h"
#include "support/FakeEngine.h"
#include "support/SocketRedirect.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kOwner[] = "harden";
constexpr uint64_t kNsPerTick = 10000000;
// Above any pid_max: a create for it only reaps.
constexpr uint32_t kNoSuchPid = 4194303;

struct Limits {
    int plainProcesses;  // /bin/true and shell loops started by the churn thread
    int containers;      // container-cgroup children
    int seconds;         // the whole churn stops after this, whatever is left
};

struct Figures {
    std::atomic<uint64_t> processes{0};  // started by the soak (children of the shells not counted)
    std::atomic<uint64_t> containers{0};
    std::atomic<uint64_t> registered{0};  // container children the processor attributed
    std::atomic<uint64_t> reusedPids{0};  // a pid handed out again right after its exit
    std::atomic<uint64_t> events{0};      // fork, exec and exit events fed to the manager
    std::atomic<uint64_t> lookups{0};
    std::atomic<uint64_t> snapshots{0};
    std::atomic<size_t> peakTable{0};
    uint64_t busMessages = 0;
    double seconds = 0;
};

int EnvInt(const char* name, int fallback)
{
    const char* v = getenv(name);
    return v != nullptr && *v != '\0' ? atoi(v) : fallback;
}

// Entries of a /proc/self directory, leaving out the descriptor of the walk itself.
size_t CountEntries(const char* dir)
{
    DIR* d = opendir(dir);
    if (d == nullptr) {
        return 0;
    }
    const std::string own = std::to_string(dirfd(d));
    const bool fds = strcmp(dir, "/proc/self/fd") == 0;
    size_t n = 0;
    while (dirent* e = readdir(d)) {
        n += e->d_name[0] != '.' && !(fds && own == e->d_name) ? 1 : 0;
    }
    closedir(d);
    return n;
}

uint64_t StatusKb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, strlen(key), key) == 0) {
            return strtoull(line.c_str() + strlen(key), nullptr, 10);
        }
    }
    return 0;
}

// The real process utility with name lookups finding nothing: other tests on
// this machine run kubelets and shims, and the soak must not pick them up.
class NoNamedProcessesUtil : public hlx::IProcessUtil {
public:
    NoNamedProcessesUtil() : m_real(standin::DefaultProcessUtil()) {}
    long GetClockTicks() override { return m_real->GetClockTicks(); }
    uint32_t GetCurrentPid() override { return m_real->GetCurrentPid(); }
    std::string GetProcessPath(uint32_t pid, bool resolve, bool strip) override
    {
        return m_real->GetProcessPath(pid, resolve, strip);
    }
    bool GetThreadIds(uint32_t pid, std::vector<uint64_t>& tids) override
    {
        return m_real->GetThreadIds(pid, tids);
    }
    std::string GetProcessCmdLine(uint32_t pid) override { return m_real->GetProcessCmdLine(pid); }
    bool IsCommNameMode() override { return m_real->IsCommNameMode(); }
    bool GetPidsByName(const std::string&, std::vector<uint32_t>&, int, int) override { return true; }
    bool GetPidsByCommName(const std::string&, std::vector<uint32_t>&, int, int, int* err) override
    {
        if (err != nullptr) {
            *err = 0;
        }
        return true;
    }

private:
    hlx::IProcessUtil* m_real;
};

// Recently started processes, for the lookup threads.
class RecentPids {
public:
    void Add(uint32_t pid, uint64_t startNs)
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_ring[m_next++ % m_ring.size()] = {pid, startNs};
    }
    std::pair<uint32_t, uint64_t> Pick(std::mt19937& rng)
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_ring[rng() % m_ring.size()];
    }

private:
    std::mutex m_mtx;
    std::vector<std::pair<uint32_t, uint64_t>> m_ring = std::vector<std::pair<uint32_t, uint64_t>>(64);
    size_t m_next = 0;
};

std::string InspectBody(const std::string& id, pid_t pid)
{
    return "{\"Id\":\"" + id + "\",\"Name\":\"/soak-" + id.substr(0, 12) +
           "\",\"Image\":\"sha256:" + std::string(64, 'a') +
           "\",\"State\":{\"Running\":true,\"Pid\":" + std::to_string(pid) +
           ",\"StartedAt\":\"2024-01-01T00:00:00Z\"},\"Config\":{\"Image\":\"soak:latest\",\"Hostname\":\"soak\","
           "\"Env\":[\"PATH=/usr/bin:/bin\"],\"Labels\":{\"app\":\"soak\"},\"WorkingDir\":\"/\"},"
           "\"Mounts\":[{\"Source\":\"/tmp\",\"Destination\":\"/data\",\"RW\":true}],"
           "\"GraphDriver\":{\"Name\":\"overlay2\",\"Data\":{\"UpperDir\":\"/nonexistent/diff\"}},"
           "\"HostConfig\":{\"Privileged\":false}}";
}

// What the soak changes in the host stand-in and the parser's statics, put
// back however the soak ends.
class HostSettings {
public:
    explicit HostSettings(const std::string& engineSocket)
        : m_nLogLevel(standin::GetLogLevel())
    {
        m_sockets.EngineOnly(engineSocket, engineSocket + ".none");
        standin::SetProcessUtil(&m_util);
        standin::SetSleepScalePercent(2);
        // Lookups of containers that have left answer 404 by the thousand.
        standin::SetLogLevel(2);
    }
    ~HostSettings()
    {
        standin::SetProcessUtil(standin::DefaultProcessUtil());
        standin::SetSleepScalePercent(100);
        standin::SetLogLevel(m_nLogLevel);
    }
    HostSettings(const HostSettings&) = delete;
    HostSettings& operator=(const HostSettings&) = delete;

private:
    fixture::SocketRedirect m_sockets;
    int m_nLogLevel;
    NoNamedProcessesUtil m_util;
};

class ChurnSoak {
public:
    ChurnSoak(const Limits& limits, Figures& figures) : m_limits(limits), m_fig(figures) {}

    void Run()
    {
        std::string error;
        FakeEngine engine(kOwner);
        ASSERT_TRUE(engine.Start(error)) << error;
        engine.SetVersion("20.10.24");
        engine.Set("/images/json", "[{\"Id\":\"sha256:" + std::string(64, 'a') +
                                       "\",\"RepoTags\":[\"soak:latest\"],\"RepoDigests\":null}]");
        m_pEngine = &engine;
        // Every runtime socket but the engine's leads nowhere, and processes
        // of other tests found by name (kubelets, shims) are not seen.
        HostSettings settings(engine.Socket());
        standin::BusCapture bus;

        const int32_t baseline = g_nProcInfoNum;
        ASSERT_TRUE(CProcMng::Init());
        m_pMng = CProcMng::m_pPriv;
        m_pPri = static_cast<CProcMngPri*>(m_pMng);
        m_selfStartNs = CProcOs::GetProcStartTime(static_cast<uint32_t>(getpid()), true) * kNsPerTick;
        m_pMng->InitSnap(true, false);

        auto* processor = new CDockerProcessor();
        ASSERT_TRUE(processor->Init());
        m_pProcessor = processor;
        processor->SetEnableProc(true);
        processor->SetRunCContainerHeartbeatEnable(true);

        const auto start = Clock::now();
        m_deadline = start + std::chrono::seconds(m_limits.seconds);
        std::vector<std::thread> threads;
        threads.emplace_back([this] { TickClock(); });
        threads.emplace_back([this] { Snapshots(); });
        threads.emplace_back([this] { Lookups(1); });
        threads.emplace_back([this] { Lookups(2); });
        threads.emplace_back([this] { Containers(); });
        PlainChurn();
        // The container thread ends by itself at its count or the deadline.
        threads.back().join();
        threads.pop_back();
        m_bStop = true;
        for (std::thread& t : threads) {
            t.join();
        }
        m_fig.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        m_fig.busMessages = bus.Messages().size();

        processor->SetRunCContainerHeartbeatEnable(false);
        processor->UnInit();
        delete processor;
        m_pProcessor = nullptr;
        CSingleton<CDockerMetaSender>::ReleaseInstance();
        CSingleton<DockerMng>::ReleaseInstance();

        // Every reference the soak took was returned as it went: exiting and
        // reaping every record must destroy every record.
        std::vector<uint32_t> pids;
        m_pPri->GetTablePids(pids);
        for (uint32_t pid : pids) {
            m_pMng->DelProcInfo(pid);
        }
        standin::AdvanceTickClock(300000 + 1000);
        CProcInfo* none2 = nullptr;
        EXPECT_FALSE(m_pMng->CreateProc(kNoSuchPid, 0, none2, false));
        pids.clear();
        m_pPri->GetTablePids(pids);
        EXPECT_TRUE(pids.empty()) << pids.size() << " records left in the table";
        EXPECT_EQ(baseline, g_nProcInfoNum) << "records outlived the table: a reference leaked";
        CProcMng::UnInit();
        m_pMng = nullptr;

        engine.Stop();
    }

private:
    bool TimeLeft() const { return Clock::now() < m_deadline; }

    // Starts argv. A child that must join cgroups first (their cgroup.procs
    // files) is forked; any other is spawned without copying this process,
    // which is large under the sanitizers. With wantPid set, asks the kernel for
    // that pid (free only when the process that had it was reaped and nobody
    // else took it meanwhile).
    pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& join,
                pid_t wantPid = 0)
    {
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        std::vector<int> fds;
        for (const std::string& path : join) {
            fds.push_back(open(path.c_str(), O_WRONLY | O_CLOEXEC));
        }
        std::lock_guard<std::mutex> lk(m_mtxSpawn);
        if (wantPid > 1) {
            int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                std::string v = std::to_string(wantPid - 1);
                if (write(fd, v.data(), v.size()) < 0) {
                    // Not allowed here: the churn goes on without reuse.
                }
                close(fd);
            }
        }
        pid_t pid = -1;
        if (join.empty()) {
            if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
                pid = -1;
            }
            return pid;
        }
        pid = fork();
        if (pid == 0) {
            for (int fd : fds) {
                if (fd < 0 || write(fd, "0", 1) != 1) {
                    _exit(126);
                }
            }
            execv(args[0], args.data());
            _exit(127);
        }
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return pid;
    }

    // What the agent's kernel event source would report for a child of ours:
    // the fork, then the exec; the record handed out is asked for its
    // container and its chain and given back.
    uint64_t FeedStart(pid_t pid, const std::vector<std::string>& argv, bool container)
    {
        const uint32_t upid = static_cast<uint32_t>(pid);
        const uint64_t startNs = CProcOs::GetProcStartTime(upid, true) * kNsPerTick;
        const uint32_t self = static_cast<uint32_t>(getpid());
        m_pMng->OnForkEventByStartTime(upid, self, startNs, m_selfStartNs, true);
        stSimpleExecInfo exec;
        exec.m_nPid = upid;
        exec.m_nPPid = self;
        for (const std::string& a : argv) {
            exec.m_strCmdLine += (exec.m_strCmdLine.empty() ? "" : " ") + a;
        }
        exec.m_strPath = argv[0];
        exec.m_strName = CProcOs::FileNameOf(argv[0]);
        exec.m_strComm = exec.m_strName.substr(0, 15);
        exec.m_ulTimeStamp = startNs / 1000;
        exec.m_nUid = exec.m_nEuid = 0;
        exec.m_nGid = exec.m_nEgid = 0;
        exec.m_nSid = static_cast<int32_t>(getsid(0));
        exec.m_strCwd = "/";
        CProcInfo* rec = nullptr;
        if (m_pMng->CreateProc(upid, startNs, m_selfStartNs, exec, rec) && rec != nullptr) {
            m_pMng->GetDockerByPid(upid, rec);
            if (container && !rec->m_strContainerId.empty()) {
                ++m_fig.registered;
            }
            m_pMng->ComputeCmdChainString(rec);
            m_pMng->PutProcInfo(rec);
        }
        m_fig.events += 2;
        m_recent.Add(upid, startNs);
        return startNs;
    }

    void FeedExit(pid_t pid)
    {
        int status = 0;
        waitpid(pid, &status, 0);
        m_pMng->DelProcInfo(static_cast<uint32_t>(pid));
        m_pMng->ReportExitEvent(static_cast<uint32_t>(pid));
        ++m_fig.events;
    }

    void PlainChurn()
    {
        const std::vector<std::string> quick = {"/bin/true"};
        const std::vector<std::string> loop = {"/bin/sh", "-c",
                                               "i=0; while [ $i -lt 4 ]; do /bin/true; i=$((i+1)); done"};
        pid_t last = 0;
        for (int n = 0; n < m_limits.plainProcesses && TimeLeft(); ++n) {
            const std::vector<std::string>& argv = n % 8 == 7 ? loop : quick;
            // Every tenth process asks for the pid of the one before it.
            pid_t want = n % 10 == 9 ? last : 0;
            pid_t pid = Spawn(argv, {}, want);
            if (pid < 0) {
                continue;
            }
            ++m_fig.processes;
            if (want != 0 && pid == want) {
                ++m_fig.reusedPids;
            }
            FeedStart(pid, argv, false);
            FeedExit(pid);
            last = pid;
        }
    }

    // Containers appear and leave: a shell in a cgroup named like an engine's
    // container, running a few children, inspected through the engine stand-in.
    void Containers()
    {
        const std::string devices = CgroupDir::V1Mount("devices");
        const std::string v2 = CgroupDir::V2Mount();
        const std::vector<std::string> argv = {
            "/bin/sh", "-c", "i=0; while [ $i -lt 6 ]; do /bin/true; i=$((i+1)); done; sleep 0.1"};
        for (int n = 0; n < m_limits.containers && TimeLeft(); ++n) {
            const std::string id = CgroupDir::NewId();
            std::vector<std::unique_ptr<CgroupDir>> dirs;
            std::vector<std::string> join;
            for (const std::string& h : {devices, v2}) {
                if (h.empty()) {
                    continue;
                }
                dirs.push_back(std::make_unique<CgroupDir>(h, kOwner, "/docker/" + id));
                if (dirs.back()->Ok()) {
                    join.push_back(dirs.back()->Dir() + "/cgroup.procs");
                }
            }
            ASSERT_FALSE(join.empty()) << "no cgroup hierarchy to make container cgroups in";
            const std::string path = "/containers/" + id + "/json";
            pid_t pid = Spawn(argv, join);
            if (pid < 0) {
                continue;
            }
            m_pEngine->Set(path, InspectBody(id, pid));
            ++m_fig.containers;
            ++m_fig.processes;
            // The agent's exec event comes after the exec, when the child is in
            // its cgroup already.
            std::string cgroup;
            for (int i = 0; i < 200 && CProcOs::GetCgroup(static_cast<uint32_t>(pid), cgroup) &&
                            cgroup.find(id) == std::string::npos;
                 ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            FeedStart(pid, argv, true);
            m_pProcessor->TryGetDockerInitPidByPid(static_cast<uint32_t>(pid), "", "", "sh");
            FeedExit(pid);
            m_pEngine->Remove(path);
        }
    }

    // The agent's periodic snapshot refresh.
    void Snapshots()
    {
        while (!m_bStop) {
            m_pMng->UpdateProcSnap(true, false, false);
            ++m_fig.snapshots;
            std::vector<uint32_t> pids;
            m_pPri->GetTablePids(pids);
            size_t peak = m_fig.peakTable.load();
            while (pids.size() > peak && !m_fig.peakTable.compare_exchange_weak(peak, pids.size())) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The host's threads asking about processes while they come and go.
    void Lookups(unsigned seed)
    {
        std::mt19937 rng(seed);
        while (!m_bStop) {
            auto [pid, startNs] = m_recent.Pick(rng);
            if (pid == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            DockerInfo info;
            m_pProcessor->TryGetDockerInfoByPid(pid, "", "", info, "");
            CProcInfo* rec = nullptr;
            if (m_pMng->FindProcInfoByStartTime(pid, startNs, rec, (rng() & 1) != 0) && rec != nullptr) {
                m_pMng->GetDockerByPid(pid, rec);
                CProcInfo* parent = m_pMng->GetParent(rec);
                if (parent != nullptr) {
                    m_pMng->PutProcInfo(parent);
                }
                m_pMng->PutProcInfo(rec);
            }
            rec = nullptr;
            if (m_pMng->FindProcInfo(pid, rec, false) && rec != nullptr) {
                m_pMng->PutProcInfo(rec);
            }
            m_fig.lookups += 3;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    // The agent's tick clock runs 100 times faster than the wall clock, so the
    // processor's ten-second exit passes, the five-minute zombies and the
    // five-minute delete list all come round within the soak.
    void TickClock()
    {
        while (!m_bStop) {
            standin::AdvanceTickClock(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    Limits m_limits;
    Figures& m_fig;
    FakeEngine* m_pEngine = nullptr;
    CProcMng* m_pMng = nullptr;
    CProcMngPri* m_pPri = nullptr;
    CDockerProcessor* m_pProcessor = nullptr;
    uint64_t m_selfStartNs = 0;
    Clock::time_point m_deadline;
    std::mutex m_mtxSpawn;
    RecentPids m_recent;
    std::atomic<bool> m_bStop{false};
};

TEST(ChurnSoak, ProcessesAndContainersComeAndGoWhileEveryThreadRuns)
{
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root for cgroups";
    }
    if (CgroupDir::V1Mount("devices").empty() && CgroupDir::V2Mount().empty()) {
        GTEST_SKIP() << "no cgroup hierarchy to make container cgroups in";
    }
    // A short first round: whatever the host creates once and keeps (its timer
    // thread, loaded libraries' descriptors) is in place before the counts.
    {
        Figures warm;
        ChurnSoak({20, 2, 5}, warm).Run();
        if (HasFatalFailure()) {
            return;
        }
    }
    const size_t fdsBefore = CountEntries("/proc/self/fd");
    const size_t threadsBefore = CountEntries("/proc/self/task");

    Figures fig;
    const Limits limits = {EnvInt("PROCMNG_SOAK_PROCESSES", 3000), EnvInt("PROCMNG_SOAK_CONTAINERS", 150),
                           EnvInt("PROCMNG_SOAK_SECONDS", 60)};
    ChurnSoak(limits, fig).Run();

    EXPECT_EQ(fdsBefore, CountEntries("/proc/self/fd")) << "file descriptors left open";
    EXPECT_EQ(threadsBefore, CountEntries("/proc/self/task")) << "threads left running";
    EXPECT_GT(fig.processes.load(), 0u);
    printf("soak: %.1f s, %llu processes (%llu containers, %llu attributed), %llu pids reused, "
           "%llu events, %llu lookups, %llu snapshots, peak table %zu records, %llu bus messages, "
           "peak RSS %llu kB\n",
           fig.seconds, static_cast<unsigned long long>(fig.processes.load()),
           static_cast<unsigned long long>(fig.containers.load()),
           static_cast<unsigned long long>(fig.registered.load()),
           static_cast<unsigned long long>(fig.reusedPids.load()),
           static_cast<unsigned long long>(fig.events.load()),
           static_cast<unsigned long long>(fig.lookups.load()),
           static_cast<unsigned long long>(fig.snapshots.load()), fig.peakTable.load(),
           static_cast<unsigned long long>(fig.busMessages),
           static_cast<unsigned long long>(StatusKb("VmHWM:")));
}

}  // namespace
