// Container fields merged into process records, and which cgroup texts can
// name a container.
#include "ProcCacheFixture.h"
#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerInfo.h"
#include "container/runtime/DockerContainerParser.h"

namespace {

using proctest::ExecSpec;
using proctest::kFakePidBase;

// Merges container records into process records through MergeDockerInfo and checks both its result
// and the fields it wrote. The merge tests create a process under a made-up pid with Exec, merge
// one or more variants of a container record into it and release it with PutProcInfo. A true
// result means that the process record changed, so a refused merge and one with nothing to add
// both give false. One test also sets state in the shared CDockerProcessor and has to restore it.
// The cgroup test stands apart, and its expected results depend on the cgroup version of the host.
DockerInfo Container(const std::string& idChar, const std::string& name)
{
    DockerInfo d;
    d.m_strId = std::string(64, idChar[0]);
    d.m_strName = name;
    d.m_strImage = "busybox:latest";
    d.m_strImageId = "sha256:1";
    d.m_strIp = "172.17.0.2";
    d.m_strHostName = name + "-host";
    return d;
}

class AttributionTest : public proctest::ProcCacheTest {};

TEST_F(AttributionTest, MergeFillsEmptyFieldsOnlyAndNeverSwitchesContainers)
{
    const uint32_t pid = kFakePidBase + 11;
    CProcInfo* rec = Exec({pid, 1, "sh -c x"});
    ASSERT_NE(rec, nullptr);
    // The start ticks tell this process from a later one with the same pid, so a merge has to
    // present the matching value.
    const uint64_t ticks = rec->m_ulStartTicks;

    DockerInfo a = Container("a", "web");
    // One tick off is enough to refuse the merge, and the empty container id shows that nothing
    // was written before the refusal.
    EXPECT_FALSE(m_pMng->MergeDockerInfo(pid, ticks + 1, rec, a)) << "start ticks differ";
    EXPECT_TRUE(rec->m_strContainerId.empty());
    ASSERT_TRUE(m_pMng->MergeDockerInfo(pid, ticks, rec, a));
    EXPECT_EQ(rec->m_strContainerId, a.m_strId);
    EXPECT_EQ(rec->m_strContainerName, "web");
    EXPECT_EQ(rec->m_strContainerIp, "172.17.0.2");

    // Same container id but a new name. The stored name wins, and as the other fields are filled
    // too, the result is false.
    DockerInfo renamed = a;
    renamed.m_strName = "other-name";
    EXPECT_FALSE(m_pMng->MergeDockerInfo(pid, ticks, rec, renamed)) << "nothing empty to fill";
    EXPECT_EQ(rec->m_strContainerName, "web");

    DockerInfo b = Container("b", "db");
    // The record has no instance id yet, so this field would give away a merge that filled gaps
    // from a different container.
    b.m_strInstanceId = "inst";
    EXPECT_FALSE(m_pMng->MergeDockerInfo(pid, ticks, rec, b));
    EXPECT_EQ(rec->m_strContainerId, a.m_strId);
    EXPECT_TRUE(rec->m_strInstanceId.empty());

    m_pMng->PutProcInfo(rec);
}

// Each field of a container record reaches its own field of the process
// record; the pod fields only from a Kubernetes container's record.
TEST_F(AttributionTest, MergeCopiesEachFieldToItsOwn)
{
    // Pairs of member pointers let one loop fill and compare the fields; pod marks those that are
    // copied only when m_bK8s is set.
    struct Pair {
        const char* name;
        std::string CProcInfo::*proc;
        std::string DockerInfo::*container;
        bool pod;
    } pairs[] = {
        {"id", &CProcInfo::m_strContainerId, &DockerInfo::m_strId, false},
        {"name", &CProcInfo::m_strContainerName, &DockerInfo::m_strName, false},
        {"image id", &CProcInfo::m_strImageId, &DockerInfo::m_strImageId, false},
        {"image", &CProcInfo::m_strImage, &DockerInfo::m_strImage, false},
        {"ip", &CProcInfo::m_strContainerIp, &DockerInfo::m_strIp, false},
        {"host name", &CProcInfo::m_strHostName, &DockerInfo::m_strHostName, false},
        {"type", &CProcInfo::m_strContainerType, &DockerInfo::m_strContainerType, false},
        {"instance", &CProcInfo::m_strInstanceId, &DockerInfo::m_strInstanceId, false},
        {"cluster", &CProcInfo::m_strClusterId, &DockerInfo::m_strClusterId, true},
        {"namespace", &CProcInfo::m_strNamespace, &DockerInfo::m_strNamespace, true},
        {"node id", &CProcInfo::m_strNodeId, &DockerInfo::m_strNodeId, true},
        {"node name", &CProcInfo::m_strNodeName, &DockerInfo::m_strNodeName, true},
        {"pod", &CProcInfo::m_strPodName, &DockerInfo::m_strPodName, true},
    };
    for (bool k8s : {false, true}) {
        // Each pass has its own pid and so starts with an empty record. On a shared one, the
        // values of the first pass would block the second.
        const uint32_t pid = kFakePidBase + (k8s ? 14 : 13);
        CProcInfo* rec = Exec({pid, 1, "app"});
        ASSERT_NE(rec, nullptr);
        DockerInfo d;
        for (const Pair& p : pairs) {
            // Every field gets a different text, so two fields swapped in the merge show up as a
            // mismatch.
            d.*p.container = std::string("value of ") + p.name;
        }
        // Replaces the text the loop put there with an id of 64 characters.
        d.m_strId = std::string(64, 'e');
        d.m_bK8s = k8s;
        ASSERT_TRUE(m_pMng->MergeDockerInfo(pid, rec->m_ulStartTicks, rec, d));
        for (const Pair& p : pairs) {
            // For a plain container the pod fields must stay empty although the source has values
            // for them.
            EXPECT_EQ(rec->*p.proc, p.pod && !k8s ? "" : d.*p.container) << p.name << " k8s " << k8s;
        }
        m_pMng->PutProcInfo(rec);
    }
}

TEST_F(AttributionTest, MergeKeepsPodIdentityAndNeedsTheTableRecord)
{
    const uint32_t pid = kFakePidBase + 12;
    CProcInfo* rec = Exec({pid, 1, "app"});
    ASSERT_NE(rec, nullptr);
    DockerInfo pod = Container("c", "app");
    pod.m_bK8s = true;
    pod.m_strPodName = "app-7f9";
    pod.m_strNamespace = "shop";
    pod.m_strClusterId = "cluster-1";
    ASSERT_TRUE(m_pMng->MergeDockerInfo(pid, rec->m_ulStartTicks, rec, pod));
    EXPECT_EQ(rec->m_strPodName, "app-7f9");
    EXPECT_EQ(rec->m_strClusterId, "cluster-1");

    DockerInfo otherPod = pod;
    otherPod.m_strPodName = "app-other";
    // The node name is empty in the record and would normally be filled. It stays empty because
    // the differing pod name refuses the whole merge, not just that field.
    otherPod.m_strNodeName = "node-b";
    EXPECT_FALSE(m_pMng->MergeDockerInfo(pid, rec->m_ulStartTicks, rec, otherPod));
    EXPECT_TRUE(rec->m_strNodeName.empty());

    // A record that is not the one the table maps the pid to.
    CProcInfo stray(pid, 1, 999);
    // With pid and ticks equal, only the object's address differs from the record in the table.
    stray.m_ulStartTicks = rec->m_ulStartTicks;
    EXPECT_FALSE(m_pMng->MergeDockerInfo(pid, rec->m_ulStartTicks, &stray, pod));
    EXPECT_FALSE(m_pMng->MergeDockerInfo(pid, rec->m_ulStartTicks, nullptr, pod));
    // A container record without an id is refused, even for a process that already has one.
    DockerInfo noId;
    EXPECT_FALSE(m_pMng->MergeDockerInfo(pid, rec->m_ulStartTicks, rec, noId));
    m_pMng->PutProcInfo(rec);
}

// A pod's namespace must agree with the record's when both have one; the
// cluster id the kubelet reports (with container processing on) replaces a
// stored one, any other only fills an empty field.
TEST_F(AttributionTest, MergeChecksTheNamespaceAndTakesTheKubeletsClusterId)
{
    const uint32_t pid = kFakePidBase + 13;
    CProcInfo* rec = Exec({pid, 1, "api"});
    ASSERT_NE(rec, nullptr);
    const uint64_t ticks = rec->m_ulStartTicks;
    DockerInfo pod = Container("d", "api");
    pod.m_bK8s = true;
    pod.m_strPodName = "api-1";
    pod.m_strNamespace = "shop";
    pod.m_strClusterId = "cluster-old";
    ASSERT_TRUE(m_pMng->MergeDockerInfo(pid, ticks, rec, pod));
    EXPECT_EQ(rec->m_strNamespace, "shop");

    DockerInfo otherNs = pod;
    otherNs.m_strNamespace = "billing";
    // The node name again serves as the probe: it must not arrive together with a conflicting
    // namespace.
    otherNs.m_strNodeName = "node-a";
    EXPECT_FALSE(m_pMng->MergeDockerInfo(pid, ticks, rec, otherNs));
    EXPECT_TRUE(rec->m_strNodeName.empty());
    DockerInfo noNs = pod;
    // An empty namespace is no conflict, so the node name is filled and the stored namespace
    // survives.
    noNs.m_strNamespace.clear();
    noNs.m_strNodeName = "node-a";
    EXPECT_TRUE(m_pMng->MergeDockerInfo(pid, ticks, rec, noNs)) << "one side without a namespace agrees";
    EXPECT_EQ(rec->m_strNodeName, "node-a");
    EXPECT_EQ(rec->m_strNamespace, "shop");

    // Unlike the namespace, a differing cluster id is no reason to refuse. The result is false
    // only because no empty field is left that this record could fill.
    DockerInfo otherCluster = pod;
    otherCluster.m_strClusterId = "cluster-other";
    EXPECT_FALSE(m_pMng->MergeDockerInfo(pid, ticks, rec, otherCluster));
    EXPECT_EQ(rec->m_strClusterId, "cluster-old");

    CDockerProcessor* proc = CSingleton<CDockerProcessor>::GetInstance();
    auto kubelet = [proc](const std::string& id) {
        // The flag and the id belong together, so both are written under the parser's own mutex.
        hlx::CMutexLockUtil lock(proc->m_parser.m_mtxK8sInfo);
        proc->m_parser.m_bKubeletClusterId = true;
        proc->m_parser.m_strK8sClusterId = id;
    };
    kubelet("cluster-new");
    EXPECT_FALSE(m_pMng->MergeDockerInfo(pid, ticks, rec, pod)) << "processing off: the kubelet is not asked";
    EXPECT_EQ(rec->m_strClusterId, "cluster-old");
    proc->m_bEnableProc = 1;
    // The container record still says cluster-old; the new value comes from the parser.
    EXPECT_TRUE(m_pMng->MergeDockerInfo(pid, ticks, rec, pod));
    EXPECT_EQ(rec->m_strClusterId, "cluster-new");
    // The same call a second time finds the ids equal, changes nothing and therefore returns
    // false.
    EXPECT_FALSE(m_pMng->MergeDockerInfo(pid, ticks, rec, pod)) << "already the kubelet's";
    // Switched off again before the instance is released, so the setting does not outlast this
    // test.
    proc->m_bEnableProc = 0;
    CSingleton<CDockerProcessor>::ReleaseInstance();
    m_pMng->PutProcInfo(rec);
}

TEST(IsValidCgroupText, ShortTextsAndContainerLines)
{
    const bool v2 = DockerContainerParser::IsCGroupV2Enable();
    // The prefix has 19 characters, and 19 + 51 = 70 is the shortest devices line the table
    // expects to pass on either version.
    std::string line70 = "12:devices:/docker/" + std::string(51, 'a');
    ASSERT_EQ(line70.size(), 70u);
    // 16 + 160 = 176 characters. It lifts the first row to 70 + 1 + 176 + 1 = 248, past the 200 at
    // which short texts end, and being neither a devices nor a 0:: line it does not make a text
    // valid by itself.
    std::string pad = "1:name=systemd:/" + std::string(160, 'x');
    // 11 + 64 = 75 characters, so it passes alone on a v2 host, while its first 70 characters do
    // not.
    std::string v2line = "0::/docker/" + std::string(64, 'b');
    struct Case {
        std::string text;
        bool onV1;
        bool onV2;
    } cases[] = {
        {std::string(150, 'x'), false, false},
        {line70 + "\n" + pad + "\n", true, true},
        {"12:cpu:/docker/" + std::string(60, 'a') + "\n" + pad + "\n", false, false},
        {"12:devices:/short\n" + pad + "\n" + std::string(40, 'z'), false, false},
        {v2line + "\n" + pad, false, true},
        // Under 200 bytes only a v2 host looks, and only past 70 bytes.
        {v2line, false, true},
        {v2line.substr(0, 70), false, false},
    };
    for (const Case& c : cases) {
        // Only the column for this host's cgroup version is checked in a run.
        EXPECT_EQ(IsValidCgroup(c.text), v2 ? c.onV2 : c.onV1) << c.text;
    }
}

}  // namespace
