// The pod heartbeat: one prepared JSON object per VM-sandboxed pod, sent as
// one message about once a minute, and a liveness check of the pods' init
// processes about every five minutes.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cinttypes>
#include <cstdio>

#include "container/registry/DockerMng.h"
#include "host/HlxLog.h"
#include "host/HlxUtil.h"
#include "host/MsgTransmit.h"

namespace {

const uint64_t kPassSleepMs = 6000;
// The pass sleep is taken in slices so that a stop does not wait a whole pass.
const uint64_t kSleepSliceMs = 100;
const time_t kSendIntervalS = 60;
// 50 passes of 6 seconds make the 300 seconds between liveness checks.
const uint64_t kLivenessEveryPasses = 50;
const uint64_t kCgroupReadLimit = 4096;

bool TakesPartInHeartbeat(const DockerInfo& record)
{
    // A sandboxed pod's record is named after its pod.
    return record.m_strName == record.m_strPodName;
}

}  // namespace

// Builds the part of the message that stays the same between sends. The "$$" markers are
// placeholders that OnSendHeartMsg replaces with the times of the moment.
void DockerMng::GenJsonModelByPodInfo(const DockerInfo& record, std::string& model)
{
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    // With a heartbeat object id, that id goes out as obj_id and the pod uid as calc_pod_uid.
    // Without one the pod uid takes the place of obj_id and calc_pod_uid is "N/A".
    const bool hasObjId = !record.m_strHeartObjId.empty();
    auto str = [&w](const std::string& s) {
        w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    };
    w.StartObject();
    w.Key("obj_id");
    str(hasObjId ? record.m_strHeartObjId : record.m_strPodUid);
    w.Key("data");
    w.StartObject();
    w.Key("curTime");
    w.String("$$str_time$$");
    w.Key("curTimestamp");
    w.String("$$time$$");
    w.Key("last_send_time");
    w.String("$$last_time$$");
    w.Key("obj_name");
    str(record.m_strPodName);
    w.Key("calc_pod_uid");
    str(hasObjId ? record.m_strPodUid : std::string("N/A"));
    w.Key("ip");
    str(record.m_strIp);
    w.Key("architecture");
    w.String("x86_64");
    w.EndObject();
    w.EndObject();
    model.assign(buf.GetString(), buf.GetSize());
}

bool DockerMng::AddPodHeartBeatInfo(const DockerInfo& record)
{
    if (!m_bHeartRun || !TakesPartInHeartbeat(record)) {
        return false;
    }
    std::string model;
    GenJsonModelByPodInfo(record, model);
    hlx::CMutexLockUtil guard(m_heartLock);
    // Keyed by pod uid, so adding the same pod again replaces its entry.
    _PodHeartInfos& entry = m_mapPodHeart[record.m_strPodUid];
    entry.m_nInitPid = static_cast<int32_t>(record.m_nInitPid);
    entry.m_strContainerId = record.m_strId;
    entry.m_strJsonModel.swap(model);
    return true;
}

bool DockerMng::RemovePodHeartBeatInfo(const DockerInfo& record)
{
    if (!m_bHeartRun || !TakesPartInHeartbeat(record)) {
        return false;
    }
    {
        hlx::CMutexLockUtil guard(m_heartLock);
        if (m_mapPodHeart.erase(record.m_strPodUid) > 0) {
            return true;
        }
    }
    // Also reached when the liveness check in run has already dropped the pod. The lock is
    // released before logging.
    HLX_LOG(hlx::HLX_LOG_ERROR, "DockerMng RemovePodHeartBeatInfo pod not found, id:%s",
            record.m_strPodUid.c_str());
    return false;
}

void DockerMng::OnSendHeartMsg()
{
    std::string pods;
    {
        // Only the copying is done under the lock, so a slow send does not hold up adding or
        // removing pods.
        hlx::CMutexLockUtil guard(m_heartLock);
        for (const auto& e : m_mapPodHeart) {
            pods += e.second.m_strJsonModel;
            pods += ',';
        }
    }
    if (pods.empty()) {
        return;
    }
    pods.pop_back();

    const time_t now = time(nullptr);
    char number[32];
    snprintf(number, sizeof(number), "%llu", static_cast<unsigned long long>(now));
    const std::string timeText = hlx::CTimeUtil::QuickToString(now);
    // On the first send there is no earlier time, so the current one is reported as the last.
    if (m_strLastSendTime.empty()) {
        m_strLastSendTime = number;
    }
    // The quotes belong to the searched text, so the value turns from a JSON string into a number;
    // "$$str_time$$" below is replaced without them and stays a string.
    hlx::CStringUtil::stringReplace(pods, "\"$$time$$\"", number);
    hlx::CStringUtil::stringReplace(pods, "$$str_time$$", timeText);
    hlx::CStringUtil::stringReplace(pods, "\"$$last_time$$\"", m_strLastSendTime);
    // Must follow the replacement above, or each message would report its own time as the last
    // one.
    m_strLastSendTime = number;

    const std::string body = "{\"pods\":[" + pods + "]}";
    if (IMsgTransmit* bus = GetMsgTransmitInstance()) {
        bus->SendMsg("T_MSG_RUNC_HEARTS", body, "", 2, 0);
    }
}

bool DockerMng::StartHeartbeatThread()
{
    // Set before the thread starts, because run ends and AddPodHeartBeatInfo refuses records while
    // it is false.
    m_bHeartRun = true;
    if (!IsThreadRunning() && !startThread()) {
        return false;
    }
    // AddPodHeartBeatInfo takes m_heartLock inside m_lock; code that needs both must keep this
    // order to avoid a deadlock.
    hlx::CMutexLockUtil guard(m_lock);
    for (const auto& d : m_mapDocker) {
        AddPodHeartBeatInfo(d.second);
    }
    return true;
}

bool DockerMng::StopHeartbeatThread()
{
    // Cleared before waiting, since it is what ends run's loop. Don't call this with m_heartLock
    // held: run may need that lock to finish.
    m_bHeartRun = false;
    interruptSleep();
    waitForThreadFinish();
    return true;
}

void DockerMng::run()
{
    SetThreadName("docker_heartbeat");
    time_t last = time(nullptr);
    uint64_t pass = 0;
    while (m_bHeartRun) {
        const time_t now = time(nullptr);
        // The comparison is strict, so with exact 6-second passes nothing is sent at 60 seconds
        // but at 66. The first send also waits, as last starts at the current time.
        if (last + kSendIntervalS < now) {
            OnSendHeartMsg();
            last = now;
        }
        if (pass % kLivenessEveryPasses == 0) {
            hlx::CMutexLockUtil guard(m_heartLock);
            for (auto it = m_mapPodHeart.begin(); it != m_mapPodHeart.end();) {
                const std::string path =
                    "/proc/" + std::to_string(static_cast<uint32_t>(it->second.m_nInitPid)) +
                    "/cgroup";
                std::string text;
                // The cgroup must still name the container, so an init pid reused by an unrelated
                // process does not keep the pod alive.
                const bool alive = hlx::CFileUtil::IsExists(path) &&
                                   hlx::CFileUtil::ReadFullFile(path, text, kCgroupReadLimit) &&
                                   text.find(it->second.m_strContainerId) != std::string::npos;
                // erase returns the following element, which is why the loop header has no
                // increment.
                it = alive ? std::next(it) : m_mapPodHeart.erase(it);
            }
        }
        for (uint64_t slept = 0; slept < kPassSleepMs && m_bHeartRun; slept += kSleepSliceMs) {
            hlx::CToolUtil::msleep(kSleepSliceMs);
        }
        ++pass;
    }
}
