// Containers an agent must not miss, against private real engines: processes
// that became zombies or call themselves "vexd-...", containers that end
// before the sender's timer or while exits overflow the queue, an engine that
// starts after the agent, and podman pods. Each table row is a situation seen
// on real hosts; expected values come from the engine and /proc.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/Dockerd.h"
#include "support/Podman.h"
#include "support/SuiteEngine.h"
#include "tests/processor/ProcessorFixture.h"

namespace {

using ptest::kFakePidBase;
using ptest::WaitUntil;

std::vector<uint32_t> CgroupProcs(const std::string& dir)
{
    std::vector<uint32_t> pids;
    std::ifstream in(dir + "/cgroup.procs");
    uint32_t p = 0;
    while (in >> p) {
        pids.push_back(p);
    }
    return pids;
}

std::string ProcText(uint32_t pid, const char* file)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

char StateOf(uint32_t pid)
{
    std::string stat = ProcText(pid, "stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

bool Gone(uint32_t pid)
{
    return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
}

uint32_t ParentOf(uint32_t pid)
{
    std::string stat = ProcText(pid, "stat");
    size_t close = stat.rfind(')');
    unsigned ppid = 0;
    return close != std::string::npos && sscanf(stat.c_str() + close + 1, " %*c %u", &ppid) == 1 ? ppid : 0;
}

// Holds a process stopped for the scope (0: none).
class Stopped {
public:
    explicit Stopped(uint32_t pid) : m_pid(pid)
    {
        if (m_pid != 0) {
            kill(static_cast<pid_t>(m_pid), SIGSTOP);
        }
    }
    ~Stopped()
    {
        if (m_pid != 0) {
            kill(static_cast<pid_t>(m_pid), SIGCONT);
        }
    }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

private:
    uint32_t m_pid;
};

// Positions of the messages of a type naming the container, in bus order.
std::vector<size_t> Positions(const standin::BusCapture& bus, const std::string& type, const std::string& id)
{
    std::vector<size_t> out;
    std::vector<standin::SentMessage> all = bus.Messages();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].type == type && all[i].body.find("\"container_id\":\"" + id + "\"") != std::string::npos) {
            out.push_back(i);
        }
    }
    return out;
}

template <class Engine>
class RealScenarios : public ptest::ProcessorTest {
protected:
    static void SetUpTestSuite() { s_engine.Start("scenario", "procmng-scenario:1"); }
    static void TearDownTestSuite() { s_engine.Stop(); }
    void SetUp() override
    {
        if (!Engine::Installed()) {
            GTEST_SKIP() << Engine::SkipReason();
        }
        ASSERT_FALSE(s_engine.Failed()) << s_engine.Error();
        ProcessorTest::SetUp();
    }
    void TearDown() override
    {
        for (const std::string& id : m_started) {
            s_engine->Remove(id);
        }
        ProcessorTest::TearDown();
    }
    std::string Run(const std::vector<std::string>& args)
    {
        std::string err;
        std::string id = s_engine->Run(args, &err);
        EXPECT_FALSE(id.empty()) << err;
        if (!id.empty()) {
            m_started.push_back(id);
        }
        return id;
    }
    // The pid in the container's devices cgroup whose comm (or, when
    // cmdline is given, command line) matches.
    uint32_t FindIn(const std::string& cgroupDir, const std::string& comm, const std::string& cmdline = "")
    {
        uint32_t found = 0;
        WaitUntil([&] {
            for (uint32_t p : CgroupProcs(cgroupDir)) {
                std::string c = ProcText(p, "comm");
                std::string l = ProcText(p, "cmdline");
                if (c == comm + "\n" && (cmdline.empty() || l == cmdline)) {
                    found = p;
                }
            }
            return found != 0;
        });
        return found;
    }

    static fixture::SuiteEngine<Engine> s_engine;
    std::vector<std::string> m_started;
};

template <class Engine>
fixture::SuiteEngine<Engine> RealScenarios<Engine>::s_engine;

using DockerScenarios = RealScenarios<Dockerd>;
using PodmanScenarios = RealScenarios<Podman>;

// A process keeps its container while it is one of the container's: after
// it exited unreaped (v1 lines "/" while "0::" keeps the path) and when it
// named itself like a sandbox shim.
TEST_F(DockerScenarios, ProcessesKeepTheirContainer)
{
    P::dockerAPISocket = s_engine->Socket();
    CDockerProcessor& proc = StartProcessor();
    const std::string id = Run({"procmng-scenario:1", "sleep", "3600"});
    ASSERT_FALSE(id.empty());
    const uint32_t init = static_cast<uint32_t>(s_engine->InitPid(id));
    const std::string dir = CgroupDir::V1Mount("devices") + s_engine->CgroupParent() + "/" + id;
    std::string out;

    struct Case {
        const char* what;
        const char* script;    // run by docker exec -d
        const char* comm;      // of the process to look up
        std::string cmdline;   // of it while alive ("" any)
        bool zombie;           // looked up again once it is a zombie
    } cases[] = {
        {"exited, not yet reaped", "sleep 2 & exec sleep 3602", "sleep", std::string("sleep\0" "2\0", 8), true},
        {"named like a sandbox shim", "echo -n vexd-probe > /proc/self/comm; while :; do sleep 1; done",
         "vexd-probe", "", false},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(s_engine->Docker({"exec", "-d", id, "sh", "-c", k.script}, &out), 0) << out;
        const uint32_t pid = FindIn(dir, k.comm, k.cmdline);
        ASSERT_NE(pid, 0u) << k.what;
        DockerInfo info;
        EXPECT_EQ(proc.TryGetDockerInfoByPid(pid, "", "", info, ""), init) << k.what;
        EXPECT_EQ(info.m_strId, id) << k.what;
        if (k.zombie) {
            ASSERT_TRUE(WaitUntil([&] { return StateOf(pid) == 'Z'; })) << k.what;
            DockerInfo again;
            EXPECT_EQ(proc.TryGetDockerInfoByPid(pid, "", "", again, ""), init) << k.what;
            EXPECT_EQ(again.m_strId, id) << k.what;
        }
        uint32_t mapped = 0;
        EXPECT_TRUE(Registered(pid, &mapped)) << k.what;
        EXPECT_EQ(mapped, init) << k.what;
    }
}

// A container that ends is announced once, before its stop message, however
// its end was learnt: by an exit pass before the sender's timer ran, by the
// timer after its init exited but before the pass, or with its exit lost to
// a full exit queue.
TEST_F(DockerScenarios, ContainersLeaveAnnouncedOnce)
{
    P::dockerAPISocket = s_engine->Socket();
    CDockerProcessor& proc = StartProcessor();
    CDockerMetaSender* sender = CSingleton<CDockerMetaSender>::m_pInstance;
    ASSERT_NE(sender, nullptr);
    standin::BusCapture bus;

    enum Learnt { kPassFirst, kTimerFirst, kQueueFull };
    struct Case {
        const char* what;
        Learnt learnt;
    } cases[] = {
        {"exit pass before the timer", kPassFirst},
        {"timer after the exit, before the pass", kTimerFirst},
        {"exit lost to a full queue", kQueueFull},
    };
    uint32_t refused = 0;
    for (const Case& k : cases) {
        if (k.learnt != kQueueFull) {
            sender->UnInit();  // the timer has not come round yet
        }
        const std::string id = Run({"procmng-scenario:1", "sh", "-c", "sleep 1"});
        ASSERT_FALSE(id.empty());
        const uint32_t init = static_cast<uint32_t>(s_engine->InitPid(id));
        ASSERT_NE(init, 0u);
        DockerInfo info;
        ASSERT_EQ(proc.TryGetDockerInfoByPid(init, "", "", info, ""), init) << k.what;
        if (k.learnt == kQueueFull) {
            standin::FireTimersNow();
            ASSERT_TRUE(WaitUntil([&] { return !Positions(bus, "T_MSG_CONTAINER_META", id).empty(); }));
            // The host's exits fill the queue; the container's own is among the refused.
            for (uint32_t i = 0; i < 4200; ++i) {
                proc.ProcExitEventCallBack(kFakePidBase + i);
            }
            refused += 4200 - 4097;
        }
        ASSERT_TRUE(WaitUntil([&] { return Gone(init); })) << k.what;
        if (k.learnt != kQueueFull) {
            proc.ProcExitEventCallBack(init);
        }
        if (k.learnt == kTimerFirst) {
            ASSERT_TRUE(sender->Init());
            standin::FireTimersNow();
            ASSERT_TRUE(WaitUntil([&] { return !Positions(bus, "T_MSG_CONTAINER_META", id).empty(); }))
                << k.what;
        }
        standin::AdvanceTickClock(10001);
        ASSERT_TRUE(WaitUntil([&] { return !Positions(bus, "T_MSG_CONTAINER_STOP", id).empty(); })) << k.what;
        if (k.learnt == kPassFirst) {
            ASSERT_TRUE(sender->Init());
        }
        standin::FireTimersNow();
        standin::FireTimersNow();
        std::vector<size_t> metas = Positions(bus, "T_MSG_CONTAINER_META", id);
        std::vector<size_t> stops = Positions(bus, "T_MSG_CONTAINER_STOP", id);
        ASSERT_EQ(metas.size(), 1u) << k.what;
        ASSERT_EQ(stops.size(), 1u) << k.what;
        EXPECT_LT(metas[0], stops[0]) << k.what;
        EXPECT_NE(bus.Messages()[metas[0]].body.find("\"container_initpid\":" + std::to_string(init) + ","),
                  std::string::npos)
            << k.what;
    }
    const std::string monitor = proc.GetMonitorInfo();
    EXPECT_NE(monitor.find(",Exit_Overflow:" + std::to_string(refused)), std::string::npos) << monitor;
}

// A container that ended before anyone asked about it is inspected still,
// its short-lived process attributed from the cgroup text its exec carried,
// and it is announced once and stopped: whether the engine still keeps it
// (no --rm) or is about to remove it (--rm; its shim is held so that the
// engine has not yet seen the exit). A pid now used by another process is
// not answered for it.
TEST_F(DockerScenarios, EndedContainersAreInspectedAndTheirProcessesAttributed)
{
    P::dockerAPISocket = s_engine->Socket();
    CDockerProcessor& proc = StartProcessor();
    standin::BusCapture bus;
    std::string out;

    struct Case {
        const char* what;
        bool rm;
        bool holdShim;  // the engine has not seen the exit: the init stays unreaped
    } cases[] = {
        {"ended, still kept by the engine", false, false},
        {"--rm, the engine has not yet seen it end", true, true},
    };
    std::string keptId;  // the container the engine still keeps
    std::string keptText;
    for (const Case& k : cases) {
        std::vector<std::string> args;
        if (k.rm) {
            args.push_back("--rm");
        }
        args.insert(args.end(), {"procmng-scenario:1", "sleep", "3600"});
        const std::string id = Run(args);
        ASSERT_FALSE(id.empty()) << k.what;
        const uint32_t init = static_cast<uint32_t>(s_engine->InitPid(id));
        ASSERT_NE(init, 0u) << k.what;
        ASSERT_EQ(s_engine->Docker({"inspect", "-f", "{{.Name}}", id}, &out), 0) << out;
        const std::string name = out.substr(1, out.find_last_not_of("\n"));
        // What the exec event carried while the process ran.
        const std::string text = ProcText(init, "cgroup");
        {
            Stopped shim(k.holdShim ? ParentOf(init) : 0);
            ASSERT_EQ(kill(static_cast<pid_t>(init), SIGKILL), 0) << k.what;
            if (k.holdShim) {
                ASSERT_TRUE(WaitUntil([&] { return StateOf(init) == 'Z'; })) << k.what;
            } else {
                ASSERT_TRUE(WaitUntil([&] {
                    return Gone(init) && s_engine->Docker({"inspect", "-f", "{{.State.Status}}", id}, &out) == 0 &&
                           out == "exited\n";
                })) << k.what << ": " << out;
            }
            CProcInfo* rec = ExecRecord(init, text, "sleep");
            ASSERT_NE(rec, nullptr) << k.what;
            m_pMng->GetDockerByPid(init, rec);
            EXPECT_EQ(rec->m_strContainerId, id) << k.what;
            EXPECT_EQ(rec->m_strImage, "procmng-scenario:1") << k.what;
            EXPECT_EQ(rec->m_strContainerName, name) << k.what;
            EXPECT_EQ(rec->m_strHostPath, "") << k.what << ": its init pid may be another's by now";
            m_pMng->PutProcInfo(rec);
        }
        EXPECT_FALSE(Registered(init)) << k.what << ": no pid of it is registered";
        // Asked again, as for the next process of the container: the same
        // record, and nothing more on the bus.
        DockerInfo again;
        EXPECT_EQ(proc.TryGetDockerInfoByPid(init, text, "", again, "sleep"), init) << k.what;
        EXPECT_EQ(again.m_strId, id) << k.what;
        std::vector<size_t> metas = Positions(bus, "T_MSG_CONTAINER_META", id);
        std::vector<size_t> stops = Positions(bus, "T_MSG_CONTAINER_STOP", id);
        ASSERT_EQ(metas.size(), 1u) << k.what;
        ASSERT_EQ(stops.size(), 1u) << k.what;
        EXPECT_LT(metas[0], stops[0]) << k.what;
        const std::string body = bus.Messages()[metas[0]].body;
        EXPECT_NE(body.find("\"container_name\":\"" + name + "\""), std::string::npos) << body;
        EXPECT_NE(body.find("\"container_initpid\":" + std::to_string(init) + ","), std::string::npos) << body;
        if (!k.rm) {
            keptId = id;
            keptText = text;
        }
    }

    // The text names an ended container, the pid is a live process elsewhere.
    ChildProcess other({"sleep", "100000"});
    ASSERT_TRUE(other.WaitExec());
    DockerInfo none;
    EXPECT_EQ(proc.TryGetDockerInfoByPid(static_cast<uint32_t>(other.Pid()), keptText, "", none, "sleep"), 0u);
    EXPECT_EQ(proc.TryGetDockerInfoByPid(static_cast<uint32_t>(other.Pid()), keptText, keptId, none, "sleep"), 0u);
    // Nor by the ended record's own lookup, which the lookups above fall back to.
    EXPECT_FALSE(proc.GetEndedContainerByPid(static_cast<uint32_t>(other.Pid()), keptText, keptId, none));
}

// The agent started first: while no engine is known the host is probed
// again at most once a minute, and only when a cgroup text names a container.
TEST_F(DockerScenarios, EngineStartedAfterTheAgent)
{
    const std::string late = m_strDir + "/late.sock";
    P::dockerAPISocket = late;
    CDockerProcessor& proc = MakeProcessor(true);
    proc.SetEnableProc(true);
    std::string socket;
    EXPECT_FALSE(proc.m_parser.CheckDockerWork(socket, true));
    EXPECT_EQ(proc.m_parser.GetWorkMode(), 0u);
    ASSERT_EQ(symlink(s_engine->Socket().c_str(), late.c_str()), 0);
    const std::string id = Run({"procmng-scenario:1", "sleep", "3600"});
    ASSERT_FALSE(id.empty());
    const uint32_t init = static_cast<uint32_t>(s_engine->InitPid(id));

    struct Case {
        const char* what;
        int64_t sinceProbe;  // seconds since the last probe
        bool viaContainer;   // a container's process asks, or a plain caller
        bool found;
    } cases[] = {
        {"a container's process, 30 s after the probe", 30, true, false},
        {"a plain caller, 61 s after", 61, false, false},
        {"a container's process, 61 s after", 61, true, true},
    };
    for (const Case& k : cases) {
        proc.m_parser.m_tLastRuntimeCheck = static_cast<int64_t>(time(nullptr)) - k.sinceProbe;
        if (k.viaContainer) {
            EXPECT_EQ(proc.ProcessPidIfNotExist(init, "", "", ""), k.found) << k.what;
        } else {
            EXPECT_EQ(proc.m_parser.CheckDockerWork(socket), k.found) << k.what;
        }
        EXPECT_EQ(proc.m_parser.GetWorkMode(), k.found ? 1u : 0u) << k.what;
        EXPECT_EQ(Registered(init), k.found) << k.what;
    }
}

// Work mode 2: a pod's containers are named by their own scope, not by the
// pod around them, and an event text read before "runc init" joined the
// container does not stop the inspection.
TEST_F(PodmanScenarios, PodContainersAndStaleEventText)
{
    P::tarnAPISocket = s_engine->Socket();
    CDockerProcessor& proc = MakeProcessor(true);
    proc.SetEnableProc(true);
    std::string out;
    const std::string pod = s_engine->Name("pod");
    // No pause image here: the infra container runs busybox's init, which
    // stays. Without an infra container podman does not nest the pod.
    ASSERT_EQ(s_engine->Cli({"pod", "create", "--infra-image=localhost/procmng-scenario:1",
                             "--infra-command=/bin/init", "--cgroup-parent=" + s_engine->CgroupParent(),
                             "--name", pod},
                            &out),
              0)
        << out;
    std::vector<std::string> inPod;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(s_engine->Cli({"run", "-d", "--pod", pod, "procmng-scenario:1", "sleep", "3600"}, &out), 0)
            << out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
            out.pop_back();
        }
        ASSERT_GE(out.size(), 64u) << out;
        inPod.push_back(out.substr(out.size() - 64));
    }
    const std::string alone = Run({"procmng-scenario:1", "sleep", "3600"});
    ASSERT_FALSE(alone.empty());
    // What the test process itself shows: no container in it.
    const std::string stale = ProcText(static_cast<uint32_t>(getpid()), "cgroup");

    struct Case {
        const char* what;
        std::string id;
        std::string eventText;  // the cgroup text the event carried
    } cases[] = {
        {"first container of the pod", inPod[0], ""},
        {"second container of the pod", inPod[1], ""},
        {"event text of runc init", alone, stale},
    };
    for (const Case& k : cases) {
        const uint32_t init = static_cast<uint32_t>(s_engine->InitPid(k.id));
        ASSERT_NE(init, 0u) << k.what << " " << k.id;
        EXPECT_TRUE(proc.ProcessPidIfNotExist(init, k.eventText, "", "")) << k.what << "\n" << ProcText(init, "cgroup");
        DockerInfo info;
        EXPECT_TRUE(Registry()->GetDockerInfoByContainerID(k.id, info)) << k.what;
        EXPECT_EQ(info.m_nInitPid, init) << k.what;
    }
    EXPECT_EQ(ContainerCount(), 3u) << "the pod itself is no container";
    s_engine->Cli({"pod", "rm", "-f", pod}, &out);
}

}  // namespace
