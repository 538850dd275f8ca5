// Container inspection over the engine API against an engine stand-in: the
// member table of the inspect document, the limits, the attempt limiter, the
// identity checks and the image names. The init processes are real children
// placed in real cgroups named like containers.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>

#include "container/cri/ContainerMetadataCache.h"
#include "container/registry/DockerMng.h"
#include "host/HlxTickClock.h"
#include "support/CgroupDir.h"
#include "support/ChildProcess.h"
#include "support/FakeEngine.h"
#include "tests/runtime/RuntimeFixture.h"

namespace {

using Doc = rapidjson::Document;
using Edit = std::function<void(Doc&)>;

// The same text serves as the list entry's Id and as the document's Image, and this match lets an
// inspection replace the tagless "testbb" of Config.Image with a tag from the list.
const char kLocalImage[] = "sha256:1111111111111111111111111111111111111111111111111111111111111111";

// Start time of a process in clock ticks since boot, field 22 of its stat line. It is read here
// without the parser's help, so that the recorded start time is checked against a second reading.
// The process must still exist.
uint64_t StartTicksOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or a ')', so counting starts after
    // the last one. In "12 (a b) S 1 ..." the text from close + 2 begins at "S", which is field 3.
    size_t close = text.rfind(')');
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    // Each pass overwrites field, so after the pass with i = 22 it holds the start time and the
    // twenty fields from 3 to 22 have been read.
    for (int i = 3; i <= 22 && rest >> field; ++i) {
    }
    return std::stoull(field);
}

// A container's init process: a real sleep in a devices cgroup named
// /procmng-runtime-<pid>/docker/<id>.
class FakeContainer {
public:
    // Nothing is thrown or asserted when a step fails. The result lands in m_ok, and the user of
    // the object has to check Ok() before relying on the pid or the cgroup.
    FakeContainer() : m_id(CgroupDir::NewId())
    {
        m_cgroup.reset(new CgroupDir(CgroupDir::V1Mount("devices"), "procmng-runtime", "/docker/" + m_id));
        m_child.reset(new ChildProcess({"sleep", "600"}));
        // The chain stops at the first failure, so the child is moved into the cgroup only when
        // the cgroup exists and the sleep has been started.
        m_ok = m_cgroup->Ok() && m_child->WaitExec() && m_cgroup->AddPid(m_child->Pid());
    }
    // The process goes before its cgroup, because the kernel does not remove a cgroup that still
    // has a process in it.
    ~FakeContainer()
    {
        m_child->Kill();
        m_child.reset();
        m_cgroup.reset();
    }
    bool Ok() const { return m_ok; }
    const std::string& Id() const { return m_id; }
    pid_t Pid() const { return m_child->Pid(); }
    const std::string& Cgroup() const { return m_cgroup->CgroupPath(); }

private:
    std::string m_id;
    std::unique_ptr<CgroupDir> m_cgroup;
    std::unique_ptr<ChildProcess> m_child;
    bool m_ok = false;
};

class Inspect : public rtest::RuntimeTest {
protected:
    void SetUp() override
    {
        RuntimeTest::SetUp();
        std::string err;
        ASSERT_TRUE(m_engine.Start(err)) << err;
        P::dockerAPISocket = m_engine.Socket();
        m_engine.SetVersion("20.10.24+dfsg1");
        // Two tags and no digest: the expected image name is the last tag, "testbb:latest", and
        // the expected image id falls back to the local one. Tests about image names replace this
        // list.
        m_engine.Set("/images/json",
                     "[{\"RepoTags\":[\"testbb:1.0\",\"testbb:latest\"],\"Id\":\"" + std::string(kLocalImage) +
                         "\",\"RepoDigests\":null}]");
        m_registry.reset(new DockerMng());
        ASSERT_TRUE(m_container.Ok());
    }
    // Undoes SetUp in reverse order. It also runs when an assertion in SetUp failed, so m_registry
    // may still be null here, and reset accepts that.
    void TearDown() override
    {
        m_registry.reset();
        m_engine.Stop();
        RuntimeTest::TearDown();
    }

    // The inspect document of m_container, as an engine gives it, after edit.
    std::string Body(const Edit& edit = nullptr, const std::string& id = "")
    {
        // Only the id can be swapped. State.Pid stays that of m_container, which is how
        // IdentityChecks gets a document whose id and init process do not belong together.
        std::string cid = id.empty() ? m_container.Id() : id;
        Doc d;
        // The members are chosen for what the tests expect of them: a name with a leading slash,
        // one writable and one read-only mount, an environment entry that must not be recorded,
        // and an empty IPAddress beside empty Networks. A change here shifts the expected values
        // in CompleteRecordFromEngineAndKernel.
        d.Parse(("{\"Id\":\"" + cid + "\",\"Created\":\"2026-01-01T00:00:00Z\",\"Path\":\"sleep\",\"Args\":[\"600\"],"
                 "\"State\":{\"Status\":\"running\",\"Pid\":" + std::to_string(m_container.Pid()) +
                 ",\"StartedAt\":\"2026-01-01T00:00:01.5Z\"},"
                 "\"Image\":\"" + kLocalImage + "\",\"Name\":\"/web\","
                 "\"HostConfig\":{\"Privileged\":true,\"CapAdd\":[\"NET_ADMIN\",\"SYS_PTRACE\"]},"
                 "\"GraphDriver\":{\"Data\":{\"LowerDir\":\"/l\",\"UpperDir\":\"/up/diff\"},\"Name\":\"overlay2\"},"
                 "\"Mounts\":[{\"Type\":\"bind\",\"Source\":\"/srv/rw\",\"Destination\":\"/data\",\"RW\":true},"
                 "{\"Type\":\"bind\",\"Source\":\"/srv/ro\",\"Destination\":\"/ro\",\"RW\":false}],"
                 "\"Config\":{\"Hostname\":\"web-host\",\"Env\":[\"PATH=/usr/bin:/bin\","
                 "\"KUBERNETES_SERVICE_HOST=10.96.0.1\",\"SECRET=hunter2\"],\"Image\":\"testbb\","
                 "\"WorkingDir\":\"/srv\",\"Labels\":{\"app\":\"test\",\"io.kubernetes.pod.uid\":\"uid-7\","
                 "\"io.kubernetes.sandbox.id\":\"sandbox-7\"}},"
                 "\"NetworkSettings\":{\"IPAddress\":\"\",\"Networks\":{}}}").c_str());
        // Edits work on the parsed tree and not on the text, so a test can drop or retype one
        // member and the rest stays valid JSON. Calling an empty std::function would throw, hence
        // the check.
        if (edit) {
            edit(d);
        }
        return rtest::ToJson(d);
    }

    // Key under which an answer is set, removed and counted in the engine. It has to equal the
    // path the parser requests, or the engine answers as for an unknown container.
    std::string Path(const std::string& id = "") const
    {
        return "/containers/" + (id.empty() ? m_container.Id() : id) + "/json";
    }

    // A parser that knows it talks to an engine (no probe).
    std::unique_ptr<DockerContainerParser> Parser(uint32_t mode = 1)
    {
        // Attempts are counted per parser object, so a new parser starts with a clean count.
        // MissingMembers depends on it: its first four cases fail for the same id, and the fifth
        // must still reach the engine, although AttemptLimiter shows a stop after three.
        std::unique_ptr<DockerContainerParser> p(new DockerContainerParser());
        p->m_nWorkMode = mode;
        return p;
    }

    // Returns the init pid of the inspected container, or 0 when the inspection failed. The
    // caller's pid passed on is that of m_container even when another id is given. The two last
    // arguments stay empty, so a test that needs a cgroup text calls CreateDockerInfoByID itself.
    uint32_t Create(DockerContainerParser& p, DockerInfo& info, uint32_t* status = nullptr,
                    const std::string& id = "")
    {
        // Starts at 0 and is copied out whatever happens, so a caller's earlier value never
        // survives the call.
        uint32_t s = 0;
        uint32_t r = p.CreateDockerInfoByID(id.empty() ? m_container.Id() : id,
                                            static_cast<uint32_t>(m_container.Pid()), info, s, "", "");
        if (status != nullptr) {
            *status = s;
        }
        return r;
    }

    // The container is a member too, so it is started before SetUp and ended after TearDown. Its
    // pid therefore stays valid for as long as the registry and the engine are in use.
    FakeEngine m_engine{"runtime"};
    std::unique_ptr<DockerMng> m_registry;
    FakeContainer m_container;
};

// Compares the whole record of one good inspection with its two sources: names, limits and labels
// with the document, and start time, namespaces and cgroup with what the kernel says about the
// same pid.
TEST_F(Inspect, CompleteRecordFromEngineAndKernel)
{
    m_engine.Set(Path(), Body());
    auto p = Parser();
    DockerInfo info;
    // Any value but 0 would do. Create overwrites it with its own status, so the 0 expected below
    // cannot be a leftover of this line.
    uint32_t status = 7;
    ASSERT_EQ(Create(*p, info, &status), static_cast<uint32_t>(m_container.Pid()));
    EXPECT_EQ(status, 0u) << "status is written only for slow or not-ready answers";

    const pid_t pid = m_container.Pid();
    // stat follows the link in /proc/<pid>/ns to the namespace itself, whose inode number is the
    // namespace id. The link text read below has the form "mnt:[number]" and is recorded
    // separately.
    struct stat net, mnt;
    ASSERT_EQ(stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &net), 0);
    ASSERT_EQ(stat(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), &mnt), 0);
    char link[64] = {};
    // readlink adds no terminator. The buffer is zero-filled and one byte is held back, so link
    // ends in a zero even if the text fills the rest.
    ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), link, sizeof(link) - 1), 0);

    EXPECT_EQ(info.m_strId, m_container.Id());
    EXPECT_EQ(info.m_strName, "web");
    EXPECT_EQ(info.m_strLocalImageId, kLocalImage);
    EXPECT_EQ(info.m_strImage, "testbb:latest") << "the last tag of the image list";
    EXPECT_EQ(info.m_strImageId, kLocalImage) << "no digest: the local id";
    EXPECT_EQ(info.m_nInitPid, static_cast<uint32_t>(pid));
    EXPECT_EQ(info.m_ulInitStartTime, StartTicksOf(pid));
    EXPECT_EQ(info.m_strMntNsLink, link);
    EXPECT_EQ(info.m_llNsNum, static_cast<int64_t>(net.st_ino));
    EXPECT_EQ(info.m_llMntNsNum, static_cast<int64_t>(mnt.st_ino));
    EXPECT_EQ(info.m_strCgroup, m_container.Cgroup());
    EXPECT_EQ(info.m_nCgroupVersion, 1u);
    // Body has three entries and two are expected: the third is left out of the record.
    EXPECT_EQ(info.m_vecEnvs, (std::vector<std::string>{"PATH=/usr/bin:/bin", "KUBERNETES_SERVICE_HOST=10.96.0.1"}));
    // Path comes first and the entries of Args follow, giving the full command line.
    EXPECT_EQ(info.m_vecArgs, (std::vector<std::string>{"sleep", "600"}));
    ASSERT_EQ(info.m_vecVolumes.size(), 1u) << "read-only mounts are not volumes";
    EXPECT_EQ(info.m_vecVolumes[0].m_strSource, "/srv/rw");
    EXPECT_EQ(info.m_vecVolumes[0].m_strDestination, "/data");
    // Config.Hostname is used here because the environment has no HOSTNAME entry.
    // EnvironmentEntries covers the case where both are present.
    EXPECT_EQ(info.m_strHostName, "web-host");
    EXPECT_EQ(info.m_strWorkDir, "/srv");
    EXPECT_EQ(info.m_strStartTime, "2026-01-01T00:00:01.5Z");
    EXPECT_EQ(info.m_strPodUid, "uid-7");
    EXPECT_EQ(info.m_strSandboxId, "sandbox-7");
    EXPECT_EQ(info.m_strFsType, "overlay2");
    EXPECT_EQ(info.m_strUpperDir, "/up/diff");
    EXPECT_TRUE(info.m_bPrivileged);
    EXPECT_EQ(info.m_strCapAdd, "NET_ADMIN,SYS_PTRACE");
    EXPECT_TRUE(info.m_strTruncInfo.empty());
    EXPECT_TRUE(info.m_strIp.empty());
    EXPECT_TRUE(info.m_bComplete);
    EXPECT_TRUE(info.m_bNfsScanned);
    EXPECT_TRUE(info.m_strPodImages.empty());
    EXPECT_TRUE(info.m_strPodLabels.empty());
    EXPECT_EQ(p->m_mapContainerQuery.count(m_container.Id()), 0u) << "success forgets the attempts";
}

// Each member of the inspect table, missing or of the wrong type.
TEST_F(Inspect, MissingMembers)
{
    // Builds an edit that deletes the member at the end of a key path. For {"Config", "Env"} the
    // loop runs once and steps into Config, then Env is removed from it. For {"Id"} the loop does
    // not run and the member is removed from the document itself. Each key but the last must
    // exist.
    auto remove = [](std::initializer_list<const char*> path) {
        // The edit runs long after this call, when the array behind the initializer list is gone,
        // so the keys are copied and captured by value.
        std::vector<std::string> keys(path.begin(), path.end());
        return [keys](Doc& d) {
            rapidjson::Value* v = &d;
            for (size_t i = 0; i + 1 < keys.size(); ++i) {
                v = &(*v)[keys[i].c_str()];
            }
            v->RemoveMember(keys.back().c_str());
        };
    };
    // The flag inspected separates the members an inspection cannot do without (Id, Image, Name,
    // State and its Pid) from those under Config, whose absence is only logged. Each entry of
    // lines must show up in the log of its case.
    struct Case {
        const char* what;
        Edit edit;
        bool inspected;
        std::vector<const char*> lines;
    } cases[] = {
        {"Id", remove({"Id"}), false,
         {"parseDockerInspect, Failed to find Id", "Failed to parse docker inspect api reponse,\t [",
          "unable to parse container details"}},
        {"Image", remove({"Image"}), false, {"parseDockerInspect, Failed to find Image"}},
        {"Name", remove({"Name"}), false, {"parseDockerInspect, Failed to find Name"}},
        {"Name of another type", [](Doc& d) { d["Name"].SetInt(5); }, false,
         {"parseDockerInspect, Failed to find Name"}},
        {"Config", remove({"Config"}), true, {"parseDockerInspect, Failed to find Config"}},
        {"Config.Image", remove({"Config", "Image"}), true, {"parseDockerInspect, Failed to find Image"}},
        {"Config.Env", remove({"Config", "Env"}), true, {"parseDockerInspect, no Env found"}},
        {"Config.Hostname", remove({"Config", "Hostname"}), true, {"parseDockerInspect, cant find Host"}},
        {"Config.WorkingDir", remove({"Config", "WorkingDir"}), true, {"parseDockerInspect, cant find work dir"}},
        {"State", remove({"State"}), false,
         {"parseDockerInspect, Failed to find State", "invalid init PID", "reason=zero_pid"}},
        {"State.Pid", remove({"State", "Pid"}), false, {"parseDockerInspect, Failed to find Pid", "reason=zero_pid"}},
        {"State.Pid as text", [](Doc& d) { d["State"]["Pid"].SetString("12"); }, false,
         {"parseDockerInspect, Failed to find Pid"}},
        {"State.Pid 0 (stopped)", [](Doc& d) { d["State"]["Pid"].SetInt(0); }, false, {"reason=zero_pid"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_engine.Set(Path(), Body(c.edit));
        auto p = Parser();
        DockerInfo info;
        // Reports are cleared and a new capture is opened for every case, so the counts below
        // belong to this case alone.
        standin::ClearExceptionReports();
        standin::LogCapture log;
        uint32_t r = Create(*p, info);
        EXPECT_EQ(r != 0, c.inspected);
        for (const char* line : c.lines) {
            EXPECT_TRUE(log.Contains(line)) << line;
        }
        // The document's environment holds a secret: no line may carry it.
        EXPECT_EQ(log.Count("hunter2"), 0);
        // A rejected document must be reported exactly once, and a document that parsed but was
        // refused later, as with State.Pid 0, not at all. The expected count is therefore taken
        // from the log line and not from the case table.
        bool parseFailed = log.Contains("Failed to parse docker inspect api reponse");
        EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 8), parseFailed ? 1 : 0);
    }

    // Without GraphDriver nothing of the kind comes from the document, and the
    // mount-table lookup finds no overlay root for this host process: the
    // other containers' overlays in the host's table are not its own.
    m_engine.Set(Path(), Body(remove({"GraphDriver"})));
    auto p = Parser();
    DockerInfo info;
    ASSERT_NE(Create(*p, info), 0u);
    EXPECT_NE(info.m_strFsType, "overlay2");
    EXPECT_EQ(info.m_strUpperDir, "");
}

TEST_F(Inspect, DocumentsThatAreNotObjects)
{
    // The first and last bodies are broken JSON. The three between them are valid JSON with an
    // array, a null or a string at the top, and must be refused in the same way, before any member
    // is looked up.
    for (const char* body : {"{\"Id\":", "[]", "null", "\"text\"", "\xEF\xBB\xBF{broken"}) {
        SCOPED_TRACE(body);
        m_engine.Set(Path(), body);
        auto p = Parser();
        DockerInfo info;
        standin::ClearExceptionReports();
        standin::LogCapture log;
        EXPECT_EQ(Create(*p, info), 0u);
        EXPECT_TRUE(log.Contains("DockerContainerParser parseDockerInspect,  failed to parse doc"));
        EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 8), 1);
    }
    // A byte-order mark in front of a good document is skipped.
    m_engine.Set(Path(), "\xEF\xBB\xBF" + Body());
    auto p = Parser();
    DockerInfo info;
    EXPECT_NE(Create(*p, info), 0u);
}

TEST_F(Inspect, AddressesFromLabelsEnvAndNetworks)
{
    // The cases fix the order of the sources: a pod IP label or a RequestedIP entry wins over
    // NetworkSettings.IPAddress, and Networks counts only when IPAddress is absent. An IPAddress
    // that is present but empty still ends the search.
    struct Case {
        const char* what;
        Edit edit;
        std::string ip;
    } cases[] = {
        {"empty IPAddress hides Networks",
         [](Doc& d) {
             // n dies when the edit returns, so its content is deep-copied into memory owned by d.
             Doc n;
             n.Parse("{\"IPAddress\":\"\",\"Networks\":{\"a\":{\"IPAddress\":\"172.18.0.5\"}}}");
             d["NetworkSettings"].CopyFrom(n, d.GetAllocator());
         },
         ""},
        {"last network wins",
         [](Doc& d) {
             Doc n;
             n.Parse("{\"Networks\":{\"a\":{\"IPAddress\":\"172.18.0.2\"},\"x\":7,"
                     "\"b\":{\"IPAddress\":\"10.0.0.5\"},\"c\":{\"Gateway\":\"1.1.1.1\"}}}");
             d["NetworkSettings"].CopyFrom(n, d.GetAllocator());
         },
         "10.0.0.5"},
        {"pod IP label first",
         [](Doc& d) {
             d["Config"]["Labels"].AddMember("PodIP", "10.244.1.9", d.GetAllocator());
             d["NetworkSettings"]["IPAddress"].SetString("172.17.0.3");
         },
         "10.244.1.9"},
        {"requested IP from the environment",
         [](Doc& d) {
             d["Config"]["Env"].PushBack("RequestedIP=192.168.5.5", d.GetAllocator());
             d["NetworkSettings"]["IPAddress"].SetString("172.17.0.3");
         },
         "192.168.5.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_engine.Set(Path(), Body(c.edit));
        auto p = Parser();
        DockerInfo info;
        ASSERT_NE(Create(*p, info), 0u);
        EXPECT_EQ(info.m_strIp, c.ip);
    }
}

TEST_F(Inspect, EnvironmentEntries)
{
    // The flag filled is the expected return value: true only if the entry set a field. An entry
    // without '=' or with nothing after it sets none. HOSTNAME_ALIAS shows that the name need not
    // be exactly HOSTNAME for the value to become the host name.
    struct Case {
        const char* entry;
        bool filled;
        std::string ip, host;
    } cases[] = {
        {"HOSTNAME=box1", true, "", "box1"},
        {"HOSTNAME=", false, "", ""},
        {"HOSTNAME", false, "", ""},
        {"HOSTNAME_ALIAS=box2", true, "", "box2"},
        {"RequestedIP=10.0.0.9", true, "10.0.0.9", ""},
        {"RequestedIP", false, "", ""},
        {"OTHER=1", false, "", ""},
    };
    DockerContainerParser p;
    for (const Case& c : cases) {
        // A new record for each entry, since a host name left by an earlier case would keep later
        // ones from being stored.
        DockerInfo info;
        EXPECT_EQ(p.ParseDockerEnv(c.entry, info), c.filled) << c.entry;
        EXPECT_EQ(info.m_strIp, c.ip) << c.entry;
        EXPECT_EQ(info.m_strHostName, c.host) << c.entry;
    }
    // A field already set stays.
    DockerInfo info;
    info.m_strHostName = "kept";
    EXPECT_FALSE(p.ParseDockerEnv("HOSTNAME=new", info));
    EXPECT_EQ(info.m_strHostName, "kept");

    // The HOSTNAME entry comes before Config.Hostname.
    m_engine.Set(Path(), Body([](Doc& d) { d["Config"]["Env"].PushBack("HOSTNAME=from-env", d.GetAllocator()); }));
    auto q = Parser();
    DockerInfo r;
    ASSERT_NE(Create(*q, r), 0u);
    EXPECT_EQ(r.m_strHostName, "from-env");
}

TEST_F(Inspect, VolumesCapabilitiesAndNames)
{
    auto edit = [](Doc& d) {
        rapidjson::Value mounts(rapidjson::kArrayType);
        auto& a = d.GetAllocator();
        // Of the 45 mounts, nine (0, 5, ... 40) are read-only and number 3 has RW as text. That
        // leaves 35 writable ones, more than the 32 a record takes, so both the filter and the
        // limit come into play.
        for (int i = 0; i < 45; ++i) {
            rapidjson::Value m(rapidjson::kObjectType);
            // src ends with this pass of the loop, so the value is built with the allocator, which
            // copies the text.
            std::string src = "/src/" + std::to_string(i);
            m.AddMember("Source", rapidjson::Value(src.c_str(), a), a);
            m.AddMember("Destination", rapidjson::Value(("/dst/" + std::to_string(i)).c_str(), a), a);
            // Every fifth one is read-only, one has RW as text.
            if (i == 3) {
                m.AddMember("RW", "true", a);
            } else {
                m.AddMember("RW", i % 5 != 0, a);
            }
            mounts.PushBack(m, a);
        }
        d["Mounts"] = mounts;
        rapidjson::Value caps(rapidjson::kArrayType);
        // Names 0 to 9 have 12 characters each. Nine of them with eight commas make 116, still
        // within 126. The tenth brings the text to 129, so the list ends there with ten of the
        // twenty names, and the last comma is at index 116.
        for (int i = 0; i < 20; ++i) {
            caps.PushBack(rapidjson::Value(("CAP_NUMBER_" + std::to_string(i)).c_str(), a), a);
        }
        d["HostConfig"]["CapAdd"] = caps;
        d["Name"].SetString("/");
    };
    m_engine.Set(Path(), Body(edit));
    auto p = Parser();
    DockerInfo info;
    ASSERT_NE(Create(*p, info), 0u);
    ASSERT_EQ(info.m_vecVolumes.size(), 32u);
    for (const DockerMapVolume& v : info.m_vecVolumes) {
        // "/src/" takes five characters, so "/src/17" yields 17, the index the mount was built
        // from.
        int n = std::stoi(v.m_strSource.substr(5));
        EXPECT_NE(n % 5, 0) << "read-only mount recorded: " << v.m_strSource;
        EXPECT_NE(n, 3) << "RW must be a boolean";
        EXPECT_EQ(v.m_strDestination, "/dst/" + std::to_string(n));
    }
    // Stops after the entry that made the text longer than 126 characters.
    EXPECT_GT(info.m_strCapAdd.size(), 126u);
    size_t withoutLast = info.m_strCapAdd.rfind(',');
    EXPECT_LE(withoutLast, 126u);
    EXPECT_EQ(info.m_strTruncInfo, "cap");
    EXPECT_EQ(info.m_strName, "/") << "a lone slash stays";

    // The truncation is appended to an existing text.
    DockerInfo pre;
    pre.m_strTruncInfo = "env";
    ASSERT_TRUE(p->ParseDockerInspect(Body(edit), pre));
    EXPECT_EQ(pre.m_strTruncInfo, "env|cap");
}

TEST_F(Inspect, BodySizeLimit)
{
    std::string body = Body();
    ASSERT_LT(body.size(), 5242880u);
    // Padding inside the document keeps it valid JSON.
    std::string exact = body.substr(0, body.size() - 1) + std::string(5242880 - body.size(), ' ') + "}";
    ASSERT_EQ(exact.size(), 5242880u);
    m_engine.Set(Path(), exact);
    {
        auto p = Parser();
        DockerInfo info;
        EXPECT_NE(Create(*p, info), 0u) << "5242880 bytes are still read";
    }
    // One byte more: the host's client stops reading there and fails the
    // request, so the answer never reaches the parser.
    m_engine.Set(Path(), exact.substr(0, exact.size() - 1) + " }");
    // The body now set has lost its brace and gained a space and a brace, which makes 5242881
    // bytes.
    auto p = Parser();
    DockerInfo info;
    standin::LogCapture log;
    EXPECT_EQ(Create(*p, info), 0u);
    EXPECT_TRUE(info.m_strId.empty()) << "not parsed";
    EXPECT_TRUE(log.Contains("CreateDockerInfoByID Docker inspect request failed or empty"));
    EXPECT_EQ(standin::CountExceptions("container_info_curlerr", 23), 1);  // CURLE_WRITE_ERROR
}

TEST_F(Inspect, SlowAnswersAndFailedRequests)
{
    // The third value is the answer's duration in milliseconds. 9001 is the first value that
    // counts as slow, and 9000 is tried further down. Slowness sets the status to 1 and is
    // reported, but the record is still built.
    FakeEngine::Answer slow{200, Body(), 9001};
    m_engine.Set(Path(), slow);
    auto p = Parser();
    DockerInfo info;
    uint32_t status = 0;
    standin::LogCapture log;
    EXPECT_NE(Create(*p, info, &status), 0u) << "a slow answer is still used";
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 10), 1);
    EXPECT_EQ(log.Count("unix socket [create docker info] time too long"), 1);

    // Within 15 minutes of the logged one: counted, not logged.
    standin::AdvanceTickClock(890000);
    // The new parser logs nothing either, so the quiet period is not kept per parser. Counting
    // goes on regardless of it.
    auto q = Parser();
    EXPECT_NE(Create(*q, info, &status), 0u);
    EXPECT_EQ(log.Count("unix socket [create docker info] time too long"), 1);
    EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 10), 2);
    // 890000 + 20000 = 910000 ms since the logged answer, past the 900000 ms of 15 minutes. If the
    // unlogged answer in between had restarted the period, only 20000 ms would have gone by and
    // this call would stay silent.
    standin::AdvanceTickClock(20000);
    auto r = Parser();
    EXPECT_NE(Create(*r, info, &status), 0u);
    EXPECT_EQ(log.Count("unix socket [create docker info] time too long"), 2);

    // 9000 ms is not slow.
    m_engine.Set(Path(), FakeEngine::Answer{200, Body(), 9000});
    auto s = Parser();
    status = 0;
    EXPECT_NE(Create(*s, info, &status), 0u);
    EXPECT_EQ(status, 0u);

    // A slow broken answer is not also counted as a parse failure.
    standin::ClearExceptionReports();
    m_engine.Set(Path(), FakeEngine::Answer{200, "{broken", 9500});
    auto t = Parser();
    EXPECT_EQ(Create(*t, info, &status), 0u);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 8), 0);

    // The engine does not know the id.
    m_engine.Remove(Path());
    // The transfer itself succeeds and only the HTTP status is bad, so two reports are expected:
    // one with 404 and one with the curl code 0.
    standin::ClearExceptionReports();
    auto u = Parser();
    standin::LogCapture failed;
    EXPECT_EQ(Create(*u, info), 0u);
    EXPECT_TRUE(failed.Contains("Docker inspect request failed or empty, pid=" + std::to_string(m_container.Pid()) +
                                " status=404 curl=0"));
    EXPECT_EQ(standin::CountExceptions("container_info_errno", 404), 1);
    EXPECT_EQ(standin::CountExceptions("container_info_curlerr", 0), 1);

    // An empty body is a failure too.
    m_engine.Set(Path(), "");
    auto v = Parser();
    EXPECT_EQ(Create(*v, info), 0u);
}

// Three requests per id are let through in one period and further ones are answered with 0 without
// asking the engine. The count is dropped by a success, by the age of the map or by its size.
TEST_F(Inspect, AttemptLimiter)
{
    m_engine.Remove(Path());
    auto p = Parser();
    DockerInfo info;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Create(*p, info), 0u);
    }
    EXPECT_EQ(m_engine.Requests(Path()), 3);
    EXPECT_EQ(Create(*p, info), 0u);
    EXPECT_EQ(m_engine.Requests(Path()), 3) << "a fourth attempt in the period asks nothing";

    // After 3 hours the map is cleared.
    p->m_tQueryMapReset -= 10801;
    // 3 hours are 10800 s and the reset time was moved back by 10801, so the next call clears the
    // map. The engine also knows the container again, which makes that call succeed and raises the
    // request count to 4.
    m_engine.Set(Path(), Body());
    EXPECT_NE(Create(*p, info), 0u);
    EXPECT_EQ(m_engine.Requests(Path()), 4);

    // More than 512 ids clear it too.
    m_engine.Remove(Path());
    // The success above dropped the id's attempts, so three new failures are needed before it is
    // blocked again.
    for (int i = 0; i < 3; ++i) {
        Create(*p, info);
    }
    EXPECT_TRUE(p->IsBlockContainerIdGetInfo(m_container.Id()));
    // Asking about an id is enough to enter it in the map, so no requests are needed to push the
    // map past 512 ids.
    for (int i = 0; i < 513; ++i) {
        p->IsBlockContainerIdGetInfo("other-" + std::to_string(i));
    }
    EXPECT_FALSE(p->IsBlockContainerIdGetInfo(m_container.Id()));

    // Ids that are not a plain path component never reach the engine.
    int before = m_engine.TotalRequests();
    for (const char* id : {"", "..", "a/../../info", "abc?x=1", "a b"}) {
        uint32_t status = 0;
        // Called directly and not through Create, which would turn the empty id into that of
        // m_container.
        EXPECT_EQ(p->CreateDockerInfoByID(id, 1, info, status, "", ""), 0u) << id;
    }
    EXPECT_EQ(m_engine.TotalRequests(), before);
}

// When the init process is already gone the engine's answer is premature and not wrong, so the id
// is put off for 5 s on the tick clock and no attempt is charged to it.
TEST_F(Inspect, InitProcessGoneIsRetriedAfterFiveSeconds)
{
    ChildProcess gone({"true"});
    // The child must be waited for: an ended process keeps its /proc entry until then, and its
    // start time could still be read.
    ASSERT_TRUE(gone.Wait() >= 0);
    const int gonePid = gone.Pid();
    m_engine.Set(Path(), Body([gonePid](Doc& d) { d["State"]["Pid"].SetInt(gonePid); }));
    auto p = Parser();
    DockerInfo info;
    standin::LogCapture log;
    EXPECT_EQ(Create(*p, info), 0u);
    EXPECT_TRUE(log.Contains("init=" + std::to_string(gonePid) + " reason=start_time_unavailable"));
    EXPECT_TRUE(log.Contains("container not ready, id: " + m_container.Id() + ", retry after 5s"));
    ASSERT_EQ(p->m_mapContainerQuery.count(m_container.Id()), 1u);
    EXPECT_EQ(p->m_mapContainerQuery[m_container.Id()].m_nAttempts, 0u);

    // Not asked again before 5 s; then the attempts start from 0.
    m_engine.Set(Path(), Body());
    // The engine would now give a good document, yet the request count stays at 1, so the refusal
    // comes from the waiting time and not from the answer.
    EXPECT_EQ(Create(*p, info), 0u);
    EXPECT_EQ(m_engine.Requests(Path()), 1);
    standin::AdvanceTickClock(5000);
    DockerInfo fresh;
    EXPECT_EQ(Create(*p, fresh), static_cast<uint32_t>(m_container.Pid()));
    EXPECT_EQ(m_engine.Requests(Path()), 2);
}

TEST_F(Inspect, IdentityChecks)
{
    // The engine answers for another id than the one the init process runs in.
    FakeContainer other;
    ASSERT_TRUE(other.Ok());
    // The document names other, but its State.Pid is that of m_container, whose cgroup carries
    // m_container's own id. The comparison of the two ids has to fail even though both containers
    // are real and running.
    m_engine.Set(Path(other.Id()), Body(nullptr, other.Id()));
    auto p = Parser();
    DockerInfo info;
    standin::LogCapture log;
    EXPECT_EQ(Create(*p, info, nullptr, other.Id()), 0u);
    EXPECT_TRUE(log.Contains("container identity check failed, pid=" + std::to_string(m_container.Pid()) +
                             " init=" + std::to_string(m_container.Pid()) + " reason=container_id_mismatch"));
    EXPECT_EQ(p->m_mapContainerQuery[other.Id()].m_nAttempts, 0u) << "retried later";

    // An init process outside every container cgroup.
    ChildProcess host({"sleep", "600"});
    // This process is never put in a container-named cgroup, so no container id can be found for
    // it.
    ASSERT_TRUE(host.WaitExec());
    const int hostPid = host.Pid();
    m_engine.Set(Path(), Body([hostPid](Doc& d) { d["State"]["Pid"].SetInt(hostPid); }));
    auto q = Parser();
    EXPECT_EQ(Create(*q, info), 0u);
    EXPECT_TRUE(log.Contains("reason=cgroup_unavailable"));

    // Mode 2 takes the given cgroup text and does not compare ids.
    m_engine.Set(Path(other.Id()), Body(nullptr, other.Id()));
    P::tarnAPISocket = m_engine.Socket();
    auto r = Parser(2);
    DockerInfo mode2;
    uint32_t status = 0;
    // The given text has the form of a line of /proc/<pid>/cgroup, and the part after the second
    // colon, without the newline, must be recorded. The init process really sits in m_container's
    // cgroup, so the expected value can only come from this text.
    EXPECT_EQ(r->CreateDockerInfoByID(other.Id(), static_cast<uint32_t>(m_container.Pid()), mode2, status,
                                      "5:devices:/libpod_parent/libpod-" + other.Id() + "\n", ""),
              static_cast<uint32_t>(m_container.Pid()));
    EXPECT_EQ(mode2.m_strCgroup, "/libpod_parent/libpod-" + other.Id());
}

// A State.Pid of 0 is replaced by the caller's pid in mode 2, while the same document fails in
// mode 1.
TEST_F(Inspect, InitPidZeroTakesTheCallersPidInModeTwo)
{
    P::tarnAPISocket = m_engine.Socket();
    m_engine.Set(Path(), Body([](Doc& d) { d["State"]["Pid"].SetInt(0); }));
    auto p = Parser(2);
    DockerInfo info;
    EXPECT_EQ(Create(*p, info), static_cast<uint32_t>(m_container.Pid()));
    auto q = Parser(1);
    DockerInfo other;
    EXPECT_EQ(Create(*q, other), 0u);
}

TEST_F(Inspect, ImageNamesFromTheImageList)
{
    const std::string imgA = "sha256:aaaa" + std::string(60, 'a');
    const std::string imgB = "sha256:bbbb" + std::string(60, 'b');
    const std::string imgC = "sha256:cccc" + std::string(60, 'c');
    // The first two images are usable. The others lack tags or an Id or are no object at all, and
    // must be passed over without the list being refused.
    m_engine.Set("/images/json",
                 "[{\"RepoTags\":[\"repo:1.0\",\"repo:latest\"],\"Id\":\"" + imgA +
                     "\",\"RepoDigests\":[\"repo@sha256:01\",\"repo@sha256:02\"]},"
                     "{\"RepoTags\":[\"b:1\"],\"Id\":\"" + imgB + "\",\"RepoDigests\":[]},"
                     "{\"RepoTags\":null,\"Id\":\"" + imgC + "\"},"
                     "{\"RepoTags\":[],\"Id\":\"sha256:dd\"},"
                     "{\"RepoTags\":[\"noid:1\"]},"
                     "17]");
    // imgA shows that the last tag and the last digest win. imgB has no digest and gets its local
    // id. imgC has no tags, so the name stays at Config.Image and the image id stays empty.
    struct Case {
        std::string image;
        bool resolved;
        std::string tag, imageId;
    } cases[] = {
        {imgA, true, "repo:latest", "repo@sha256:02"},
        {imgB, true, "b:1", imgB},
        {imgC, false, "testbb", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        std::string image = c.image;
        // The allocator argument makes the document copy the text, so the value does not depend on
        // how long image lives.
        m_engine.Set(Path(), Body([image](Doc& d) { d["Image"].SetString(image.c_str(), d.GetAllocator()); }));
        auto p = Parser();
        DockerInfo info;
        standin::LogCapture log;
        ASSERT_NE(Create(*p, info), 0u) << "an unresolved image does not stop the inspection";
        EXPECT_EQ(info.m_strImage, c.tag);
        EXPECT_EQ(info.m_strImageId, c.imageId);
        EXPECT_EQ(log.Contains("imageid " + c.image + " does not find within imageMap"), !c.resolved);
    }
    // The list is read when an image is missing, not for every container.
    int lists = m_engine.Requests("/images/json");
    m_engine.Set(Path(), Body([imgA](Doc& d) { d["Image"].SetString(imgA.c_str(), d.GetAllocator()); }));
    // A new parser finds imgA without another request, so known images are kept outside the parser
    // that read the list.
    auto p = Parser();
    DockerInfo info;
    ASSERT_NE(Create(*p, info), 0u);
    EXPECT_EQ(m_engine.Requests("/images/json"), lists);

    DockerContainerParser direct;
    standin::LogCapture log;
    // A RepoDigests of the wrong type is logged, but the entry is still stored with its tag and an
    // empty digest.
    EXPECT_TRUE(direct.ParseImageInspect("[{\"RepoTags\":[\"t:1\"],\"Id\":\"x\",\"RepoDigests\":7}]"));
    EXPECT_TRUE(log.Contains("Failed to find RepoDigests or RepoDigests is not array"));
    ImageInfo img;
    ASSERT_TRUE(m_registry->GetImageInfoByID("x", img));
    EXPECT_EQ(img.m_strRepoTag, "t:1");
    EXPECT_TRUE(img.m_strRepoDigest.empty());
}

TEST_F(Inspect, ImageListFailures)
{
    // A list that is empty or not an array counts as a parse failure. If the answer was also slow,
    // only the slowness is told, through status 2, though the same line is logged.
    struct Case {
        const char* what;
        FakeEngine::Answer answer;
        bool parseException;
        uint32_t status;
    } cases[] = {
        {"empty array", {200, "[]", 0}, true, 0},
        {"object", {200, "{\"RepoTags\":[]}", 0}, true, 0},
        {"slow", {200, "[]", 9001}, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_engine.Set("/images/json", c.answer);
        DockerContainerParser p;
        standin::ClearExceptionReports();
        standin::LogCapture log;
        uint32_t status = 0;
        EXPECT_FALSE(p.CreateImageInfo(1, status));
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(log.Contains("DockerContainerParser ParseImageInspect,  failed to parse doc"));
        EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 18), c.parseException ? 1 : 0);
    }
    m_engine.Remove("/images/json");
    DockerContainerParser p;
    uint32_t status = 0;
    standin::ClearExceptionReports();
    EXPECT_FALSE(p.CreateImageInfo(1, status));
    EXPECT_EQ(standin::CountExceptions("container_info_errno", 404), 1);
    // CRI modes have no image list.
    int before = m_engine.TotalRequests();
    // Success without a request: a caller in this mode must not take the missing list for an
    // error.
    EXPECT_TRUE(p.CreateImageInfo(3, status));
    EXPECT_EQ(m_engine.TotalRequests(), before);

    // An image unknown after the failed refresh.
    m_engine.Set(Path(), Body());
    // This test's registry never received a usable list and the engine has none now, so the
    // refresh during the inspection fails. The container is recorded all the same.
    auto q = Parser();
    DockerInfo info;
    standin::LogCapture log;
    ASSERT_NE(Create(*q, info), 0u);
    EXPECT_TRUE(log.Contains("DockerContainerParser CheckImageCacheAndTryToReplace error"));
    EXPECT_EQ(info.m_strImage, "testbb") << "Config.Image stays";
}

// For aufs the UpperDir in the document is not used. The directory is put together from the
// engine's root, asked through /info, and the layer name kept in a mount-id file below that root.
TEST_F(Inspect, AufsUpperDirFromTheEngineRoot)
{
    const std::string root = m_dir + "/engine-root";
    const std::string layer = root + "/image/aufs/layerdb/mounts/" + m_container.Id();
    ASSERT_EQ(enginetest::RunCommand({"mkdir", "-p", layer}), 0);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the parser reads it. Only the first line counts, with its blanks removed: "5f2e9a1b".
    std::ofstream(layer + "/mount-id") << "  5f2e9a1b  \nsecond line\n";
    m_engine.Set("/info", "{\"ServerVersion\":\"1.13.1\",\"DockerRootDir\":\"" + root + "\"}");
    m_engine.Set(Path(), Body([](Doc& d) { d["GraphDriver"]["Name"].SetString("aufs"); }));
    // Earlier tests may have asked for the root within the last 4 hours.
    standin::AdvanceTickClock(14400001);

    // The clock has moved 14400001 ms, one more than 4 hours, so the root must be asked again and
    // the /info answer set above is the one used.
    auto p = Parser();
    DockerInfo info;
    ASSERT_NE(Create(*p, info), 0u);
    EXPECT_EQ(info.m_strFsType, "aufs");
    EXPECT_EQ(info.m_strUpperDir, root + "/aufs/diff/5f2e9a1b");
    EXPECT_EQ(p->m_strDockerRootDir, root);

    // The root is asked at most every 4 hours.
    int infos = m_engine.Requests("/info");
    // GetAufsUpperDir needs no more than the id in the record, so a bare one will do.
    DockerInfo again;
    again.m_strId = m_container.Id();
    EXPECT_TRUE(p->GetAufsUpperDir(again));
    EXPECT_EQ(m_engine.Requests("/info"), infos);

    // Not in mode 2, and never for an id that leaves the layer store.
    auto q = Parser(2);
    DockerInfo two;
    two.m_strId = m_container.Id();
    EXPECT_FALSE(q->GetAufsUpperDir(two));
    DockerInfo escape;
    escape.m_strId = "../../../etc";
    EXPECT_FALSE(p->GetAufsUpperDir(escape));
}

TEST_F(Inspect, CriModesFallBackToTheEngineOnlyWhenItIsThere)
{
    m_engine.Set(Path(), Body());
    {
        auto p = Parser(3);
        // With this flag a CRI mode may turn to the engine for the container. The second parser
        // below leaves it unset and has to fail without a request, so the count stays at 1.
        p->m_bDockerWithCri = true;
        DockerInfo info;
        EXPECT_EQ(Create(*p, info), static_cast<uint32_t>(m_container.Pid()));
        EXPECT_EQ(info.m_strImage, "testbb:latest");
        EXPECT_EQ(m_engine.Requests(Path()), 1);
    }
    auto p = Parser(3);
    DockerInfo info;
    standin::LogCapture log;
    EXPECT_EQ(Create(*p, info), 0u);
    EXPECT_TRUE(log.Contains("CreateDockerInfoByID CRI inspect failed, pid=" + std::to_string(m_container.Pid())));
    EXPECT_EQ(m_engine.Requests(Path()), 1);
}

TEST_F(Inspect, RuntimeUnavailable)
{
    P::dockerAPISocket = m_dir + "/none.sock";
    // Made without Parser(), so no work mode is preset and the parser has to find a runtime
    // itself, with a socket path that leads nowhere.
    DockerContainerParser p;
    p.m_nKernelVersion = 1000;
    DockerInfo info;
    standin::LogCapture log;
    EXPECT_EQ(Create(p, info), 0u);
    EXPECT_TRUE(log.Contains("CreateDockerInfoByID runtime unavailable, pid=" + std::to_string(m_container.Pid())));
}

TEST(CgroupToId, Table)
{
    const std::string id(64, 'a');
    // An id is 64 characters long, so 63 are refused. Mode 1 finds it as a path component at any
    // depth, as the whole text or inside a docker-<id>.scope name. Mode 2 is tried with
    // libpod-<id>, with and without a slash at the end. When nothing is found the output must stay
    // empty.
    struct Case {
        uint32_t mode;
        std::string cgroup;
        bool found;
    } cases[] = {
        {1, "/docker/" + id, true},
        {1, "/kubepods/burstable/pod1/" + id, true},
        {1, "/a/" + id + "/sub", true},
        {1, id, true},
        {1, "/system.slice/docker-" + id + ".scope", true},
        {1, "/docker/", false},
        {1, "", false},
        {1, "/docker/" + id.substr(0, 63), false},
        {2, "/libpod_parent/libpod-" + id, true},
        {2, "/libpod_parent/libpod-" + id + "/", true},
        {2, "/libpod_parent/short", false},
    };
    for (const Case& c : cases) {
        DockerContainerParser p;
        p.m_nWorkMode = c.mode;
        std::string cgroup = c.cgroup, out;
        EXPECT_EQ(p.Cgroup2dockerId(cgroup, out), c.found) << c.mode << " " << c.cgroup;
        EXPECT_EQ(out, c.found ? id : "") << c.cgroup;
    }
}

}  // namespace

namespace {

// What an inspection leaves in the metadata cache: a pod record is stored
// while the cache stays at the generation read before the work.
TEST(InspectMetadataCache, StoreOnlyAtTheGenerationReadBefore)
{
    DockerMng registry;
    CContainerMetadataCache& cache = registry.m_metadataCache;
    cache.SetEnabled(true);
    DockerContainerParser p;
    const std::string id(64, 'e');
    DockerInfo info;
    info.m_strId = id;
    info.m_strName = "k8s_app_pod-1_ns-1_uid-1_0";
    info.m_strPodName = "pod-1";
    info.m_strNamespace = "ns-1";
    info.m_strPodUid = "uid-1";
    const uint64_t now = hlx::CGetTickClock::GetOsClock();
    ASSERT_TRUE(cache.Enqueue(id, false, now));

    // Read before the store, as an inspection does before its work. The parser has to see the
    // generation of the very cache this test holds.
    uint64_t generation = p.ReadMetadataCacheGeneration();
    EXPECT_EQ(generation, cache.Generation());
    p.StoreInspectedMetadata(info, generation);
    DockerInfo read;
    ASSERT_TRUE(cache.Read(id, read, now));
    EXPECT_EQ(read.m_strPodName, "pod-1");
    EXPECT_EQ(cache.GetCounters().m_nPending, 0u) << "the stored id's task is answered";

    // A reset between reading the generation and storing voids the store.
    const std::string other(64, 'f');
    info.m_strId = other;
    generation = p.ReadMetadataCacheGeneration();
    {
        // ResetLocked is called with the cache's mutex held. The block ends the guard before the
        // store and the read use the cache again.
        hlx::CMutexLockUtil guard(cache.m_mtxCache);
        cache.ResetLocked();
    }
    p.StoreInspectedMetadata(info, generation);
    DockerInfo none;
    EXPECT_FALSE(cache.Read(other, none, now));
}

}  // namespace
