// Every reader of JSON from outside (engine answers, CRI texts, files, bus
// messages, runtime specs) against documents nested far deeper than any real
// one: each ends in a failed parse with its log line, never in a crash. The
// readers run on a thread with a small stack, as an agent's threads may have:
// a document the limit lets through must still parse there.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "container/cri/ContainerMetadataCache.h"
#include "container/messages/DockerMetaSender.h"
#include "container/messages/K8sInfoUpdateProtocolHandler.h"
#include "container/common/BoundedJson.h"
#include "container/runtime/DockerContainerParser.h"
#include "container/sandbox/VexdNative.h"
#include "host/HlxLog.h"
#include "host/standin/Standin.h"
#include "support/FakeEngine.h"

namespace {

const size_t kTenMB = 10u << 20;
const size_t kSmallStack = 512u << 10;

void* RunBody(void* arg)
{
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
}

// Runs fn to its end on a thread of its own with a small stack.
void OnSmallStack(std::function<void()> fn)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kSmallStack);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, RunBody, &fn), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

// Opening brackets only, nested as deep as the text is long.
std::string Brackets(size_t bytes)
{
    return std::string(bytes, '[');
}

// A document that begins as the reader expects and nests deep below a member.
std::string DeepMember(const std::string& head, size_t bytes)
{
    std::string s = head + "\"deep\":";
    for (size_t i = 0; s.size() + 6 < bytes; ++i) {
        s += "{\"a\":";
    }
    return s;
}

// Nested exactly depth levels with a closing bracket for each: valid JSON.
std::string Nested(int depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string Siblings(int n)
{
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        s += i == 0 ? "[[1]]" : ",[[1]]";
    }
    return s + "]";
}

TEST(BoundedJson, NestingIsMeasuredOutsideStringsOnly)
{
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"at the limit", Nested(dcp::kMaxJsonDepth), true},
        {"one past the limit", Nested(dcp::kMaxJsonDepth + 1), false},
        {"objects past the limit", DeepMember("{", 4000) + "1" + std::string(600, '}'), false},
        {"siblings do not add up", Siblings(100000), true},
        {"brackets in a string", "[\"" + Brackets(1000) + "\"]", true},
        {"an escaped quote keeps the string open", "[\"\\\"" + Brackets(1000) + "\"]", true},
        {"an escaped backslash ends it", "[\"\\\\\"," + Nested(1000) + "]", false},
        {"unclosed and deep", Brackets(kTenMB), false},
    };
    for (const Case& c : cases) {
        rapidjson::Document doc;
        bool ok = false;
        OnSmallStack([&]() { ok = dcp::ParseJsonBounded(doc, c.text.data(), c.text.size()); });
        EXPECT_EQ(ok, c.ok) << c.name;
        if (!c.ok) {
            EXPECT_TRUE(doc.IsNull()) << c.name;
        }
    }
}

class DeepDocument : public ::testing::Test {
protected:
    // The capture sees every line; the megabytes of brackets stay off stderr.
    void SetUp() override { standin::SetLogLevel(hlx::HLX_LOG_ERROR - 1); }
    void TearDown() override
    {
        standin::SetApplicationDirPath("");
        standin::SetLogLevel(hlx::HLX_LOG_INFO);
    }
    standin::LogCapture m_log;
};

TEST_F(DeepDocument, EngineDocumentsFailWithTheirLogLines)
{
    struct Case {
        const char* name;
        std::function<bool(DockerContainerParser&, const std::string&)> read;
        std::string doc;
        const char* line;
    } cases[] = {
        {"inspect", [](DockerContainerParser& p, const std::string& d) {
             DockerInfo info;
             return p.ParseDockerInspect(d, info);
         },
         Brackets(kTenMB), "DockerContainerParser parseDockerInspect,  failed to parse doc"},
        {"inspect, deep below Config", [](DockerContainerParser& p, const std::string& d) {
             DockerInfo info;
             return p.ParseDockerInspect(d, info);
         },
         DeepMember("{\"Id\":\"x\",\"Config\":{", kTenMB),
         "DockerContainerParser parseDockerInspect,  failed to parse doc"},
        {"images", [](DockerContainerParser& p, const std::string& d) { return p.ParseImageInspect(d); },
         Brackets(kTenMB), "DockerContainerParser ParseImageInspect,  failed to parse doc"},
        {"CRI info text", [](DockerContainerParser& p, const std::string& d) {
             DockerInfo info;
             std::string sandbox;
             return p.ParseContainerdInfoInspect(d, sandbox, info);
         },
         DeepMember("{\"sandboxID\":\"s\",", kTenMB),
         "DockerContainerParser::ParseContainerdInfoInspect,  failed to parse doc"},
    };
    for (const Case& c : cases) {
        m_log.Clear();
        bool ok = true;
        OnSmallStack([&]() {
            DockerContainerParser parser;
            ok = c.read(parser, c.doc);
        });
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(m_log.Count(c.line), 1) << c.name;
        for (const std::string& line : m_log.Lines()) {
            EXPECT_LT(line.size(), 4200u) << c.name << ": a log line holds the document";
        }
    }
}

TEST_F(DeepDocument, EngineInfoAnswerFailsWithItsLogLine)
{
    FakeEngine engine("hostile20-json");
    std::string err;
    ASSERT_TRUE(engine.Start(err)) << err;
    const std::string saved = DockerContainerParser::dockerAPISocket;
    DockerContainerParser::dockerAPISocket = engine.Socket();
    struct Case {
        size_t bytes;
        const char* line;
    } cases[] = {
        {4u << 20, "GetDockerVersion failed to parse doc"},  // within the answer limit
        {kTenMB, "GetDockerVersion failed to get docker info"},  // past it: the request fails
    };
    for (const Case& c : cases) {
        m_log.Clear();
        engine.Set("/info", DeepMember("{\"ServerVersion\":\"20.10.24\",", c.bytes));
        std::string version = "untouched";
        OnSmallStack([&]() {
            DockerContainerParser parser;
            parser.GetDockerVersion(version);
        });
        EXPECT_EQ(version, "untouched") << c.bytes;
        EXPECT_EQ(m_log.Count(c.line), 1) << c.bytes;
    }
    DockerContainerParser::dockerAPISocket = saved;
}

TEST_F(DeepDocument, DeploymentInfoFileFailsWithItsLogLine)
{
    char tmpl[] = "/tmp/procmng-hostile20-deploy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(system(("mkdir -p '" + dir + "/agent/bin' '" + dir + "/globalcfg'").c_str()), 0);
    standin::SetApplicationDirPath(dir + "/agent/bin");
    std::ofstream(dir + "/globalcfg/brume_k8s_info.json") << DeepMember("{\"cluster_id\":\"c\",", kTenMB);
    std::string id = "untouched", name = "untouched";
    bool ok = true;
    OnSmallStack([&]() {
        DockerContainerParser parser;
        ok = parser.GetHelmDeployInfo(id, name);
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(id, "untouched");
    EXPECT_EQ(m_log.Count("GetHelmDeployInfo invalid JSON or non-object root in brume_k8s_info.json"), 1);
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST_F(DeepDocument, CriAndSandboxTextsAreRefused)
{
    const std::string id(64, 'c');
    for (const std::string& info : {Brackets(CContainerMetadataCache::kMaxInfoJson),
                                    DeepMember("{\"sandboxID\":\"s\",", CContainerMetadataCache::kMaxInfoJson)}) {
        ContainerMetadata out;
        bool ok = false;
        OnSmallStack([&]() {
            ok = CContainerMetadataCache::FillContainerMetadata({{"container_id", id}, {"info", info}}, id, 0,
                                                                out);
        });
        EXPECT_TRUE(ok);  // the record stands, without what the text would have given
        EXPECT_EQ(out.m_strSandboxId, "");
    }
    // The same reader takes the sandbox id from a text of ordinary depth.
    ContainerMetadata out;
    ASSERT_TRUE(CContainerMetadataCache::FillContainerMetadata(
        {{"container_id", id}, {"info", "{\"x\":[[[1]]],\"sandboxID\":\"s\"}"}}, id, 0, out));
    EXPECT_EQ(out.m_strSandboxId, "s");

    ContainerdNativeInfo native;
    native.m_strSpecTypeUrl = "types.containerd.io/opencontainers/runtime-spec/1/Spec";
    native.m_strSpecValue = DeepMember("{\"hostname\":\"h\",", 262144);
    DockerInfo rec;
    bool ok = true;
    OnSmallStack([&]() { ok = vexdnative::ReadRuntimeSpec(native, rec); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(rec.m_strHostName, "");
}

TEST_F(DeepDocument, BusMessagesAreRefused)
{
    // The container-info request: 1.1 KB of "[" passes jsoncpp's own limit.
    for (size_t bytes : {size_t(1100), kTenMB}) {
        m_log.Clear();
        OnSmallStack([&]() {
            CDockerMetaSender sender;
            sender.handler(Brackets(bytes));
        });
        EXPECT_EQ(m_log.Count("parse ipc Msg failed"), 1) << bytes;
    }
    // The Kubernetes info update ignores what it cannot read, without a word.
    m_log.Clear();
    for (const std::string& body : {Brackets(kTenMB), DeepMember("{\"info\":\"k8s_info\",", kTenMB)}) {
        OnSmallStack([&]() {
            CK8sInfoUpdateProtocolHandler h;
            h.handler(body);
        });
    }
    EXPECT_EQ(m_log.Lines().size(), 0u);
}

}  // namespace
