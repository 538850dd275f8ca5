// The pod heartbeat: the table follows the registry, the message body is exact
// JSON with the send time filled in, and pods whose init process left are
// dropped by the liveness check of the heartbeat thread.
#include <gtest/gtest.h>

#include <ctime>

#include "TestContainer.h"
#include "host/HlxUtil.h"
#include "host/standin/Standin.h"

namespace {

std::unique_ptr<TestContainer> StartPod(const std::string& pod, const std::string& uid,
                                        const std::string& ip, const std::string& objId = "")
{
    auto c = StartContainer("/kubepods/besteffort/pod" + uid + "/%s");
    if (c) {
        c->record.m_strName = pod;
        c->record.m_strPodName = pod;
        c->record.m_strPodUid = uid;
        c->record.m_strIp = ip;
        c->record.m_strHeartObjId = objId;
    }
    return c;
}

std::string PodJson(const std::string& objId, const std::string& name, const std::string& calcUid,
                    const std::string& ip, time_t now, const std::string& last)
{
    return "{\"obj_id\":\"" + objId + "\",\"data\":{\"curTime\":\"" +
           hlx::CTimeUtil::QuickToString(now) + "\",\"curTimestamp\":" + std::to_string(now) +
           ",\"last_send_time\":" + last + ",\"obj_name\":\"" + name + "\",\"calc_pod_uid\":\"" +
           calcUid + "\",\"ip\":\"" + ip + "\",\"architecture\":\"x86_64\"}}";
}

// Sends once; true when the body is one of the candidates for a second the
// send ran in (sentAt).
bool SendOnceAny(DockerMng& mng, std::string& body, time_t& sentAt,
                 const std::function<std::vector<std::string>(time_t)>& candidates)
{
    standin::BusCapture bus;
    const time_t before = time(nullptr);
    mng.OnSendHeartMsg();
    const time_t after = time(nullptr);
    auto msgs = bus.OfType("T_MSG_RUNC_HEARTS");
    if (msgs.size() != 1) {
        return false;
    }
    body = msgs[0].body;
    for (time_t t = before; t <= after; ++t) {
        for (const std::string& want : candidates(t)) {
            if (body == want) {
                sentAt = t;
                return true;
            }
        }
    }
    return false;
}

bool SendOnce(DockerMng& mng, std::string& body, time_t& sentAt,
              const std::function<std::string(time_t)>& expected)
{
    return SendOnceAny(mng, body, sentAt,
                       [&](time_t t) { return std::vector<std::string>{expected(t)}; });
}

class Heartbeat : public ::testing::Test {
protected:
    void TearDown() override
    {
        standin::SetBusAbsent(false);
        mng.StopHeartbeatThread();
        standin::SetSleepScalePercent(100);
    }
    DockerMng mng;
};

TEST_F(Heartbeat, BodyIsExactJsonWithTheSendTime)
{
    auto a = StartPod("pod-a", "aaaa-1111", "10.1.0.5", "obj \"7\"\\x");
    auto b = StartPod("pod-b", "bbbb-2222", "10.1.0.6");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(mng.StartHeartbeatThread());
    {
        standin::BusCapture bus;
        mng.OnSendHeartMsg();  // empty table: nothing sent
        EXPECT_TRUE(bus.OfType("T_MSG_RUNC_HEARTS").empty());
    }
    DockerInfo rb = b->record, ra = a->record;
    ASSERT_TRUE(mng.TryAddContainer(b->InitPid(), rb));
    ASSERT_TRUE(mng.TryAddContainer(a->InitPid(), ra));

    // In pod-uid order; the first send's last time is its own time.
    auto expected = [&](time_t t, const std::string& last) {
        return "{\"pods\":[" +
               PodJson("obj \\\"7\\\"\\\\x", "pod-a", "aaaa-1111", "10.1.0.5", t, last) + "," +
               PodJson("bbbb-2222", "pod-b", "N/A", "10.1.0.6", t, last) + "]}";
    };
    std::string body;
    time_t first = 0;
    EXPECT_TRUE(SendOnce(mng, body, first,
                         [&](time_t t) { return expected(t, std::to_string(t)); }))
        << body;
    time_t second = 0;
    EXPECT_TRUE(SendOnce(mng, body, second,
                         [&](time_t t) { return expected(t, std::to_string(first)); }))
        << body;

    // A container that leaves the registry leaves the table: here b's init pid
    // is taken over by another container (its process stays alive, so the
    // liveness check alone would keep the entry).
    DockerInfo takeover = b->record;
    takeover.m_strId = CgroupDir::NewId();
    takeover.m_strName = "app";
    standin::LogCapture log;
    ASSERT_TRUE(mng.TryAddContainer(b->InitPid(), takeover));
    EXPECT_FALSE(log.Contains("RemovePodHeartBeatInfo pod not found"));
    time_t third = 0;
    EXPECT_TRUE(SendOnce(mng, body, third, [&](time_t t) {
        return "{\"pods\":[" +
               PodJson("obj \\\"7\\\"\\\\x", "pod-a", "aaaa-1111", "10.1.0.5", t,
                       std::to_string(second)) +
               "]}";
    })) << body;
}

// Without a bus nothing is sent, but the send still counts as the previous one.
TEST_F(Heartbeat, MissingBusStillAdvancesTheLastSendTime)
{
    auto a = StartPod("pod-a", "uid-a", "10.5.0.1");
    ASSERT_TRUE(a);
    ASSERT_TRUE(mng.StartHeartbeatThread());
    ASSERT_TRUE(mng.AddPodHeartBeatInfo(a->record));
    standin::SetBusAbsent(true);
    const time_t before = time(nullptr);
    {
        standin::BusCapture bus;
        mng.OnSendHeartMsg();
        EXPECT_TRUE(bus.Messages().empty());
    }
    const time_t after = time(nullptr);
    standin::SetBusAbsent(false);
    std::string body;
    time_t t = 0;
    EXPECT_TRUE(SendOnceAny(mng, body, t, [&](time_t now) {
        std::vector<std::string> bodies;
        for (time_t silent = before; silent <= after; ++silent) {
            bodies.push_back("{\"pods\":[" +
                             PodJson("uid-a", "pod-a", "N/A", "10.5.0.1", now,
                                     std::to_string(silent)) +
                             "]}");
        }
        return bodies;
    })) << body;
}

TEST_F(Heartbeat, WhoIsEntered)
{
    auto a = StartPod("pod-a", "uid-1", "10.2.0.1");
    ASSERT_TRUE(a);
    // Not running: nothing is entered or removed.
    EXPECT_FALSE(mng.AddPodHeartBeatInfo(a->record));
    EXPECT_FALSE(mng.RemovePodHeartBeatInfo(a->record));
    ASSERT_TRUE(mng.StartHeartbeatThread());

    DockerInfo container = a->record;
    container.m_strName = "app";  // an ordinary container of the pod
    {
        standin::LogCapture log;
        EXPECT_FALSE(mng.AddPodHeartBeatInfo(container));
        EXPECT_FALSE(mng.RemovePodHeartBeatInfo(container));
        EXPECT_EQ(0u, log.Lines().size());
    }
    DockerInfo older = a->record;
    older.m_strIp = "10.9.9.9";
    EXPECT_TRUE(mng.AddPodHeartBeatInfo(older));
    EXPECT_TRUE(mng.AddPodHeartBeatInfo(a->record));  // same uid: the later model wins
    std::string body;
    time_t t = 0;
    EXPECT_TRUE(SendOnce(mng, body, t, [&](time_t now) {
        return "{\"pods\":[" +
               PodJson("uid-1", "pod-a", "N/A", "10.2.0.1", now, std::to_string(now)) + "]}";
    })) << body;

    EXPECT_TRUE(mng.RemovePodHeartBeatInfo(a->record));
    standin::LogCapture log;
    EXPECT_FALSE(mng.RemovePodHeartBeatInfo(a->record));
    EXPECT_TRUE(log.Contains("DockerMng RemovePodHeartBeatInfo pod not found, id:uid-1"));

    // A restart re-enters every registered record; a stop keeps the table.
    DockerInfo reg = a->record;
    ASSERT_TRUE(mng.TryAddContainer(a->InitPid(), reg));
    EXPECT_TRUE(mng.StopHeartbeatThread());
    {
        standin::BusCapture bus;
        mng.OnSendHeartMsg();
        EXPECT_EQ(1u, bus.OfType("T_MSG_RUNC_HEARTS").size());
    }
    mng.ClearCache();
    ASSERT_TRUE(mng.StartHeartbeatThread());
    {
        standin::BusCapture bus;
        mng.OnSendHeartMsg();
        EXPECT_TRUE(bus.OfType("T_MSG_RUNC_HEARTS").empty());
    }
    reg = a->record;
    ASSERT_TRUE(mng.TryAddContainer(a->InitPid(), reg));
    EXPECT_TRUE(mng.StopHeartbeatThread());
    mng.ClearCache();
    reg = a->record;
    ASSERT_TRUE(mng.TryAddContainer(a->InitPid(), reg));  // not entered while stopped
    ASSERT_TRUE(mng.StartHeartbeatThread());              // entered again here
    standin::BusCapture bus;
    mng.OnSendHeartMsg();
    ASSERT_EQ(1u, bus.OfType("T_MSG_RUNC_HEARTS").size());
    EXPECT_NE(std::string::npos, bus.OfType("T_MSG_RUNC_HEARTS")[0].body.find("\"pod-a\""));
}

TEST_F(Heartbeat, LivenessCheckDropsPodsWhoseInitLeft)
{
    auto a = StartPod("pod-a", "uid-a", "10.3.0.1");
    auto b = StartPod("pod-b", "uid-b", "10.3.0.2");
    auto c = StartPod("pod-c", "uid-c", "10.3.0.3");
    ASSERT_TRUE(a && b && c);
    DockerInfo ra = a->record, rb = b->record, rc = c->record;
    ASSERT_TRUE(mng.TryAddContainer(a->InitPid(), ra));
    ASSERT_TRUE(mng.TryAddContainer(b->InitPid(), rb));
    ASSERT_TRUE(mng.TryAddContainer(c->InitPid(), rc));
    // Every pass of the thread at once: the check comes round every 50 passes.
    standin::SetSleepScalePercent(0);
    ASSERT_TRUE(mng.StartHeartbeatThread());

    // b's init exits; c's init is now a process outside the container.
    b->init->Kill();
    ASSERT_TRUE(CgroupDir::MoveToRoot(CgroupDir::V1Mount("devices"), c->init->Pid()));
    auto lastBody = [&] {
        standin::BusCapture bus;
        mng.OnSendHeartMsg();
        auto m = bus.OfType("T_MSG_RUNC_HEARTS");
        return m.empty() ? std::string() : m[0].body;
    };
    std::string body;
    EXPECT_TRUE(ChildProcess::WaitFor([&] {
        body = lastBody();
        return body.find("uid-b") == std::string::npos && body.find("uid-c") == std::string::npos;
    })) << body;
    EXPECT_NE(std::string::npos, body.find("\"uid-a\"")) << body;
    EXPECT_TRUE(mng.StopHeartbeatThread());
}

}  // namespace
