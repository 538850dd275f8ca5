// Runtime detection: kernel support, the probe order and its gate, the engine
// version rule, the kubelet's runtime endpoint, CRI endpoints, cgroup roots.
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/ChildProcess.h"
#include "support/FakeEngine.h"
#include "tests/runtime/RuntimeFixture.h"

using rtest::BoundSocket;

namespace {

// Name lookups see only the processes a test allows: a kubelet elsewhere on
// the machine (a real node, another test program) must not change the probe.
class Detection : public rtest::RuntimeTest {
protected:
    void SetUp() override
    {
        rtest::RuntimeTest::SetUp();
        standin::SetProcessUtil(&m_ownOnly);
    }
    rtest::OwnProcessesUtil m_ownOnly;
};

// uname answers through the calling thread's personality: UNAME26 turns the
// release into 2.6.x, PER_LINUX32 the machine into i686.
TEST_F(Detection, KernelSupportFollowsTheRunningKernel)
{
    struct utsname uts;
    ASSERT_EQ(uname(&uts), 0);
    unsigned major = 0, minor = 0;
    ASSERT_EQ(sscanf(uts.release, "%u.%u", &major, &minor), 2);
    ASSERT_NE(strstr(uts.machine, "64"), nullptr) << "test expects a 64-bit host";

    DockerContainerParser p;
    EXPECT_TRUE(p.IsSysSupportDocker());
    EXPECT_EQ(p.m_nKernelVersion, major * 256 + minor);

    int saved = personality(0xffffffff);
    struct Case {
        unsigned long persona;
        const char* line;
    } cases[] = {
        {static_cast<unsigned long>(saved) | UNAME26, "earlier than 3.8, the docker info collect not support!"},
        {PER_LINUX32, "64bit only, the docker info collect not support!"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(personality(c.persona), -1);
        standin::LogCapture log;
        DockerContainerParser refused;
        bool ok = refused.IsSysSupportDocker();
        personality(static_cast<unsigned long>(saved));
        EXPECT_FALSE(ok) << c.line;
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
        EXPECT_EQ(refused.m_nKernelVersion, 0u);
    }
}

TEST_F(Detection, RuntimeSocketMustBeASocket)
{
    BoundSocket s(m_dir + "/real.sock");
    ASSERT_TRUE(s.Ok());
    std::ofstream(m_dir + "/plain") << "x";
    symlink((m_dir + "/real.sock").c_str(), (m_dir + "/link.sock").c_str());
    EXPECT_TRUE(P::CheckRuntimeSocket(s.Path()));
    EXPECT_TRUE(P::CheckRuntimeSocket(m_dir + "/link.sock"));
    EXPECT_FALSE(P::CheckRuntimeSocket(m_dir + "/plain"));
    EXPECT_FALSE(P::CheckRuntimeSocket(m_dir));
    EXPECT_FALSE(P::CheckRuntimeSocket(m_dir + "/missing"));
}

// The version texts engines give, and how the rule (1.12 or later) reads them.
TEST_F(Detection, EngineVersionRule)
{
    FakeEngine engine("runtime");
    std::string err;
    ASSERT_TRUE(engine.Start(err)) << err;
    P::dockerAPISocket = engine.Socket();
    struct Case {
        const char* version;
        bool supported;
    } cases[] = {
        {"Docker 1.13.1", true}, {"20.10", true}, {"0.12.0", true}, {"20.10.24+dfsg1", true},
        {"1.12.0", true},        {"1.11.2", false}, {"v1.9.1", false}, {"latest", false},
    };
    standin::LogCapture table;
    for (const Case& c : cases) {
        engine.SetVersion(c.version);
        DockerContainerParser p;
        std::string version;
        EXPECT_EQ(p.GetDockerVersion(version), c.supported) << c.version;
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(p.m_strDockerVersion, c.version);
    }

    // The refusal is logged once per process, however often it happens.
    EXPECT_EQ(table.Count("unsupport docker version 1.11.2, nVer 1, nSubVer 11"), 1);
    EXPECT_EQ(table.Count("unsupport docker version"), 1);
    EXPECT_EQ(table.Count("unknow docker version latest"), 1);
    engine.SetVersion("1.11.2");
    standin::LogCapture log;
    for (int i = 0; i < 2; ++i) {
        DockerContainerParser p;
        std::string version;
        EXPECT_FALSE(p.GetDockerVersion(version));
    }
    EXPECT_EQ(log.Count("unsupport docker version"), 0) << "logged once per process";
    EXPECT_EQ(log.Count("get docker info, ret: 1.11.2"), 2);
}

TEST_F(Detection, EngineVersionIsRememberedForThreeHours)
{
    FakeEngine engine("runtime");
    std::string err;
    ASSERT_TRUE(engine.Start(err)) << err;
    P::dockerAPISocket = engine.Socket();
    engine.SetVersion("20.10.24");

    DockerContainerParser p;
    std::string v;
    ASSERT_TRUE(p.GetDockerVersion(v));
    engine.SetVersion("1.11.2");
    standin::AdvanceTickClock(10800000);
    v.clear();
    EXPECT_TRUE(p.GetDockerVersion(v)) << "answer of 3 hours ago still used";
    EXPECT_EQ(v, "20.10.24");
    EXPECT_EQ(engine.Requests("/info"), 1);

    standin::AdvanceTickClock(1);
    v.clear();
    EXPECT_FALSE(p.GetDockerVersion(v));
    EXPECT_EQ(engine.Requests("/info"), 2);

    // A failed request is not remembered: an engine whose socket is there
    // before its API is served (still starting) is seen at the next probe,
    // the late one a minute on, not 3 hours later.
    DockerContainerParser q;
    engine.Remove("/info");
    standin::LogCapture log;
    std::string socket;
    EXPECT_FALSE(q.CheckDockerWork(socket, true));
    EXPECT_TRUE(log.Contains("GetDockerVersion failed to get docker info"));
    EXPECT_EQ(engine.Requests("/info"), 3);
    engine.SetVersion("20.10");
    q.m_tLastRuntimeCheck = static_cast<int64_t>(time(nullptr)) - 61;
    EXPECT_TRUE(q.CheckDockerWork(socket, true));
    EXPECT_EQ(q.GetWorkMode(), 1u);
    EXPECT_EQ(engine.Requests("/info"), 4);
    // Once answered, the answer serves.
    v.clear();
    EXPECT_TRUE(q.GetDockerVersion(v));
    EXPECT_EQ(v, "20.10");
    EXPECT_EQ(engine.Requests("/info"), 4);

    // Bodies that are not an object with a version.
    for (const char* body : {"{\"ServerVersion\":", "[1,2]", "null", "{\"ServerVersion\":20}"}) {
        DockerContainerParser r;
        engine.Set("/info", body);
        standin::LogCapture bad;
        v.clear();
        EXPECT_FALSE(r.GetDockerVersion(v)) << body;
        EXPECT_TRUE(v.empty()) << body;
        EXPECT_TRUE(bad.Contains("failed get docker info, docker version")) << body;
    }
}

// The modes are reported as numbers ("work_mode"), and every inspection picks
// its path by group: engine API for 1 and 2, the CRI client for 3 to 6.
TEST_F(Detection, WorkModeNumbersAndGroups)
{
    const struct {
        uint32_t number;
        uint32_t named;
        bool engineApi;
        bool cri;
    } modes[] = {
        {0, kWorkModeNone, false, false},      {1, kWorkModeDocker, true, false},
        {2, kWorkModeTarn, true, false},       {3, kWorkModeContainerd, false, true},
        {4, kWorkModeCriO, false, true},       {5, kWorkModeTarnCri, false, true},
        {6, kWorkModeK3s, false, true},        {7, 7, false, false},
        {UINT32_MAX, UINT32_MAX, false, false},
    };
    for (const auto& m : modes) {
        EXPECT_EQ(m.named, m.number);
        EXPECT_EQ(IsEngineApiMode(m.number), m.engineApi) << m.number;
        EXPECT_EQ(IsCriMode(m.number), m.cri) << m.number;
    }
}

TEST_F(Detection, ProbeOrderAndModes)
{
    FakeEngine engine("runtime");
    std::string err;
    ASSERT_TRUE(engine.Start(err)) << err;
    P::dockerAPISocket = engine.Socket();
    BoundSocket containerd(P::m_strCriContainerdSocket);
    ASSERT_TRUE(containerd.Ok());

    {
        // Engine and containerd both there: the engine wins when its version is good.
        engine.SetVersion("20.10.24+dfsg1");
        DockerContainerParser p;
        ASSERT_TRUE(p.IsSysSupportDocker());
        standin::LogCapture log;
        std::string socket;
        ASSERT_TRUE(p.CheckDockerWork(socket));
        EXPECT_EQ(p.GetWorkMode(), 1u);
        EXPECT_EQ(socket, engine.Socket());
        EXPECT_TRUE(log.Contains("container mode: docker, version: 20.10.24+dfsg1"));
        EXPECT_FALSE(p.m_bDockerWithCri);
    }
    {
        // An engine refused by its version ends the probe: containerd is not tried.
        engine.SetVersion("1.11.2");
        DockerContainerParser p;
        ASSERT_TRUE(p.IsSysSupportDocker());
        std::string socket;
        EXPECT_FALSE(p.CheckDockerWork(socket));
        EXPECT_EQ(p.GetWorkMode(), 0u);
    }
    P::dockerAPISocket = m_dir + "/no-engine.sock";
    {
        // Kernels before 3.10 never get a CRI runtime from the probe.
        DockerContainerParser p;
        p.m_nKernelVersion = 777;
        std::string socket;
        EXPECT_FALSE(p.CheckDockerWork(socket));
        p.m_nKernelVersion = 778;
        p.m_tLastRuntimeCheck = 0;
        standin::LogCapture log;
        ASSERT_TRUE(p.CheckDockerWork(socket));
        EXPECT_EQ(p.GetWorkMode(), 3u);
        EXPECT_EQ(socket, P::m_strCriContainerdSocket);
        EXPECT_TRUE(log.Contains("container mode: containerd"));
        // Once known, the mode answers without probing again.
        P::m_strCriContainerdSocket = m_dir + "/moved.sock";
        socket.clear();
        EXPECT_TRUE(p.CheckDockerWork(socket));
        EXPECT_EQ(socket, m_dir + "/moved.sock");
        P::m_strCriContainerdSocket = containerd.Path();
    }
    // The rest of the order: tarn before the CRI sockets, then tarncri, crio, k3s.
    P::m_strCriContainerdSocket = m_dir + "/no-containerd.sock";
    auto tarn = std::make_unique<BoundSocket>(P::tarnAPISocket);
    auto tarncri = std::make_unique<BoundSocket>(P::m_strCriTarnSocket);
    auto crio = std::make_unique<BoundSocket>(P::m_strCriCriOSocket);
    auto k3s = std::make_unique<BoundSocket>(P::m_strCriK3sSocket);
    ASSERT_TRUE(tarn->Ok() && tarncri->Ok() && crio->Ok() && k3s->Ok());
    struct Step {
        std::unique_ptr<BoundSocket>* removeAfter;
        uint32_t mode;
        const char* line;
    } steps[] = {
        {&tarn, 2, "container mode: tarn"},
        {&tarncri, 5, "container mode: tarncri"},
        {&crio, 4, "container mode: crio"},
        {&k3s, 6, "container mode: k3s"},
    };
    for (const Step& s : steps) {
        DockerContainerParser p;
        p.m_nKernelVersion = 1000;
        standin::LogCapture log;
        std::string socket;
        ASSERT_TRUE(p.CheckDockerWork(socket)) << s.line;
        EXPECT_EQ(p.GetWorkMode(), s.mode) << s.line;
        EXPECT_EQ(socket, (*s.removeAfter)->Path());
        EXPECT_TRUE(log.Contains(s.line));
        s.removeAfter->reset();
    }
}

TEST_F(Detection, FailedProbeWaitsTwoHours)
{
    DockerContainerParser p;
    p.m_nKernelVersion = 1000;
    std::string socket;
    time_t start = time(nullptr);
    EXPECT_FALSE(p.CheckDockerWork(socket));
    EXPECT_GE(p.m_tLastRuntimeCheck, static_cast<int64_t>(start));

    // A socket that appears after a failed probe is not seen before 7200 s.
    BoundSocket tarn(P::tarnAPISocket);
    ASSERT_TRUE(tarn.Ok());
    p.m_tLastRuntimeCheck = static_cast<int64_t>(time(nullptr)) - 7199 + 5;
    EXPECT_FALSE(p.CheckDockerWork(socket));
    EXPECT_EQ(p.GetWorkMode(), 0u);
    p.m_tLastRuntimeCheck = static_cast<int64_t>(time(nullptr)) - 7201;
    EXPECT_TRUE(p.CheckDockerWork(socket));
    EXPECT_EQ(p.GetWorkMode(), 2u);
}

TEST_F(Detection, KubeletConfigValues)
{
    using Lines = std::list<std::string>;
    struct Case {
        Lines lines;
        bool found;
        std::string value;
    } cases[] = {
        {{"containerRuntimeEndpoint: \"unix:///run/crio/crio.sock\" # CRI-O"}, true,
         "unix:///run/crio/crio.sock"},
        {{"  containerRuntimeEndpoint :  'unix:///a b.sock'  "}, true, "unix:///a b.sock"},
        {{"containerRuntimeEndpoint: unix:///x.sock   # comment"}, true, "unix:///x.sock"},
        {{"# containerRuntimeEndpoint: unix:///commented.sock", "", "other: 1",
          "containerRuntimeEndpoint: unix:///second.sock"},
         true, "unix:///second.sock"},
        {{"containerRuntimeEndpoint:", "containerRuntimeEndpoint: unix:///later.sock"}, false, ""},
        {{"containerRuntimeEndpoint: \"unclosed"}, true, "\"unclosed"},
        {{"containerRuntimeEndpoint: \"\""}, false, ""},
        {{"containerRuntimeEndpointX: unix:///y.sock", "no colon here"}, false, ""},
    };
    for (const Case& c : cases) {
        std::string value;
        EXPECT_EQ(P::ReadKubeletConfigValue(c.lines, "containerRuntimeEndpoint", value), c.found)
            << c.lines.front();
        EXPECT_EQ(value, c.value) << c.lines.front();
    }
}

// A real process whose command name is "kubelet": bash started through a link
// of that name, its options given after the script so bash never reads them.
// It waits on a FIFO with builtins only, so no child outlives it.
class Kubelet {
public:
    Kubelet(const std::string& dir, const std::vector<std::string>& options)
    {
        std::string link = dir + "/kubelet";
        symlink("/bin/bash", link.c_str());
        std::string fifo = dir + "/kubelet.fifo";
        mkfifo(fifo.c_str(), 0600);
        std::vector<std::string> argv = {link, "-c", "exec 3<>'" + fifo + "'; read -t 600 -u 3 x; true"};
        argv.insert(argv.end(), options.begin(), options.end());
        m_child.reset(new ChildProcess(argv));
        m_ok = m_child->WaitExec();
    }
    bool Ok() const { return m_ok; }
    uint32_t Pid() const { return static_cast<uint32_t>(m_child->Pid()); }

private:
    std::unique_ptr<ChildProcess> m_child;
    bool m_ok = false;
};

TEST_F(Detection, KubeletRuntimeEndpointOption)
{
    // The containerd socket named by the kubelet, not the configured default.
    mkdir((m_dir + "/run").c_str(), 0700);
    BoundSocket cri(m_dir + "/run/containerd.sock");
    ASSERT_TRUE(cri.Ok());
    std::ofstream(m_dir + "/ca.crt") << "not checked here";
    Kubelet kubelet(m_dir, {"--client-ca-file=" + m_dir + "/ca.crt",
                            "--container-runtime-endpoint=unix://" + cri.Path(), "--v=2"});
    ASSERT_TRUE(kubelet.Ok());
    rtest::OwnProcessesUtil util;
    util.Allow(kubelet.Pid());
    standin::SetProcessUtil(&util);

    DockerContainerParser p;
    p.m_nKernelVersion = 1000;
    standin::LogCapture log;
    std::string socket;
    ASSERT_TRUE(p.CheckDockerWork(socket));
    EXPECT_EQ(p.GetWorkMode(), 3u);
    EXPECT_EQ(socket, cri.Path());
    EXPECT_EQ(p.m_strK8sRuntimeEndpoint, cri.Path());
    EXPECT_EQ(p.m_strK8sCaFile, m_dir + "/ca.crt");
    EXPECT_TRUE(log.Contains("K8s parse runtime endpoint unix://" + cri.Path()));
    EXPECT_TRUE(log.Contains("container mode (k8s): containerd"));
    EXPECT_FALSE(p.m_bDockerWithCri);
    std::string url;
    ASSERT_TRUE(p.GetCriEndPoint(url));
    EXPECT_EQ(url, "unix://" + cri.Path());

    // The same kubelet beside an engine socket: CRI mode, engine kept for fallback.
    BoundSocket engine(P::dockerAPISocket);
    ASSERT_TRUE(engine.Ok());
    DockerContainerParser q;
    q.m_nKernelVersion = 1000;
    ASSERT_TRUE(q.CheckDockerWork(socket));
    EXPECT_EQ(q.GetWorkMode(), 3u);
    EXPECT_TRUE(q.m_bDockerWithCri);
}

TEST_F(Detection, KubeletConfigFileAsTwoTokens)
{
    mkdir((m_dir + "/crio").c_str(), 0700);
    BoundSocket crio(m_dir + "/crio/crio.sock");
    ASSERT_TRUE(crio.Ok());
    std::ofstream(m_dir + "/ca.pem") << "x";
    std::ofstream(m_dir + "/config.yaml")
        << "apiVersion: kubelet.config.k8s.io/v1beta1\n"
        << "# containerRuntimeEndpoint: unix:///elsewhere.sock\n"
        << "clientCAFile: " << m_dir << "/missing-ca.pem\n"
        << "containerRuntimeEndpoint: \"unix://" << crio.Path() << "\" # the CRI-O socket\n";
    std::ofstream(m_dir + "/config2.yaml") << "clientCAFile: '" << m_dir << "/ca.pem'\n";
    // "--config" followed by an option: that option is a token of its own.
    Kubelet kubelet(m_dir, {"--config", "--config=" + m_dir + "/config2.yaml", "--config",
                            m_dir + "/config.yaml"});
    ASSERT_TRUE(kubelet.Ok());
    rtest::OwnProcessesUtil util;
    util.Allow(kubelet.Pid());
    standin::SetProcessUtil(&util);

    DockerContainerParser p;
    uint32_t mode = 0;
    std::string socket;
    standin::LogCapture log;
    ASSERT_TRUE(p.CheckK8sContainerRuntime(mode, socket));
    EXPECT_EQ(mode, 4u);
    EXPECT_EQ(socket, P::m_strCriCriOSocket) << "CRI-O uses the configured socket";
    EXPECT_EQ(p.m_strK8sRuntimeEndpoint, crio.Path());
    EXPECT_EQ(p.m_strK8sCaFile, m_dir + "/ca.pem") << "a CA path that is no file is dropped";
    EXPECT_TRUE(log.Contains("K8s parse runtime endpoint from config unix://" + crio.Path()));
}

TEST_F(Detection, KubeletEndpointsThatDoNotCount)
{
    std::ofstream(m_dir + "/containerd.sock.txt") << "a file, not a socket";
    BoundSocket other(m_dir + "/other.sock");
    ASSERT_TRUE(other.Ok());
    Kubelet kubelet(m_dir, {"--container-runtime=docker",
                            "--container-runtime-endpoint=unix://" + m_dir + "/containerd.sock.txt",
                            "--containerd=" + other.Path()});
    ASSERT_TRUE(kubelet.Ok());
    rtest::OwnProcessesUtil util;
    util.Allow(kubelet.Pid());
    standin::SetProcessUtil(&util);

    DockerContainerParser p;
    uint32_t mode = 0;
    std::string socket;
    EXPECT_FALSE(p.CheckK8sContainerRuntime(mode, socket));
    // The docker option alone names the engine but takes no endpoint.
    EXPECT_EQ(mode, 1u);
    EXPECT_EQ(socket, P::dockerAPISocket);
    EXPECT_TRUE(p.m_strK8sRuntimeEndpoint.empty());

    // Without a kubelet there is nothing to read.
    rtest::OwnProcessesUtil none;
    standin::SetProcessUtil(&none);
    mode = 0;
    EXPECT_FALSE(p.CheckK8sContainerRuntime(mode, socket));
    EXPECT_EQ(mode, 0u);
}

TEST_F(Detection, CriEndpointPerMode)
{
    BoundSocket k8s(m_dir + "/k8s-containerd.sock");
    ASSERT_TRUE(k8s.Ok());
    // containerd found at a socket of its own, and no kubelet names one.
    BoundSocket detected(m_dir + "/detected-containerd.sock");
    ASSERT_TRUE(detected.Ok());
    P::m_strCriContainerdSocket = detected.Path();
    struct Case {
        uint32_t mode;
        std::string endpoint;
        std::string url;
    } cases[] = {
        {3, k8s.Path(), "unix://" + k8s.Path()},
        {3, "", "unix://" + detected.Path()},
        {4, "", "unix:///var/run/crio/crio.sock"},
        {5, "", "unix:///var/run/tarncri.sock"},
        {6, "", "unix:///run/k3s/containerd/containerd.sock"},
    };
    for (const Case& c : cases) {
        DockerContainerParser p;
        p.m_nWorkMode = c.mode;
        p.m_strK8sRuntimeEndpoint = c.endpoint;
        std::string url;
        EXPECT_TRUE(p.GetCriEndPoint(url)) << c.mode;
        EXPECT_EQ(url, c.url);
    }
    // Mode 3 whose endpoints are no sockets, and mode 0, give nothing.
    P::m_strCriContainerdSocket = m_dir + "/gone-containerd.sock";
    for (uint32_t mode : {0u, 3u}) {
        DockerContainerParser p;
        p.m_nWorkMode = mode;
        p.m_strK8sRuntimeEndpoint = m_dir + "/gone.sock";
        std::string url;
        EXPECT_FALSE(p.GetCriEndPoint(url)) << mode;
        EXPECT_TRUE(url.empty());
    }
}

// The cgroup roots are read once; first calls may race from several threads.
TEST_F(Detection, CgroupRootsAndV2FlagUnderConcurrentFirstCalls)
{
    std::atomic<int> go(0);
    std::vector<std::thread> threads;
    std::vector<int> v2(8, -1);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            while (go.load() == 0) {
            }
            if (i % 2 == 1) {
                EXPECT_TRUE(P::GetCGroupRootPath());
            }
            v2[static_cast<size_t>(i)] = P::IsCGroupV2Enable() ? 1 : 0;
        });
    }
    go.store(1);
    for (auto& t : threads) {
        t.join();
    }
    for (int r : v2) {
        EXPECT_EQ(r, v2[0]);
    }

    // What the mount table of this process says, read independently.
    std::string v1Root, v2Root;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        size_t sep = line.find(" - ");
        std::istringstream head(line.substr(0, sep));
        std::string f[5];
        for (auto& s : f) {
            head >> s;
        }
        std::string tail = line.substr(sep + 3);
        if (tail.compare(0, 8, "cgroup2 ") == 0 && v2Root.empty()) {
            v2Root = f[4];
        } else if (tail.compare(0, 7, "cgroup ") == 0 && line.find("cgroup/devices") != std::string::npos) {
            v1Root = f[4];
        }
    }
    EXPECT_EQ(P::m_strCgroupV1Root, v1Root);
    EXPECT_EQ(P::m_strCgroupV2Root, v2Root);
    bool controllers = !v2Root.empty() && access((v2Root + "/cgroup.controllers").c_str(), F_OK) == 0;
    EXPECT_EQ(v2[0] == 1, controllers);
    EXPECT_TRUE(P::GetCGroupRootPath());
}

}  // namespace
