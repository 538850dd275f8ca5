/*
 * Checks what the sender puts on the message bus, and when it declines to send, without a registry
 * behind it. The JSON bodies are built directly from records and compared as text; the sending
 * methods are then run against a captured bus, with both their return value and the captured
 * messages checked. The last tests cover the queue of ids, malformed requests, and the timer and
 * request handler that live between Init and UnInit. Switches such as the sleep scale and the
 * absent bus are global, so they are set back after use.
 */
#include <gtest/gtest.h>

#include "container/messages/DockerMetaSender.h"
#include "host/standin/Standin.h"

namespace {

// Fills the container's own fields and leaves those of the pod, the cluster and the node empty, so
// that one body shows both real values and "N/A".
DockerInfo FullRecord()
{
    DockerInfo d;
    d.m_strId = std::string(64, 'a');
    d.m_strName = "web";
    d.m_strImageId = "sha256:digest";
    d.m_strLocalImageId = "sha256:local";
    d.m_strImage = "busybox:latest";
    d.m_llNsNum = 4026532000LL;
    d.m_nInitPid = 4242;
    d.m_strIp = "10.1.2.3";
    d.m_strHostName = "web-host";
    d.m_bPrivileged = true;
    d.m_strCapAdd = "NET_ADMIN";
    d.m_strStartTime = "2026-12-22T10:00:00Z";
    d.m_nSystemNamespace = 1;
    d.m_strTagList = "image:busybox";
    d.m_strUpperDir = "/var/lib/x/upper";
    d.m_llMntNsNum = 4026532001LL;
    d.m_strRuleData = "[{\"a\":1}]";
    d.m_vecArgs = {"/bin/sh", "-c", "sleep 1"};
    // The trailing slashes test the clean-up of mount paths: "/a/" and "/b/" become "/a:/b", while
    // the root "/" must stay as it is. The two pairs give "/a:/b,/:/c".
    d.m_vecVolumes = {{"/a/", "/b/"}, {"/", "/c"}};
    d.m_strFsType = "overlay2";
    d.m_bComplete = true;
    return d;
}

// Sleeps are scaled to nothing during a test so that sending does not slow it down; the normal
// scale returns afterwards because other tests share it. The capture is a member, so each test
// begins with no messages.
class MetaSenderTest : public ::testing::Test {
protected:
    void SetUp() override { standin::SetSleepScalePercent(0); }
    void TearDown() override { standin::SetSleepScalePercent(100); }
    CDockerMetaSender m_sender;
    standin::BusCapture m_bus;
};

// The comparison is on the exact text, so key order and value types count: the namespace numbers
// and init pid are bare numbers, while the privileged flag is the string "1". The rule data is
// itself JSON and must arrive as an escaped string, not as a nested array.
TEST_F(MetaSenderTest, MetaBodyHasEveryKeyInOrderWithNotAvailableForEmptyFields)
{
    const std::string expected =
        "{\"container_id\":\"" + std::string(64, 'a') +
        "\",\"container_name\":\"web\",\"container_image_id\":\"sha256:digest\","
        "\"container_local_image_id\":\"sha256:local\",\"container_image_name\":\"busybox:latest\","
        "\"container_nsnum\":4026532000,\"container_initpid\":4242,\"container_mip\":\"10.1.2.3\","
        "\"container_hostname\":\"web-host\",\"container_privileged\":\"1\","
        "\"container_addcap\":\"NET_ADMIN\",\"container_type\":\"N/A\",\"container_runtime\":\"runc\","
        "\"container_instanceid\":\"N/A\",\"stime\":\"2026-12-22T10:00:00Z\",\"k8s_pod_name\":\"N/A\","
        "\"k8s_cluster_id\":\"N/A\",\"k8s_namespace\":\"N/A\",\"k8s_node_id\":\"N/A\","
        "\"k8s_node_name\":\"N/A\",\"k8s_app\":\"N/A\",\"system_namespace\":1,"
        "\"tag_list\":\"image:busybox\",\"k8s_cluster_name\":\"N/A\",\"k8s_pod_uid\":\"N/A\","
        "\"container_upperdir\":\"/var/lib/x/upper\",\"container_workdir\":\"N/A\","
        "\"trunc_info\":\"N/A\",\"container_mntns\":4026532001,\"rule_data\":\"[{\\\"a\\\":1}]\","
        "\"args\":\"/bin/sh,-c,sleep 1\",\"mounts\":\"/a:/b,/:/c\",\"container_fs_type\":\"overlay2\"}";
    EXPECT_EQ(CDockerMetaSender::BuildMetaBody(FullRecord(), false), expected);
}

// The second argument switches the runtime from "runc" to "vexd", and an unprivileged record from
// "0" to "N/A". Two fields stay empty strings instead of becoming "N/A": the tag list and the rule
// data. With no file system type the key is missing altogether, so the body closes right after the
// mounts.
TEST_F(MetaSenderTest, EmptyRecordAndSandboxPodDefaults)
{
    DockerInfo empty;
    const std::string body = CDockerMetaSender::BuildMetaBody(empty, true);
    EXPECT_NE(body.find("\"container_privileged\":\"N/A\""), std::string::npos);
    EXPECT_NE(body.find("\"container_runtime\":\"vexd\""), std::string::npos);
    EXPECT_NE(body.find("\"tag_list\":\"\""), std::string::npos);
    EXPECT_NE(body.find("\"rule_data\":\"\""), std::string::npos);
    EXPECT_NE(body.find("\"args\":\"N/A\",\"mounts\":\"N/A\"}"), std::string::npos);
    EXPECT_EQ(body.find("container_fs_type"), std::string::npos);
    EXPECT_NE(CDockerMetaSender::BuildMetaBody(empty, false).find("\"container_privileged\":\"0\""),
              std::string::npos);
}

// 4026531992 is above the largest signed 32-bit value, 2147483647, so printing it as signed would
// give a negative number.
TEST_F(MetaSenderTest, StopBodyCutsNamespaceNumbersToUnsigned32)
{
    EXPECT_EQ(CDockerMetaSender::BuildStopBody("", 4026531992u, 7u, false),
              "{\"container_id\":\"N/A\",\"container_nsnum\":4026531992,\"container_mntns\":7,"
              "\"container_runtime\":\"runc\"}");
    ASSERT_TRUE(m_sender.SendVexdPodExit("pod-1"));
    // An empty pod id is refused, and the single captured message below shows that the refusal
    // sent nothing.
    ASSERT_FALSE(m_sender.SendVexdPodExit(""));
    auto sent = m_bus.OfType("T_MSG_CONTAINER_STOP");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body,
              "{\"container_id\":\"pod-1\",\"container_nsnum\":0,\"container_mntns\":0,"
              "\"container_runtime\":\"vexd\"}");
}

// The pause image is recognised by its last path part without the tag: "registry/k8s/pause:3.6" is
// held back, "registry/pause-like:1" is not. An incomplete record goes out only when sendNow is
// set; a complete one goes out either way.
TEST_F(MetaSenderTest, SendRulesForPauseImagesAndIncompleteRecords)
{
    struct Case {
        const char* image;
        bool complete;
        bool sendNow;
        bool sent;
    } cases[] = {
        {"registry/k8s/pause:3.6", true, true, false},
        {"pause:3.9", true, true, false},
        {"registry/pause-like:1", true, true, true},
        {"busybox", false, true, true},
        {"busybox", false, false, false},
        {"busybox", true, false, true},
    };
    for (const Case& c : cases) {
        // Clearing the bus makes the message count below belong to this case alone.
        m_bus.Clear();
        DockerInfo d = FullRecord();
        d.m_strImage = c.image;
        d.m_bComplete = c.complete;
        d.m_vecArgs.clear();
        EXPECT_EQ(m_sender.SendContainerMeta(d, c.sendNow, false), c.sent) << c.image;
        EXPECT_EQ(m_bus.OfType("T_MSG_CONTAINER_META").size(), c.sent ? 1u : 0u) << c.image;
    }
}

// Each step meets one more condition: first the pod flag is missing, then the heartbeat object id
// does not equal the record's id, and only with both in place is the message sent. The count of
// one proves that the refused calls left nothing on the bus.
TEST_F(MetaSenderTest, VexdPodMetaNeedsPodRecordWhoseIdIsTheHeartbeatObject)
{
    DockerInfo d = FullRecord();
    d.m_strId = "vexd-pod";
    EXPECT_FALSE(m_sender.SendVexdPodMeta(d));
    d.m_bVexdPod = true;
    EXPECT_FALSE(m_sender.SendVexdPodMeta(d));
    d.m_strHeartObjId = "vexd-pod";
    EXPECT_TRUE(m_sender.SendVexdPodMeta(d));
    auto sent = m_bus.OfType("T_MSG_CONTAINER_META");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find("\"container_runtime\":\"vexd\""), std::string::npos);
}

TEST_F(MetaSenderTest, NoBusMeansNothingIsSent)
{
    standin::SetBusAbsent(true);
    EXPECT_FALSE(m_sender.SendContainerMeta(FullRecord(), true, false));
    EXPECT_FALSE(m_sender.SendContianerExit("x", 1, 2));
    // The bus is made present again before the test ends, since the switch would otherwise stay on
    // for later tests.
    standin::SetBusAbsent(false);
    EXPECT_TRUE(m_bus.Messages().empty());
}

// The queue holds 1000 ids; the next one is dropped and logged once. One timer run then takes 50
// off, leaving 1000 - 50 = 950.
TEST_F(MetaSenderTest, IdQueueDropsThe1001stWithTheOverflowLine)
{
    standin::LogCapture log;
    for (int i = 0; i < 1001; ++i) {
        m_sender.InsertDockerID("id" + std::to_string(i));
    }
    EXPECT_EQ(m_sender.QueuedIds(), 1000u);
    EXPECT_EQ(log.Count("m_ListDockerId size 1000 overflow"), 1);
    // Without a processor the ids cannot be resolved, but the drain still takes 50.
    m_sender.OnSendTimer();
    EXPECT_EQ(m_sender.QueuedIds(), 950u);
}

// The namespace number must be present and a non-negative number: a string, -3 and null are
// rejected with the same line as a missing key. A container id is optional, but must be a string
// when given, which the last case breaks.
TEST_F(MetaSenderTest, BadRequestBodiesAreLoggedAndIgnored)
{
    struct Case {
        const char* body;
        const char* line;
    } cases[] = {
        {"", "Empty ipc Msg"},
        {"{not json", "parse ipc Msg failed"},
        {"[1,2]", "parse ipc Msg not object"},
        {"{\"container_id\":\"x\"}", "parse ipc Msg container_nsnum not object"},
        {"{\"container_nsnum\":\"12\"}", "parse ipc Msg container_nsnum not object"},
        {"{\"container_nsnum\":-3}", "parse ipc Msg container_nsnum not object"},
        {"{\"container_nsnum\":null}", "parse ipc Msg container_nsnum not object"},
        {"{\"container_nsnum\":0,\"container_id\":5}", "parse ipc Msg container ID not object"},
    };
    for (const Case& c : cases) {
        standin::LogCapture log;
        m_sender.handler(c.body);
        EXPECT_TRUE(log.Contains(c.line)) << c.body;
    }
    EXPECT_TRUE(m_bus.Messages().empty());
}

// A timer id of zero means that no timer is running. The delivery result tells whether a handler
// was registered: true after Init, false once UnInit has removed it. The body has no namespace
// number, so it reaches the handler without selecting a container.
TEST_F(MetaSenderTest, InitStartsTheTimerAndRegistersTheRequestHandler)
{
    ASSERT_TRUE(m_sender.Init());
    EXPECT_NE(m_sender.m_nTimerId.load(), 0u);
    EXPECT_TRUE(standin::DeliverToHandlers("INTERNAL_MSG_REQUEST_CONTAINER_INFO", "{\"x\":1}"));
    m_sender.UnInit();
    EXPECT_EQ(m_sender.m_nTimerId.load(), 0u);
    EXPECT_FALSE(standin::DeliverToHandlers("INTERNAL_MSG_REQUEST_CONTAINER_INFO", "{\"x\":1}"));
}

}  // namespace
