// Container fields of process records filled from the real registry through
// the running processor: a record never moves from one container to another,
// a record without a container takes everything and drops stale pod fields,
// and when the processor cannot resolve a pid the record only takes a
// container's fields while the process is still the one that ran in it.
#include "proc/Proc_linux.h"
#include "tests/processor/ProcessorFixture.h"

namespace {

using ptest::kFakePidBase;

class AttributionRegistryTest : public ptest::ProcessorTest {
protected:
    void SetUp() override
    {
        ProcessorTest::SetUp();
        StartProcessor();
    }
};

TEST_F(AttributionRegistryTest, RecordOfContainerANeverTakesContainerB)
{
    ptest::KernelContainer a;
    ptest::KernelContainer b;
    ASSERT_TRUE(a.Ok() && b.Ok());
    ASSERT_TRUE(Registry()->TryAddContainer(a.InitPid(), a.Record()));
    ASSERT_TRUE(Registry()->TryAddContainer(b.InitPid(), b.Record()));
    const uint32_t inB = b.Exec();
    ASSERT_NE(inB, 0u);

    // The record claims A although the process runs in B.
    CProcInfo* rec = RecordOf(inB);
    ASSERT_NE(rec, nullptr);
    rec->m_strContainerId = a.Id();
    rec->m_strContainerName = "a-name";
    m_pMng->GetDockerByPid(inB, rec);
    EXPECT_EQ(rec->m_strContainerId, a.Id());
    EXPECT_EQ(rec->m_strContainerName, "a-name");
    EXPECT_TRUE(rec->m_strImage.empty());
    EXPECT_TRUE(rec->m_strHostPath.empty());
    EXPECT_TRUE(Registered(inB)) << "B's process is registered with B all the same";

    DockerInfo bInfo;
    ASSERT_TRUE(Registry()->GetDockerInfoByContainerID(b.Id(), bInfo));
    EXPECT_FALSE(m_pMng->MergeDockerInfo(inB, rec->m_ulStartTicks, rec, bInfo));
    EXPECT_EQ(rec->m_strContainerId, a.Id());
    EXPECT_TRUE(rec->m_strImage.empty());
    m_pMng->PutProcInfo(rec);
}

TEST_F(AttributionRegistryTest, RecordWithoutContainerTakesEverythingAndDropsStalePodFields)
{
    ptest::KernelContainer c;
    ASSERT_TRUE(c.Ok());
    c.Record().m_strIp = "10.9.8.7";
    c.Record().m_strContainerType = "app";
    c.Record().m_strInstanceId = "inst-1";
    ASSERT_TRUE(Registry()->TryAddContainer(c.InitPid(), c.Record()));
    const uint32_t pid = c.Exec();
    ASSERT_NE(pid, 0u);

    CProcInfo* rec = RecordOf(pid);
    ASSERT_NE(rec, nullptr);
    ASSERT_TRUE(rec->m_strContainerId.empty());
    rec->m_strPodName = "stale-pod";
    rec->m_strNamespace = "stale-ns";
    rec->m_strNodeId = "stale-node-id";
    rec->m_strNodeName = "stale-node";
    rec->m_strClusterId = "stale-cluster";
    m_pMng->GetDockerByPid(pid, rec);

    const DockerInfo& r = c.Record();
    EXPECT_EQ(rec->m_strContainerId, c.Id());
    EXPECT_EQ(rec->m_strContainerName, r.m_strName);
    EXPECT_EQ(rec->m_strImage, r.m_strImage);
    EXPECT_EQ(rec->m_strImageId, r.m_strImageId);
    EXPECT_EQ(rec->m_strContainerIp, "10.9.8.7");
    EXPECT_EQ(rec->m_strHostName, r.m_strHostName);
    EXPECT_EQ(rec->m_strContainerType, "app");
    EXPECT_EQ(rec->m_strInstanceId, "inst-1");
    EXPECT_EQ(rec->m_strHostPath, "/proc/" + std::to_string(c.InitPid()) + "/root" + rec->m_strPath);
    for (const std::string* f : {&rec->m_strPodName, &rec->m_strNamespace, &rec->m_strNodeId,
                                 &rec->m_strNodeName, &rec->m_strClusterId}) {
        EXPECT_TRUE(f->empty()) << *f;
    }
    EXPECT_TRUE(Registered(pid));
    m_pMng->PutProcInfo(rec);
}

TEST_F(AttributionRegistryTest, UnresolvedPidTakesFieldsOnlyWhileStillInThatContainer)
{
    // Two containers that have ended as far as the registry knows (zombies);
    // one process of B lives on in B's cgroup. No engine answers, so the
    // processor cannot resolve any of these pids and the record's own
    // container id is all there is to go by.
    ptest::KernelContainer a;
    ptest::KernelContainer b;
    ASSERT_TRUE(a.Ok() && b.Ok());
    a.Record().m_strName = "a-name";
    b.Record().m_strName = "b-name";
    ASSERT_TRUE(Registry()->TryAddContainer(a.InitPid(), a.Record()));
    ASSERT_TRUE(Registry()->TryAddContainer(b.InitPid(), b.Record()));
    const uint32_t inB = b.Exec();
    ASSERT_NE(inB, 0u);
    for (ptest::KernelContainer* k : {&a, &b}) {
        uint32_t init = k->InitPid();
        k->KillInit();
        ASSERT_TRUE(Registry()->TryDelProc(init));
    }
    ASSERT_EQ(ContainerCount(), 0u);
    const uint64_t ticks = CProcOs::GetProcStartTime(inB, true);
    ASSERT_NE(ticks, 0u);
    const uint32_t vanished = kFakePidBase + 5;

    struct Case {
        const char* what;
        uint32_t pid;
        uint64_t ticks;
        const std::string& claimed;
        const char* name;  // expected container name afterwards
    } cases[] = {
        {"vanished process keeps its last container", vanished, 77, a.Id(), "a-name"},
        {"live process whose cgroup names another container", inB, ticks, a.Id(), ""},
        {"live process still in the claimed container", inB, ticks, b.Id(), "b-name"},
        {"same pid, another start", inB, ticks + 1, b.Id(), ""},
    };
    for (const Case& c : cases) {
        CProcInfo rec(c.pid, 1, 1);
        rec.m_ulStartTicks = c.ticks;
        rec.m_strContainerId = c.claimed;
        rec.m_strPath = "/bin/sleep";
        m_pMng->GetDockerByPid(c.pid, &rec);
        EXPECT_EQ(rec.m_strContainerName, c.name) << c.what;
        EXPECT_EQ(rec.m_strContainerId, c.claimed) << c.what;
        EXPECT_TRUE(rec.m_strHostPath.empty()) << c.what << ": only a resolved pid gets a host path";
        if (*c.name != '\0') {
            EXPECT_EQ(rec.m_strImage, "proctest/app:1") << c.what;
        }
    }
    EXPECT_FALSE(Registered(inB));
}

}  // namespace
