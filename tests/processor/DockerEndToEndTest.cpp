// The whole path against a real Docker engine: a container started with
// `docker run` is reported by the process manager's snapshot refresh, the
// processor's thread inspects it over the engine API and registers it, the
// sender's timer announces it, the process records get its fields, `docker
// exec` adds a process without a second inspection, and after `docker stop`
// the exit pass turns it into a zombie and the stop message follows. Expected
// values come from `docker inspect` and /proc, never from the library.
#include <json/json.h>
#include <unistd.h>

#include <sstream>

#include "support/Dockerd.h"
#include "support/SuiteEngine.h"
#include "tests/processor/ProcessorFixture.h"

namespace {

using ptest::NsInode;
using ptest::WaitUntil;

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

Json::Value ParseJson(const std::string& text)
{
    Json::Value root;
    Json::CharReaderBuilder b;
    std::string err;
    std::istringstream in(text);
    Json::parseFromStream(b, in, &root, &err);
    return root;
}

std::string Quoted(const std::string& s)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, Json::Value(s));
}

std::string OrNA(const std::string& s)
{
    return s.empty() ? "N/A" : s;
}

std::string DropOneSlash(std::string s)
{
    if (s.size() > 1 && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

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


// Bodies of the captured messages of a type that name the container.
std::vector<std::string> BodiesFor(const standin::BusCapture& bus, const std::string& type,
                                   const std::string& id)
{
    std::vector<std::string> out;
    for (const standin::SentMessage& m : bus.OfType(type)) {
        if (m.body.find("\"container_id\":\"" + id + "\"") != std::string::npos) {
            out.push_back(m.body);
        }
    }
    return out;
}

class DockerEndToEnd : public ptest::ProcessorTest {
protected:
    static void SetUpTestSuite()
    {
        s_image = "procmng-proctest-" + std::to_string(getpid()) + ":1";
        s_engine.Start("proctest", s_image);
    }
    static void TearDownTestSuite() { s_engine.Stop(); }
    void SetUp() override
    {
        if (!Dockerd::Installed()) {
            GTEST_SKIP() << Dockerd::SkipReason();
        }
        ASSERT_FALSE(s_engine.Failed()) << s_engine.Error();
        ProcessorTest::SetUp();
        P::dockerAPISocket = s_engine->Socket();
    }
    void TearDown() override
    {
        for (const std::string& id : m_started) {
            s_engine->Remove(id);
        }
        ProcessorTest::TearDown();
    }

    // The engine's own inspect document of a container.
    Json::Value Inspect(const std::string& id)
    {
        std::string out;
        EXPECT_EQ(s_engine->Docker({"inspect", id}, &out), 0) << out;
        return ParseJson(out)[0];
    }

    // The metadata body as the engine and the kernel describe the container.
    std::string ExpectedMeta(const Json::Value& c, uint32_t initPid)
    {
        const Json::Value& config = c["Config"];
        std::string image = config["Image"].asString();
        std::string imageRepoDigests;
        s_engine->Docker({"image", "inspect", "-f", "{{len .RepoDigests}}", image},
                         &imageRepoDigests);
        // An imported image has no digest: the local image id stands in.
        EXPECT_EQ(Trim(imageRepoDigests), "0");
        std::string hostname = config["Hostname"].asString();
        for (const Json::Value& e : config["Env"]) {
            if (e.asString().compare(0, 9, "HOSTNAME=") == 0) {
                hostname = e.asString().substr(9);
            }
        }
        std::string capAdd;
        for (const Json::Value& cap : c["HostConfig"]["CapAdd"]) {
            capAdd += (capAdd.empty() ? "" : ",") + cap.asString();
        }
        std::string args = c["Path"].asString();
        for (const Json::Value& a : c["Args"]) {
            args += "," + a.asString();
        }
        std::string mounts;
        for (const Json::Value& m : c["Mounts"]) {
            if (m["RW"].asBool()) {
                mounts += (mounts.empty() ? "" : ",") + DropOneSlash(m["Source"].asString()) + ":" +
                          DropOneSlash(m["Destination"].asString());
            }
        }
        std::string name = c["Name"].asString().substr(1);
        std::string tag = image.substr(image.rfind('/') == std::string::npos ? 0 : image.rfind('/') + 1);
        std::ostringstream b;
        b << "{\"container_id\":" << Quoted(c["Id"].asString())
          << ",\"container_name\":" << Quoted(name)
          << ",\"container_image_id\":" << Quoted(c["Image"].asString())
          << ",\"container_local_image_id\":" << Quoted(c["Image"].asString())
          << ",\"container_image_name\":" << Quoted(image)
          << ",\"container_nsnum\":" << NsInode(initPid, "net")
          << ",\"container_initpid\":" << c["State"]["Pid"].asUInt()
          << ",\"container_mip\":" << Quoted(OrNA(c["NetworkSettings"]["IPAddress"].asString()))
          << ",\"container_hostname\":" << Quoted(OrNA(hostname))
          << ",\"container_privileged\":" << Quoted(c["HostConfig"]["Privileged"].asBool() ? "1" : "0")
          << ",\"container_addcap\":" << Quoted(OrNA(capAdd))
          << ",\"container_type\":\"N/A\",\"container_runtime\":\"runc\""
          << ",\"container_instanceid\":\"N/A\""
          << ",\"stime\":" << Quoted(c["State"]["StartedAt"].asString())
          << ",\"k8s_pod_name\":\"N/A\",\"k8s_cluster_id\":\"N/A\",\"k8s_namespace\":\"N/A\""
          << ",\"k8s_node_id\":\"N/A\",\"k8s_node_name\":\"N/A\",\"k8s_app\":\"N/A\""
          << ",\"system_namespace\":0"
          << ",\"tag_list\":" << Quoted("image:" + tag)
          << ",\"k8s_cluster_name\":\"N/A\",\"k8s_pod_uid\":\"N/A\""
          << ",\"container_upperdir\":" << Quoted(OrNA(c["GraphDriver"]["Data"]["UpperDir"].asString()))
          << ",\"container_workdir\":" << Quoted(OrNA(config["WorkingDir"].asString()))
          << ",\"trunc_info\":\"N/A\""
          << ",\"container_mntns\":" << NsInode(initPid, "mnt")
          << ",\"rule_data\":\"\""
          << ",\"args\":" << Quoted(OrNA(args))
          << ",\"mounts\":" << Quoted(OrNA(mounts))
          << ",\"container_fs_type\":" << Quoted(c["GraphDriver"]["Name"].asString()) << "}";
        return b.str();
    }

    // Whether the snapshot took pid in. Its list takes no new record (and so
    // reports none) while it holds more than 4096: a host busy with other
    // work can hold that many processes. Only then may a scan leave a new
    // process out; exits the same scan saw leave the list a little under its
    // limit afterwards, never far.
    bool InSnapshot(uint32_t pid)
    {
        CProcInfo* rec = nullptr;
        if (m_pMng->FindSnapProcInfo(pid, rec)) {
            m_pMng->PutProcInfo(rec);
            return true;
        }
        std::vector<uint32_t> snap;
        m_pMng->GetProcSnap(snap);
        EXPECT_GE(snap.size(), 3072u) << "the snapshot left out pid " << pid << " with room to spare";
        return false;
    }

    // A refresh reports a new arrival to the thread. Where the snapshot's list
    // is full, the process is queued as the agent's exec event queues it, so
    // that the thread's part is tested on any host.
    void RefreshOrQueue(CDockerProcessor& proc, uint32_t pid)
    {
        ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false));
        if (InSnapshot(pid)) {
            return;
        }
        CProcInfo* rec = RecordOf(pid);
        ASSERT_NE(rec, nullptr);
        EXPECT_TRUE(proc.InsertProcStartEvents(rec));
        m_pMng->PutProcInfo(rec);
    }

    static fixture::SuiteEngine<Dockerd> s_engine;
    static std::string s_image;
    std::vector<std::string> m_started;
};

fixture::SuiteEngine<Dockerd> DockerEndToEnd::s_engine;
std::string DockerEndToEnd::s_image;

TEST_F(DockerEndToEnd, RunIsReportedInspectedAnnouncedAttributedAndStopped)
{
    CDockerProcessor& proc = StartProcessor();
    // The start-up snapshot takes in what already runs; only later arrivals
    // are reported to the processor.
    m_pMng->InitSnap(true, false);
    standin::LogCapture log;
    standin::BusCapture bus;

    std::string volume = m_strDir + "/data";
    ASSERT_EQ(mkdir(volume.c_str(), 0755), 0);
    std::string err;
    std::string id = s_engine->Run({"--name", s_engine->Name("web"), "--label", "app=proctest",
                                    "--cap-add", "NET_ADMIN", "-w", "/tmp", "-v", volume + "/:/data",
                                    s_image, "sleep", "3600"},
                                   &err);
    ASSERT_FALSE(id.empty()) << err;
    m_started.push_back(id);
    const uint32_t init = static_cast<uint32_t>(s_engine->InitPid(id));
    ASSERT_NE(init, 0u);
    const Json::Value inspect = Inspect(id);
    const std::string expectedMeta = ExpectedMeta(inspect, init);
    const uint64_t netNs = NsInode(init, "net");
    const uint64_t mntNs = NsInode(init, "mnt");

    // Snapshot refresh -> EventCallBack -> the thread inspects and registers.
    RefreshOrQueue(proc, init);
    ASSERT_TRUE(WaitUntil([&] { return Registered(init); })) << "the thread never registered the container";
    DockerInfo reg;
    ASSERT_TRUE(Registry()->GetDockerInfoByContainerID(id, reg));
    EXPECT_EQ(reg.m_nInitPid, init);
    // The thread logs the inspection just after the registry shows the container.
    const std::string added = "addNew docker instance success, docker id " + id;
    EXPECT_TRUE(WaitUntil([&] { return log.Count(added) >= 1; }));
    EXPECT_EQ(log.Count(added), 1);

    // The sender's timer announces it once, with the body the engine implies.
    standin::FireTimersNow();
    ASSERT_TRUE(WaitUntil([&] { return !BodiesFor(bus, "T_MSG_CONTAINER_META", id).empty(); }));
    standin::FireTimersNow();
    std::vector<std::string> metas = BodiesFor(bus, "T_MSG_CONTAINER_META", id);
    ASSERT_EQ(metas.size(), 1u);
    EXPECT_EQ(metas[0], expectedMeta);
    // The arguments went out once; the registry no longer carries them.
    ASSERT_TRUE(Registry()->GetDockerInfoByContainerID(id, reg));
    EXPECT_TRUE(reg.m_vecArgs.empty());

    // The process record of the init process gets the container's fields.
    CProcInfo* rec = m_pMng->PeekProcInfo(init);
    ASSERT_NE(rec, nullptr);
    m_pMng->GetDockerByPid(init, rec);
    char exe[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(init) + "/exe").c_str(), exe, sizeof(exe));
    ASSERT_GT(n, 0);
    const std::string inner(exe, static_cast<size_t>(n));
    EXPECT_EQ(rec->m_strContainerId, id);
    EXPECT_EQ(rec->m_strContainerName, inspect["Name"].asString().substr(1));
    EXPECT_EQ(rec->m_strImage, inspect["Config"]["Image"].asString());
    EXPECT_EQ(rec->m_strImageId, inspect["Image"].asString());
    EXPECT_EQ(rec->m_strPath, inner);
    EXPECT_EQ(rec->m_strHostPath, "/proc/" + std::to_string(init) + "/root" + inner);
    struct stat viaHost, viaExe;
    ASSERT_EQ(stat(rec->m_strHostPath.c_str(), &viaHost), 0) << rec->m_strHostPath;
    ASSERT_EQ(stat(("/proc/" + std::to_string(init) + "/exe").c_str(), &viaExe), 0);
    EXPECT_EQ(viaHost.st_ino, viaExe.st_ino);
    EXPECT_EQ(proc.TryCreatDockerPid(init, rec), init);
    EXPECT_EQ(rec->m_nContainerPid, 1u);
    m_pMng->PutProcInfo(rec);

    // docker exec: a second process of the same container, registered without
    // another inspection (only a new container logs a successful inspection).
    std::string out;
    ASSERT_EQ(s_engine->Docker({"exec", "-d", id, "sleep", "3601"}, &out), 0) << out;
    const std::string cgroupDir = CgroupDir::V1Mount("devices") + s_engine->CgroupParent() + "/" + id;
    uint32_t second = 0;
    ASSERT_TRUE(WaitUntil([&] {
        for (uint32_t p : CgroupProcs(cgroupDir)) {
            std::string cmd;
            std::ifstream("/proc/" + std::to_string(p) + "/cmdline") >> cmd;
            if (p != init && cmd.find("3601") != std::string::npos) {
                second = p;
            }
        }
        return second != 0;
    }));
    RefreshOrQueue(proc, second);
    uint32_t secondInit = 0;
    ASSERT_TRUE(WaitUntil([&] { return Registered(second, &secondInit); }));
    EXPECT_EQ(secondInit, init);
    EXPECT_EQ(log.Count("addNew docker instance success"), 1);
    DockerInfo viaLookup;
    EXPECT_EQ(proc.TryGetDockerInfoByPid(second, "", "", viaLookup, ""), init);
    EXPECT_EQ(viaLookup.m_strId, id);
    CProcInfo* rec2 = m_pMng->PeekProcInfo(second);
    ASSERT_NE(rec2, nullptr);
    m_pMng->GetDockerByPid(second, rec2);
    EXPECT_EQ(rec2->m_strContainerId, id);
    EXPECT_EQ(proc.TryCreatDockerPid(second, rec2), init);
    EXPECT_EQ(rec2->m_nContainerPid, ptest::InnerPid(second));
    EXPECT_GT(rec2->m_nContainerPid, 1u);
    m_pMng->PutProcInfo(rec2);
    standin::FireTimersNow();
    EXPECT_EQ(BodiesFor(bus, "T_MSG_CONTAINER_META", id).size(), 1u) << "no second announcement";

    // docker stop; the agent reports both exits; the exit pass runs once the
    // tick clock has moved past ten seconds.
    ASSERT_EQ(s_engine->Docker({"stop", "-t", "1", id}, &out), 0) << out;
    ASSERT_TRUE(WaitUntil([&] { return access(("/proc/" + std::to_string(init)).c_str(), F_OK) != 0; }));
    for (uint32_t pid : {second, init}) {
        m_pMng->DelProcInfo(pid);
        m_pMng->ReportExitEvent(pid);
    }
    EXPECT_TRUE(BodiesFor(bus, "T_MSG_CONTAINER_STOP", id).empty()) << "no stop before the exit pass";
    standin::AdvanceTickClock(10001);
    ASSERT_TRUE(WaitUntil([&] { return !BodiesFor(bus, "T_MSG_CONTAINER_STOP", id).empty(); }));
    std::vector<std::string> stops = BodiesFor(bus, "T_MSG_CONTAINER_STOP", id);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0], "{\"container_id\":\"" + id + "\",\"container_nsnum\":" +
                            std::to_string(static_cast<uint32_t>(netNs)) + ",\"container_mntns\":" +
                            std::to_string(static_cast<uint32_t>(mntNs)) +
                            ",\"container_runtime\":\"runc\"}");
    EXPECT_FALSE(Registry()->GetDockerInfoByContainerID(id, reg));
    DockerInfo zombie;
    ASSERT_TRUE(Registry()->GetZombieDockerInfoByContainerID(id, zombie));
    EXPECT_EQ(zombie.m_nInitPid, init);
    EXPECT_FALSE(Registered(init));
    EXPECT_FALSE(Registered(second));
    // Still known by id (zombie) to the lookups the sender uses.
    EXPECT_TRUE(proc.GetDockerInfoByContainerID(id, reg));
}

// A container already running when the agent starts: the start-up snapshot
// itself attributes its processes (no event, no explicit lookup).
TEST_F(DockerEndToEnd, ContainerRunningBeforeTheStartUpSnapshotIsAttributed)
{
    std::string err;
    std::string id = s_engine->Run({"--name", s_engine->Name("early"), s_image, "sleep", "3600"}, &err);
    ASSERT_FALSE(id.empty()) << err;
    m_started.push_back(id);
    const uint32_t init = static_cast<uint32_t>(s_engine->InitPid(id));
    ASSERT_NE(init, 0u);
    const Json::Value inspect = Inspect(id);
    StartProcessor();
    m_pMng->InitSnap(true, false);
    if (!InSnapshot(init)) {
        GTEST_SKIP() << "the host holds more processes than the start-up snapshot takes in";
    }

    CProcInfo* rec = m_pMng->PeekProcInfo(init);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->m_strContainerId, id);
    EXPECT_EQ(rec->m_strContainerName, inspect["Name"].asString().substr(1));
    EXPECT_EQ(rec->m_strImageId, inspect["Image"].asString());
    EXPECT_EQ(rec->m_strHostPath, "/proc/" + std::to_string(init) + "/root" + rec->m_strPath);
    m_pMng->PutProcInfo(rec);
    // The host's own processes stay without one.
    CProcInfo* self = m_pMng->PeekProcInfo(static_cast<uint32_t>(getpid()));
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(self->m_strContainerId.empty());
    m_pMng->PutProcInfo(self);
}

}  // namespace
