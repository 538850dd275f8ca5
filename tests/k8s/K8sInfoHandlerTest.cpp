// "T_MSG_NEW_BRUME_INFO" through the bus to the container event processor.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "K8sTestSupport.h"
#include "container/messages/K8sInfoUpdateProtocolHandler.h"
#include "container/processor/DockerProcessor.h"
#include "host/MsgTransmit.h"
#include "host/standin/Standin.h"

namespace {

// Checks which message bodies make a running processor re-read the deploy file
// globalcfg/brume_k8s_info.json. The fixture registers the handler for the message type and points
// the application directory into a scratch tree; a test then writes the file, hands over a body
// and looks at the refresh flag and the cluster fields in the processor's parser. Bodies go either
// through the registered handlers or straight to the handler object. The registration and the
// application directory outlive a single test, so TearDown undoes both.
const char* const kType = "T_MSG_NEW_BRUME_INFO";

class K8sInfoHandler : public ::testing::Test {
protected:
    static void SetUpTestSuite() { standin::InstallHostServices(); }

    void SetUp() override
    {
        dir = std::make_unique<k8stest::ScratchDir>();
        // The deploy file goes to globalcfg under the scratch root, two levels above this
        // directory.
        standin::SetApplicationDirPath(dir->File("agent/bin"));
        ASSERT_NE(GetMsgTransmitInstance(), nullptr);
        ASSERT_TRUE(GetMsgTransmitInstance()->RegisterHandler(kType, &handler));
    }

    void TearDown() override
    {
        // Registration passed the address of a fixture member, so it has to end before the fixture
        // is destroyed.
        GetMsgTransmitInstance()->UnRegisterHandler(kType, &handler);
        if (processor) {
            // Back to the state of a processor that never started.
            processor->m_bThrdExit = 1;
            processor->m_bEnableProc = 0;
            processor.reset();
        }
        standin::SetApplicationDirPath("");
        dir.reset();
    }

    // A processor in its running state, without its thread: the handler's
    // call only sets the refresh flag that the thread would act on.
    void RunningProcessor()
    {
        processor = std::make_unique<CDockerProcessor>();
        processor->m_bThrdExit = 0;
        processor->m_bEnableProc = 1;
    }

    void WriteDeployInfo(const std::string& text) { dir->Write("globalcfg/brume_k8s_info.json", text); }

    CK8sInfoUpdateProtocolHandler handler;
    std::unique_ptr<k8stest::ScratchDir> dir;
    std::unique_ptr<CDockerProcessor> processor;
};

}  // namespace

struct BodyCase {
    const char* name;
    std::string body;
    // True when the body must set the refresh flag and bring the parser's cluster name up to the
    // one in the file.
    bool rereads;
};

TEST_F(K8sInfoHandler, OnlyK8sInfoMakesTheProcessorReread)
{
    const BodyCase cases[] = {
        {"k8s_info", "{\"info\":\"k8s_info\"}", true},
        {"byte-order mark and white space", "\xEF\xBB\xBF {\"info\" : \"k8s_info\"} \n", true},
        {"another info", "{\"info\":\"agent_info\"}", false},
        {"a number", "{\"info\":1}", false},
        {"empty info", "{\"info\":\"\"}", false},
        {"no info", "{\"other\":\"k8s_info\"}", false},
        {"text after the object", "{\"info\":\"k8s_info\"}x", false},
        {"two values", "{\"info\":\"k8s_info\"}{}", false},
        {"not an object", "[\"k8s_info\"]", false},
        {"not JSON", "k8s_info", false},
    };
    RunningProcessor();
    int generation = 0;
    for (const BodyCase& c : cases) {
        // A fresh cluster name each time: a re-read always finds a change.
        const std::string name = "prod" + std::to_string(++generation);
        WriteDeployInfo("{\"cluster_id\":\"c1\",\"cluster_name\":\"" + name + "\"}");
        // Cleared for each case, so that a flag set by an earlier body cannot pass for a result of
        // this one.
        processor->m_bNeedRefresh = false;
        // An ignored body must leave the last name read in place: the first two cases read prod1
        // and prod2, then the parser stays at prod2 while the file moves on to prod10.
        const std::string before = processor->m_parser.m_strK8sClusterName;

        // Ignored and malformed bodies must return true here too, so the result does not tell
        // whether a re-read took place.
        EXPECT_TRUE(standin::DeliverToHandlers(kType, c.body)) << c.name;
        EXPECT_EQ(processor->m_bNeedRefresh, c.rereads) << c.name;
        EXPECT_EQ(processor->m_parser.m_strK8sClusterName, c.rereads ? name : before) << c.name;
    }
}

TEST_F(K8sInfoHandler, UnchangedInfoNeedsNoRescan)
{
    RunningProcessor();
    WriteDeployInfo("{\"cluster_id\":\"c1\",\"cluster_name\":\"prod\"}");
    handler.handler("{\"info\":\"k8s_info\"}");
    ASSERT_TRUE(processor->m_bNeedRefresh);
    // No thread runs to consume the flag, so the test clears it before the second, identical read.
    processor->m_bNeedRefresh = false;
    handler.handler("{\"info\":\"k8s_info\"}");
    EXPECT_FALSE(processor->m_bNeedRefresh);
    EXPECT_EQ(processor->m_parser.m_strK8sClusterId, "c1");
}

TEST_F(K8sInfoHandler, StoppedProcessorIsOnlyLogged)
{
    // RunningProcessor is left out on purpose: the expected log line shows the values the
    // constructor leaves, 1 and 0.
    processor = std::make_unique<CDockerProcessor>();
    WriteDeployInfo("{\"cluster_id\":\"c1\",\"cluster_name\":\"prod\"}");
    standin::LogCapture cap;
    handler.handler("{\"info\":\"k8s_info\"}");
    EXPECT_TRUE(cap.Contains("Docker Processor check k8sinfo update, m_bThrdExit: 1, m_bEnableProc: 0 "));
    EXPECT_EQ(processor->m_parser.m_strK8sClusterId, "");
    EXPECT_FALSE(processor->m_bNeedRefresh);
}

TEST_F(K8sInfoHandler, EmptyBodyAndMissingProcessor)
{
    standin::LogCapture cap;
    handler.handler("");
    EXPECT_EQ(cap.Lines(), std::vector<std::string>{"CK8sInfoUpdateProtocolHandler Msg Empty"});
    // No processor: nothing to ask, nothing breaks.
    handler.handler("{\"info\":\"k8s_info\"}");
    // Still the one line from the empty body, so the second call logged nothing.
    EXPECT_EQ(cap.Lines().size(), 1u);
}
