// Detection, inspection and rescans against real engines: a private dockerd
// (work mode 1) and podman's engine API service (work mode 2), with busybox
// containers of chosen names, labels, environment, mounts, capabilities and
// privilege. What the library reads is checked against the engine's own
// answers and against the kernel's view of the container processes.
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "container/registry/DockerMng.h"
#include "support/ChildProcess.h"
#include "support/Dockerd.h"
#include "support/Podman.h"
#include "support/SuiteEngine.h"
#include "tests/runtime/RuntimeFixture.h"

namespace {

// Runs DockerContainerParser against live engines and compares what it reports with two
// independent sources, the engine's own client and /proc. The suite starts one engine per kind,
// and SetUp then points the parser's static socket path at it before the test body creates a
// parser. Tests start containers through Run, which records their ids for TearDown, and then let
// the parser inspect one container or rescan them all. The helpers turn client output, /proc text
// and parser records into trimmed strings, inodes and sets that can be compared directly.
std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Returns field 22 of /proc/<pid>/stat, the start time in clock ticks since boot. The pid must
// belong to a live process, because the parsing relies on the text being there.
uint64_t StartTicksOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in field 2 may itself contain spaces and parentheses, so the split starts
    // after the last ')'. Skipping two characters passes ") " and leaves field 3 as the first
    // token.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    // Each pass overwrites field, so the pass with i = 22 leaves the start time in it.
    for (int i = 3; i <= 22 && rest >> field; ++i) {
    }
    return std::stoull(field);
}

// stat follows the /proc link to the namespace itself, so two processes share an inode exactly
// when they share the namespace. A failed stat gives 0.
ino_t NsInode(pid_t pid, const char* ns)
{
    struct stat st;
    return stat(("/proc/" + std::to_string(pid) + "/ns/" + ns).c_str(), &st) == 0 ? st.st_ino : 0;
}

// The upper directory of the overlay root, as the kernel shows the mount.
std::string OverlayUpperDir(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        size_t up = line.find("upperdir=");
        // Both conditions are needed: an overlay mounted read-only has no upperdir option, and
        // other lines must not match by chance. The first line that fits wins.
        if (line.find(" - overlay ") != std::string::npos && up != std::string::npos) {
            size_t end = line.find(',', up);
            // The 9 is the length of "upperdir=". With "upperdir=/a/diff,workdir=/a/work" the
            // result is "/a/diff"; without a following comma the value runs to the end of the
            // line.
            return line.substr(up + 9, end == std::string::npos ? std::string::npos : end - up - 9);
        }
    }
    return "";
}

// A set lets tests compare containers without depending on the order in which the parser lists
// them.
std::set<std::string> Ids(const std::vector<DockerInfo>& infos)
{
    std::set<std::string> ids;
    for (const DockerInfo& i : infos) {
        ids.insert(i.m_strId);
    }
    return ids;
}

// Turns the one-id-per-line output of "ps -q" into a set comparable with Ids. Blank lines are
// dropped, so empty output gives an empty set and not one holding "".
std::set<std::string> Lines(const std::string& text)
{
    std::set<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!Trim(line).empty()) {
            out.insert(Trim(line));
        }
    }
    return out;
}

// A private engine per suite, busybox imported as testbb:latest; each test's
// containers are removed in its teardown.
template <class Kind>
class RealEngine : public rtest::RuntimeTest {
protected:
    using Engine = typename Kind::Engine;

    // s_engine is a static member of a template, so the dockerd and podman suites each have their
    // own engine.
    static void SetUpTestSuite() { s_engine.Start("runtime", "testbb:latest"); }
    static void TearDownTestSuite() { s_engine.Stop(); }
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, but TearDown still runs. m_started is empty then, so its
        // loop makes no call on the engine that is not there.
        if (!Engine::Installed()) {
            GTEST_SKIP() << Engine::SkipReason();
        }
        ASSERT_FALSE(s_engine.Failed()) << s_engine.Error();
        RuntimeTest::SetUp();
        // ApiSocket returns a reference to a static path of the parser, so this assignment
        // redirects the parsers that the test creates afterwards.
        Kind::ApiSocket() = s_engine->Socket();
        m_registry.reset(new DockerMng());
    }
    void TearDown() override
    {
        // The list may still hold a container that the test has already removed itself, as the
        // dockerd rescan test does with ids[2].
        for (const std::string& id : m_started) {
            s_engine->Remove(id);
        }
        m_registry.reset();
        RuntimeTest::TearDown();
    }

    // Starts a container and returns its id, or an empty string after recording a non-fatal
    // failure with the engine's error text. ASSERT macros cannot be used in a function that
    // returns a value, so callers must check the id themselves before going on.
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
    // "inspect -f format what" through the engine's client, trimmed.
    std::string Inspect(const std::string& what, const std::string& format)
    {
        std::string out;
        Kind::Cli(*s_engine, {"inspect", "-f", format, what}, &out);
        return Trim(out);
    }

    static inline fixture::SuiteEngine<Engine> s_engine;
    std::unique_ptr<DockerMng> m_registry;
    std::vector<std::string> m_started;
};

// Work mode 1: the socket the parser asks first, the docker client.
struct DockerdKind {
    using Engine = Dockerd;
    static std::string& ApiSocket() { return DockerContainerParser::dockerAPISocket; }
    static int Cli(Dockerd& e, const std::vector<std::string>& args, std::string* out)
    {
        return e.Docker(args, out);
    }
};

// Work mode 2: podman's engine API service and the podman client.
struct PodmanKind {
    using Engine = Podman;
    // Podman's service takes the place of the tarn socket, which is why the podman tests expect
    // mode 2 and the log text "container mode: tarn".
    static std::string& ApiSocket() { return DockerContainerParser::tarnAPISocket; }
    static int Cli(Podman& e, const std::vector<std::string>& args, std::string* out) { return e.Cli(args, out); }
};

// ---------------------------------------------------------------- dockerd

using RealDockerd = RealEngine<DockerdKind>;

TEST_F(RealDockerd, DetectsTheEngine)
{
    DockerContainerParser p;
    ASSERT_TRUE(p.IsSysSupportDocker());
    // A capture holds only what is logged during its lifetime, so it must exist before the probe
    // writes its mode line.
    standin::LogCapture log;
    std::string socket;
    ASSERT_TRUE(p.CheckDockerWork(socket));
    EXPECT_EQ(p.GetWorkMode(), 1u);
    EXPECT_EQ(socket, s_engine->Socket());
    std::string version;
    std::string out;
    s_engine->Docker({"version", "-f", "{{.Server.Version}}"}, &out);
    EXPECT_TRUE(log.Contains("container mode: docker, version: " + Trim(out))) << Trim(out);
    EXPECT_EQ(p.m_strDockerVersion, Trim(out));
}

TEST_F(RealDockerd, InspectedRecordMatchesEngineAndKernel)
{
    mkdir((m_dir + "/rw").c_str(), 0755);
    mkdir((m_dir + "/ro").c_str(), 0755);
    const std::string name = s_engine->Name("web");
    // FOO=bar and the read-only mount are given so that their absence from the record can be
    // checked. The pod uid label, the Kubernetes variable, PATH and the writable mount must all
    // come through.
    std::string id = Run({"--name", name, "--label", "app=test", "--label", "io.kubernetes.pod.uid=uid-42",
                          "-e", "FOO=bar", "-e", "KUBERNETES_SERVICE_HOST=10.96.0.1", "-e", "PATH=/bin:/usr/bin",
                          "-v", m_dir + "/rw:/data",
                          "-v", m_dir + "/ro:/config:ro", "--cap-add", "NET_ADMIN", "--cap-add", "SYS_PTRACE",
                          "--hostname", "webhost", "-w", "/tmp", "testbb:latest", "sleep", "3600"});
    ASSERT_FALSE(id.empty());
    const pid_t init = s_engine->InitPid(id);
    // The /proc helpers below need a real process, so the test stops here without one.
    ASSERT_GT(init, 0);

    DockerContainerParser p;
    ASSERT_TRUE(p.IsSysSupportDocker());
    DockerInfo info;
    uint32_t status = 0;
    // The process that led to the inspection is a child of the init process.
    ASSERT_EQ(p.CreateDockerInfoByID(id, static_cast<uint32_t>(init), info, status, "", "sleep"),
              static_cast<uint32_t>(init));
    EXPECT_EQ(status, 0u);
    // Nothing here called CheckDockerWork, so the inspection has to settle the work mode itself.
    EXPECT_EQ(p.GetWorkMode(), 1u);

    EXPECT_EQ(info.m_strId, id);
    EXPECT_EQ(info.m_strName, name) << "without the engine's leading /";
    EXPECT_EQ(info.m_strLocalImageId, Inspect(id, "{{.Image}}"));
    EXPECT_EQ(info.m_strImage, "testbb:latest");
    EXPECT_EQ(info.m_strImageId, info.m_strLocalImageId) << "an imported image has no digest";
    EXPECT_EQ(info.m_nInitPid, static_cast<uint32_t>(init));
    // A pid can be reused after its process ends; pid and start time together tell the two
    // processes apart.
    EXPECT_EQ(info.m_ulInitStartTime, StartTicksOf(init));
    EXPECT_EQ(info.m_llNsNum, static_cast<int64_t>(NsInode(init, "net")));
    EXPECT_EQ(info.m_llMntNsNum, static_cast<int64_t>(NsInode(init, "mnt")));
    // Shows that the equality above means something: with host networking the container and this
    // test would have the same inode.
    EXPECT_NE(info.m_llNsNum, static_cast<int64_t>(NsInode(getpid(), "net"))) << "own network namespace";
    EXPECT_NE(info.m_llMntNsNum, static_cast<int64_t>(NsInode(getpid(), "mnt")));
    // This is the text readlink gives for /proc/<pid>/ns/mnt, for example "mnt:[4026532201]".
    EXPECT_EQ(info.m_strMntNsLink, "mnt:[" + std::to_string(NsInode(init, "mnt")) + "]");
    EXPECT_EQ(info.m_strCgroup, s_engine->CgroupParent() + "/" + id);
    EXPECT_EQ(info.m_nCgroupVersion, 1u);
    // ASSERT, not EXPECT, because the next lines index element 0.
    ASSERT_EQ(info.m_vecVolumes.size(), 1u) << "the read-only mount is no volume";
    EXPECT_EQ(info.m_vecVolumes[0].m_strSource, m_dir + "/rw");
    EXPECT_EQ(info.m_vecVolumes[0].m_strDestination, "/data");
    EXPECT_EQ(info.m_vecArgs, (std::vector<std::string>{"sleep", "3600"}));
    std::set<std::string> envs(info.m_vecEnvs.begin(), info.m_vecEnvs.end());
    EXPECT_EQ(envs.count("KUBERNETES_SERVICE_HOST=10.96.0.1"), 1u);
    EXPECT_EQ(envs.count("PATH=/bin:/usr/bin"), 1u);
    // Three variables were passed with -e; FOO is the one filtered out.
    EXPECT_EQ(info.m_vecEnvs.size(), 2u) << "PATH and the Kubernetes entry only";
    for (const std::string& e : info.m_vecEnvs) {
        // rfind with position 0 can match only at the start, so this is a prefix test: "MYPATH=/x"
        // would not pass as PATH.
        EXPECT_TRUE(e.rfind("PATH=", 0) == 0 || e.rfind("KUBERNETES_SERVICE_HOST=", 0) == 0) << e;
    }
    EXPECT_EQ(info.m_strHostName, "webhost");
    EXPECT_EQ(info.m_strWorkDir, "/tmp");
    EXPECT_EQ(info.m_strPodUid, "uid-42");
    EXPECT_EQ(info.m_strStartTime, Inspect(id, "{{.State.StartedAt}}"));
    EXPECT_EQ(info.m_strFsType, "overlay2");
    EXPECT_EQ(info.m_strUpperDir, OverlayUpperDir(init));
    // OverlayUpperDir returns an empty string when it finds no overlay, so without this check two
    // empty values would count as a match.
    EXPECT_FALSE(info.m_strUpperDir.empty());
    EXPECT_FALSE(info.m_bPrivileged);
    EXPECT_EQ(info.m_strCapAdd, "NET_ADMIN,SYS_PTRACE");
    EXPECT_TRUE(info.m_bComplete);
    // The container's mount table: its overlay root in neither set.
    EXPECT_TRUE(info.m_bNfsScanned);
    EXPECT_EQ(info.m_setMntDirs.count("/"), 0u);
    EXPECT_EQ(info.m_setMntDirs.count("/proc"), 1u);
    EXPECT_TRUE(info.m_setNfsDirs.empty());

    // The container's view of its init process.
    uint32_t nsSid = 99;
    // The first process of a new PID namespace is number 1 there, and here it leads its session
    // too, so both values are 1. The 99 set beforehand would reveal an output that was never
    // written.
    EXPECT_EQ(p.GetContainerPid(static_cast<uint32_t>(init), nsSid), 1u);
    EXPECT_EQ(nsSid, 1u);
    std::string viaPid;
    EXPECT_TRUE(p.GetDockerIdByPid(static_cast<uint32_t>(init), viaPid, ""));
    EXPECT_EQ(viaPid, id);

}

// A privileged container cannot start here (the bounding set lacks
// CAP_SYS_RESOURCE), so the engine's document of a created one is read.
TEST_F(RealDockerd, PrivilegeFromTheEngineDocument)
{
    std::string out;
    ASSERT_EQ(s_engine->Docker({"create", "--name", s_engine->Name("priv"), "--privileged", "testbb:latest", "sleep",
                                "3600"},
                               &out),
              0)
        << out;
    // Takes the last line, since the client may print other text before the id. Searching from
    // size - 2 steps over the final newline: for "warn\nabc\n" the search from index 7 finds the
    // newline at 4, and Trim leaves "abc". With a single line there is no earlier newline and the
    // text is taken from 0.
    std::string id = Trim(out.substr(out.rfind('\n', out.size() - 2) == std::string::npos ? 0 : out.rfind('\n', out.size() - 2)));
    // The container was made without Run, so its id must be recorded here for TearDown to remove
    // it.
    m_started.push_back(id);
    std::string body;
    ASSERT_TRUE(enginetest::UnixHttpGet(s_engine->Socket(), "/containers/" + id + "/json", body));
    DockerContainerParser p;
    DockerInfo info;
    ASSERT_TRUE(p.ParseDockerInspect(body, info));
    EXPECT_TRUE(info.m_bPrivileged);
    EXPECT_EQ(info.m_nInitPid, 0u) << "never started";

    // Its inspection waits for a process.
    DockerInfo created;
    uint32_t status = 0;
    // Setting the mode by hand lets the inspection go straight to the engine API without a probe.
    p.m_nWorkMode = 1;
    standin::LogCapture log;
    // The engine reports pid 0 for a container that was created but not started, and the
    // inspection answers that with 0, its failure value, whatever pid the caller passed.
    EXPECT_EQ(p.CreateDockerInfoByID(id, 1, created, status, "", ""), 0u);
    EXPECT_TRUE(log.Contains("reason=zero_pid"));
}

TEST_F(RealDockerd, HostProcessesAreNoContainer)
{
    ChildProcess host({"sleep", "600"});
    // Until exec completes the child is still a copy of this test program, so the checks wait for
    // "sleep" to be in place.
    ASSERT_TRUE(host.WaitExec());
    DockerContainerParser p;
    uint32_t nsSid = 99;
    EXPECT_EQ(p.GetContainerPid(static_cast<uint32_t>(host.Pid()), nsSid), 0u);
    // For a process outside any container the session output is reset to 0, not left at the
    // caller's 99.
    EXPECT_EQ(nsSid, 0u);
    std::string id;
    EXPECT_FALSE(p.GetDockerIdByPid(static_cast<uint32_t>(host.Pid()), id, ""));
}

TEST_F(RealDockerd, RescanFindsEveryRunningContainerAndNothingElse)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(Run({"--name", s_engine->Name("scan" + std::to_string(i)), "--label", "scan=yes",
                           "testbb:latest", "sleep", "3600"}));
        ASSERT_FALSE(ids.back().empty());
    }
    // A container that stopped, and one that never started, are not running.
    ASSERT_EQ(s_engine->Docker({"rm", "-f", ids[2]}), 0);
    std::string created;
    ASSERT_EQ(s_engine->Docker({"create", "--name", s_engine->Name("created"), "testbb:latest", "true"}, &created), 0);
    m_started.push_back(Trim(created));

    DockerContainerParser p;
    ASSERT_TRUE(p.IsSysSupportDocker());
    std::map<std::string, uint32_t> found;
    ASSERT_TRUE(p.RefreshDockerIDs(found));
    for (int i = 0; i < 2; ++i) {
        // The count check must come first and be fatal, because found[...] on the next line would
        // insert a missing id with pid 0.
        ASSERT_EQ(found.count(ids[i]), 1u) << ids[i];
        EXPECT_EQ(found[ids[i]], static_cast<uint32_t>(s_engine->InitPid(ids[i])));
    }
    EXPECT_EQ(found.count(ids[2]), 0u);

    standin::LogCapture log;
    std::vector<DockerInfo> out;
    ASSERT_TRUE(p.RefreshSysCurDockers(out));
    std::string running;
    // Without --no-trunc the client shortens ids to 12 characters, and they would never equal the
    // full ids in the records.
    s_engine->Docker({"ps", "-q", "--no-trunc"}, &running);
    EXPECT_EQ(Ids(out), Lines(running));
    // The comparison with "ps" shows that parser and engine agree; this one also shows that no
    // container of an earlier test is still running.
    EXPECT_EQ(Ids(out), (std::set<std::string>{ids[0], ids[1]}));
    for (const DockerInfo& i : out) {
        EXPECT_EQ(i.m_strImage, "testbb:latest");
        EXPECT_TRUE(i.m_bComplete);
    }
    EXPECT_TRUE(log.Contains("refresh sys cur docker get image info"));
}

// A CRI mode chosen from the kubelet beside the engine: inspection falls back
// to the engine API when the CRI gives nothing.
TEST_F(RealDockerd, CriModeFallsBackToTheEngine)
{
    std::string id = Run({"--name", s_engine->Name("fallback"), "testbb:latest", "sleep", "3600"});
    ASSERT_FALSE(id.empty());
    DockerContainerParser p;
    // Versions are stored as major * 256 + minor, so 3.10 is 778, the lowest value at which the
    // probe accepts a CRI runtime. 1000 is above that limit whatever kernel the host runs.
    p.m_nKernelVersion = 1000;
    p.m_nWorkMode = 3;
    // The probe sets this flag when the kubelet names a CRI runtime while an engine socket exists
    // as well. Together with mode 3 it reproduces that state without a kubelet.
    p.m_bDockerWithCri = true;
    DockerInfo info;
    uint32_t status = 0;
    const pid_t init = s_engine->InitPid(id);
    ASSERT_EQ(p.CreateDockerInfoByID(id, static_cast<uint32_t>(init), info, status, "", "sleep"),
              static_cast<uint32_t>(init));
    // No CRI runtime knows this container, so a filled record can only have come through the
    // engine socket set in SetUp.
    EXPECT_EQ(info.m_strName, s_engine->Name("fallback"));
    EXPECT_EQ(info.m_strImage, "testbb:latest");
}

// ---------------------------------------------------------------- podman

using RealPodman = RealEngine<PodmanKind>;

TEST_F(RealPodman, WorkModeTwoAndInspectedRecord)
{
    // Podman refuses a bind mount whose host directory does not exist, so both are made before the
    // container starts.
    mkdir((m_dir + "/rw").c_str(), 0755);
    mkdir((m_dir + "/ro").c_str(), 0755);
    const std::string name = s_engine->Name("web");
    std::string id = Run({"--name", name, "--label", "app=test", "-e", "KUBERNETES_SERVICE_HOST=10.96.0.1",
                          "-e", "FOO=bar", "-v", m_dir + "/rw:/data", "-v", m_dir + "/ro:/config:ro",
                          "--cap-add", "NET_ADMIN", "--hostname", "podhost", "testbb:latest", "sleep", "3600"});
    // Unlike in the dockerd suite, the privileged container is started here, so its flag is
    // checked through a full inspection at the end.
    std::string priv = Run({"--name", s_engine->Name("priv"), "--privileged", "testbb:latest", "sleep", "3600"});
    ASSERT_FALSE(id.empty());
    ASSERT_FALSE(priv.empty());
    const pid_t init = s_engine->InitPid(id);
    ASSERT_GT(init, 0);

    DockerContainerParser p;
    ASSERT_TRUE(p.IsSysSupportDocker());
    standin::LogCapture log;
    DockerInfo info;
    uint32_t status = 0;
    ASSERT_EQ(p.CreateDockerInfoByID(id, static_cast<uint32_t>(init), info, status, "", "sleep"),
              static_cast<uint32_t>(init));
    EXPECT_EQ(p.GetWorkMode(), 2u);
    EXPECT_TRUE(log.Contains("container mode: tarn"));

    EXPECT_EQ(info.m_strId, id);
    EXPECT_EQ(info.m_strName, name);
    // Podman puts "localhost/" before the name of a local image that has no registry part.
    EXPECT_EQ(info.m_strImage, "localhost/testbb:latest");
    // The client may print the image id with or without "sha256:", while the record must carry the
    // prefix; both spellings are brought to that form.
    EXPECT_EQ(info.m_strLocalImageId, Inspect(id, "{{.Image}}").find("sha256:") == 0
                                          ? Inspect(id, "{{.Image}}")
                                          : "sha256:" + Inspect(id, "{{.Image}}"));
    // The image's last repository digest.
    std::string digests = Inspect("localhost/testbb:latest", "{{range .RepoDigests}}{{.}}\n{{end}}");
    ASSERT_FALSE(digests.empty());
    // Inspect has already trimmed the text, so the last newline stands before the last digest:
    // "a\nb" gives "\nb", and Trim leaves "b". A single digest has no newline and is used whole.
    EXPECT_EQ(info.m_strImageId, Trim(digests.substr(digests.rfind('\n') == std::string::npos ? 0 : digests.rfind('\n'))));
    EXPECT_EQ(info.m_nInitPid, static_cast<uint32_t>(init));
    EXPECT_EQ(info.m_ulInitStartTime, StartTicksOf(init));
    EXPECT_EQ(info.m_llNsNum, static_cast<int64_t>(NsInode(init, "net")));
    EXPECT_EQ(info.m_llMntNsNum, static_cast<int64_t>(NsInode(init, "mnt")));
    // Podman names the container's cgroup with a "libpod-" prefix, where dockerd uses the bare id.
    EXPECT_EQ(info.m_strCgroup, s_engine->CgroupParent() + "/libpod-" + id);
    ASSERT_EQ(info.m_vecVolumes.size(), 1u);
    EXPECT_EQ(info.m_vecVolumes[0].m_strSource, m_dir + "/rw");
    EXPECT_EQ(info.m_vecVolumes[0].m_strDestination, "/data");
    EXPECT_EQ(info.m_vecArgs, (std::vector<std::string>{"sleep", "3600"}));
    std::set<std::string> envs(info.m_vecEnvs.begin(), info.m_vecEnvs.end());
    EXPECT_EQ(envs.count("KUBERNETES_SERVICE_HOST=10.96.0.1"), 1u);
    // No PATH is passed with -e here; podman supplies a default one, which makes two entries with
    // the Kubernetes variable.
    EXPECT_EQ(info.m_vecEnvs.size(), 2u);
    EXPECT_EQ(info.m_strHostName, "podhost");
    EXPECT_EQ(info.m_strUpperDir, OverlayUpperDir(init));
    EXPECT_FALSE(info.m_strUpperDir.empty());
    // A substring is enough, so a spelling such as CAP_NET_ADMIN passes too.
    EXPECT_NE(info.m_strCapAdd.find("NET_ADMIN"), std::string::npos) << info.m_strCapAdd;
    EXPECT_FALSE(info.m_bPrivileged);
    EXPECT_FALSE(info.m_strStartTime.empty());

    DockerInfo privInfo;
    const pid_t privInit = s_engine->InitPid(priv);
    // The same parser is used again, so this inspection runs with the mode already known from the
    // first one.
    ASSERT_EQ(p.CreateDockerInfoByID(priv, static_cast<uint32_t>(privInit), privInfo, status, "", ""),
              static_cast<uint32_t>(privInit));
    EXPECT_TRUE(privInfo.m_bPrivileged);
}

TEST_F(RealPodman, RescanFindsEveryRunningContainer)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        ids.push_back(Run({"--name", s_engine->Name("scan" + std::to_string(i)), "testbb:latest", "sleep", "3600"}));
        ASSERT_FALSE(ids.back().empty());
    }
    DockerContainerParser p;
    ASSERT_TRUE(p.IsSysSupportDocker());
    std::vector<DockerInfo> out;
    ASSERT_TRUE(p.RefreshSysCurDockers(out));
    // As with a single inspection, the rescan settles the mode on its own when no probe came
    // before it.
    EXPECT_EQ(p.GetWorkMode(), 2u);
    std::string running;
    s_engine->Cli({"ps", "-q", "--no-trunc"}, &running);
    EXPECT_EQ(Ids(out), Lines(running));
    EXPECT_EQ(Ids(out), (std::set<std::string>(ids.begin(), ids.end())));
}

}  // namespace
