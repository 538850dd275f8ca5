// The file services that consult the registry: which container a host path
// under /proc/<init>/root belongs to, file snapshots completed from the
// registry (and kept apart from it when the pod differs), and the all-file
// event test through the registry's pid map.
#include "proc/Proc_linux.h"
#include "tests/processor/ProcessorFixture.h"

namespace {

using ptest::kFakePidBase;

// Gives each test one live container whose record carries pod, cluster and node fields, and leaves
// registering it to the test. The tests then check which of these fields come back from the
// processor, and start more processes in the container when they need a pid that is inside it but
// not its init.
class FileRegistryTest : public ptest::ProcessorTest {
protected:
    void SetUp() override
    {
        ProcessorTest::SetUp();
        m_c.reset(new ptest::KernelContainer());
        // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs on
        // a half-filled record.
        ASSERT_TRUE(m_c->Ok());
        // A reference, so the fields land in the container's own record, the one the tests later
        // pass to TryAddContainer.
        DockerInfo& r = m_c->Record();
        r.m_bK8s = true;
        r.m_strPodName = "web-1";
        r.m_strNamespace = "shop";
        r.m_strClusterId = "c1";
        r.m_strNodeId = "i-1";
        r.m_strNodeName = "node-a";
        r.m_strIp = "10.1.1.1";
    }
    void TearDown() override
    {
        // The reverse of SetUp: the base teardown runs while the container still exists, and the
        // container goes last.
        ProcessorTest::TearDown();
        m_c.reset();
    }
    std::string Root() const { return "/proc/" + std::to_string(m_c->InitPid()) + "/root"; }

    std::unique_ptr<ptest::KernelContainer> m_c;
};

// Looks up paths of a live container, of one whose init has ended, and of a process that is no
// init. Repeated slashes do not matter, but the path must have the form /proc/<pid>/root with a
// registered init pid: cwd in place of root, /sys in place of /proc, pid 0, letters for the pid or
// a missing root part all miss.
TEST_F(FileRegistryTest, HostPathsUnderAnInitRootNameTheirContainer)
{
    CDockerProcessor& proc = MakeProcessor(true);
    ASSERT_TRUE(Registry()->TryAddContainer(m_c->InitPid(), m_c->Record()));
    ptest::KernelContainer gone;
    ASSERT_TRUE(gone.Ok());
    ASSERT_TRUE(Registry()->TryAddContainer(gone.InitPid(), gone.Record()));
    const uint32_t goneInit = gone.InitPid();
    gone.KillInit();
    // Removing the init pid is what makes the registered container a zombie, so it has to follow
    // TryAddContainer. The path lookup still finds the container in that state.
    ASSERT_TRUE(Registry()->TryDelProc(goneInit));
    const uint32_t other = m_c->Exec();  // registered nowhere: not an init pid
    ASSERT_NE(other, 0u);

    struct Case {
        std::string path;
        std::string id;  // empty: not found
    } cases[] = {
        {Root() + "/etc/passwd", m_c->Id()},
        {Root(), m_c->Id()},
        {"//proc//" + std::to_string(m_c->InitPid()) + "//root/x", m_c->Id()},
        {"/proc/" + std::to_string(goneInit) + "/root/bin/sh", gone.Id()},  // zombie
        {"/proc/" + std::to_string(other) + "/root/etc/passwd", ""},
        {"/proc/" + std::to_string(m_c->InitPid()) + "/cwd/x", ""},
        {"/sys/" + std::to_string(m_c->InitPid()) + "/root/x", ""},
        {"/proc/0/root/x", ""},
        {"/proc/abc/root/x", ""},
        {"/proc/" + std::to_string(m_c->InitPid()), ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        standin::LogCapture log;
        DockerInfo out;
        // A marker for the misses: a lookup that answers false must leave the caller's record as
        // it was.
        out.m_strName = "untouched";
        bool found = proc.GetDockerInfoFromPath(c.path, out);
        EXPECT_EQ(found, !c.id.empty()) << c.path;
        if (found) {
            EXPECT_EQ(out.m_strId, c.id) << c.path;
        } else {
            EXPECT_EQ(out.m_strName, "untouched") << c.path;
        }
    }
    standin::LogCapture log;
    DockerInfo out;
    std::string miss = "/proc/" + std::to_string(other) + "/root/etc/passwd";
    EXPECT_FALSE(proc.GetDockerInfoFromPath(miss, out));
    // The same path already missed once in the loop, so this also shows that a repeated miss is
    // logged again.
    EXPECT_EQ(log.Count("failed find docker info by path " + miss, 3), 1);
}

// The registry holds pod web-1 in namespace shop. An empty field does not count as a difference,
// so a record with neither field is completed, while namespace "other" blocks the merge even with
// an empty pod name.
TEST_F(FileRegistryTest, SnapshotsTakeRegistryFieldsOnlyWhenThePodAgrees)
{
    CDockerProcessor& proc = MakeProcessor(true);
    ASSERT_TRUE(Registry()->TryAddContainer(m_c->InitPid(), m_c->Record()));
    const std::string id = m_c->Id();

    struct Case {
        const char* what;
        std::string recordId;  // of the process record; empty: no record
        std::string pod;
        std::string ns;
        std::string hostPath;
        bool merged;  // took the registry's fields
    } cases[] = {
        {"same pod", id, "web-1", "", "", true},
        {"no pod fields of its own", id, "", "", "", true},
        {"pod name differs", id, "web-2", "", "", false},
        {"namespace differs", id, "", "other", "", false},
        {"no record, path under the init root", "", "", "", Root() + "/var/log/app.log", true},
    };
    for (const Case& c : cases) {
        CProcInfo rec(kFakePidBase + 1, 1, 1);
        rec.m_strContainerId = c.recordId;
        rec.m_strPodName = c.pod;
        rec.m_strNamespace = c.ns;
        // Without a record the path is the only lead to the container, so the last case gets its
        // id from the init pid in hostPath.
        CBinContainerSnapshot* s =
            proc.CaptureFileContainerSnapshot(c.recordId.empty() ? nullptr : &rec, c.hostPath, nullptr);
        ASSERT_NE(s, nullptr) << c.what;
        // The new snapshot carries one reference, the caller's, which the Release at the end of
        // the loop gives back.
        EXPECT_EQ(s->m_nRef.load(), 1) << c.what;
        EXPECT_EQ(s->m_strContainerId, id) << c.what;
        if (c.merged) {
            EXPECT_TRUE(s->IsComplete()) << c.what;
            EXPECT_EQ(s->m_strContainerName, m_c->Record().m_strName) << c.what;
            EXPECT_EQ(s->m_strContainerIp, "10.1.1.1") << c.what;
            EXPECT_EQ(s->m_strPodName, "web-1") << c.what;
            EXPECT_EQ(s->m_strNodeName, "node-a") << c.what;
            EXPECT_TRUE(s->m_bK8s) << c.what;
        } else {
            // Its own fields, nothing of the registry's.
            EXPECT_EQ(s->m_strPodName, c.pod) << c.what;
            EXPECT_EQ(s->m_strNamespace, c.ns) << c.what;
            EXPECT_TRUE(s->m_strContainerName.empty()) << c.what;
            EXPECT_TRUE(s->m_strClusterId.empty()) << c.what;
            EXPECT_TRUE(s->m_strNodeName.empty()) << c.what;
        }
        s->Release();
    }

    // A given incomplete snapshot is copied, never changed, and the copy is
    // completed the same way.
    CBinContainerSnapshot* given = new CBinContainerSnapshot();
    given->m_strContainerId = id;
    given->m_strPodName = "web-2";
    given->m_strExtra = "x";
    CBinContainerSnapshot* s = proc.CaptureFileContainerSnapshot(nullptr, "", given);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s, given);
    // The copy takes no reference on its source, so both are released separately.
    EXPECT_EQ(given->m_nRef.load(), 1);
    EXPECT_EQ(s->m_strExtra, "x");
    EXPECT_EQ(s->m_strPodName, "web-2");
    EXPECT_TRUE(s->m_strNamespace.empty());
    s->Release();
    // Only the pod name changes. It now agrees with the registry, so the second copy is completed
    // while the source keeps its empty namespace.
    given->m_strPodName = "web-1";
    s = proc.CaptureFileContainerSnapshot(nullptr, "", given);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->IsComplete());
    EXPECT_TRUE(given->m_strNamespace.empty());
    s->Release();
    given->Release();

    // A path under the root of a process that is no container's init: none.
    const uint32_t other = m_c->Exec();
    ASSERT_NE(other, 0u);
    EXPECT_EQ(proc.CaptureFileContainerSnapshot(nullptr, "/proc/" + std::to_string(other) + "/root/x",
                                                nullptr),
              nullptr);
}

// Goes through the sources of an answer in turn: the pid map, the caller's record, the manager's
// record. Each step has its own pid, because a pid registered by an earlier step would be answered
// from the map.
TEST_F(FileRegistryTest, AllFileEventsFirstAskThePidMap)
{
    CDockerProcessor& proc = StartProcessor();
    ASSERT_TRUE(Registry()->TryAddContainer(m_c->InitPid(), m_c->Record()));
    const uint32_t init = m_c->InitPid();
    const uint32_t unregistered = m_c->Exec();
    const uint32_t viaManager = m_c->Exec();
    ASSERT_NE(unregistered, 0u);
    ASSERT_NE(viaManager, 0u);
    ChildProcess host({"sleep", "100000"});
    ASSERT_TRUE(host.WaitExec());
    const uint32_t hostPid = static_cast<uint32_t>(host.Pid());

    // Neither refused call below may write to it, so 99 must survive until both switches are on.
    uint32_t initPid = 99;
    EXPECT_FALSE(proc.CheckContainerAllFileEvent(init, 0, nullptr, initPid)) << "switched off";
    proc.m_bCheckProcFile = true;
    EXPECT_FALSE(proc.CheckContainerAllFileEvent(init, 0, nullptr, initPid)) << "half switched on";
    proc.m_bCheckAllFile = true;
    EXPECT_EQ(initPid, 99u);

    // Registered: answered from the map.
    EXPECT_TRUE(proc.CheckContainerAllFileEvent(init, 0, nullptr, initPid));
    EXPECT_EQ(initPid, init);

    // Not yet registered, with the caller's record: registered on the way.
    CProcInfo rec(unregistered, 1, 1);
    rec.m_strCgroup = "";
    // Cleared because the previous call left the same init pid here, which would hide a call that
    // assigns nothing.
    initPid = 0;
    EXPECT_TRUE(proc.CheckContainerAllFileEvent(unregistered, 0, &rec, initPid));
    EXPECT_EQ(initPid, init);
    EXPECT_TRUE(Registered(unregistered));

    // Without a record: the manager's record found by start time.
    CProcInfo* managed = RecordOf(viaManager);
    ASSERT_NE(managed, nullptr);
    // One start tick counts as 10000000 ns: a process started at tick 500 has the start time
    // 5000000000. The mismatch below is off by exactly one tick.
    const uint64_t startNs = managed->m_ulStartTicks * 10000000ull;
    const int32_t refs = managed->m_nRef;
    initPid = 0;
    // The wrong start time is tried before the right one, as a success could register the pid and
    // the map would then answer.
    EXPECT_FALSE(proc.CheckContainerAllFileEvent(viaManager, startNs + 10000000ull, nullptr, initPid))
        << "another start time: no record";
    EXPECT_EQ(initPid, 0u);
    EXPECT_TRUE(proc.CheckContainerAllFileEvent(viaManager, startNs, nullptr, initPid));
    EXPECT_EQ(initPid, init);
    EXPECT_EQ(managed->m_nRef, refs) << "the lookup's reference was given back";
    // Comes after the last read of managed, since it gives back the reference that kept the record
    // for this test.
    m_pMng->PutProcInfo(managed);

    // A host process: the lookup answers 0. A pid nothing knows: no step
    // assigns, and the init pid the caller passed in stands as the answer.
    CProcInfo hostRec(hostPid, 1, 1);
    // Starts at 5 so that the 0 checked afterwards must have been written by the lookup.
    initPid = 5;
    EXPECT_FALSE(proc.CheckContainerAllFileEvent(hostPid, 0, &hostRec, initPid));
    EXPECT_EQ(initPid, 0u);
    EXPECT_FALSE(Registered(hostPid));
    // The next two calls differ only in the value passed in: 0 gives false and 5 gives true. A
    // caller therefore has to clear initPid first for the answer to tell anything about the pid.
    initPid = 0;
    EXPECT_FALSE(proc.CheckContainerAllFileEvent(kFakePidBase + 9, 0, nullptr, initPid));
    initPid = 5;
    EXPECT_TRUE(proc.CheckContainerAllFileEvent(kFakePidBase + 9, 0, nullptr, initPid));
    EXPECT_EQ(initPid, 5u);
}

}  // namespace
