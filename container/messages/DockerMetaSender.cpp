/*
 * Builds JSON messages about containers and puts them on the agent's bus. New ids enter through
 * InsertDockerID, and each timer tick takes up to 50 of them, looks up their records and announces
 * them. The stop path can meet the same id at the same time, so both paths claim it from
 * m_setUnsent under m_lockSend: the winner announces, and the stop follows. Requests reach
 * handler, which looks records up again and does not touch the claims. Locks nest in the order
 * m_lockIds, m_lockSend, m_lockUnsent.
 */
#include "container/messages/DockerMetaSender.h"

#include <json/json.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <climits>
#include <exception>
#include <memory>
#include <vector>

#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerMng.h"
#include "host/HlxLog.h"
#include "host/HlxUtil.h"

namespace {

const char* const kMsgMeta = "T_MSG_CONTAINER_META";
const char* const kMsgStop = "T_MSG_CONTAINER_STOP";
const char* const kMsgRequest = "INTERNAL_MSG_REQUEST_CONTAINER_INFO";

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void PutString(JsonWriter& w, const char* key, const std::string& value, const char* ifEmpty)
{
    w.Key(key);
    // The conditional yields a temporary string in both cases, and binding it to a const reference
    // keeps it alive until the function returns. The explicit length below lets a value with a
    // zero byte inside go out whole.
    const std::string& v = value.empty() ? std::string(ifEmpty) : value;
    w.String(v.c_str(), static_cast<rapidjson::SizeType>(v.size()));
}

// A source or destination longer than one character loses one trailing "/".
std::string TrimOneSlash(const std::string& path)
{
    // "/data/" becomes "/data" and "/data//" becomes "/data/", while the root "/" stays as it is
    // instead of turning into an empty path.
    if (path.size() > 1 && path.back() == '/') {
        return path.substr(0, path.size() - 1);
    }
    return path;
}

// Commas inside an argument are not escaped, so {"a,b"} and {"a","b"} both give "a,b". An empty
// list gives an empty string, which BuildMetaBody writes as "N/A".
std::string JoinArgs(const std::vector<std::string>& args)
{
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) {
            out += ",";
        }
        out += args[i];
    }
    return out;
}

// Two volumes, "/data/" on "/mnt" and "/" on "/host/", give "/data:/mnt,/:/host".
std::string JoinMounts(const std::vector<DockerMapVolume>& volumes)
{
    std::string out;
    for (size_t i = 0; i < volumes.size(); ++i) {
        if (i > 0) {
            out += ",";
        }
        out += TrimOneSlash(volumes[i].m_strSource) + ":" + TrimOneSlash(volumes[i].m_strDestination);
    }
    return out;
}

DockerMng* Registry()
{
    // Null until a DockerMng exists, so callers test the result before using it.
    return CSingleton<DockerMng>::m_pInstance;
}

// Requests are answered only while container processing is on; the records
// themselves come from the registry.
bool ProcessingEnabled()
{
    CDockerProcessor* proc = CSingleton<CDockerProcessor>::m_pInstance;
    return proc != nullptr && proc->IsDockerEnable();
}

}  // namespace

CDockerMetaSender::CDockerMetaSender() : m_nTimerId(0), m_nMaxIds(1000)
{
    // The object publishes itself here. CDockerProcessor::Init relies on this: it calls new
    // without keeping the pointer and then goes through m_pInstance.
    m_pInstance = this;
}

CDockerMetaSender::~CDockerMetaSender()
{
    UnInit();
    // A newer instance may have taken the slot, and its pointer must survive this destructor.
    if (m_pInstance == this) {
        m_pInstance = nullptr;
    }
}

// A repeated call keeps the running timer but registers the handler again. Without a bus the
// result depends on the timer alone. When the bus refuses the handler the result is false, yet the
// timer keeps running until UnInit.
bool CDockerMetaSender::Init()
{
    if (m_nTimerId == 0) {
        m_nTimerId = startTimer(1000, static_cast<int>(UINT_MAX));
    }
    HLX_LOG(5, "init docker meta sender success");
    IMsgTransmit* bus = GetMsgTransmitInstance();
    if (bus != nullptr && !bus->RegisterHandler(kMsgRequest, this)) {
        return false;
    }
    return m_nTimerId != 0;
}

void CDockerMetaSender::UnInit()
{
    if (m_nTimerId != 0) {
        killTimer(m_nTimerId);
        m_nTimerId = 0;
    }
    IMsgTransmit* bus = GetMsgTransmitInstance();
    if (bus != nullptr) {
        bus->UnRegisterHandler(kMsgRequest, this);
    }
}

void CDockerMetaSender::InsertDockerID(const std::string& id)
{
    // m_lockIds is held until the id is in both the list and m_setUnsent. Otherwise the timer
    // could take it from the list first, find no claim and skip the announcement for good.
    hlx::CMutexLockUtil lock(m_lockIds);
    // With the constructor's limit, the id that arrives while 1000 are waiting is logged and
    // dropped. It enters neither container, so the timer will not announce it, and a later stop
    // does so only with announceAlways.
    if (m_ListDockerId.size() < m_nMaxIds) {
        m_ListDockerId.push_back(id);
        hlx::CMutexLockUtil unsent(m_lockUnsent);
        m_setUnsent.insert(id);
        return;
    }
    HLX_LOG(3, "m_ListDockerId size %d overflow", static_cast<int>(m_ListDockerId.size()));
}

size_t CDockerMetaSender::QueuedIds()
{
    hlx::CMutexLockUtil lock(m_lockIds);
    return m_ListDockerId.size();
}

void CDockerMetaSender::timeEvent(unsigned long timerId)
{
    // Zero means no timer. A tick that arrives before Init has stored the id compares unequal and
    // is skipped, and the queue waits for the next one.
    if (timerId != 0 && timerId == m_nTimerId) {
        OnSendTimer();
    }
}

void CDockerMetaSender::OnSendTimer()
{
    // The lock is held for the whole pass, sleeps included. A full pass of 50 ids sleeps 50 times
    // 50 ms, about 2.5 seconds, during which InsertDockerID and QueuedIds wait.
    hlx::CMutexLockUtil lock(m_lockIds);
    for (int sent = 0; sent < 50 && !m_ListDockerId.empty(); ++sent) {
        std::string id = m_ListDockerId.front();
        SendQueuedMeta(id);
        // The id leaves the queue whether or not a message went out, so a failed send is not tried
        // again.
        m_ListDockerId.pop_front();
        // Spreads a burst of new containers over time.
        hlx::CToolUtil::msleep(50);
    }
}

bool CDockerMetaSender::ClaimUnsent(const std::string& id)
{
    hlx::CMutexLockUtil lock(m_lockUnsent);
    // erase reports how many entries it removed, so test and removal are one step under the lock
    // and only one of two competing callers gets true.
    return m_setUnsent.erase(id) != 0;
}

void CDockerMetaSender::SendQueuedMeta(const std::string& id)
{
    DockerMng* mng = Registry();
    // This return comes before the claim, so the id stays in m_setUnsent and a later stop still
    // announces it.
    if (mng == nullptr) {
        return;
    }
    // No stop of this id can come between the claim and the message.
    hlx::CMutexLockUtil order(m_lockSend);
    if (!ClaimUnsent(id)) {
        return;  // announced by the stop path, or queued twice
    }
    // The record as the registry holds it, even when its init process has
    // exited and the exit pass has not yet run; none when never inspected.
    DockerInfo info;
    // The claim is already spent here. An id without a record is therefore not announced by a
    // later tick either.
    if (mng->GetInspectedDockerInfoByContainerID(id, info)) {
        SendContainerMeta(info, true, false);
    }
}

void CDockerMetaSender::SendStopAfterAnnounce(const DockerInfo& record, bool announceAlways)
{
    hlx::CMutexLockUtil order(m_lockSend);
    // Claimed in any case: the timer must not announce it after its stop.
    const bool owed = ClaimUnsent(record.m_strId);
    // The message is built from the record passed in, because the registry no longer holds this
    // container.
    if (owed || announceAlways) {
        SendContainerMeta(record, true, false);
    }
    // Metadata carries the two namespace numbers as signed 64-bit values, the stop message as
    // unsigned 32-bit ones, hence the casts.
    SendContianerExit(record.m_strId, static_cast<uint32_t>(record.m_llNsNum),
                      static_cast<uint32_t>(record.m_llMntNsNum));
}

void CDockerMetaSender::SendContianerMeta(const std::string& id, bool sendNow)
{
    DockerMng* mng = Registry();
    if (mng == nullptr) {
        return;
    }
    DockerInfo info;
    // Live records are tried first, then those of containers that have exited. Nothing is claimed
    // here, so answering a request does not use up the first announcement.
    if (mng->GetDockerInfoByContainerID(id, info) || mng->GetZombieDockerInfoByContainerID(id, info)) {
        SendContainerMeta(info, sendNow, false);
    }
}

bool CDockerMetaSender::SendVexdPodMeta(const DockerInfo& info)
{
    // Only a record that is its own heart object, with equal and non-empty ids, is announced as a
    // pod.
    if (!info.m_bVexdPod || info.m_strId.empty() || info.m_strId != info.m_strHeartObjId) {
        return false;
    }
    return SendContainerMeta(info, true, true);
}

// Empty strings become "N/A", except that tag_list and rule_data stay empty and container_fs_type
// is left out altogether. Numbers are written even when they are zero.
std::string CDockerMetaSender::BuildMetaBody(const DockerInfo& info, bool sandboxPod)
{
    rapidjson::StringBuffer buf;
    JsonWriter w(buf);
    w.StartObject();
    PutString(w, "container_id", info.m_strId, "N/A");
    PutString(w, "container_name", info.m_strName, "N/A");
    PutString(w, "container_image_id", info.m_strImageId, "N/A");
    PutString(w, "container_local_image_id", info.m_strLocalImageId, "N/A");
    PutString(w, "container_image_name", info.m_strImage, "N/A");
    w.Key("container_nsnum");
    w.Int64(info.m_llNsNum);
    w.Key("container_initpid");
    w.Uint(info.m_nInitPid);
    PutString(w, "container_mip", info.m_strIp, "N/A");
    PutString(w, "container_hostname", info.m_strHostName, "N/A");
    // For a sandbox pod m_bPrivileged is not consulted, so the reader gets "N/A" and not a
    // misleading "0".
    PutString(w, "container_privileged", sandboxPod ? "N/A" : (info.m_bPrivileged ? "1" : "0"), "");
    PutString(w, "container_addcap", info.m_strCapAdd, "N/A");
    PutString(w, "container_type", info.m_strContainerType, "N/A");
    PutString(w, "container_runtime", sandboxPod ? "vexd" : "runc", "");
    PutString(w, "container_instanceid", info.m_strInstanceId, "N/A");
    PutString(w, "stime", info.m_strStartTime, "N/A");
    PutString(w, "k8s_pod_name", info.m_strPodName, "N/A");
    PutString(w, "k8s_cluster_id", info.m_strClusterId, "N/A");
    PutString(w, "k8s_namespace", info.m_strNamespace, "N/A");
    PutString(w, "k8s_node_id", info.m_strNodeId, "N/A");
    PutString(w, "k8s_node_name", info.m_strNodeName, "N/A");
    PutString(w, "k8s_app", info.m_strApp, "N/A");
    w.Key("system_namespace");
    w.Uint(info.m_nSystemNamespace);
    PutString(w, "tag_list", info.m_strTagList, "");
    PutString(w, "k8s_cluster_name", info.m_strClusterName, "N/A");
    PutString(w, "k8s_pod_uid", info.m_strPodUid, "N/A");
    PutString(w, "container_upperdir", info.m_strUpperDir, "N/A");
    PutString(w, "container_workdir", info.m_strWorkDir, "N/A");
    PutString(w, "trunc_info", info.m_strTruncInfo, "N/A");
    w.Key("container_mntns");
    w.Int64(info.m_llMntNsNum);
    PutString(w, "rule_data", info.m_strRuleData, "");
    PutString(w, "args", JoinArgs(info.m_vecArgs), "N/A");
    PutString(w, "mounts", JoinMounts(info.m_vecVolumes), "N/A");
    if (!info.m_strFsType.empty()) {
        PutString(w, "container_fs_type", info.m_strFsType, "");
    }
    w.EndObject();
    // The writer is complete once the root object is closed. An empty string is the failure signal
    // that the senders test for.
    if (!w.IsComplete()) {
        return std::string();
    }
    return std::string(buf.GetString(), buf.GetSize());
}

std::string CDockerMetaSender::BuildStopBody(const std::string& id, uint32_t nsNum, uint32_t mntNs,
                                             bool sandboxPod)
{
    rapidjson::StringBuffer buf;
    JsonWriter w(buf);
    w.StartObject();
    PutString(w, "container_id", id, "N/A");
    w.Key("container_nsnum");
    w.Uint(nsNum);
    w.Key("container_mntns");
    w.Uint(mntNs);
    PutString(w, "container_runtime", sandboxPod ? "vexd" : "runc", "");
    w.EndObject();
    if (!w.IsComplete()) {
        return std::string();
    }
    return std::string(buf.GetString(), buf.GetSize());
}

bool CDockerMetaSender::SendContainerMeta(const DockerInfo& info, bool sendNow, bool sandboxPod)
{
    // Only the last path part counts: "k8s/pause:3.9" gives "pause:3.9" and is filtered out. The
    // colon belongs to the prefix, so "k8s/pause" without a tag is announced.
    std::vector<std::string> parts = hlx::CStringUtil::stringSplit(info.m_strImage, "/", false);
    if (!parts.empty() && hlx::CStringUtil::stringStartWith(parts.back(), "pause:", true)) {
        return false;  // pause containers are never announced
    }
    std::string body = BuildMetaBody(info, sandboxPod);
    // The body already holds the arguments as text, so this call cannot change the message. It
    // comes before the bus is looked up and therefore happens even when nothing is sent.
    if (!sandboxPod && !info.m_vecArgs.empty()) {
        if (DockerMng* mng = Registry()) {
            mng->ClearReportDataCache(info.m_strId);
        }
    }
    if (body.empty()) {
        return false;
    }
    IMsgTransmit* bus = GetMsgTransmitInstance();
    if (bus == nullptr) {
        return false;
    }
    if (sendNow) {
        return bus->SendMsg(kMsgMeta, body, "", 2, 0);
    }
    // Answers to requests come this way with sendNow false. An incomplete record is held back and
    // the requester gets no message for it, whereas the sendNow path above announces it
    // regardless.
    if (info.m_bComplete) {
        return bus->SendMsgTo("", kMsgMeta, body, "", 2, 0);
    }
    return false;
}

bool CDockerMetaSender::SendContainerExit(const std::string& id, uint32_t nsNum, uint32_t mntNs,
                                          bool sandboxPod)
{
    // A stop carries no image name, so the pause filter of SendContainerMeta has no counterpart
    // here.
    std::string body = BuildStopBody(id, nsNum, mntNs, sandboxPod);
    if (body.empty()) {
        return false;
    }
    IMsgTransmit* bus = GetMsgTransmitInstance();
    if (bus == nullptr) {
        return false;
    }
    return bus->SendMsg(kMsgStop, body, "", 2, 0);
}

bool CDockerMetaSender::SendContianerExit(const std::string& id, uint32_t nsNum, uint32_t mntNs)
{
    return SendContainerExit(id, nsNum, mntNs, false);
}

bool CDockerMetaSender::SendVexdPodExit(const std::string& podId)
{
    if (podId.empty()) {
        return false;
    }
    // Both namespace numbers go out as 0 for a sandbox pod, and the runtime field reads "vexd".
    return SendContainerExit(podId, 0, 0, true);
}

void CDockerMetaSender::GetContainerInfoByNsnum(uint32_t nsNum)
{
    DockerMng* mng = Registry();
    if (mng == nullptr || !ProcessingEnabled()) {
        return;
    }
    std::list<std::string> ids;
    // The ids are collected first and each is looked up again when sent. One that has left the
    // registry in between is skipped.
    mng->GetDockerIDListByNsnum(nsNum, ids);
    for (const std::string& id : ids) {
        SendContianerMeta(id, false);
    }
}

namespace {

// A request names at most a namespace number and an id: two levels are all it
// needs, and the limit keeps the reader's recursion short.
const int kRequestDepthLimit = 16;

// The bus delivers whatever a peer sent. jsoncpp reports a document past its
// nesting limit (and a failed allocation) by throwing; nothing may leave the
// handler, so any of them is a failed parse.
bool ParseRequest(const std::string& body, Json::Value& root)
{
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        builder["stackLimit"] = kRequestDepthLimit;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        // The range is given by length, so a zero byte in the body does not cut the text short.
        return reader->parse(body.data(), body.data() + body.size(), &root, &errors);
    } catch (const std::exception&) {
        // An exception can leave the tree half built, so it is replaced with a null value.
        root = Json::Value();
        return false;
    }
}

}  // namespace

void CDockerMetaSender::handler(const std::string& body)
{
    if (body.empty()) {
        HLX_LOG(2, "Empty ipc Msg");
        return;
    }
    Json::Value root;
    if (!ParseRequest(body, root)) {
        HLX_LOG(2, "parse ipc Msg failed");
        return;
    }
    // This test has to come before the lookups below, because jsoncpp refuses a string key on an
    // array or a plain value.
    if (!root.isObject()) {
        HLX_LOG(2, "parse ipc Msg not object");
        return;
    }
    // root is not const, so looking up a missing key adds a null member, which the next test
    // catches.
    const Json::Value& ns = root["container_nsnum"];
    if (ns.isNull() || !ns.isUInt()) {
        HLX_LOG(2, "parse ipc Msg container_nsnum not object");
        return;
    }
    uint32_t nsNum = ns.asUInt();
    std::string id;
    const Json::Value& idValue = root["container_id"];
    // A missing or non-string id is logged but does not end the request, since the namespace
    // number alone is enough.
    if (idValue.isString()) {
        id = idValue.asString();
    } else {
        HLX_LOG(2, "parse ipc Msg container ID not object");
    }
    // A non-zero number wins even when an id is given too. With number 0 and id "abc" only "abc"
    // is answered, and with number 0 and no id every registered container is. The single-id case
    // does not ask ProcessingEnabled.
    if (nsNum != 0) {
        GetContainerInfoByNsnum(nsNum);
    } else if (!id.empty()) {
        SendContianerMeta(id, false);
    } else {
        DockerMng* mng = Registry();
        if (mng == nullptr || !ProcessingEnabled()) {
            return;
        }
        std::list<std::string> ids;
        mng->GetDockerIDList(ids);
        for (const std::string& each : ids) {
            SendContianerMeta(each, false);
        }
    }
}
