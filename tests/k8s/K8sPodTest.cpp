// Pod fields of Kubernetes containers from a real containerd through our CRI
// client: labels, namespace, images, collection rules and the tag list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "K8sTestSupport.h"
#include "container/runtime/DockerContainerParser.h"
#include "container/runtime/K8sSettings.h"
#include "host/standin/Standin.h"
#include "support/Containerd.h"

namespace {

// Compares the pod fields that the container parser fills in with what a live containerd was told
// to run. The suite starts containerd once, with web-0 in shop and dns in kube-system, and shares
// both through g_pods. For each test, SetUp builds a scratch application directory and a kubelet,
// points the parser's CRI client at the containerd endpoint and then calls Initk8sInfo. A test
// makes a bare record, passes it to AddK8sPlusInfo and, where tags matter, on to GenerateTagList.
// The parser is shared as well, so TearDown empties its collection rules.
struct Pods {
    std::unique_ptr<fixture::Containerd> containerd;
    // Empty means the pods are ready. SetUp asserts on it, so a failed start shows up in the tests
    // with this text.
    std::string error;
    fixture::CriPod web, dns;
    std::string webContainer, dnsContainer;
};

Pods* g_pods = nullptr;

// One containerd and two pods for the whole suite: starting them is the slow part.
class K8sPod : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        standin::InstallHostServices();
        g_pods = new Pods();
        Pods& p = *g_pods;
        p.error = fixture::Containerd::Unavailable();
        if (!p.error.empty()) return;
        p.containerd = std::make_unique<fixture::Containerd>();
        fixture::CriPodSpec web;
        web.name = "web-0";
        web.ns = "shop";
        web.labels = {{"app", "web"}, {"tier", "db"}, {"pod-template-hash", "5f7"}, {"k8s.io/role", "x"}};
        web.annotations = {{"app-id", "42"}};
        fixture::CriPodSpec dns;
        dns.name = "dns";
        dns.ns = "kube-system";
        dns.labels = {{"k8s-app", "dns"}};
        fixture::CriContainerSpec app;
        // The order matters: pods need a started containerd, and a container needs the pod filled
        // in by the call before it. The first failure stops the chain.
        if (!p.containerd->Start(p.error) || !p.containerd->RunPod(web, p.web, p.error) ||
            !p.containerd->RunContainer(p.web, app, p.webContainer, p.error) ||
            !p.containerd->RunPod(dns, p.dns, p.error) ||
            !p.containerd->RunContainer(p.dns, app, p.dnsContainer, p.error)) {
            // A step may fail without giving a text; error must still be set, or SetUp would take
            // a half-built fixture for a ready one.
            if (p.error.empty()) p.error = "containerd fixture failed";
        }
    }

    static void TearDownTestSuite()
    {
        // The containerd pointer is null when Unavailable gave a reason and setup returned early.
        if (g_pods != nullptr && g_pods->containerd) g_pods->containerd->Stop();
        delete g_pods;
        g_pods = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(g_pods, nullptr);
        ASSERT_EQ(g_pods->error, "") << "containerd fixture";
        dir = std::make_unique<k8stest::ScratchDir>();
        const std::string appDir = dir->File("agent/bin");
        // The copy below needs agent/bin to exist; writing a placeholder file puts it there.
        dir->Write("agent/bin/.keep", "");
        ASSERT_EQ(std::system(("cp '" PROCMNG_LIBCRI_PATH "' '" + appDir + "/libcri.so'").c_str()), 0);
        standin::SetApplicationDirPath(appDir);
        util = std::make_unique<k8stest::OwnPidsProcessUtil>();
        kubelets = std::make_unique<k8stest::Kubelets>(*dir, *util);
        // The cluster id comes from this kubelet argument: c7k8s is what the first test expects in
        // m_strClusterId.
        ASSERT_TRUE(kubelets->Start({"--node-labels=cluster-id=c7k8s"}));
        // The tests compare exact report counts, so each one has to start from zero.
        standin::ClearExceptionReports();

        // The parser as the event processor leaves it in containerd mode: the
        // CRI client configured for the runtime's endpoint.
        if (!parser) {
            parser = new DockerContainerParser();
            parser->m_nKernelVersion = 5 * 256 + 10;
            parser->m_nWorkMode = 3;
        }
        {
            // The inner block holds m_mtxCri just while the client is created; it is released
            // before Initk8sInfo runs.
            hlx::CMutexLockUtil lock(parser->m_mtxCri);
            ASSERT_NE(parser->CreateCriInterface(g_pods->containerd->Endpoint(), 10), nullptr);
        }
        parser->Initk8sInfo();
        ASSERT_TRUE(parser->m_bK8sInited);
        ASSERT_NE(parser->m_pK8sCriInterface, nullptr);
    }

    void TearDown() override
    {
        std::vector<_CollectRule> none;
        if (parser) parser->SetPodCollectRules(none);
        // Built from the scratch directory and the process utility, so it goes before both of
        // them.
        kubelets.reset();
        util.reset();
        standin::SetApplicationDirPath("");
        dir.reset();
    }

    // Sets just the ids and a name, so the pod fields a test checks must come from the parser. An
    // empty sandboxId stands for a record whose sandbox is not known yet.
    DockerInfo Container(const std::string& id, const std::string& sandboxId) const
    {
        DockerInfo info;
        info.m_strId = id;
        info.m_strName = "app";
        info.m_strSandboxId = sandboxId;
        return info;
    }

    std::unique_ptr<k8stest::ScratchDir> dir;
    std::unique_ptr<k8stest::OwnPidsProcessUtil> util;
    std::unique_ptr<k8stest::Kubelets> kubelets;
    // One parser for the suite: the CRI client it loads stays for the process.
    static DockerContainerParser* parser;
};

DockerContainerParser* K8sPod::parser = nullptr;

}  // namespace

TEST_F(K8sPod, PodFieldsLabelsImagesAndTags)
{
    _CollectRule rule;
    rule.m_bHeartObj = true;
    rule.m_strProduct = "P";
    rule.m_strCheckKey = "K";
    rule.m_strMatchKey = "app";
    rule.m_strMatchValue = "web";
    // The web pod carries the label app with value web, so the rule matches. The pod has app-id as
    // an annotation, not a label, and its value 42 is expected both in m_strRuleData and in
    // m_strHeartObjId.
    rule.m_strObjIdKey = "app-id";
    std::vector<_CollectRule> rules{rule};
    parser->SetPodCollectRules(rules);

    const Pods& p = *g_pods;
    DockerInfo info = Container(p.webContainer, p.web.id);
    parser->AddK8sPlusInfo(info);
    EXPECT_TRUE(info.m_bK8s);
    EXPECT_EQ(info.m_strClusterId, "c7k8s");
    EXPECT_EQ(info.m_strPodName, "web-0");
    EXPECT_EQ(info.m_strNamespace, "shop");
    EXPECT_EQ(info.m_strPodUid, p.web.uid);
    EXPECT_EQ(info.m_nSystemNamespace, 0u);
    // The kubelet's io.kubernetes.* labels and k8s.io/ keys stay out.
    EXPECT_EQ(info.m_strPodLabels, "app:web,pod-template-hash:5f7,tier:db");
    EXPECT_EQ(info.m_strApp, "app:web");
    EXPECT_EQ(info.m_strRuleData, "[{\"product\":\"P\",\"check_key\":\"K\",\"app-id\":\"42\"}]");
    EXPECT_EQ(info.m_strHeartObjId, "42");
    const std::string images = "image:" + p.containerd->ToolsImage();
    EXPECT_EQ(info.m_strPodImages, images);

    parser->GenerateTagList(info);
    // The pod-template-hash label is in m_strPodLabels but must not become a tag.
    EXPECT_EQ(info.m_strTagList, images + ",namespace:shop,app:web,tier:db");
    EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 12), 0);
}

TEST_F(K8sPod, SandboxIdIsLookedUpByPodName)
{
    // A record that names the pod by its own id and has no sandbox id yet:
    // the pod's sandbox is found in the runtime's pod list by pod name.
    const Pods& p = *g_pods;
    DockerInfo info = Container(p.web.id, "");
    parser->AddK8sPlusInfo(info);
    EXPECT_EQ(info.m_strPodName, "web-0");
    EXPECT_EQ(info.m_strSandboxId, p.web.id);
    EXPECT_EQ(info.m_strPodImages, "image:" + p.containerd->ToolsImage());
    EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 12), 0);
}

TEST_F(K8sPod, ContainerIdIsNoPodId)
{
    standin::LogCapture cap;
    const Pods& p = *g_pods;
    // The id belongs to a container, not a pod, and no sandbox id helps out. The pod lookup fails
    // with one report, yet the record is still marked as Kubernetes.
    DockerInfo info = Container(p.webContainer, "");
    parser->AddK8sPlusInfo(info);
    EXPECT_TRUE(info.m_bK8s);
    EXPECT_EQ(info.m_strPodLabels, "");
    EXPECT_TRUE(cap.Contains("InspectPodStatus error"));
    EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 12), 1);
}

TEST_F(K8sPod, SystemNamespaceAndSandboxContainer)
{
    const Pods& p = *g_pods;
    DockerInfo dns = Container(p.dnsContainer, p.dns.id);
    parser->AddK8sPlusInfo(dns);
    EXPECT_EQ(dns.m_strNamespace, "kube-system");
    EXPECT_EQ(dns.m_nSystemNamespace, 1u);
    EXPECT_EQ(dns.m_strApp, "k8s-app:dns");
    parser->GenerateTagList(dns);
    // This record has a namespace and an app label, as web-0 does, yet its tag list must stay
    // empty.
    EXPECT_EQ(dns.m_strTagList, "");

    // The sandbox (pause) container itself: pod fields, no labels or images.
    DockerInfo pause = Container(p.web.id, p.web.id);
    // Without this flag, SandboxIdIsLookedUpByPodName gets images for the same container id.
    pause.m_bSandbox = true;
    parser->AddK8sPlusInfo(pause);
    EXPECT_EQ(pause.m_strPodName, "web-0");
    EXPECT_EQ(pause.m_strPodLabels, "");
    EXPECT_EQ(pause.m_strPodImages, "");
}

TEST_F(K8sPod, UnknownPodIsReported)
{
    standin::LogCapture cap;
    // Two different letters show which id ends up in the log: the message must name the container
    // id, not the sandbox id.
    DockerInfo info = Container(std::string(64, 'e'), std::string(64, 'f'));
    parser->AddK8sPlusInfo(info);
    EXPECT_TRUE(info.m_bK8s);
    EXPECT_EQ(info.m_strPodLabels, "");
    EXPECT_TRUE(cap.Contains("InspectPodStatus error"));
    const std::vector<std::string> lines = cap.Lines();
    bool reported = false;
    for (const std::string& l : lines) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test. The error text after the prefix is left open.
        if (l.rfind("Inspect pod failed, docker id: " + std::string(64, 'e') + ", error code: 5, error msg: ", 0) == 0)
            reported = true;
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 12), 1);
}
