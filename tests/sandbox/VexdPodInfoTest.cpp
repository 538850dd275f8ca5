// Pod records of VM-sandboxed pods against a real containerd: FaaS sandboxes
// from containerd's own records (`ctr containers create` with the sandbox
// runtime), Kubernetes pods from the CRI's pod status of real pod sandboxes.
#include <gtest/gtest.h>

#include <fstream>

#include "SandboxTestEnv.h"
#include "container/runtime/DockerContainerParser.h"
#include "container/sandbox/VexdNative.h"
#include "host/standin/Standin.h"

namespace {

using Parser = DockerContainerParser;

// Calls CreateVexdPodInfo and GenerateVexdPodTagList and compares the result code, pod key and
// record fields with expected values. The fixture points one parser at the shared containerd, and
// its helpers make the sandboxes and clear the outputs before a call. A call that passes a Runtime
// is answered from containerd's own record if that is a FaaS sandbox and otherwise falls through
// to the CRI; a call without one goes to the CRI by sandbox id. The application directory and the
// switch are set outside the fixture object, so they have to be put back after a test. The tag
// list table at the end needs no containerd and uses a parser of its own.
const char* kFaasAsset = "fn-orders#checkout#v3";
// sha256sum of kFaasAsset, formatted.
const char* kFaasObjId = "vexd-437c9610-899e-e1d8-073d-6e82a990c529";
// "YYYY-MM-DDTHH:MM:SSZ" of this century.
bool IsUtcText(const std::string& t)
{
    // A 'd' stands for one digit and any other character for itself, so the leading "20" pins the
    // century. Only the form is compared.
    const std::string shape = "20dd-dd-ddTdd:dd:ddZ";
    // Equal lengths, 20 characters here, let the loop index shape with the positions of t.
    if (t.size() != shape.size()) {
        return false;
    }
    for (size_t i = 0; i < t.size(); ++i) {
        if (shape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

// Puts "|" between the elements so that one string comparison covers their number, order and
// content. An empty vector gives an empty string.
std::string Joined(const std::vector<std::string>& v)
{
    std::string out;
    for (const auto& s : v) {
        out += (out.empty() ? "" : "|") + s;
    }
    return out;
}

// Holds one parser and the pods a test has started. Tests reach the parser through Create, and set
// its public fields directly when they need a node context, ignored labels or rules.
class VexdPodInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        containerd = sbtest::SharedContainerd(why);
        // A fatal failure here makes gtest skip the test body, but TearDown and the destructor
        // still run with containerd null.
        ASSERT_NE(containerd, nullptr) << why;
        standin::SetApplicationDirPath(sbtest::AppDirWithClient());
        parser.m_nWorkMode = 3;
        parser.m_strK8sRuntimeEndpoint = containerd->Socket();
        // The node context is the test's: nothing of this host (or of other
        // tests' kubelets) is looked up.
        parser.m_bK8sInited = true;
    }
    // Runs after a failed assertion too, so a switch value or library directory set halfway
    // through a test does not reach the next one.
    void TearDown() override
    {
        standin::ClearSwitch("vexd_cri_pod_id");
        standin::SetApplicationDirPath("");
    }

    // Names one container by socket, namespace and id. Tests that want a failing lookup take this
    // result and spoil its address.
    vexdnative::Runtime NativeRuntime(const std::string& ns, const std::string& id)
    {
        vexdnative::Runtime rt;
        rt.m_strAddress = containerd->Socket();
        rt.m_strNamespace = ns;
        rt.m_strId = id;
        return rt;
    }

    // A pod sandbox run through the CRI, the way the kubelet runs one.
    const fixture::CriPod& Pod(const std::string& name, const std::string& ns,
                               std::map<std::string, std::string> labels,
                               std::map<std::string, std::string> annotations = {})
    {
        fixture::CriPodSpec spec;
        spec.name = name;
        spec.ns = ns;
        spec.labels = std::move(labels);
        spec.annotations = std::move(annotations);
        // The slot is added before the pod is started so that RunPod fills the entry the
        // destructor later removes. The returned reference points into the vector, and a second
        // call may move the elements; a test that needs two pods must not keep the first reference
        // across the second call.
        pods.emplace_back();
        std::string error;
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is only
        // recorded here and the callers stop on an empty pod.id.
        EXPECT_TRUE(containerd->RunPod(spec, pods.back(), error)) << error;
        return pods.back();
    }

    // Without rt the parser has nothing but the sandbox id to go by, which is the route to the
    // CRI.
    int Create(const std::string& sandboxId, DockerInfo& info, std::string& podKey,
               const vexdnative::Runtime* rt = nullptr)
    {
        info = DockerInfo();
        // A value no pod has: where a test expects an empty key, it shows that the call cleared
        // the key itself and did not just leave it alone.
        podKey = "stale";
        return parser.CreateVexdPodInfo(sandboxId, info, podKey, rt);
    }

    // gtest destroys the fixture after TearDown, so the pods outlive the reset of the application
    // directory. The null check covers a SetUp that found no containerd.
    ~VexdPodInfoTest() override
    {
        if (containerd != nullptr) {
            for (const auto& p : pods) {
                containerd->RemovePod(p.id);
            }
        }
    }

    // Shared between tests and not owned here; the destructor removes this test's pods but leaves
    // the containerd itself running.
    fixture::Containerd* containerd = nullptr;
    std::vector<fixture::CriPod> pods;
    DockerContainerParser parser;
};

// The identity of a FaaS pod comes from its asset label, while its name is the container id. That
// is why two containers with one asset differ in name and agree in pod key.
TEST_F(VexdPodInfoTest, FaasSandboxFromContainerdRecord)
{
    const std::string ns = sbtest::UniqueName("faas");
    const std::string id = sbtest::UniqueName("fn");
    std::string error;
    ASSERT_TRUE(sbtest::CreateNativeContainer(*containerd, ns, id,
                                              {{"io.faas-containerd.asset-id", kFaasAsset}}, error))
        << error;
    const vexdnative::Runtime rt = NativeRuntime(ns, id);
    DockerInfo info;
    std::string podKey;
    ASSERT_EQ(Create(id, info, podKey, &rt), Parser::kVexdPodSuccess);
    EXPECT_EQ(info.m_strId, kFaasObjId);
    // FaaS pods are keyed by "sb|" and the object id, whereas Kubernetes pods are keyed by the
    // bare pod uid.
    EXPECT_EQ(podKey, std::string("sb|") + kFaasObjId);
    // With no collection rules set, the heartbeat id is the same as the object id.
    EXPECT_EQ(info.m_strHeartObjId, info.m_strId);
    EXPECT_TRUE(info.m_bNativeSource && info.m_bVexdPod && info.m_bComplete);
    EXPECT_FALSE(info.m_bK8s);
    EXPECT_EQ(info.m_strName, id);
    EXPECT_EQ(info.m_strImage, containerd->ToolsImage());
    EXPECT_TRUE(IsUtcText(info.m_strStartTime)) << info.m_strStartTime;
    // containerd's default spec for the image: its entrypoint, the default mounts.
    EXPECT_EQ(Joined(info.m_vecArgs), "/bin/sh");
    // Must be fatal, as the next lines read element 0. The proc mount is listed because the
    // default spec gives it a source; the spec in the next test gives it none, and there it is
    // left out.
    ASSERT_FALSE(info.m_vecVolumes.empty());
    EXPECT_EQ(info.m_vecVolumes[0].m_strSource, "proc");
    EXPECT_EQ(info.m_vecVolumes[0].m_strDestination, "/proc");

    // The same asset in another sandbox is the same pod.
    const std::string id2 = sbtest::UniqueName("fn");
    ASSERT_TRUE(sbtest::CreateNativeContainer(*containerd, ns, id2,
                                              {{"io.faas-containerd.asset-id", kFaasAsset}}, error))
        << error;
    const vexdnative::Runtime rt2 = NativeRuntime(ns, id2);
    DockerInfo info2;
    std::string podKey2;
    ASSERT_EQ(Create(id2, info2, podKey2, &rt2), Parser::kVexdPodSuccess);
    EXPECT_EQ(podKey2, podKey);
    EXPECT_EQ(info2.m_strName, id2);
    EXPECT_TRUE(sbtest::DeleteNativeContainer(*containerd, ns, id));
    EXPECT_TRUE(sbtest::DeleteNativeContainer(*containerd, ns, id2));
}

TEST_F(VexdPodInfoTest, FaasSandboxWithItsOwnSpec)
{
    const std::string dir = sbtest::MakeTempDir("spec");
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the container is created from it.
    std::ofstream(dir + "/spec.json")
        << R"({"ociVersion":"1.0.2","hostname":"fn-host","root":{"path":"rootfs"},)"
        << R"("process":{"cwd":"/","args":["/bin/fn","--port","8080"],)"
        << R"("capabilities":{"permitted":["CAP_NET_BIND_SERVICE","CAP_KILL"]}},)"
        << R"("mounts":[{"source":"/srv/data","destination":"/data","type":"bind"},)"
        << R"({"destination":"/proc","type":"proc"}],"linux":{}})";
    const std::string ns = sbtest::UniqueName("faas");
    const std::string id = sbtest::UniqueName("fn");
    std::string error;
    ASSERT_TRUE(sbtest::CreateNativeContainer(*containerd, ns, id,
                                              {{"io.faas-containerd.group", "eeagent"}}, error,
                                              {"--config", dir + "/spec.json"}))
        << error;
    const vexdnative::Runtime rt = NativeRuntime(ns, id);
    DockerInfo info;
    std::string podKey;
    ASSERT_EQ(Create(id, info, podKey, &rt), Parser::kVexdPodSuccess);
    // No asset label: the identity comes from the container id.
    EXPECT_EQ(info.m_strId.size(), 41u);
    // Five characters of prefix and 36 of dashed text in 8-4-4-4-12 groups make the 41 checked
    // above, the same shape as kFaasObjId.
    EXPECT_EQ(info.m_strId.compare(0, 5, "vexd-"), 0);
    EXPECT_EQ(info.m_strHostName, "fn-host");
    EXPECT_EQ(Joined(info.m_vecArgs), "/bin/fn|--port|8080");
    // The permitted capabilities are joined with commas in the order the spec lists them.
    EXPECT_EQ(info.m_strCapAdd, "CAP_NET_BIND_SERVICE,CAP_KILL");
    EXPECT_EQ(info.m_strTruncInfo, "");
    // The proc mount has no source.
    ASSERT_EQ(info.m_vecVolumes.size(), 1u);
    EXPECT_EQ(info.m_vecVolumes[0].m_strSource, "/srv/data");
    EXPECT_EQ(info.m_vecVolumes[0].m_strDestination, "/data");
    EXPECT_TRUE(sbtest::DeleteNativeContainer(*containerd, ns, id));
}

// Separates two outcomes: a FaaS record with an unusable identity is final, while anything that is
// no readable FaaS record is handed on to the CRI.
TEST_F(VexdPodInfoTest, NativeRecordsThatAreNoFaasSandbox)
{
    const std::string ns = sbtest::UniqueName("faas");
    const std::string bad = sbtest::UniqueName("fn");
    const std::string cri = sbtest::UniqueName("cri");
    std::string error;
    // An identity that cannot be used ends there, without asking the CRI.
    ASSERT_TRUE(sbtest::CreateNativeContainer(*containerd, ns, bad,
                                              {{"io.faas-containerd.asset-id", "two words"}}, error))
        << error;
    ASSERT_TRUE(sbtest::CreateNativeContainer(*containerd, ns, cri,
                                              {{"io.cri-containerd.kind", "sandbox"}}, error))
        << error;
    DockerInfo info;
    std::string podKey;
    vexdnative::Runtime rt = NativeRuntime(ns, bad);
    EXPECT_EQ(Create(bad, info, podKey, &rt), Parser::kVexdPodObjIdInvalid);
    // The key of a FaaS pod is built from its object id, so without a valid id there is no key.
    // m_bNativeSource still tells that containerd's record decided the result.
    EXPECT_EQ(podKey, "");
    EXPECT_TRUE(info.m_bNativeSource);
    // A CRI-managed record, an unknown id, a runtime without an address: the
    // Kubernetes path, where the CRI does not know these ids.
    struct Case {
        const char* name;
        std::string id;
        vexdnative::Runtime rt;
    };
    vexdnative::Runtime noAddress = NativeRuntime(ns, cri);
    noAddress.m_strAddress.clear();
    // The directory is newly made and nothing has created a socket in it, so connecting fails
    // although the address is not empty.
    vexdnative::Runtime otherSocket = NativeRuntime(ns, cri);
    otherSocket.m_strAddress = sbtest::MakeTempDir("nosock") + "/containerd.sock";
    const Case cases[] = {
        {"class 1 record", cri, NativeRuntime(ns, cri)},
        {"no such container", "missing", NativeRuntime(ns, "missing")},
        {"no address", cri, noAddress},
        {"nothing listens on the address", cri, otherSocket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse info and podKey from the call above. Create resets both, so the
        // m_bNativeSource set by the bad identity cannot show up here.
        EXPECT_EQ(Create(c.id, info, podKey, &c.rt), Parser::kVexdPodCriFailed);
        EXPECT_EQ(podKey, "");
        EXPECT_FALSE(info.m_bNativeSource);
    }
    EXPECT_TRUE(sbtest::DeleteNativeContainer(*containerd, ns, bad));
    EXPECT_TRUE(sbtest::DeleteNativeContainer(*containerd, ns, cri));
}

TEST_F(VexdPodInfoTest, KubernetesPodFromCriStatus)
{
    const fixture::CriPod& pod =
        Pod("checkout", "shop", {{"app", "checkout"}, {"tier", "web"}, {"k8s.io/skip", "x"}});
    ASSERT_FALSE(pod.id.empty());
    // SetUp marked the Kubernetes context as initialised, so these values are not looked up and
    // must come out in the record exactly as set here.
    parser.m_strK8sClusterId = "cluster-1";
    parser.m_strK8sClusterName = "prod";
    parser.m_strK8sNodeId = "i-0abc";
    parser.m_strK8sNodeName = "node-a";
    // Together with the reserved "k8s.io/" prefix this leaves only the app label for the tag list
    // expected below.
    parser.m_setIgnoredLabelKeys = {"tier"};

    // Through the shim's runtime: containerd's record of a CRI sandbox is no
    // FaaS record, so the same id goes to the CRI.
    const vexdnative::Runtime rt = NativeRuntime(fixture::Containerd::Namespace(), pod.id);
    // The cast gives both elements one type; a braced list of a Runtime pointer and a plain
    // nullptr would not compile in a range for.
    for (const vexdnative::Runtime* r : {&rt, static_cast<const vexdnative::Runtime*>(nullptr)}) {
        SCOPED_TRACE(r != nullptr ? "with runtime" : "by sandbox id");
        DockerInfo info;
        std::string podKey;
        ASSERT_EQ(Create(pod.id, info, podKey, r), Parser::kVexdPodSuccess);
        EXPECT_EQ(podKey, pod.uid);
        EXPECT_EQ(info.m_strId, "vexd-" + pod.uid);
        EXPECT_EQ(info.m_strHeartObjId, info.m_strId);
        EXPECT_EQ(info.m_strSandboxId, pod.id);
        EXPECT_EQ(info.m_strPodUid, pod.uid);
        EXPECT_TRUE(info.m_bK8s && info.m_bVexdPod && info.m_bComplete);
        EXPECT_FALSE(info.m_bNativeSource);
        EXPECT_EQ(info.m_strName, "checkout");
        EXPECT_EQ(info.m_strPodName, "checkout");
        EXPECT_EQ(info.m_strNamespace, "shop");
        EXPECT_TRUE(IsUtcText(info.m_strStartTime))
            << info.m_strStartTime;
        EXPECT_EQ(info.m_strClusterId, "cluster-1");
        EXPECT_EQ(info.m_strClusterName, "prod");
        EXPECT_EQ(info.m_strNodeId, "i-0abc");
        EXPECT_EQ(info.m_strNodeName, "node-a");
        EXPECT_EQ(info.m_nSystemNamespace, 0u);
        EXPECT_EQ(info.m_strApp, "app:checkout");
        EXPECT_EQ(info.m_strTagList, "namespace:shop,app:checkout");
        EXPECT_EQ(info.m_strPodLabels, "");
        EXPECT_EQ(info.m_strTruncInfo, "");
        EXPECT_EQ(info.m_strRuleData, "");
    }
}

// Goes through the failures in the order the build can meet them: sandbox id, CRI answer, returned
// id, object id. The pod key is filled only once the returned sandbox id has matched.
TEST_F(VexdPodInfoTest, KubernetesResultCodes)
{
    const fixture::CriPod& pod = Pod("codes", "shop", {{"app", "codes"}, {"example.com/id", "E1"}});
    ASSERT_FALSE(pod.id.empty());
    DockerInfo info;
    std::string podKey;
    // Lengths 0 and 257 are refused outright. 256 is still accepted and reaches the CRI, which
    // knows no such sandbox, hence the different code.
    EXPECT_EQ(Create("", info, podKey), Parser::kVexdPodInvalidSandbox);
    EXPECT_EQ(Create(std::string(257, 'a'), info, podKey), Parser::kVexdPodInvalidSandbox);
    EXPECT_EQ(Create(std::string(256, 'a'), info, podKey), Parser::kVexdPodCriFailed);
    // The CRI resolves a unique prefix to the whole id.
    EXPECT_EQ(Create(pod.id.substr(0, 16), info, podKey), Parser::kVexdPodSandboxIdMismatch);
    EXPECT_EQ(podKey, "");

    // The switch names the label that carries the object id.
    standin::SetSwitch("vexd_cri_pod_id", "example.com/id");
    ASSERT_EQ(Create(pod.id, info, podKey), Parser::kVexdPodSuccess);
    EXPECT_EQ(info.m_strId, "vexd-E1");
    standin::SetSwitch("vexd_cri_pod_id", "example.com/none");
    EXPECT_EQ(Create(pod.id, info, podKey), Parser::kVexdPodObjIdInvalid);
    // The uid is already known when the object id fails, so the key is still handed back. The pod
    // worker's tests depend on this: a sandbox whose rebuild fails this way keeps its pod from
    // being counted as missed.
    EXPECT_EQ(podKey, pod.uid);
    // An empty or overlong switch value is not used.
    for (const std::string& v : {std::string(), std::string(257, 'k')}) {
        standin::SetSwitch("vexd_cri_pod_id", v);
        ASSERT_EQ(Create(pod.id, info, podKey), Parser::kVexdPodSuccess) << v.size();
        EXPECT_EQ(info.m_strId, "vexd-" + pod.uid);
    }

    // Without the CRI client library nothing can be asked.
    standin::SetApplicationDirPath(sbtest::MakeTempDir("nolib"));
    // The fixture's parser has already talked to the CRI in this test, so a new one is made after
    // the directory has changed.
    DockerContainerParser bare;
    bare.m_nWorkMode = 3;
    bare.m_strK8sRuntimeEndpoint = containerd->Socket();
    bare.m_bK8sInited = true;
    EXPECT_EQ(bare.CreateVexdPodInfo(pod.id, info, podKey, nullptr), Parser::kVexdPodCriFailed);
}

// An empty tag list is the normal result for a system namespace and must not leave a truncation
// mark.
TEST_F(VexdPodInfoTest, KubeSystemPodHasAppButNoTags)
{
    const fixture::CriPod& pod = Pod("dns", "kube-system", {{"k8s-app", "kube-dns"}});
    ASSERT_FALSE(pod.id.empty());
    DockerInfo info;
    std::string podKey;
    ASSERT_EQ(Create(pod.id, info, podKey), Parser::kVexdPodSuccess);
    EXPECT_EQ(info.m_nSystemNamespace, 1u);
    EXPECT_EQ(info.m_strApp, "k8s-app:kube-dns");
    EXPECT_EQ(info.m_strTagList, "");
    EXPECT_EQ(info.m_strTruncInfo, "");
}

TEST_F(VexdPodInfoTest, CollectionRules)
{
    const fixture::CriPod& pod = Pod("ruled", "shop", {{"app", "ruled"}, {"owner", "team-a"}},
                                     {{"example.com/asset", "A-7"}});
    ASSERT_FALSE(pod.id.empty());
    // All rules made here match on the presence of the "app" label, which the pod has. objIdKey is
    // looked up among labels and annotations alike: "owner" is a label, "example.com/asset" an
    // annotation.
    auto rule = [](bool heart, const std::string& product, const std::string& objIdKey) {
        _CollectRule r;
        r.m_bHeartObj = heart;
        r.m_strProduct = product;
        r.m_strCheckKey = "chk";
        r.m_strMatchKey = "app";
        r.m_strObjIdKey = objIdKey;
        return r;
    };
    struct Case {
        const char* name;
        std::vector<_CollectRule> rules;
        int code;
        std::string id;
        std::string ruleData;
        std::string trunc;
    };
    _CollectRule longObj = rule(true, "p", "owner");
    longObj.m_strMatchKey = "owner";
    // The id the pod gets when no heartbeat rule supplies one.
    const std::string uidId = "vexd-" + pod.uid;
    // In the first row rule "a" is no heartbeat rule and only adds rule data, so the id is A-7
    // from rule "b". In the second, "a" is the first heartbeat rule and finds nothing, so the uid
    // stays even though "b" would give team-a. In the budget row each product of 20000 is under
    // 32768 and only the sum of 40000 is too much. Both oversize rows lose the rule data as a
    // whole and are marked "rule", yet the build succeeds.
    const Case cases[] = {
        {"the heartbeat rule's object id", {rule(false, "a", "owner"), rule(true, "b", "example.com/asset")},
         0, "vexd-A-7",
         R"([{"product":"a","check_key":"chk","owner":"team-a"},{"product":"b","check_key":"chk","example.com/asset":"A-7"}])",
         ""},
        {"an empty heartbeat object id keeps the label's; later rules are not looked at",
         {rule(true, "a", "missing"), rule(true, "b", "owner")}, 0, uidId,
         R"([{"product":"a","check_key":"chk"},{"product":"b","check_key":"chk","owner":"team-a"}])",
         ""},
        {"a rule member past 32768", {rule(false, std::string(32769, 'p'), "owner")}, 0, uidId, "",
         "rule"},
        {"members together past the budget",
         {rule(false, std::string(20000, 'p'), "owner"), rule(false, std::string(20000, 'q'), "owner")},
         0, uidId, "", "rule"},
        {"no rule matches", {[&] { _CollectRule r = rule(true, "x", "owner"); r.m_strMatchKey = "nope"; return r; }()},
         0, uidId, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<_CollectRule> rules = c.rules;
        // The rows share one parser, so this has to replace the earlier rules; the last row
        // expects no rule data at all.
        parser.SetPodCollectRules(rules);
        DockerInfo info;
        std::string podKey;
        ASSERT_EQ(Create(pod.id, info, podKey), c.code);
        EXPECT_EQ(info.m_strId, c.id);
        EXPECT_EQ(info.m_strHeartObjId, c.id);
        EXPECT_EQ(info.m_strRuleData, c.ruleData);
        EXPECT_EQ(info.m_strTruncInfo, c.trunc);
    }
}

// An empty heartbeat id is passed over, as the rules test shows, but one of 257 characters fails
// the build instead of being cut or replaced by the uid. The pod key is returned all the same.
TEST_F(VexdPodInfoTest, OverlongHeartbeatObjectId)
{
    const std::string longId(257, 'o');
    const fixture::CriPod& pod = Pod("longobj", "shop", {{"app", "longobj"}, {"owner", longId}});
    ASSERT_FALSE(pod.id.empty());
    _CollectRule r;
    r.m_bHeartObj = true;
    r.m_strMatchKey = "app";
    r.m_strObjIdKey = "owner";
    std::vector<_CollectRule> rules = {r};
    parser.SetPodCollectRules(rules);
    DockerInfo info;
    std::string podKey;
    EXPECT_EQ(Create(pod.id, info, podKey), Parser::kVexdPodObjIdInvalid);
    EXPECT_EQ(podKey, pod.uid);
}

TEST(VexdPodTagList, Table)
{
    using Labels = std::map<std::string, std::string>;
    // "app:" and 124 characters make an entry of 128, which is too long. The namespace row reaches
    // the same 128 with "namespace:" (10) and 118 characters.
    const std::string v124(124, 'v');
    // truncBefore is put into the record before the call, so a row can show that a new mark is
    // appended to an old one: "cap" becomes "cap|tag".
    struct Case {
        const char* name;
        Labels labels;
        std::string ns;
        uint32_t system;
        std::string truncBefore;
        std::string app;
        std::string tags;
        std::string podLabels;
        std::string trunc;
    };
    // Tags: "namespace:ns" (12) then 18 entries "kNN:" + 16 v's (20 each, 21 with
    // the comma) make 390, past 383; 17 make 369.
    Labels many;
    Labels fits;
    std::string fitsTags = "namespace:ns";
    std::string fitsLabels;
    // Starting at 10 keeps the keys at two digits, so the map's text order equals the loop order
    // and fitsTags can be built alongside.
    for (int i = 10; i < 28; ++i) {
        const std::string k = "k" + std::to_string(i);
        many[k] = std::string(16, 'v');
        if (i < 27) {
            fits[k] = std::string(16, 'v');
            fitsTags += "," + k + ":" + std::string(16, 'v');
            fitsLabels += (fitsLabels.empty() ? "" : ",") + k + ":" + std::string(16, 'v');
        }
    }
    // When a tag does not fit, the whole list is dropped and marked "tag", not shortened; the app
    // value is kept if one was found. The system row also has no tags but carries no mark.
    const Case cases[] = {
        {"labels in key order, reserved prefixes and ignored keys left out",
         {{"app", "web"}, {"io.kubernetes.pod.name", "x"}, {"kubernetes.io/os", "linux"},
          {"k8s.io/a", "b"}, {"ignored", "1"}, {"tier", "front"}},
         "shop", 0, "", "app:web", "namespace:shop,app:web,tier:front", "app:web,tier:front", ""},
        {"a key exactly \"app\" wins over an earlier key containing it",
         {{"apparmor", "x"}, {"app", "web"}}, "ns", 0, "", "app:web",
         "namespace:ns,app:web,apparmor:x", "app:web,apparmor:x", ""},
        {"the first key containing \"app\" when there is no \"app\"",
         {{"k8s-app", "dns"}, {"myapp", "y"}}, "ns", 0, "", "k8s-app:dns",
         "namespace:ns,k8s-app:dns,myapp:y", "k8s-app:dns,myapp:y", ""},
        {"an overlong app entry is passed over for the app label",
         {{"app", v124}, {"zapp", "z"}}, "ns", 0, "", "zapp:z", "", "", "tag"},
        {"system namespace: only the app label", {{"app", "dns"}}, "kube-system", 1, "", "app:dns",
         "", "", ""},
        {"empty namespace", {{"a", "b"}}, "", 0, "", "", "", "", "tag"},
        {"an earlier mark is kept", {{"a", "b"}}, "", 0, "cap", "", "", "", "cap|tag"},
        {"overlong namespace tag", {{"a", "b"}}, std::string(118, 'n'), 0, "", "", "", "", "tag"},
        {"17 entries fit in 383", fits, "ns", 0, "", "", fitsTags, fitsLabels, ""},
        {"18 entries pass 383", many, "ns", 0, "", "", "", "", "tag"},
    };
    DockerContainerParser parser;
    parser.m_setIgnoredLabelKeys = {"ignored"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DockerInfo info;
        info.m_strNamespace = c.ns;
        info.m_nSystemNamespace = c.system;
        info.m_strTruncInfo = c.truncBefore;
        // Rows that expect an empty list thereby prove that the function clears an old one.
        info.m_strTagList = "stale";
        parser.GenerateVexdPodTagList(c.labels, info);
        EXPECT_EQ(info.m_strApp, c.app);
        EXPECT_EQ(info.m_strTagList, c.tags);
        // Pod labels are compared only in rows without a truncation mark; in the others the
        // podLabels column is not read.
        if (c.trunc.empty()) {
            EXPECT_EQ(info.m_strPodLabels, c.podLabels);
        }
        EXPECT_EQ(info.m_strTruncInfo, c.trunc);
    }
}

}  // namespace
