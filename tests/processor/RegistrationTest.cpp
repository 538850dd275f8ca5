// From a process event to the registry and the metadata queue: what an event
// queues at once, the record's cgroup text standing in for /proc when the
// process is already gone, and a known container inspected again only when
// its record no longer holds (its init process ended: the container was
// restarted under the same id).
#include "container/sandbox/VexdPodWorker.h"
#include "tests/processor/ProcessorFixture.h"

namespace {

using ptest::kFakePidBase;

// A cgroup v1 text longer than the event path's 448-character mark whose
// devices line names the container (or none when id is empty).
std::string LongCgroup(const std::string& id)
{
    std::string text = "5:devices:/" + (id.empty() ? std::string("user.slice") : "docker/" + id) + "\n1:cpu:/";
    text.append(500 - text.size(), 'x');
    return text;
}

class RegistrationTest : public FakeEngineFixture<ptest::ProcessorTest> {
protected:
    // Running as far as the event path can tell, without the thread (the
    // test drives the passes), with the metadata cache on.
    CDockerProcessor& EventProcessor()
    {
        CDockerProcessor& p = MakeProcessor(true);
        p.SetEnableProc(true);
        p.m_bThrdExit.store(0);
        Registry()->m_metadataCache.SetEnabled(true);
        return p;
    }
    bool Pending(const std::string& id)
    {
        CContainerMetadataCache& cache = Registry()->m_metadataCache;
        hlx::CMutexLockUtil lock(cache.m_mtxCache);
        return cache.m_mapPending.count(id) != 0;
    }
    uint32_t PendingCount() { return Registry()->m_metadataCache.GetCounters().m_nPending; }
};

TEST_F(RegistrationTest, AnEventQueuesTheMetadataOfTheContainerItNames)
{
    CDockerProcessor& proc = EventProcessor();
    struct Case {
        const char* what;
        bool insert;  // InsertProcStartEvents, else EventCallBack
        bool pause;   // the command name of a pod's sandbox
    } cases[] = {
        {"snapshot event", false, false},
        {"host's own insert", true, false},
        {"sandbox's pause process", false, true},
    };
    uint32_t n = 0;
    for (const Case& c : cases) {
        const std::string id = CgroupDir::NewId();
        CProcInfo* rec = ExecRecord(kFakePidBase + 10 + n++, LongCgroup(id), c.pause ? "pause" : "app");
        ASSERT_NE(rec, nullptr);
        rec->m_strContainerId = id;
        bool queued = false;
        if (c.insert) {
            queued = proc.InsertProcStartEvents(rec);
        } else {
            queued = proc.EventCallBack(rec);
            m_pMng->GetProcInfo(rec);  // the manager's reference for a true answer
        }
        EXPECT_TRUE(queued) << c.what;
        // At once, before any pass of the thread.
        EXPECT_TRUE(Pending(id)) << c.what;
        {
            CContainerMetadataCache& cache = Registry()->m_metadataCache;
            hlx::CMutexLockUtil lock(cache.m_mtxCache);
            auto it = cache.m_mapPending.find(id);
            ASSERT_NE(it, cache.m_mapPending.end()) << c.what;
            EXPECT_EQ(it->second.m_task.m_bSandbox, c.pause) << c.what;
        }
        m_pMng->PutProcInfo(rec);
    }
    EXPECT_EQ(PendingCount(), 3u);
    // Processing off: nothing is queued.
    proc.SetEnableProc(false);
    Registry()->m_metadataCache.SetEnabled(true);
    CProcInfo* rec = ExecRecord(kFakePidBase + 20, LongCgroup("a" + CgroupDir::NewId().substr(1)));
    rec->m_strContainerId = CgroupDir::NewId();
    EXPECT_FALSE(proc.EventCallBack(rec));
    EXPECT_FALSE(Pending(rec->m_strContainerId));
    m_pMng->PutProcInfo(rec);
}

TEST_F(RegistrationTest, AGoneProcessIsPlacedByItsRecordsCgroupText)
{
    CDockerProcessor& proc = EventProcessor();
    // Pids that are not in /proc: only the records can name a container.
    const std::string named = CgroupDir::NewId();
    CProcInfo* byCgroup = ExecRecord(kFakePidBase + 1, LongCgroup(named));
    CProcInfo* byNothing = ExecRecord(kFakePidBase + 2, LongCgroup(""));
    ASSERT_NE(byCgroup, nullptr);
    ASSERT_NE(byNothing, nullptr);
    const int32_t held = byCgroup->m_nRef;
    for (CProcInfo* p : {byCgroup, byNothing}) {
        ASSERT_TRUE(proc.EventCallBack(p));
        m_pMng->GetProcInfo(p);
    }
    EXPECT_EQ(PendingCount(), 0u) << "the records name no container id of their own";

    proc.ParseProcEvent();
    EXPECT_TRUE(Pending(named)) << "the pass found the container in the record's cgroup text";
    EXPECT_EQ(PendingCount(), 1u);
    // The container is unknown to the registry: the engine was asked about it.
    EXPECT_EQ(m_engine.Requests("/containers/" + named + "/json"), 1);
    // Both references the queue held came back.
    EXPECT_EQ(byCgroup->m_nRef, held);
    EXPECT_EQ(byNothing->m_nRef, held);
    m_pMng->PutProcInfo(byCgroup);
    m_pMng->PutProcInfo(byNothing);
}

TEST_F(RegistrationTest, AKnownContainerWhoseInitEndedIsInspectedAgain)
{
    CDockerProcessor& proc = MakeProcessor(true);
    proc.SetEnableProc(true);
    ptest::KernelContainer c;
    ASSERT_TRUE(c.Ok());
    ptest::ServeContainer(m_engine, c);
    const std::string inspect = "/containers/" + c.Id() + "/json";
    ASSERT_TRUE(proc.ProcessPidIfNotExist(c.InitPid(), "", "", ""));
    ASSERT_EQ(m_engine.Requests(inspect), 1);

    // Restarted under the same id: the old init is gone, the engine names a
    // new one. The record no longer holds, so the container is inspected
    // again and its record refreshed.
    const uint32_t oldInit = c.InitPid();
    const uint32_t newInit = c.Exec();
    ASSERT_NE(newInit, 0u);
    c.KillInit();
    ptest::ServeContainer(m_engine, c, newInit);
    uint32_t init = 0;
    EXPECT_TRUE(proc.ProcessPidIfNotExist(newInit, "", "", ""));
    EXPECT_EQ(m_engine.Requests(inspect), 2);
    ASSERT_TRUE(Registered(newInit, &init));
    EXPECT_EQ(init, newInit);
    DockerInfo rec;
    ASSERT_TRUE(proc.GetDockerInfoByContainerID(c.Id(), rec));
    EXPECT_EQ(rec.m_nInitPid, newInit);
    EXPECT_NE(rec.m_nInitPid, oldInit);
    EXPECT_EQ(ContainerCount(), 1u);
}

}  // namespace

// A known container gains a process only when the process's cgroup lies
// inside the container's: its id in another path is not enough. Processes
// with the same cgroup text are placed alike.
TEST_F(RegistrationTest, AKnownContainerGainsOnlyProcessesInsideItsCgroup)
{
    CDockerProcessor& proc = EventProcessor();
    ptest::KernelContainer c;
    ASSERT_TRUE(c.Ok());
    ASSERT_TRUE(Registry()->TryAddContainer(c.InitPid(), c.Record()));
    const std::string devices = CgroupDir::V1Mount("devices");
    ASSERT_FALSE(devices.empty());
    CgroupDir below(devices, "proctest", "/docker/" + c.Id() + "/sub");
    CgroupDir elsewhere(devices, "proctest", "/elsewhere/" + c.Id());
    ASSERT_TRUE(below.Ok() && elsewhere.Ok());
    enum Where { kInside, kBelow, kElsewhere };
    struct Case {
        const char* what;
        Where where;
        bool joins;
    } cases[] = {
        {"in its cgroup", kInside, true},
        {"in its cgroup, the same text again", kInside, true},
        {"in a cgroup below it", kBelow, true},
        {"in another cgroup named by its id", kElsewhere, false},
        {"in another cgroup named by its id, the same text again", kElsewhere, false},
    };
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const Case& k : cases) {
        children.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{"sleep", "100000"}));
        ChildProcess& child = *children.back();
        ASSERT_TRUE(child.WaitExec()) << k.what;
        const bool placed = k.where == kInside  ? c.Enter(child.Pid())
                            : k.where == kBelow ? below.AddPid(child.Pid())
                                                : elsewhere.AddPid(child.Pid());
        ASSERT_TRUE(placed) << k.what;
        const uint32_t pid = static_cast<uint32_t>(child.Pid());
        DockerInfo info;
        EXPECT_EQ(proc.TryGetDockerInfoByPid(pid, "", "", info, ""), k.joins ? c.InitPid() : 0u)
            << k.what;
        EXPECT_EQ(Registered(pid), k.joins) << k.what;
        EXPECT_EQ(info.m_strId, k.joins ? c.Id() : "") << k.what;
    }
    EXPECT_TRUE(Registered(c.InitPid()));
    // A registered process is answered only while its container's init lives.
    c.KillInit();
    DockerInfo info;
    EXPECT_EQ(proc.TryGetDockerInfoByPid(static_cast<uint32_t>(children[0]->Pid()), "", "", info, ""), 0u);
}
