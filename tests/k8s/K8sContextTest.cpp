// The node's Kubernetes context from real sources: certificates made here with
// openssl, kubelet processes with real /proc command lines, files the agent's
// installer and kubeadm write, and a metadata server on loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "K8sTestSupport.h"
#include "container/runtime/DockerContainerParser.h"
#include "container/runtime/K8sSettings.h"
#include "host/standin/Standin.h"

using k8stest::Kubelets;
using k8stest::MakeCertificate;
using k8stest::MetadataServer;
using k8stest::OwnPidsProcessUtil;
using k8stest::ScratchDir;

namespace {

// Fresh sets this as the host's name, so a test that sees it as the node name knows that no
// override was found.
const char* const kMachineName = "budget-machine";

// Keeps the log's order and repeats, so comparing the whole list also catches a surplus line.
std::vector<std::string> Matching(const standin::LogCapture& cap, const std::string& needle)
{
    std::vector<std::string> out;
    for (const std::string& l : cap.Lines())
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

// Builds a private host for each test: a scratch directory with certificate paths, deployment info
// and kubeadm drop-in, a set of kubelet processes and one parser. The parser's search paths, the
// settings and the application directory are shared by the process, so TearDown puts them back.
// Tests that loop over cases either call Fresh for each one or undo what the case left behind.
class K8sContext : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        standin::InstallHostServices();
        // The metadata server is on loopback; no proxy may stand in between.
        setenv("NO_PROXY", "127.0.0.1", 1);
        // Both spellings are set because programs differ in which one they read.
        setenv("no_proxy", "127.0.0.1", 1);
    }

    void SetUp() override
    {
        // These are static members, shared by all parsers, and must be saved before Fresh points
        // them into the scratch directory.
        m_savedCa = DockerContainerParser::m_vecK8sCaCandidates;
        m_savedDropIn = DockerContainerParser::m_strKubeadmDropIn;
        util = std::make_unique<OwnPidsProcessUtil>();
        Fresh();
    }

    void TearDown() override
    {
        // The parser and the kubelets go first, since the kubelets were built on dir and util; the
        // directory goes last, once no path refers to it.
        parser.reset();
        kubelets.reset();
        util.reset();
        CK8sSettings::Reset();
        standin::SetApplicationDirPath("");
        DockerContainerParser::m_vecK8sCaCandidates = m_savedCa;
        DockerContainerParser::m_strKubeadmDropIn = m_savedDropIn;
        dir.reset();
    }

    // A new host picture: empty scratch directory, no kubelets, default
    // settings and a parser that has found nothing yet.
    void Fresh()
    {
        // Both belong to the old directory and have to go before it is replaced. util is kept and
        // serves the new kubelets too.
        parser.reset();
        kubelets.reset();
        dir = std::make_unique<ScratchDir>();
        ca.clear();
        // Candidates count from 1, so ca[0] is pki/ca1.crt. The fifth slot stays empty because its
        // path comes from the parser's m_strK8sCaFile.
        for (int i = 1; i <= 7; ++i) ca.push_back(i == 5 ? "" : dir->File("pki/ca" + std::to_string(i) + ".crt"));
        DockerContainerParser::m_vecK8sCaCandidates = ca;
        DockerContainerParser::m_strKubeadmDropIn = dir->File("kubelet.service.d/10-kubeadm.conf");
        // The deployment info is looked for in globalcfg beside agent, two levels above this
        // directory, which is where WriteDeployInfo puts it.
        standin::SetApplicationDirPath(dir->File("agent/bin"));
        standin::SetMachineName(kMachineName);
        CK8sSettings::Reset();
        kubelets = std::make_unique<Kubelets>(*dir, *util);
        parser = std::make_unique<DockerContainerParser>();
        // The kernel version is major * 256 + minor, so 5.10 is 1290.
        // WithoutCriInterfaceTheContextIsStillFound sets a lower one, for which the CRI client is
        // refused.
        parser->m_nKernelVersion = 5 * 256 + 10;
        // Reports add up over the process; a test that counts them needs to start from none.
        standin::ClearExceptionReports();
    }

    // Replaces the whole file, so a test can call it again to play an update by the installer.
    void WriteDeployInfo(const std::string& text) { dir->Write("globalcfg/brume_k8s_info.json", text); }

    std::unique_ptr<ScratchDir> dir;
    std::vector<std::string> ca;  // candidate paths; [4] is the kubelet's own file
    std::unique_ptr<OwnPidsProcessUtil> util;
    std::unique_ptr<Kubelets> kubelets;
    std::unique_ptr<DockerContainerParser> parser;

private:
    std::vector<std::string> m_savedCa;
    std::string m_savedDropIn;
};

}  // namespace

// ---------------------------------------------------------------- CA certificate

struct CaFile {
    int candidate;        // 1..7 as the search order numbers them
    std::string subject;  // openssl -subj; empty: a file that is not PEM
};

struct CaCase {
    const char* name;
    std::vector<CaFile> files;
    // When false, the id must keep its old value and the path must stay empty; fromCandidate is
    // then not read.
    bool found;
    std::string clusterId;
    int fromCandidate;
    // The complete list of GetK8sClusterID lines in log order, so an unexpected warning fails the
    // case as well.
    std::vector<std::string> warnings;
};

TEST_F(K8sContext, CaCertificateSubjectInCandidateOrder)
{
    // In the third case, file 1 is no certificate and file 2 has neither CN nor OU, so each leaves
    // a warning; file 3 yields "c9" from its unit and the search ends before file 4. Candidates
    // that do not exist are passed over without a line, as the last-candidate case shows.
    const CaCase cases[] = {
        {"common name", {{1, "/CN=c1abc"}}, true, "c1abc", 1, {}},
        {"common name wins over unit", {{3, "/OU=cunit/CN=ccommon"}}, true, "ccommon", 3, {}},
        {"bad files before a unit-only subject",
         {{1, ""}, {2, "/O=acme"}, {3, "/OU=c9"}, {4, "/CN=clater"}},
         true,
         "c9",
         3,
         {"GetK8sClusterID unable to parse CA certificate", "GetK8sClusterID CA certificate has no usable subject CN/OU"}},
        {"the kubelet's CA file is the fifth candidate", {{5, "/CN=ckubelet"}, {6, "/CN=ck3s"}}, true, "ckubelet", 5, {}},
        {"last candidate", {{7, "/CN=clast"}}, true, "clast", 7, {}},
        {"no subject to use", {{2, "/O=acme"}}, false, "", 0, {"GetK8sClusterID CA certificate has no usable subject CN/OU"}},
        {"no files", {}, false, "", 0, {}},
    };
    for (const CaCase& c : cases) {
        Fresh();
        // Set by hand here to test the order alone; KubeletConfigFileNamesTheCaCertificate has the
        // parser find it.
        parser->m_strK8sCaFile = dir->File("kubelet/client-ca.crt");
        for (const CaFile& f : c.files) {
            const std::string path = f.candidate == 5 ? parser->m_strK8sCaFile : ca[f.candidate - 1];
            if (f.subject.empty())
                dir->Write(path.substr(dir->Path().size() + 1), "this is not a certificate\n");
            else
                ASSERT_TRUE(MakeCertificate(path, f.subject)) << c.name;
        }
        standin::LogCapture cap;
        // The start value shows whether a failed search left the caller's id alone.
        std::string path, id = "unchanged";
        EXPECT_EQ(parser->GetK8sCrtPath(path, id), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(id, c.clusterId) << c.name;
            EXPECT_EQ(path, c.fromCandidate == 5 ? parser->m_strK8sCaFile : ca[c.fromCandidate - 1]) << c.name;
        } else {
            EXPECT_EQ(id, "unchanged") << c.name;
            EXPECT_EQ(path, "") << c.name;
        }
        EXPECT_EQ(Matching(cap, "GetK8sClusterID"), c.warnings) << c.name;
    }
}

struct KubeletConfigCase {
    const char* name;
    bool oneToken;     // --config=<path> instead of --config <path>
    std::string yaml;  // @CA@ stands for the certificate's path
    // Empty when no CA file is to be found, which then also means no context.
    std::string clusterId;
};

// The kubelet's own configuration file names its client CA, the fifth
// candidate of the certificate search.
TEST_F(K8sContext, KubeletConfigFileNamesTheCaCertificate)
{
    // The value may be bare or in either kind of quotes, and a comment after it does not count.
    // Only the first line that really sets the key is used: with an empty value there, the good
    // path on the next line is not taken.
    const KubeletConfigCase cases[] = {
        {"double quotes and a comment", false,
         "# written by kubeadm\napiVersion: kubelet.config.k8s.io/v1beta1\n"
         "clientCAFile: \"@CA@\"  # cluster CA\n",
         "cfromconfig"},
        {"single quotes, one token", true, "  clientCAFile: '@CA@'\n", "cfromconfig"},
        {"plain value cut at the comment", false, "clientCAFile: @CA@ # cluster CA\n", "cfromconfig"},
        {"commented-out line is skipped", false, "# clientCAFile: /nowhere\nclientCAFile: @CA@\n", "cfromconfig"},
        {"an empty value ends the search", false, "clientCAFile:\nclientCAFile: @CA@\n", ""},
        {"a path that is not a file", false, "clientCAFile: /nonexistent/ca.crt\n", ""},
    };
    for (const KubeletConfigCase& c : cases) {
        Fresh();
        const std::string caPath = dir->File("kubelet/ca.crt");
        // The certificate is made in each case, so where no id is expected the cause lies in the
        // configuration text.
        ASSERT_TRUE(MakeCertificate(caPath, "/CN=cfromconfig")) << c.name;
        std::string yaml = c.yaml;
        // Only the first mark is replaced, which is enough because no case holds more than one.
        const size_t at = yaml.find("@CA@");
        if (at != std::string::npos) yaml.replace(at, 4, caPath);
        const std::string config = dir->Write("kubelet/config.yaml", yaml);
        ASSERT_TRUE(kubelets->Start(c.oneToken ? std::vector<std::string>{"--config=" + config, "--v=2"}
                                               : std::vector<std::string>{"--v=2", "--config", config}))
            << c.name;
        uint32_t mode = 0;
        std::string socket;
        // This call leads from the kubelet's command line to its configuration file and on to the
        // CA path. The mode and socket it also reports are of no interest here.
        parser->CheckK8sContainerRuntime(mode, socket);
        EXPECT_EQ(parser->m_strK8sCaFile, c.clusterId.empty() ? "" : caPath) << c.name;
        parser->Initk8sInfo();
        // The kubelet carries no label, and Fresh left no deployment info or other certificate, so
        // the fifth candidate is the only possible source of the id.
        EXPECT_EQ(parser->m_bK8sInited, !c.clusterId.empty()) << c.name;
        EXPECT_EQ(parser->m_strK8sClusterId, c.clusterId) << c.name;
    }
}

TEST_F(K8sContext, UnreadableCertificateIsReported)
{
    // The search passes over absent files in silence, but GetK8sClusterID called directly on one
    // reports it; errno 2 is ENOENT.
    standin::LogCapture cap;
    std::string id;
    EXPECT_FALSE(parser->GetK8sClusterID(dir->File("absent.crt"), id));
    EXPECT_EQ(Matching(cap, "GetK8sClusterID"),
              std::vector<std::string>{"GetK8sClusterID unable to open CA certificate, errno=2"});
}

// ---------------------------------------------------------------- kubelet node label

struct LabelCase {
    const char* name;
    std::vector<std::vector<std::string>> kubelets;  // arguments after argv[0], one list per process
    bool found;
    std::string clusterId;
};

TEST_F(K8sContext, ClusterIdFromKubeletNodeLabels)
{
    // 63 characters is the longest label value Kubernetes allows; the second id is one longer and
    // must be refused.
    const std::string id63 = "c" + std::string(62, '7');
    const std::string id64 = "c" + std::string(63, '7');
    // An accepted id starts with a lower-case c and has at least one more character; upper case
    // and dashes are refused. Within one command line the last matching label decides even if its
    // value is bad, so "c111" followed by "BAD" gives nothing. A following argument that is itself
    // an option is not taken as the value, and nothing after "--" counts.
    const LabelCase cases[] = {
        {"option and value as two arguments", {{"--node-labels", "role=web,cluster-id=c1a2b3"}}, true, "c1a2b3"},
        {"option and value as one argument", {{"--v=2", "--node-labels=cluster-id=c1a2b3,role=web"}}, true, "c1a2b3"},
        {"63 characters", {{"--node-labels=cluster-id=" + id63}}, true, id63},
        {"64 characters", {{"--node-labels=cluster-id=" + id64}}, false, ""},
        {"upper case", {{"--node-labels=cluster-id=Cabc"}}, false, ""},
        {"a dash", {{"--node-labels=cluster-id=c-1"}}, false, ""},
        {"one character", {{"--node-labels=cluster-id=c"}}, false, ""},
        {"a longer key is another label", {{"--node-labels=cluster-id-x=c111,xcluster-id=c222"}}, false, ""},
        {"option without value", {{"--node-labels", "--v=2"}}, false, ""},
        {"option last", {{"--v=2", "--node-labels"}}, false, ""},
        {"a value-less option does not swallow the next one",
         {{"--node-labels", "--node-labels=cluster-id=c3"}},
         true,
         "c3"},
        {"after --", {{"--", "--node-labels=cluster-id=c111"}}, false, ""},
        {"empty arguments keep their place", {{"", "--node-labels", "cluster-id=c5", ""}}, true, "c5"},
        {"the last label wins", {{"--node-labels=cluster-id=c111", "--node-labels", "cluster-id=c222"}}, true, "c222"},
        {"a bad last label spoils the good one", {{"--node-labels=cluster-id=c111,cluster-id=BAD"}}, false, ""},
        {"two kubelets disagree",
         {{"--node-labels=cluster-id=c111"}, {"--node-labels=cluster-id=c222"}},
         false,
         ""},
        {"two kubelets agree", {{"--node-labels=cluster-id=c111"}, {"--node-labels", "cluster-id=c111"}}, true, "c111"},
        {"a kubelet without the label", {{"--v=2"}, {"--node-labels=cluster-id=c111"}}, true, "c111"},
        {"no kubelet", {}, false, ""},
    };
    // The parser stays the same for all cases, so ReadKubeletClusterId has to look at the running
    // processes anew on each call. Processes without the label are ignored; those that carry it
    // must agree, or there is no id.
    for (const LabelCase& c : cases) {
        for (const auto& args : c.kubelets) ASSERT_TRUE(kubelets->Start(args)) << c.name;
        std::string id = "unchanged";
        EXPECT_EQ(parser->ReadKubeletClusterId(id), c.found) << c.name;
        EXPECT_EQ(id, c.found ? c.clusterId : "unchanged") << c.name;
        // A kubelet left running would take part in the next case, where two different ids would
        // cancel each other.
        kubelets->StopAll();
    }
}

TEST_F(K8sContext, LabelKeyIsASetting)
{
    // Both labels are present throughout, so the result depends on the configured key alone. The
    // set key replaces the default one: "c999" is returned and "c111" no longer counts.
    ASSERT_TRUE(kubelets->Start({"--node-labels=cluster-id=c111,example.net/cluster=c999"}));
    stK8sSettings s;
    s.m_strClusterIdLabelKey = "example.net/cluster";
    CK8sSettings::Set(s);
    std::string id;
    EXPECT_TRUE(parser->ReadKubeletClusterId(id));
    EXPECT_EQ(id, "c999");

    s.m_strClusterIdLabelKey.clear();  // off
    CK8sSettings::Set(s);
    id.clear();
    // The kubelet still carries both labels, so only the empty key can explain the refusal.
    EXPECT_FALSE(parser->ReadKubeletClusterId(id));
}

// ---------------------------------------------------------------- deployment info

struct DeployCase {
    const char* name;
    // Points into longText in one case, so that string has to outlive the table.
    const char* text;  // nullptr: no file
    bool ok;
    std::string clusterId, clusterName;
    // The only GetHelmDeployInfo line expected; empty means that there must be none.
    std::string warning;
};

TEST_F(K8sContext, DeploymentInfoFile)
{
    // Valid JSON that fails for its length alone: the padding of 600 characters takes it past 512
    // bytes, and the failure is logged as malformed text.
    const std::string longText =
        "{\"cluster_id\":\"c1\",\"cluster_name\":\"prod\",\"pad\":\"" + std::string(600, 'x') + "\"}";
    const std::string invalid = "GetHelmDeployInfo invalid JSON or non-object root in brume_k8s_info.json";
    // A member that is missing or of another type is left empty without failing the call, so a
    // caller has to check both strings even after true. A file that does not exist is an ordinary
    // state and fails without a log line, unlike an empty one.
    const DeployCase cases[] = {
        {"both members, trimmed", "{\"cluster_id\":\" c1 \",\"cluster_name\":\"\\tprod \",\"x\":1}", true, "c1", "prod",
         ""},
        {"byte-order mark", "\xEF\xBB\xBF{\"cluster_id\":\"c1\",\"cluster_name\":\"prod\"}", true, "c1", "prod", ""},
        {"only the id", "{\"cluster_id\":\"c1\"}", true, "c1", "", ""},
        {"members of another type", "{\"cluster_id\":5,\"cluster_name\":null}", true, "", "", ""},
        {"longer than 512 bytes", longText.c_str(), false, "", "", invalid},
        {"not an object", "[\"c1\"]", false, "", "", invalid},
        {"text after the object", "{\"cluster_id\":\"c1\"} x", false, "", "", invalid},
        {"empty file", "", false, "", "", "GetHelmDeployInfo brume_k8s_info.json is empty"},
        {"no file", nullptr, false, "", "", ""},
    };
    for (const DeployCase& c : cases) {
        if (c.text != nullptr) WriteDeployInfo(c.text);
        standin::LogCapture cap;
        std::string id, name;
        EXPECT_EQ(parser->GetHelmDeployInfo(id, name), c.ok) << c.name;
        EXPECT_EQ(id, c.clusterId) << c.name;
        EXPECT_EQ(name, c.clusterName) << c.name;
        const std::vector<std::string> warnings = Matching(cap, "GetHelmDeployInfo");
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
            << c.name;
        // The cases share one directory, and the last one relies on finding no file there.
        std::remove(dir->File("globalcfg/brume_k8s_info.json").c_str());
    }
}

// ---------------------------------------------------------------- node name

struct NodeNameCase {
    const char* name;
    const char* dropIn;  // nullptr: no file
    // The machine name stands for each case in which the file yields no override.
    std::string nodeName;
};

TEST_F(K8sContext, NodeNameFromKubeadmDropIn)
{
    // The value follows "=" and ends at a space, a closing quote or the end of the file. An
    // override written as two words, without a value or as the very first text of the file is not
    // recognised, and the machine name is used.
    const NodeNameCase cases[] = {
        {"override followed by a space",
         "[Service]\nExecStart=/usr/bin/kubelet --hostname-override=node-1 --v=2\n", "node-1"},
        {"override at the end of a quoted assignment",
         "[Service]\nEnvironment=\"KUBELET_EXTRA_ARGS=--hostname-override=node-2\"\nExecStart=\n", "node-2"},
        {"override at the end of the file", "ExecStart=/usr/bin/kubelet --hostname-override=node-3", "node-3"},
        {"override as two words", "ExecStart=/usr/bin/kubelet --hostname-override node-1 --v=2\n", kMachineName},
        {"override with an empty value", "ExecStart=/usr/bin/kubelet --hostname-override= --v=2\n", kMachineName},
        {"override at the very start", "--hostname-override=node-1 \n", kMachineName},
        {"no override", "[Service]\nExecStart=/usr/bin/kubelet --v=2\n", kMachineName},
        {"no drop-in", nullptr, kMachineName},
    };
    for (const NodeNameCase& c : cases) {
        if (c.dropIn != nullptr) dir->Write("kubelet.service.d/10-kubeadm.conf", c.dropIn);
        std::string name;
        // True in the fallback cases too, since the machine name is a valid answer.
        EXPECT_TRUE(parser->GetK8sNodeName(name)) << c.name;
        EXPECT_EQ(name, c.nodeName) << c.name;
        std::remove(DockerContainerParser::m_strKubeadmDropIn.c_str());
    }
}

// ---------------------------------------------------------------- node context

TEST_F(K8sContext, DeploymentInfoOutranksLabelAndCertificate)
{
    // Three sources give three different ids, so the result tells which one was used.
    WriteDeployInfo("{\"cluster_id\":\"chelm\",\"cluster_name\":\"prod\"}");
    ASSERT_TRUE(kubelets->Start({"--node-labels=cluster-id=clabel"}));
    ASSERT_TRUE(MakeCertificate(ca[0], "/CN=ccert"));
    parser->Initk8sInfo();
    EXPECT_TRUE(parser->m_bK8sInited);
    EXPECT_EQ(parser->m_strK8sClusterId, "chelm");
    EXPECT_EQ(parser->m_strK8sClusterName, "prod");
    EXPECT_TRUE(parser->m_bHelmClusterInfo);
    EXPECT_FALSE(parser->m_bKubeletClusterId);
    EXPECT_EQ(parser->m_strK8sNodeName, kMachineName);
    std::string id;
    // The kubelet does carry a valid label, but the id in use did not come from it, so there is
    // none to hand out.
    EXPECT_FALSE(parser->GetKubeletClusterId(id));
}

TEST_F(K8sContext, LabelIsUsedWhenDeploymentInfoLacksTheName)
{
    // Deployment info counts only with both id and name. Here the name is missing, so "chelm" is
    // dropped as well, and the label comes before the certificate.
    WriteDeployInfo("{\"cluster_id\":\"chelm\"}");
    ASSERT_TRUE(kubelets->Start({"--node-labels", "cluster-id=c1a2b3"}));
    ASSERT_TRUE(MakeCertificate(ca[0], "/CN=ccert"));
    standin::LogCapture cap;
    parser->Initk8sInfo();
    EXPECT_TRUE(parser->m_bK8sInited);
    EXPECT_EQ(parser->m_strK8sClusterId, "c1a2b3");
    // A label supplies an id only; the cluster name stays empty, not half filled from the file.
    EXPECT_EQ(parser->m_strK8sClusterName, "");
    EXPECT_TRUE(parser->m_bKubeletClusterId);
    EXPECT_TRUE(cap.Contains("get k8s cluster id from kubelet node label: c1a2b3"));
    EXPECT_TRUE(cap.Contains("k8s env (kubelet process)"));
    EXPECT_TRUE(cap.Contains(std::string("get k8s node name ") + kMachineName));
    std::string id;
    EXPECT_TRUE(parser->GetKubeletClusterId(id));
    EXPECT_EQ(id, "c1a2b3");
}

TEST_F(K8sContext, CertificateIsTheLastSource)
{
    // A kubelet without a label still has to run: a certificate with no Kubernetes process gives
    // no context, as ClusterIdWithoutKubernetesProcessIsNoContext shows.
    ASSERT_TRUE(kubelets->Start({"--v=2"}));
    // The second candidate is used, so the search also has to get past a missing first one.
    ASSERT_TRUE(MakeCertificate(ca[1], "/CN=ccert"));
    standin::LogCapture cap;
    parser->Initk8sInfo();
    EXPECT_TRUE(parser->m_bK8sInited);
    EXPECT_EQ(parser->m_strK8sClusterId, "ccert");
    EXPECT_FALSE(parser->m_bHelmClusterInfo);
    EXPECT_FALSE(parser->m_bKubeletClusterId);
    EXPECT_TRUE(cap.Contains("get k8s cluster id ccert"));
}

TEST_F(K8sContext, NoClusterIdMeansNoContextAndOneAttemptPerTwoHours)
{
    ASSERT_TRUE(kubelets->Start({"--v=2"}));
    standin::LogCapture cap;
    const std::string failure =
        "K8s initialization failed: no valid deployment info, OVT node label or usable CA certificate";
    parser->Initk8sInfo();
    EXPECT_FALSE(parser->m_bK8sInited);
    EXPECT_EQ(cap.Count(failure), 1);

    // A certificate appears, but the next attempt is not due yet.
    ASSERT_TRUE(MakeCertificate(ca[0], "/CN=clate"));
    parser->Initk8sInfo();
    EXPECT_FALSE(parser->m_bK8sInited);
    // Still 1: the call returned without trying, as a second failed attempt would have logged the
    // line again.
    EXPECT_EQ(cap.Count(failure), 1);

    // Moves the time of the last attempt back by two hours, so the retry is due without waiting.
    parser->m_tLastK8sInit -= 7200;
    parser->Initk8sInfo();
    EXPECT_TRUE(parser->m_bK8sInited);
    EXPECT_EQ(parser->m_strK8sClusterId, "clate");
}

TEST_F(K8sContext, ClusterIdWithoutKubernetesProcessIsNoContext)
{
    // The certificate would give a usable id, so the missing process is the only reason for the
    // failure.
    ASSERT_TRUE(MakeCertificate(ca[0], "/CN=ccert"));
    standin::LogCapture cap;
    parser->Initk8sInfo();
    EXPECT_FALSE(parser->m_bK8sInited);
    EXPECT_TRUE(cap.Contains("No k8s or k8s-like env exist"));
    DockerInfo info;
    // ContainerMembership accepts the same name while a kubelet runs; without a context the name
    // alone is not enough.
    info.m_strName = "k8s_app_web-0_prod_1234_0";
    EXPECT_FALSE(parser->IsInK8sEnv(info, true));
}

TEST_F(K8sContext, WithoutCriInterfaceTheContextIsStillFound)
{
    ASSERT_TRUE(kubelets->Start({"--node-labels=cluster-id=c111"}));
    // Kernel 3.9 is 3 * 256 + 9 = 777, which the log prints in hexadecimal as 309.
    parser->m_nKernelVersion = 3 * 256 + 9;
    standin::LogCapture cap;
    parser->Initk8sInfo();
    EXPECT_TRUE(parser->m_bK8sInited);
    EXPECT_TRUE(cap.Contains("kernel 309  not support cri client"));
    EXPECT_TRUE(cap.Contains("create cri interface instance failed"));
    EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 14), 1);
    // Only the interface is missing; cluster id and context do not depend on it. Code that uses
    // the pointer must therefore expect null even when m_bK8sInited is true.
    EXPECT_EQ(parser->m_pK8sCriInterface, nullptr);
}

// ---------------------------------------------------------------- node id

struct NodeIdCase {
    const char* name;
    int status;
    std::string body;
    // Whether the settings name the metadata server; without an address no request may be sent.
    bool configured;
    std::string nodeId;
    int requests;
};

TEST_F(K8sContext, NodeIdFromInstanceMetadata)
{
    // The context is expected in all four cases: a node id that cannot be had stays empty and does
    // not undo the rest.
    const NodeIdCase cases[] = {
        {"answer trimmed", 200, " i-0abc123\n", true, "i-0abc123", 1},
        {"error status", 404, "not here", true, "", 1},
        {"blank answer", 200, " \n", true, "", 1},
        {"address not set: nothing is asked", 200, "i-0abc123", false, "", 0},
    };
    for (const NodeIdCase& c : cases) {
        Fresh();
        ASSERT_TRUE(kubelets->Start({"--node-labels=cluster-id=c111"})) << c.name;
        // Runs even when it is not configured, so that the request count of 0 is evidence and not
        // just the lack of a server.
        MetadataServer server(c.status, c.body);
        if (c.configured) {
            stK8sSettings s;
            // The slash at the end checks the joining of address and path: the request line below
            // must start with one slash, not two.
            s.m_strInstanceMetadataAddress = server.Address() + "/";
            CK8sSettings::Set(s);
        }
        standin::LogCapture cap;
        parser->Initk8sInfo();
        EXPECT_TRUE(parser->m_bK8sInited) << c.name;
        EXPECT_EQ(parser->m_strK8sNodeId, c.nodeId) << c.name;
        const std::vector<std::string> requests = server.RequestLines();
        // Stops the test here on a mismatch, because the next check reads the first element.
        ASSERT_EQ(requests.size(), static_cast<size_t>(c.requests)) << c.name;
        if (c.requests > 0) {
            EXPECT_EQ(requests[0], "GET /latest/meta-data/instance-id HTTP/1.1") << c.name;
        }
        if (!c.nodeId.empty()) {
            EXPECT_TRUE(cap.Contains("get k8s node id " + c.nodeId)) << c.name;
        } else if (c.configured) {
            EXPECT_TRUE(cap.Contains("get none k8s node id from metaserver")) << c.name;
            EXPECT_TRUE(cap.Contains("Failed get k8s node Id")) << c.name;
        }
    }
}

// ---------------------------------------------------------------- updates

TEST_F(K8sContext, KubeletLabelUpdates)
{
    // Starts from a certificate id, so the test can follow one parser from "ccert" through "c111"
    // and "c222" to "chelm". The result of CheckKubeletClusterIdUpdate says whether the id
    // changed, not whether a label exists.
    ASSERT_TRUE(MakeCertificate(ca[0], "/CN=ccert"));
    ASSERT_TRUE(kubelets->Start({"--v=2"}));
    parser->Initk8sInfo();
    ASSERT_TRUE(parser->m_bK8sInited);
    ASSERT_EQ(parser->m_strK8sClusterId, "ccert");

    EXPECT_FALSE(parser->CheckKubeletClusterIdUpdate());  // no label yet
    kubelets->StopAll();
    ASSERT_TRUE(kubelets->Start({"--node-labels=cluster-id=c111"}));
    standin::LogCapture cap;
    EXPECT_TRUE(parser->CheckKubeletClusterIdUpdate());
    EXPECT_EQ(parser->m_strK8sClusterId, "c111");
    EXPECT_TRUE(cap.Contains("get k8s cluster id from kubelet node label: c111"));
    EXPECT_FALSE(parser->CheckKubeletClusterIdUpdate());  // unchanged

    // The old kubelet has to stop first; with "c111" and "c222" running together the two would
    // disagree and no id would be found.
    kubelets->StopAll();
    ASSERT_TRUE(kubelets->Start({"--node-labels=cluster-id=c222"}));
    EXPECT_TRUE(parser->CheckKubeletClusterIdUpdate());
    EXPECT_EQ(parser->m_strK8sClusterId, "c222");

    // Once the deployment info is used, labels no longer move the id.
    WriteDeployInfo("{\"cluster_id\":\"chelm\",\"cluster_name\":\"prod\"}");
    EXPECT_TRUE(parser->CheckHelmDeployInfoUpdate());
    EXPECT_EQ(parser->m_strK8sClusterId, "chelm");
    EXPECT_EQ(parser->m_strK8sClusterName, "prod");
    kubelets->StopAll();
    ASSERT_TRUE(kubelets->Start({"--node-labels=cluster-id=c333"}));
    EXPECT_FALSE(parser->CheckKubeletClusterIdUpdate());
    EXPECT_EQ(parser->m_strK8sClusterId, "chelm");
    std::string id;
    // The label "c333" is on the command line, yet it is not reported while the deployment info is
    // the source.
    EXPECT_FALSE(parser->GetKubeletClusterId(id));
}

TEST_F(K8sContext, LabelFoundBeforeContextRetriesAtOnce)
{
    ASSERT_TRUE(kubelets->Start({"--v=2"}));
    parser->Initk8sInfo();  // no source: fails and waits two hours
    ASSERT_FALSE(parser->m_bK8sInited);
    kubelets->StopAll();
    ASSERT_TRUE(kubelets->Start({"--node-labels=cluster-id=c111"}));
    // True although there is no context yet: a label has turned up that a new attempt could use.
    EXPECT_TRUE(parser->CheckKubeletClusterIdUpdate());
    // Zero makes the next Initk8sInfo due at once; otherwise it would sit out the two hours begun
    // by the failed attempt.
    EXPECT_EQ(parser->m_tLastK8sInit, 0);
    parser->Initk8sInfo();
    EXPECT_TRUE(parser->m_bK8sInited);
    EXPECT_EQ(parser->m_strK8sClusterId, "c111");
}

TEST_F(K8sContext, DeploymentInfoUpdates)
{
    // Initk8sInfo is not called in this test: CheckHelmDeployInfoUpdate takes the file in by
    // itself and marks it as the source.
    standin::LogCapture cap;
    EXPECT_FALSE(parser->CheckHelmDeployInfoUpdate());  // no file

    // An id without a name is logged but not taken over, the same rule as at the first setup.
    WriteDeployInfo("{\"cluster_id\":\"c1\"}");
    EXPECT_FALSE(parser->CheckHelmDeployInfoUpdate());
    EXPECT_TRUE(cap.Contains("HelmDeployInfo upate get empty info cluster_id: c1, cluster_name: "));

    WriteDeployInfo("{\"cluster_id\":\"c1\",\"cluster_name\":\"prod\"}");
    EXPECT_TRUE(parser->CheckHelmDeployInfoUpdate());
    EXPECT_TRUE(cap.Contains("HelmDeployInfo update cluster_id: c1, cluster_name: prod"));
    // The file is unchanged since the last call, so there is nothing to report.
    EXPECT_FALSE(parser->CheckHelmDeployInfoUpdate());

    // A change in one of the two members is enough; the id stays the same here.
    WriteDeployInfo("{\"cluster_id\":\"c1\",\"cluster_name\":\"staging\"}");
    EXPECT_TRUE(parser->CheckHelmDeployInfoUpdate());
    EXPECT_EQ(parser->m_strK8sClusterName, "staging");
    EXPECT_TRUE(parser->m_bHelmClusterInfo);
}

// ---------------------------------------------------------------- containers

struct MembershipCase {
    const char* name;
    // Selects the rule: in the cases below, 0, 1 and 2 go by the pattern of the name, while 3 to 6
    // accept a container for having a name at all.
    uint32_t workMode;
    std::string containerName;
    bool member;
    std::string podName, nameSpace;
};

TEST_F(K8sContext, ContainerMembership)
{
    // No call of Initk8sInfo comes first, so IsInK8sEnv has to manage with the running kubelet and
    // its label.
    ASSERT_TRUE(kubelets->Start({"--node-labels=cluster-id=c111"}));
    // "k8s_app_web-0_prod_1234_0" is split at the underscores; the third part is the pod, web-0,
    // and the fourth the namespace, prod. With three parts there is no namespace, so the name is
    // refused. Under a CRI runtime the name is not taken apart, and pod and namespace stay empty
    // even for a name of that form.
    const MembershipCase cases[] = {
        {"engine pod container", 1, "k8s_app_web-0_prod_1234_0", true, "web-0", "prod"},
        {"four parts are enough", 2, "k8s_POD_db-1_kube-system", true, "db-1", "kube-system"},
        {"three parts", 1, "k8s_app_web-0", false, "", ""},
        {"not named by Kubernetes", 1, "nginx_app_web-0_prod_1234_0", false, "", ""},
        {"no name", 1, "", false, "", ""},
        {"CRI runtime: every named container", 3, "web", true, "", ""},
        {"CRI-O", 4, "web", true, "", ""},
        {"the second engine's CRI", 5, "web", true, "", ""},
        {"k3s", 6, "k8s_app_web-0", true, "", ""},
        {"no runtime yet: by name only", 0, "k8s_app_web-0_prod_1234_0", true, "web-0", "prod"},
        {"CRI runtime, no name", 6, "", false, "", ""},
    };
    for (const MembershipCase& c : cases) {
        parser->m_nWorkMode = c.workMode;
        DockerInfo info;
        info.m_strName = c.containerName;
        // Any value but 0 would do: it shows that the call clears the field, for members and
        // others alike.
        info.m_nSystemNamespace = 7;
        EXPECT_EQ(parser->IsInK8sEnv(info, true), c.member) << c.name;
        EXPECT_EQ(info.m_strPodName, c.podName) << c.name;
        EXPECT_EQ(info.m_strNamespace, c.nameSpace) << c.name;
        EXPECT_EQ(info.m_nSystemNamespace, 0u) << c.name;
        DockerInfo probe;
        probe.m_strName = c.containerName;
        // With false the call answers the question only and must leave the pod fields alone.
        parser->IsInK8sEnv(probe, false);
        EXPECT_EQ(probe.m_strPodName, "") << c.name;
    }
}

TEST_F(K8sContext, PodContainerGetsTheNodeContext)
{
    // Each field has its own source: cluster id and name come from this file, the node name from
    // the drop-in, the node id from the metadata server, and pod and namespace from the
    // container's name.
    WriteDeployInfo("{\"cluster_id\":\"chelm\",\"cluster_name\":\"prod\"}");
    dir->Write("kubelet.service.d/10-kubeadm.conf", "ExecStart=/usr/bin/kubelet --hostname-override=node-7 \n");
    ASSERT_TRUE(kubelets->Start({"--v=2"}));
    MetadataServer server(200, "i-77\n");
    stK8sSettings s;
    s.m_strInstanceMetadataAddress = server.Address();
    CK8sSettings::Set(s);
    parser->m_nWorkMode = 1;

    DockerInfo info;
    info.m_strId = std::string(64, 'a');
    info.m_strName = "k8s_app_web-0_shop_1234_0";
    // The first call on this parser, so it also has to set up the node context before it can copy
    // it.
    parser->AddK8sPlusInfo(info);
    EXPECT_TRUE(info.m_bK8s);
    EXPECT_EQ(info.m_strClusterId, "chelm");
    EXPECT_EQ(info.m_strClusterName, "prod");
    EXPECT_EQ(info.m_strNodeName, "node-7");
    EXPECT_EQ(info.m_strNodeId, "i-77");
    EXPECT_EQ(info.m_strPodName, "web-0");
    EXPECT_EQ(info.m_strNamespace, "shop");

    // The same node with its context in place: a container outside Kubernetes must not inherit the
    // cluster id.
    DockerInfo plain;
    plain.m_strName = "nginx";
    parser->AddK8sPlusInfo(plain);
    EXPECT_FALSE(plain.m_bK8s);
    EXPECT_EQ(plain.m_strClusterId, "");
}

// An engine host is asked for its CRI service only where that socket exists:
// without it, a failed connection would be logged as an error on every host
// that does not run Kubernetes.
TEST_F(K8sContext, EngineHostsAskTheCriOnlyWhereItsSocketIs)
{
    // Static and shared by all parsers; Fresh and TearDown do not restore it, so the test does.
    const std::string savedShim = DockerContainerParser::criAPIDockerSocket;
    for (bool bound : {false, true}) {
        SCOPED_TRACE(bound ? "socket bound" : "no socket");
        // Each round needs a new parser, since the first one would keep its context and not look
        // for the socket again.
        Fresh();
        const std::string path = dir->File("dockershim.sock");
        DockerContainerParser::criAPIDockerSocket = "unix://" + path;
        int fd = -1;
        if (bound) {
            fd = socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(fd, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // Strictly less, because the terminating null copied below needs a byte too.
            ASSERT_LT(path.size(), sizeof(addr.sun_path));
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
            // No one accepts connections; a socket that exists at the path is what the test needs.
            ASSERT_EQ(listen(fd, 4), 0);
        }
        ASSERT_TRUE(kubelets->Start({"--node-labels=cluster-id=c222"}));
        parser->m_nWorkMode = 1;
        standin::LogCapture cap;
        parser->Initk8sInfo();
        EXPECT_TRUE(parser->m_bK8sInited);
        // With the socket there the CRI client is asked (and here fails to load,
        // as no libcri.so is installed beside the test); without it nothing is.
        EXPECT_EQ(parser->m_strCriEndpoint, bound ? "unix://" + path : "");
        EXPECT_FALSE(cap.Contains("Failed set cri endpoint"));
        // Logged in both rounds, and the context stands in both, so the endpoint is what tells the
        // two apart.
        EXPECT_TRUE(cap.Contains("create cri interface instance failed"));
        if (fd >= 0) close(fd);
    }
    DockerContainerParser::criAPIDockerSocket = savedShim;
}
