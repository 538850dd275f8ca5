// The registry over real container-like processes: registration, refresh of a
// replaced init process, process counts, zombies, pid reuse across containers,
// the cleared-id list, capacity clear-out and the lookups.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "TestContainer.h"
#include "host/HlxTickClock.h"
#include "host/standin/Standin.h"

namespace {

// Writes each event as one line such as "A start 123". Several handlers can share one log, so a
// test can compare the order of calls across handlers as well as within one. The log is borrowed
// and has to outlive the handler's last event.
class RecordingHandler : public IContainerEvent {
public:
    explicit RecordingHandler(std::vector<std::string>* log, std::string tag)
        : m_log(log), m_tag(std::move(tag))
    {
    }
    void OnContainerStart(const uint32_t& pid) override
    {
        m_log->push_back(m_tag + " start " + std::to_string(pid));
    }
    void OnContainerExit(const uint32_t& pid) override
    {
        m_log->push_back(m_tag + " exit " + std::to_string(pid));
    }

private:
    std::vector<std::string>* m_log;
    std::string m_tag;
};

std::list<std::string> Ids(DockerMng& mng)
{
    std::list<std::string> ids;
    mng.GetDockerIDList(ids);
    return ids;
}

// Goes through the metadata lookup, which finds zombies too, so -1 means that the id is neither
// live nor a zombie.
int ProcCount(DockerMng& mng, const std::string& id)
{
    DockerInfo d;
    return mng.GetDockerMetadataByContainerID(id, d) ? d.m_nProcCount : -1;
}

class Registry : public ::testing::Test {
protected:
    // A fixed tick clock makes zombie times exact: a container that ends without a further clock
    // change is stamped 1000000.
    void SetUp() override { standin::SetTickClock(1000000); }
    DockerMng mng;
};

TEST(DockerInfoValue, CopiesAreIndependent)
{
    DockerInfo a;
    EXPECT_TRUE(a.m_strId.empty());
    EXPECT_EQ(0u, a.m_nInitPid);
    EXPECT_EQ(0u, a.m_nCgroupVersion);
    EXPECT_EQ(0u, a.m_ulInitStartTime);
    EXPECT_FALSE(a.m_bComplete || a.m_bK8s || a.m_bSandbox || a.m_bVexdPod || a.m_bPrivileged);
    a.m_vecArgs = {"/bin/sh", "-c", "x"};
    a.m_vecEnvs = {"PATH=/bin"};
    a.m_setMntDirs = {"/mnt/nfs"};
    a.m_vecVolumes = {{"/host/a", "/a"}, {"/host/b", "/b"}};
    // Changing the copy has to leave the source alone in its vectors, in its set and in the
    // strings inside a volume entry.
    DockerInfo b = a;
    b.m_vecArgs.clear();
    b.m_vecVolumes[0].m_strSource = "/elsewhere";
    b.m_setMntDirs.insert("/mnt/other");
    EXPECT_EQ(3u, a.m_vecArgs.size());
    EXPECT_EQ("/host/a", a.m_vecVolumes[0].m_strSource);
    EXPECT_EQ(1u, a.m_setMntDirs.size());
    DockerInfo c;
    c = a;
    // The other direction, through assignment: emptying the source must not reach the target.
    a.m_vecEnvs.clear();
    EXPECT_EQ(1u, c.m_vecEnvs.size());
}

TEST_F(Registry, AddsAContainerAndRefusesWhatIsNotItsInitProcess)
{
    auto c = StartContainer();
    ASSERT_TRUE(c);
    DockerInfo wrongPid = c->record;
    // The pid handed in and the pid in the record have to be the same one.
    EXPECT_FALSE(mng.TryAddContainer(c->InitPid() + 1, wrongPid));
    DockerInfo staleStart = c->record;
    // Pids are reused, so the start time is part of the identity: one tick off means another
    // process.
    staleStart.m_ulInitStartTime += 1;
    EXPECT_FALSE(mng.TryAddContainer(c->InitPid(), staleStart));
    DockerInfo otherMntNs = c->record;
    // The mount namespace link is compared as well, so a record taken in another namespace is
    // refused.
    otherMntNs.m_strMntNsLink = "mnt:[1]";
    EXPECT_FALSE(mng.TryAddContainer(c->InitPid(), otherMntNs));
    DockerInfo empty;
    EXPECT_FALSE(mng.TryAddContainer(0, empty));
    // Each refusal above has to leave no trace, otherwise the successful add below would prove
    // less.
    EXPECT_TRUE(Ids(mng).empty());

    DockerInfo rec = c->record;
    EXPECT_TRUE(mng.TryAddContainer(c->InitPid(), rec));
    EXPECT_EQ(std::list<std::string>{c->id}, Ids(mng));
    DockerInfo out;
    ASSERT_TRUE(mng.GetDockerInfoByPid(c->InitPid(), out, false, "", ""));
    EXPECT_EQ(c->id, out.m_strId);
    EXPECT_EQ(1, out.m_nProcCount);
    uint32_t initPid = 0;
    EXPECT_TRUE(mng.PidMapToDockerInitPid(c->InitPid(), initPid));
    EXPECT_EQ(c->InitPid(), initPid);
    EXPECT_TRUE(mng.IsPidInCache(c->InitPid(), "", ""));

    // The same container again with its init process unchanged: nothing to do.
    DockerInfo again = c->record;
    // False does not mean an error here: the live record is kept and its init process is not
    // counted twice.
    EXPECT_FALSE(mng.TryAddContainer(c->InitPid(), again));
    EXPECT_EQ(1, ProcCount(mng, c->id));
}

TEST_F(Registry, ReplacedInitProcessRefreshesTheRecord)
{
    auto c = StartContainer();
    ASSERT_TRUE(c);
    DockerInfo first = c->record;
    first.m_strImage = "old:1";
    ASSERT_TRUE(mng.TryAddContainer(c->InitPid(), first));
    const uint32_t oldInit = c->InitPid();

    // The container restarts: its init process is gone, a new one runs in its cgroup.
    c->init->Kill();
    // The cgroup is the same, so this process belongs to the container although it has a new pid
    // and start time.
    auto newInit = ExecIn(*c->cgroup);
    ASSERT_TRUE(newInit);
    DockerInfo out;
    // The lookup by id checks the init process as well. The record is still held at this point, as
    // the refresh below shows, but it is not handed out while its init process is dead.
    EXPECT_FALSE(mng.GetDockerInfoByContainerID(c->id, out));

    DockerInfo second = c->record;
    // Takes the process fields from the new init process while the id stays that of the container.
    // The same id with another init pid is what makes the next add a refresh.
    ASSERT_TRUE(FillRecordFromProc(second, static_cast<uint32_t>(newInit->Pid())));
    second.m_strImage = "new:2";
    standin::LogCapture log;
    EXPECT_TRUE(mng.TryAddContainer(second.m_nInitPid, second));
    EXPECT_EQ(1, log.Count("refresh container identity, id: " + c->id + ", old initpid: " +
                           std::to_string(oldInit) + ", new initpid: " +
                           std::to_string(second.m_nInitPid)));
    ASSERT_TRUE(mng.GetDockerInfoByContainerID(c->id, out));
    EXPECT_EQ("new:2", out.m_strImage);
    EXPECT_EQ(second.m_nInitPid, out.m_nInitPid);
    // The old count is kept and the new init process counted on top of it.
    EXPECT_EQ(2, out.m_nProcCount);
    // The old pid is no longer the init pid: dropping it is an ordinary removal.
    EXPECT_FALSE(mng.TryDelProc(oldInit));
    EXPECT_EQ(1, ProcCount(mng, c->id));
    EXPECT_EQ(std::list<std::string>{c->id}, Ids(mng));
}

TEST_F(Registry, MountNamespaceChangeInvalidatesTheInitProcess)
{
    auto c = StartContainer();
    ASSERT_TRUE(c);
    int go[2];
    ASSERT_EQ(0, pipe(go));
    // Same pid, same start time; only its mount namespace changes on request.
    ChildProcess init([&] {
        char b;
        if (read(go[0], &b, 1) == 1 && unshare(CLONE_NEWNS) == 0) {
            pause();
        }
    });
    // The process has to be inside the cgroup before its record is filled and registered, because
    // membership is part of what makes it this container's process.
    ASSERT_TRUE(c->cgroup->AddPid(init.Pid()));
    DockerInfo rec = c->record;
    ASSERT_TRUE(FillRecordFromProc(rec, static_cast<uint32_t>(init.Pid())));
    ASSERT_TRUE(mng.TryAddContainer(rec.m_nInitPid, rec));
    DockerInfo out;
    ASSERT_TRUE(mng.GetDockerInfoByPid(rec.m_nInitPid, out, false, "", ""));

    const std::string before = rec.m_strMntNsLink;
    ASSERT_EQ(1, write(go[1], "x", 1));
    std::string link;
    // The write only wakes the child, which changes its namespace some time later, so the link is
    // polled until it differs from the old one.
    ASSERT_TRUE(ChildProcess::WaitFor([&] {
        return DockerContainerParser::GetNsLinkPath(rec.m_nInitPid, "mnt", link) && link != before;
    }));
    // Pid and start time still match the record, so the changed link alone makes it invalid.
    EXPECT_FALSE(DockerMng::IsContainerInitPidValid(rec));
    EXPECT_FALSE(mng.GetDockerInfoByPid(rec.m_nInitPid, out, false, "", ""));
    EXPECT_FALSE(mng.GetDockerInfoByContainerID(rec.m_strId, out));
    // Still inside the cgroup: the pid stays registered and a new record refreshes it.
    DockerInfo fresh = c->record;
    ASSERT_TRUE(FillRecordFromProc(fresh, rec.m_nInitPid));
    // The init pid is the same number as before, yet the add succeeds, because the stored record
    // no longer describes the process.
    EXPECT_TRUE(mng.TryAddContainer(fresh.m_nInitPid, fresh));
    EXPECT_TRUE(mng.GetDockerInfoByPid(rec.m_nInitPid, out, false, "", ""));
    EXPECT_EQ(fresh.m_strMntNsLink, out.m_strMntNsLink);
    close(go[0]);
    close(go[1]);
}

TEST_F(Registry, ProcessesCountsAndZombies)
{
    std::vector<std::string> events;
    RecordingHandler first(&events, "A");
    RecordingHandler second(&events, "B");
    EXPECT_TRUE(mng.RegContainerEventCallback(&first));
    EXPECT_TRUE(mng.RegContainerEventCallback(&second));

    auto c = StartContainer("/kubepods/burstable/pod6f1c2e3a-8b9d-4c5e-a1b2-c3d4e5f60718/%s");
    ASSERT_TRUE(c);
    DockerInfo rec = c->record;
    ASSERT_TRUE(mng.TryAddContainer(c->InitPid(), rec));
    const std::string pid = std::to_string(c->InitPid());
    // Handlers are called in the order of their registration, for the start here and for the exit
    // below.
    EXPECT_EQ((std::vector<std::string>{"A start " + pid, "B start " + pid}), events);

    // A child cgroup below the container's own one. The path is cut at /kubepods to drop what
    // stands before it, since the mount and the prefix are given separately. Processes in it still
    // count as the container's.
    CgroupDir sub(CgroupDir::V1Mount("devices"), "registry",
                  c->record.m_strCgroup.substr(c->record.m_strCgroup.find("/kubepods")) + "/sub");
    auto exec1 = ExecIn(*c->cgroup);
    auto exec2 = ExecIn(sub);
    ASSERT_TRUE(exec1 && exec2);
    const uint32_t e1 = static_cast<uint32_t>(exec1->Pid());
    const uint32_t e2 = static_cast<uint32_t>(exec2->Pid());
    EXPECT_TRUE(mng.TryAddContainerProc(c->id, e1));
    EXPECT_TRUE(mng.TryAddContainerProc(c->id, e2));
    EXPECT_TRUE(mng.TryAddContainerProc(c->id, e2));  // known already
    // One init process and two exec'd ones. The repeated add returned true but did not raise the
    // count to 4.
    EXPECT_EQ(3, ProcCount(mng, c->id));
    DockerInfo out;
    ASSERT_TRUE(mng.GetDockerInfoByPid(e2, out, false, "", ""));
    EXPECT_EQ(c->id, out.m_strId);
    uint32_t initPid = 0;
    EXPECT_TRUE(mng.GetDockerInitPidByPid(e1, initPid, false, "", ""));
    EXPECT_EQ(c->InitPid(), initPid);

    // The live init process stays; an exec'd process is removed.
    {
        // DelProc is called here with the registry lock held by the caller, unlike TryDelProc,
        // which the tests call without it.
        hlx::CMutexLockUtil guard(mng.m_lock);
        // The three calls return false for different reasons: a live init process is kept, an
        // ordinary process is removed without ending the container, and an unknown pid changes
        // nothing. Only the second one lowers the count, from 3 to 2.
        EXPECT_FALSE(mng.DelProc(c->InitPid()));
        EXPECT_FALSE(mng.DelProc(e1));
        EXPECT_FALSE(mng.DelProc(e1));
    }
    EXPECT_EQ(2, ProcCount(mng, c->id));
    EXPECT_TRUE(mng.PidMapToDockerInitPid(c->InitPid(), initPid));

    // A process that left the container's cgroup is dropped by the next lookup.
    ASSERT_TRUE(CgroupDir::MoveToRoot(CgroupDir::V1Mount("devices"), exec2->Pid()));
    // This lookup comes first because it is the one that checks the cgroup and drops the pid. The
    // two checks after it see the result: no mapping and a count of 1.
    EXPECT_FALSE(mng.GetDockerInfoByPid(e2, out, false, "", ""));
    EXPECT_FALSE(mng.PidMapToDockerInitPid(e2, initPid));
    EXPECT_EQ(1, ProcCount(mng, c->id));

    // The init process exits: the container becomes a zombie.
    events.clear();
    // A value other than the one from SetUp, so that the zombie time below can only come from the
    // moment of the exit.
    standin::SetTickClock(2000000);
    c->init->Kill();
    // True reports that the container itself ended, in contrast to the removal of an exec'd
    // process.
    EXPECT_TRUE(mng.TryDelProc(c->InitPid()));
    EXPECT_EQ((std::vector<std::string>{"A exit " + pid, "B exit " + pid}), events);
    EXPECT_TRUE(Ids(mng).empty());
    // The ended container leaves the live lookup but stays reachable through the zombie lookups,
    // by id and by init pid, and through the metadata lookup.
    EXPECT_FALSE(mng.GetDockerInfoByContainerID(c->id, out));
    ASSERT_TRUE(mng.GetZombieDockerInfoByContainerID(c->id, out));
    EXPECT_EQ(2000000u, out.m_ulZombieTime);
    ASSERT_TRUE(mng.GetZombieDockerInfoByPid(c->InitPid(), out));
    EXPECT_EQ(c->id, out.m_strId);
    EXPECT_TRUE(mng.GetDockerMetadataByContainerID(c->id, out));
    std::list<std::string> cleared;
    EXPECT_TRUE(mng.GetClearedDockerIDList(cleared));
    EXPECT_EQ(std::list<std::string>{c->id}, cleared);
    uint32_t zombies = 0, images = 0;
    mng.GetImageZombieCount(zombies, images);
    EXPECT_EQ(1u, zombies);

    // Kept for 300000 ms of the tick clock, gone at the first pass after that.
    standin::SetTickClock(2000000 + 300000);
    mng.ClearTimeOutZombie();
    EXPECT_TRUE(mng.GetZombieDockerInfoByPid(c->InitPid(), out));
    standin::SetTickClock(2000000 + 300001);
    {
        standin::LogCapture log;
        mng.ClearTimeOutZombie();
        EXPECT_TRUE(log.Contains("clear time out zombie docker id " + c->id + ", initPid " + pid));
    }
    EXPECT_FALSE(mng.GetZombieDockerInfoByPid(c->InitPid(), out));
    // With the zombie gone the metadata lookup has no source left for this id.
    EXPECT_FALSE(mng.GetDockerMetadataByContainerID(c->id, out));
}

TEST_F(Registry, TryAddContainerProcRefusals)
{
    auto a = StartContainer();
    auto b = StartContainer();
    ASSERT_TRUE(a && b);
    DockerInfo ra = a->record, rb = b->record;
    ASSERT_TRUE(mng.TryAddContainer(a->InitPid(), ra));
    ASSERT_TRUE(mng.TryAddContainer(b->InitPid(), rb));
    // The process is real and registered, but the container id is not known.
    EXPECT_FALSE(mng.TryAddContainerProc(CgroupDir::NewId(), a->InitPid()));
    standin::LogCapture log;
    // A pid that is mapped to one container is not moved to another by this call; it is refused
    // with a log line.
    EXPECT_FALSE(mng.TryAddContainerProc(a->id, b->InitPid()));
    EXPECT_TRUE(log.Contains("DockerMng::tryAddContainerProc docker id " + a->id + " and pid " +
                             std::to_string(b->InitPid()) +
                             " already exist, but dockerid not match"));
    // A container whose init process is gone takes no more processes.
    auto exec = ExecIn(*a->cgroup);
    ASSERT_TRUE(exec);
    a->init->Kill();
    // The exec'd process is alive and inside the cgroup, so the refusal comes from the dead init
    // process alone.
    EXPECT_FALSE(mng.TryAddContainerProc(a->id, static_cast<uint32_t>(exec->Pid())));
}

// The init pid fell out of the pid map (a clear-out); the next process
// of the container brings it back when it is still inside.
TEST_F(Registry, TryAddContainerProcRestoresTheInitPid)
{
    auto c = StartContainer();
    ASSERT_TRUE(c);
    DockerInfo rec = c->record;
    ASSERT_TRUE(mng.TryAddContainer(c->InitPid(), rec));
    auto exec = ExecIn(*c->cgroup);
    ASSERT_TRUE(exec);
    const uint32_t e = static_cast<uint32_t>(exec->Pid());
    ASSERT_TRUE(mng.TryAddContainerProc(c->id, e));
    {
        // Remove the init pid the way a host-side clear-out would leave it.
        hlx::CMutexLockUtil guard(mng.m_lock);
        // A live init process inside its cgroup is not dropped by DelProc, so it has to leave
        // first. It goes back in afterwards, because the restore below depends on finding it
        // inside.
        ASSERT_TRUE(CgroupDir::MoveToRoot(CgroupDir::V1Mount("devices"), c->init->Pid()));
        EXPECT_FALSE(mng.DelProc(c->InitPid()));
        ASSERT_TRUE(c->cgroup->AddPid(c->init->Pid()));
    }
    EXPECT_EQ(1, ProcCount(mng, c->id));
    uint32_t initPid = 0;
    EXPECT_FALSE(mng.PidMapToDockerInitPid(c->InitPid(), initPid));
    // This pid is known already and adds nothing itself. The call still puts the init pid back, so
    // the count goes from 1 to 2.
    EXPECT_TRUE(mng.TryAddContainerProc(c->id, e));
    EXPECT_TRUE(mng.PidMapToDockerInitPid(c->InitPid(), initPid));
    EXPECT_EQ(2, ProcCount(mng, c->id));
}

TEST_F(Registry, PidTakenOverByAnotherContainer)
{
    std::vector<std::string> events;
    RecordingHandler handler(&events, "H");
    mng.RegContainerEventCallback(&handler);
    auto a = StartContainer();
    auto b = StartContainer("/system.slice/docker-%s.scope");
    ASSERT_TRUE(a && b);
    DockerInfo ra = a->record;
    ASSERT_TRUE(mng.TryAddContainer(a->InitPid(), ra));
    auto exec = ExecIn(*a->cgroup);
    ASSERT_TRUE(exec);
    const uint32_t e = static_cast<uint32_t>(exec->Pid());
    ASSERT_TRUE(mng.TryAddContainerProc(a->id, e));
    ASSERT_EQ(2, ProcCount(mng, a->id));

    // An exec'd process of A becomes the init process of B while still mapped to A:
    // A loses one process and lives on.
    ASSERT_TRUE(b->cgroup->AddPid(exec->Pid()));
    DockerInfo rb = b->record;
    ASSERT_TRUE(FillRecordFromProc(rb, e));
    events.clear();
    EXPECT_TRUE(mng.TryAddContainer(e, rb));
    EXPECT_EQ(1, ProcCount(mng, a->id));
    // B's own first process was not registered, so the pid taken over is the only one counted for
    // B.
    EXPECT_EQ(1, ProcCount(mng, b->id));
    DockerInfo out;
    ASSERT_TRUE(mng.GetDockerInfoByPid(e, out, false, "", ""));
    EXPECT_EQ(b->id, out.m_strId);
    // A lost an ordinary process and not its init process, so there is no exit event for A.
    EXPECT_EQ((std::vector<std::string>{"H start " + std::to_string(e)}), events);

    // A's init pid itself is taken over: A is gone.
    auto c = StartContainer();
    ASSERT_TRUE(c);
    // The process stays alive and keeps its pid; only its container changes. A therefore ends here
    // without any process exiting.
    ASSERT_TRUE(c->cgroup->AddPid(a->init->Pid()));
    DockerInfo rc = c->record;
    ASSERT_TRUE(FillRecordFromProc(rc, a->InitPid()));
    events.clear();
    EXPECT_TRUE(mng.TryAddContainer(a->InitPid(), rc));
    EXPECT_NE(-1, ProcCount(mng, a->id));  // still found: as a zombie
    EXPECT_FALSE(mng.GetDockerInfoByContainerID(a->id, out));
    ASSERT_TRUE(mng.GetZombieDockerInfoByContainerID(a->id, out));
    // The zombie keeps the pid that now serves as C's init pid, so one number can stand in the
    // zombie list and the live map at once.
    EXPECT_EQ(a->InitPid(), out.m_nInitPid);
    const std::string p = std::to_string(a->InitPid());
    // The old container's exit is reported before the new one's start. Both carry the same pid, so
    // in the other order a listener would take the exit for the new container's.
    EXPECT_EQ((std::vector<std::string>{"H exit " + p, "H start " + p}), events);
    std::list<std::string> cleared;
    mng.GetClearedDockerIDList(cleared);
    EXPECT_EQ(std::list<std::string>{a->id}, cleared);
    std::list<std::string> ids = Ids(mng);
    // B and C remain; A is no longer in the live list.
    EXPECT_EQ(2u, ids.size());
    EXPECT_EQ(1, std::count(ids.begin(), ids.end(), c->id));
}

// A container inspected after it had ended goes straight to the zombies,
// once, and takes no pid; a record that is not an ended one, or whose id the
// registry holds already, is refused.
TEST_F(Registry, EndedContainersGoStraightToTheZombies)
{
    std::vector<std::string> events;
    RecordingHandler handler(&events, "H");
    mng.RegContainerEventCallback(&handler);
    auto live = StartContainer();
    ASSERT_TRUE(live);
    DockerInfo liveRec = live->record;
    ASSERT_TRUE(mng.TryAddContainer(live->InitPid(), liveRec));
    events.clear();

    DockerInfo ended = live->record;
    ended.m_strId = CgroupDir::NewId();
    ended.m_nInitPid = 4000123;  // gone: never a pid of this kernel
    ended.m_ulInitStartTime = 0;
    ended.m_bEnded = true;
    // Each case starts from the same ended record and changes at most one thing. The order matters
    // for the last two: the plain record is accepted once, and its repetition is then refused as a
    // zombie.
    struct Case {
        const char* what;
        std::function<void(DockerInfo&)> change;
        bool added;
    } cases[] = {
        {"not an ended record", [](DockerInfo& r) { r.m_bEnded = false; }, false},
        {"no init pid to key it by", [](DockerInfo& r) { r.m_nInitPid = 0; }, false},
        {"its id is registered", [&](DockerInfo& r) { r.m_strId = live->id; }, false},
        {"ended", [](DockerInfo&) {}, true},
        {"a zombie already", [](DockerInfo&) {}, false},
    };
    for (const Case& k : cases) {
        DockerInfo r = ended;
        k.change(r);
        EXPECT_EQ(mng.TryAddEndedContainer(r), k.added) << k.what;
    }
    DockerInfo out;
    ASSERT_TRUE(mng.GetZombieDockerInfoByPid(4000123, out));
    EXPECT_EQ(out.m_strId, ended.m_strId);
    // The zombie time is the clock value at the moment of the add, the one set in SetUp.
    EXPECT_EQ(out.m_ulZombieTime, 1000000u);
    EXPECT_TRUE(out.m_bEnded);
    EXPECT_TRUE(mng.GetZombieDockerInfoByContainerID(ended.m_strId, out));
    EXPECT_TRUE(mng.GetDockerInfoByContainerID(live->id, out)) << "the live one is untouched";
    uint32_t initPid = 0;
    // The pid is only a key among the zombies. It must not enter the pid map, where it would pass
    // for a running process.
    EXPECT_FALSE(mng.PidMapToDockerInitPid(4000123, initPid));
    EXPECT_EQ(Ids(mng), std::list<std::string>{live->id});
    std::list<std::string> cleared;
    mng.GetClearedDockerIDList(cleared);
    // Ended containers are announced through the cleared-id list too, although they were never in
    // the live one.
    EXPECT_EQ(cleared, std::list<std::string>{ended.m_strId});
    EXPECT_TRUE(events.empty()) << "no start was reported, so no exit either";
}

TEST_F(Registry, ClearedIdListIsBoundedAndHandedOutOnce)
{
    // One real process serves as the init of one container after another;
    // each takeover drops the previous container.
    auto c = StartContainer();
    ASSERT_TRUE(c);
    std::list<std::string> dropped;
    std::string previous;
    // The first record has no predecessor, so 4100 rounds drop 4099 containers, just over the 4096
    // that the cleared-id list holds.
    for (int i = 0; i < 4100; ++i) {
        DockerInfo r = c->record;
        // The process stays the same and only the id is new, so every add after the first is a
        // takeover of the init pid.
        r.m_strId = CgroupDir::NewId();
        r.m_bComplete = false;
        ASSERT_TRUE(mng.TryAddContainer(c->InitPid(), r));
        if (!previous.empty()) {
            dropped.push_back(previous);
        }
        previous = r.m_strId;
    }
    ASSERT_EQ(4099u, dropped.size());
    std::list<std::string> cleared = {"mine"};
    EXPECT_TRUE(mng.GetClearedDockerIDList(cleared));
    // The 4096 stored ids go in front of what the caller's list held, which makes 4097 with the
    // entry of its own still last.
    ASSERT_EQ(4097u, cleared.size());
    EXPECT_EQ("mine", cleared.back());
    cleared.pop_back();
    // The oldest ids are the ones kept: when the list is full, the newest 3 of the 4099 are not
    // recorded.
    dropped.resize(4096);
    EXPECT_EQ(dropped, cleared);
    std::list<std::string> again;
    // Handing the list out empties it. An empty list is still a success, so the return value does
    // not tell whether there were any ids.
    EXPECT_TRUE(mng.GetClearedDockerIDList(again));
    EXPECT_TRUE(again.empty());
    uint32_t zombies = 0, images = 0;
    mng.GetImageZombieCount(zombies, images);
    EXPECT_EQ(1u, zombies);  // keyed by init pid: the latest one
}

TEST_F(Registry, CapacityClearOutAtMostOncePerInterval)
{
    auto c = StartContainer();
    ASSERT_TRUE(c);
    DockerInfo rec = c->record;
    ASSERT_TRUE(mng.TryAddContainer(c->InitPid(), rec));
    // The registry takes the processes it is told about; fill the pid map to its limit.
    uint32_t fake = 1u << 30;
    // Counting starts at 1 because the init pid already takes one place, so the map ends with
    // exactly kMaxPidMap entries.
    for (size_t n = 1; n < DockerMng::kMaxPidMap; ++n) {
        ASSERT_TRUE(mng.TryAddContainerProc(c->id, fake++));
    }
    // A map filled exactly to its limit does not exceed it yet.
    EXPECT_FALSE(mng.ExceedMaxCapacity());
    standin::LogCapture log;
    // One pid more brings on the clear-out. The call returns false, and the new pid is not left
    // behind either.
    EXPECT_FALSE(mng.TryAddContainerProc(c->id, fake++));
    EXPECT_TRUE(log.Contains("TryAddContainerProc procMap or dockerMap exceed max capacity, clear All"));
    EXPECT_TRUE(Ids(mng).empty());
    uint32_t pids = 0, dockers = 0;
    mng.GetPidDockerCount(pids, dockers);
    EXPECT_EQ(0u, pids);

    // Over capacity again within 14400 s: the maps stay as they are.
    DockerInfo again = c->record;
    ASSERT_TRUE(mng.TryAddContainer(c->InitPid(), again));
    // One round more than above: with the init pid this makes kMaxPidMap + 1 entries. Each add has
    // to succeed, the one past the limit as well.
    for (size_t n = 1; n <= DockerMng::kMaxPidMap; ++n) {
        ASSERT_TRUE(mng.TryAddContainerProc(c->id, fake++));
    }
    EXPECT_TRUE(mng.ExceedMaxCapacity());
    mng.GetPidDockerCount(pids, dockers);
    EXPECT_EQ(DockerMng::kMaxPidMap + 1, pids);
    // Still the single line from the first clear-out, so going over the limit again has cleared
    // nothing.
    EXPECT_EQ(1, log.Count("exceed max capacity, clear All"));
}

TEST_F(Registry, NamespaceListsImagesAndArgs)
{
    auto a = StartContainer();
    auto b = StartContainer();
    ASSERT_TRUE(a && b);
    DockerInfo ra = a->record, rb = b->record;
    ra.m_vecArgs = {"/bin/app", "--flag"};
    ra.m_vecEnvs = {"PATH=/usr/bin", "KUBERNETES_SERVICE_HOST=10.0.0.1"};
    ASSERT_TRUE(mng.TryAddContainer(a->InitPid(), ra));
    ASSERT_TRUE(mng.TryAddContainer(b->InitPid(), rb));

    // Both share the host's network namespace.
    std::list<std::string> ids;
    EXPECT_TRUE(mng.GetDockerIDListByNsnum(static_cast<uint32_t>(ra.m_llNsNum), ids));
    EXPECT_EQ(2u, ids.size());
    std::list<std::string> none;
    EXPECT_FALSE(mng.GetDockerIDListByNsnum(12345, none));
    EXPECT_TRUE(none.empty());
    std::vector<uint32_t> unique;
    // Gives one init pid for each network namespace, so two containers in the same one yield a
    // single entry.
    mng.GetNSUniqueInitPids(unique);
    ASSERT_EQ(1u, unique.size());
    // Of the containers sharing a namespace, the one with the smaller id stands for it. The ids
    // are new in each run, so the expected pid has to be worked out here.
    EXPECT_EQ(std::min(a->id, b->id) == a->id ? a->InitPid() : b->InitPid(), unique[0]);
    DockerInfo moved = rb;
    moved.m_llNsNum = 777;
    // Changes only the registry's copy of the namespace number, with no process moving. B then
    // forms a group of its own, and the unique list grows to two.
    mng.UpdateContainerNS(moved);
    unique.clear();
    mng.GetNSUniqueInitPids(unique);
    EXPECT_EQ(2u, unique.size());
    ids.clear();
    EXPECT_TRUE(mng.GetDockerIDListByNsnum(777, ids));
    EXPECT_EQ(std::list<std::string>{b->id}, ids);
    // The init pids are appended to the caller's list: the one entry already there and two
    // containers make three.
    std::list<uint32_t> inits = {42};
    EXPECT_TRUE(mng.GetContainerInitPidList(inits));
    EXPECT_EQ(3u, inits.size());

    std::vector<std::string> envs;
    EXPECT_TRUE(mng.GetDockerEnvsByPid(a->InitPid(), envs));
    EXPECT_EQ(ra.m_vecEnvs, envs);
    // False also covers a known container without recorded environment variables, not just an
    // unknown pid.
    EXPECT_FALSE(mng.GetDockerEnvsByPid(b->InitPid(), envs));  // none recorded

    EXPECT_TRUE(mng.ClearReportDataCache(a->id));
    EXPECT_FALSE(mng.ClearReportDataCache(CgroupDir::NewId()));
    DockerInfo out;
    ASSERT_TRUE(mng.GetDockerInfoByContainerID(a->id, out));
    // Clearing the report data drops the arguments but keeps the environment variables and the
    // container itself.
    EXPECT_TRUE(out.m_vecArgs.empty());
    EXPECT_EQ(2u, out.m_vecEnvs.size());

    ImageInfo img{"sha256:aa", "busybox:latest", ""};
    EXPECT_TRUE(mng.AddImageInfo(img.m_strId, img));
    img.m_strRepoDigest = "busybox@sha256:bb";
    // Adding an id that is already stored succeeds and replaces the entry, so the digest set in
    // between has to show up below.
    EXPECT_TRUE(mng.AddImageInfo(img.m_strId, img));
    ImageInfo got;
    EXPECT_FALSE(mng.GetImageInfoByID("sha256:cc", got));
    ASSERT_TRUE(mng.GetImageInfoByID("sha256:aa", got));
    EXPECT_EQ("busybox@sha256:bb", got.m_strRepoDigest);
    EXPECT_EQ("busybox:latest", got.m_strRepoTag);

    // An empty id is refused in the same way as one that nobody registered.
    EXPECT_FALSE(mng.GetDockerMetadataByContainerID("", out));
    EXPECT_FALSE(mng.GetDockerMetadataByContainerID(CgroupDir::NewId(), out));
    mng.ClearCache();
    EXPECT_TRUE(Ids(mng).empty());
    EXPECT_TRUE(mng.GetImageInfoByID("sha256:aa", got));  // images stay
}

}  // namespace

namespace {

// Writers, readers, the heartbeat and its thread at once; run under the thread
// sanitizer this also checks the lock order. Afterwards every container's
// process count matches the pids that point at it.
TEST_F(Registry, ConcurrentUseKeepsCountsConsistent)
{
    std::vector<std::unique_ptr<TestContainer>> cs;
    for (int i = 0; i < 3; ++i) {
        cs.push_back(StartContainer());
        ASSERT_TRUE(cs.back());
        cs.back()->record.m_strPodName = cs.back()->record.m_strName;
        cs.back()->record.m_strPodUid = "uid-" + std::to_string(i);
        DockerInfo r = cs.back()->record;
        ASSERT_TRUE(mng.TryAddContainer(r.m_nInitPid, r));
    }
    // The scale applies to the whole process, so it goes back to 100 once the threads have ended,
    // or later tests would run without their sleeps.
    standin::SetSleepScalePercent(0);
    const int kOps = 1500;
    std::vector<std::thread> threads;
    // Each writer owns its own range of pids, so the final state is known.
    for (int w = 0; w < 3; ++w) {
        // The writer number is captured by value, because the loop changes it while the threads
        // are running.
        threads.emplace_back([&, w] {
            // The ranges start 100000 apart and each writer uses 1500 numbers, so they cannot
            // overlap, whatever the order of the threads.
            const uint32_t base = (1u << 30) + static_cast<uint32_t>(w) * 100000;
            for (int i = 0; i < kOps; ++i) {
                const uint32_t pid = base + static_cast<uint32_t>(i);
                mng.TryAddContainerProc(cs[static_cast<size_t>(w)]->id, pid);
                // Every second pid is removed right after its add, so pids with an even index
                // remain: 750 of 1500 for each writer.
                if (i % 2 == 1) {
                    mng.TryDelProc(pid);
                }
            }
        });
    }
    // The results are ignored, since they depend on timing. This thread is there to run the
    // different lookups against the writers.
    threads.emplace_back([&] {
        for (int i = 0; i < kOps; ++i) {
            DockerInfo out;
            const TestContainer& c = *cs[static_cast<size_t>(i) % cs.size()];
            mng.GetDockerInfoByPid(c.InitPid(), out, false, "", "");
            mng.GetDockerMetadataByContainerID(c.id, out);
            std::set<std::string> dirs;
            mng.GetNfsDirs(dirs, c.InitPid(), true);
            std::string type;
            mng.GetProcFilePathType(c.id, "/etc/hosts", type);
            std::list<std::string> ids;
            mng.GetDockerIDList(ids);
            uint32_t z = 0, n = 0;
            mng.GetImageZombieCount(z, n);
        }
    });
    threads.emplace_back([&] {
        // Starts and stops the heartbeat thread again and again while the others run, and sends a
        // heartbeat from this thread too, so that starting, sending and stopping all meet the
        // writers.
        for (int i = 0; i < 20; ++i) {
            mng.StartHeartbeatThread();
            standin::BusCapture bus;
            mng.OnSendHeartMsg();
            DockerInfo again = cs[static_cast<size_t>(i) % cs.size()]->record;
            mng.TryAddContainer(again.m_nInitPid, again);  // already there: refused
            mng.StopHeartbeatThread();
        }
    });
    // The counts are fixed only when the writers are done, so every thread is joined before
    // anything is compared.
    for (auto& t : threads) {
        t.join();
    }
    standin::SetSleepScalePercent(100);

    uint32_t pids = 0, dockers = 0;
    mng.GetPidDockerCount(pids, dockers);
    EXPECT_EQ(3u, dockers);
    // Three init pids and 750 remaining pids from each writer: 3 + 3 * 750 = 2253.
    EXPECT_EQ(3u + 3u * (kOps / 2), pids);
    for (const auto& c : cs) {
        // The same total seen from the containers: one init process and 750 others each. A lost or
        // doubled update would make the two views disagree.
        EXPECT_EQ(1 + kOps / 2, ProcCount(mng, c->id));
    }
}

}  // namespace

namespace {

// Builds a cache entry that passes for a pod's container. The pod name goes into the uid too, so
// "web-1" gives "uid-web-1", while the container name is the same in every entry and differs from
// the registry's.
ContainerMetadata PodMeta(const std::string& id, const std::string& pod)
{
    ContainerMetadata m;
    m.m_strId = id;
    m.m_strName = "web";
    m.m_strPodName = pod;
    m.m_strPodUid = "uid-" + pod;
    m.m_strNamespace = "default";
    m.m_strIp = "10.4.0.9";
    return m;
}

// The registry's copy (live or zombie) completed from the CRI metadata cache.
TEST_F(Registry, MetadataCompletesFromTheCache)
{
    auto plain = StartContainer();
    auto pod = StartContainer();
    ASSERT_TRUE(plain && pod);
    DockerInfo rp = plain->record;
    DockerInfo rq = pod->record;
    // A pod name that differs from the cached one for the same id, which sets up the conflict
    // tested at the end.
    rq.m_strPodName = "api-7";
    ASSERT_TRUE(mng.TryAddContainer(plain->InitPid(), rp));
    ASSERT_TRUE(mng.TryAddContainer(pod->InitPid(), rq));

    CContainerMetadataCache& cache = mng.m_metadataCache;
    cache.SetEnabled(true);
    const uint64_t now = hlx::CGetTickClock::GetOsClock();
    const std::string unknown = CgroupDir::NewId();
    // The generation is read right at the store, so the entry counts as current and is accepted.
    ASSERT_TRUE(cache.StoreIfCurrent(PodMeta(unknown, "web-1"), cache.Generation(), now));
    ASSERT_TRUE(cache.StoreIfCurrent(PodMeta(plain->id, "web-2"), cache.Generation(), now));
    ASSERT_TRUE(cache.StoreIfCurrent(PodMeta(pod->id, "web-3"), cache.Generation(), now));

    DockerInfo out;
    ASSERT_TRUE(mng.GetDockerMetadataByContainerID(unknown, out));  // the cache alone
    EXPECT_EQ(unknown, out.m_strId);
    EXPECT_EQ("web-1", out.m_strPodName);
    // Set from the cached pod data, since the registry holds no record for this id.
    EXPECT_TRUE(out.m_bK8s);

    // Reset before each lookup, so that a value left from the one before cannot pass for a result.
    out = DockerInfo();
    // The two sources are merged: values the registry has stay, and the empty pod name and address
    // are filled from the cache.
    ASSERT_TRUE(mng.GetDockerMetadataByContainerID(plain->id, out));
    EXPECT_EQ(plain->record.m_strName, out.m_strName);  // the registry's name stays
    EXPECT_EQ("web-2", out.m_strPodName);
    EXPECT_EQ("10.4.0.9", out.m_strIp);

    out = DockerInfo();
    ASSERT_TRUE(mng.GetDockerMetadataByContainerID(pod->id, out));  // conflict: registry only
    EXPECT_EQ("api-7", out.m_strPodName);
    // The flag shows that a conflict rejects the cached entry as a whole and not just its pod
    // name.
    EXPECT_FALSE(out.m_bK8s);

    DockerInfo none;
    EXPECT_FALSE(mng.GetDockerMetadataByContainerID("no/such/id", none));
    cache.SetEnabled(false);
}

}  // namespace
