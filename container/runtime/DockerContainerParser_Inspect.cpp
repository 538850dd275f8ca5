// Container inspection over the engine API, the attempt limiter and the
// identity checks that tie an engine answer to the process that led to it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "container/common/ContainerId.h"
#include "container/common/JsonRead.h"
#include "container/cri/ContainerMetadataCache.h"
#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "container/runtime/DockerContainerParser_Engine.h"
#include "host/HlxLog.h"
#include "host/HlxTickClock.h"
#include "host/HlxUtil.h"
#include "host/Monitor.h"
#include "host/Singleton.h"
#include "proc/Proc_linux.h"

using hlx::CStringUtil;

namespace {

// Age in seconds, 3 hours, after which the limiter's map is dropped as a whole.
const int64_t kQueryMapResetSec = 10800;
const size_t kQueryMapMaxIds = 512;
// Serves two limits: the attempts an id may spend before it is blocked, and the number of short
// retries RetryContainerLater grants.
const uint32_t kMaxAttempts = 3;
const uint64_t kRetryLaterMs = 5000;
const uint64_t kRetrySoonMs = 100;
// 5 * 1024 * 1024 bytes; a larger inspect answer is refused before it is parsed.
const size_t kMaxInspectBytes = 5242880;
const uint64_t kSlowLogGapMs = 900000;
const size_t kMaxVolumes = 32;
// Tested after a name is appended, so the joined list can end up longer than this by part of its
// last name.
const size_t kMaxCapAddLen = 126;

// Slow container requests are logged at most once per 15 minutes.
uint64_t g_ulLastSlowInspectLog = 0;
// Lets the first slow request be logged even when the tick clock is still below the gap.
bool g_bSlowInspectLogged = false;

void AddException(const char* name, int64_t code)
{
    CMtIntf::AddExceptonInfo(name, code, false, true);
}

using dcp::GetArray;
using dcp::GetObject;
using dcp::GetString;
using dcp::Member;

}  // namespace

// Not a plain query: a false answer also spends one of the id's attempts, so it must be called
// once per inspection. An id that has spent three is blocked until its entry is erased, the map is
// cleared, or RetryContainerLater resets the count.
bool DockerContainerParser::IsBlockContainerIdGetInfo(const std::string& id)
{
    int64_t now = static_cast<int64_t>(time(nullptr));
    // Clearing drops the counts and waits of all ids together. The size is tested before the new
    // id is inserted, so the map can hold 513 entries until the next call clears it.
    if (m_tQueryMapReset == 0 || now > m_tQueryMapReset + kQueryMapResetSec ||
        m_mapContainerQuery.size() > kQueryMapMaxIds) {
        m_mapContainerQuery.clear();
        m_tQueryMapReset = now;
    }
    ContainerQueryState& st = m_mapContainerQuery[id];
    if (st.m_nAttempts >= kMaxAttempts) {
        return true;
    }
    // Tested before the increment, so calls that arrive during a wait cost no attempt.
    if (dcp::TickNow() < st.m_ulNextTime) {
        return true;
    }
    st.m_nAttempts += 1;
    return false;
}

// Swaps the attempt count for a wait: the count goes back to 0 and m_ulNextTime alone holds the id
// back. Used for failures that may pass with time, unlike a failed request, which keeps its
// attempt spent.
void DockerContainerParser::RetryContainerLater(const std::string& id, bool notYet)
{
    ContainerQueryState& st = m_mapContainerQuery[id];
    st.m_nAttempts = 0;
    // A container's first exec often comes before the engine has its pid; a
    // short-lived one would be gone after 5 s.
    if (notYet && st.m_nShortRetries < kMaxAttempts) {
        st.m_nShortRetries += 1;
        st.m_ulNextTime = dcp::TickNow() + kRetrySoonMs;
        return;
    }
    st.m_ulNextTime = dcp::TickNow() + kRetryLaterMs;
    HLX_LOG(hlx::HLX_LOG_INFO, "container not ready, id: %s, retry after 5s", id.c_str());
}

// Gets the container's description from the CRI runtime or the engine, then checks it against
// /proc before trusting the init pid it names. Returns that pid on success. A 0 means refused,
// failed or ended, and m_bEnded is what marks the last case. After the answer is in, failed checks
// go through RetryContainerLater, and both good endings erase the id's limiter entry.
uint32_t DockerContainerParser::CreateDockerInfoByID(const std::string& id, uint32_t pid,
                                                     DockerInfo& info, uint32_t& status,
                                                     const std::string& cgroupText,
                                                     const std::string& comm)
{
    DockerMng* registry = CSingleton<DockerMng>::m_pInstance;
    uint64_t generation = 0;
    if (registry != nullptr) {
        // Must be read before the request: a cache reset while the answer is under way then shows
        // as a changed generation in StoreInspectedMetadata, and the outdated result is not kept.
        generation = ReadMetadataCacheGeneration();
    }

    // The id goes into a request path: anything but a plain id or name is refused.
    if (id.empty() || !dcp::IsSafePathId(id)) {
        return 0;
    }
    // Asked before the attempt limiter: while no engine is known a container
    // spends none of its attempts.
    std::string socket;
    if (!CheckDockerWork(socket, true)) {
        HLX_LOG(hlx::HLX_LOG_WARN, "CreateDockerInfoByID runtime unavailable, pid=%u", pid);
        return 0;
    }
    if (IsBlockContainerIdGetInfo(id)) {
        return 0;
    }

    bool parsed = false;
    bool fallback = false;
    // A CRI answer, live or ended, skips the engine request. Otherwise status 3 leads to a retry,
    // and with m_bDockerWithCri set the same id is asked of the docker socket instead; fallback
    // remembers that for the image lookup and the steps after it.
    if (IsCriMode(m_nWorkMode)) {
        if (CreateContainerdInfoByID(id, pid, info, status, comm) != 0 || info.m_bEnded) {
            parsed = true;  // an ended one is judged below as the engine's are
        } else if (status == 3) {
            RetryContainerLater(id, true);
            return 0;
        } else if (m_bDockerWithCri) {
            socket = dockerAPISocket;
            fallback = true;
        } else {
            HLX_LOG(hlx::HLX_LOG_WARN, "CreateDockerInfoByID CRI inspect failed, pid=%u", pid);
            return 0;
        }
    }

    if (!parsed) {
        dcp::EngineAnswer a = dcp::EngineGet("/containers/" + id + "/json", socket, 10000, 10000);
        // A slow answer is reported and marked in status, but still used if it arrived.
        bool slow = a.Slow();
        if (slow) {
            if (!g_bSlowInspectLogged || a.t0 > g_ulLastSlowInspectLog + kSlowLogGapMs) {
                g_bSlowInspectLogged = true;
                g_ulLastSlowInspectLog = a.t0;
                HLX_LOG(hlx::HLX_LOG_WARN,
                        "unix socket [create docker info] time too long bret: %d retcode: %d "
                        "curlcode: %d id: %s",
                        a.ok ? 1 : 0, static_cast<int>(a.retcode), a.curlcode, id.c_str());
            }
            AddException("docker_proc_failed", 10);
            status = 1;
        }
        // The failure returns in this block leave the attempt spent, so three of them in a row get
        // the id blocked by IsBlockContainerIdGetInfo.
        if (!a.Success()) {
            HLX_LOG(hlx::HLX_LOG_WARN,
                    "CreateDockerInfoByID Docker inspect request failed or empty, pid=%u status=%lld "
                    "curl=%lld",
                    pid, static_cast<long long>(a.retcode), static_cast<long long>(a.curlcode));
            AddException("container_info_errno", a.retcode);
            AddException("container_info_curlerr", a.curlcode);
            return 0;
        }
        if (a.body.size() > kMaxInspectBytes) {
            HLX_LOG(hlx::HLX_LOG_WARN,
                    "DockerContainerParser CreateDockerInfoByID skip inspect docker %s, get info size: %d",
                    id.c_str(), static_cast<int>(a.body.size()));
            AddException("docker_proc_failed", 19);
            return 0;
        }
        parsed = ParseDockerInspect(a.body, info);
        // A slow request has already reported code 10; the parse failure is reported only when
        // that was not done.
        if (!parsed && !slow) {
            AddException("docker_proc_failed", 8);
        }
        // The result is ignored on purpose of flow: on a miss m_strImage keeps the name from the
        // container's own Config. On fallback the docker mode is passed, since with a CRI mode
        // CreateImageInfo would return without asking the engine.
        CheckImageCacheAndTryToReplace(info, fallback ? uint32_t(kWorkModeDocker) : m_nWorkMode.load(), status);
        // Turns "/web" into "web"; a lone "/" is left as it is, so the name does not become empty.
        if (info.m_strName.size() > 1 && info.m_strName[0] == '/') {
            info.m_strName.erase(0, 1);
        }
        if (!parsed) {
            HLX_LOG(hlx::HLX_LOG_WARN, "CreateDockerInfoByID unable to parse container details, pid=%u",
                    pid);
            return 0;
        }
    }

    // For failures to read the init process itself. It returns an unsigned 0, so a check can log,
    // schedule the retry and leave the method in one statement.
    auto initFailed = [&](const char* reason, bool notYet) {
        HLX_LOG(hlx::HLX_LOG_WARN, "CreateDockerInfoByID invalid init PID, pid=%u init=%u reason=%s", pid,
                info.m_nInitPid, reason);
        RetryContainerLater(id, notYet);
        return 0u;
    };
    // For failures where the process can be read but not tied to the id that was asked for.
    auto identityFailed = [&](const char* reason) {
        HLX_LOG(hlx::HLX_LOG_WARN,
                "CreateDockerInfoByID container identity check failed, pid=%u init=%u reason=%s", pid,
                info.m_nInitPid, reason);
        RetryContainerLater(id);
        return 0u;
    };
    // A container that has ended (the engine says so, or the init it names is
    // gone) is still described by the answer, and its short-lived processes
    // need that record. No process of it is left to check the answer against:
    // the process that led here vouches for it instead, by its own cgroup
    // while it is in /proc, else by the text its caller read while it ran.
    // That process must have ended too: while it runs, the container may be
    // restarting, and the answer is retried as before. Both are asked when a
    // check fails, not before the checks: a short-lived init often ends while
    // they run.
    // The answer is 0 with m_bEnded set; nothing here registers it.
    const bool engineEnded = info.m_bEnded;
    info.m_bEnded = false;
    // Without a pid from the caller there is nobody to vouch for the answer, so pid 0 never counts
    // as ended.
    auto askerEnded = [pid]() { return pid != 0 && DockerMng::IsProcessEnded(pid); };
    // The init pid is captured by reference and read when this is called, so it sees the value set
    // further down.
    auto initEnded = [&]() { return askerEnded() && DockerMng::IsProcessEnded(info.m_nInitPid); };
    // Completes the record of an ended container, or fails the identity check like a live one
    // would.
    auto ended = [&](uint32_t initPid) {
        std::string cgroup;
        uint32_t version = 0;
        // The asker's own /proc entry comes first. The caller's text is accepted only if that
        // process is gone and the text is not empty; a process that still exists but whose cgroup
        // cannot be read fails the check.
        if (!DockerMng::GetCgroupByPid(pid, cgroup, version, "") &&
            (!DockerMng::IsProcessGone(pid) || cgroupText.empty() ||
             !DockerMng::GetCgroupByPid(pid, cgroup, version, cgroupText))) {
            return identityFailed("cgroup_unavailable");
        }
        std::string path = cgroup;
        std::string cid;
        // Three ids have to agree: the one asked for, the one in the answer and the one in the
        // asker's cgroup. A container name or a shortened id therefore fails here.
        if (info.m_strId != id || !Cgroup2dockerId(path, cid) || cid != id) {
            return identityFailed("container_id_mismatch");
        }
        info.m_nInitPid = initPid;
        // No live init is left to read these from, so they are emptied rather than left with
        // values from an earlier, partly completed check.
        info.m_ulInitStartTime = 0;
        info.m_strMntNsLink.clear();
        info.m_llNsNum = 0;
        info.m_llMntNsNum = 0;
        info.m_strCgroup = cgroup;
        info.m_nCgroupVersion = version;
        info.m_bComplete = true;
        info.m_bEnded = true;
        if (!fallback) {
            AddK8sPlusInfo(info);
        }
        GenerateTagList(info);
        info.m_strPodImages.clear();
        info.m_strPodLabels.clear();
        // The record is complete, so the id's attempts and waits are dropped and a later
        // inspection starts afresh.
        m_mapContainerQuery.erase(id);
        if (registry != nullptr) {
            StoreInspectedMetadata(info, generation);
        }
        HLX_LOG(hlx::HLX_LOG_INFO, "CreateDockerInfoByID container has ended, id: %s, pid=%u init=%u",
                id.c_str(), pid, initPid);
        return 0u;
    };
    bool named = true;  // only an init the engine named tells that the container ended
    if (info.m_nInitPid == 0) {
        // The engine names no init for such a container, so the asker's pid is recorded in its
        // place.
        if (engineEnded && askerEnded()) {
            return ended(pid);
        }
        if (m_nWorkMode == kWorkModeTarn && pid != 0) {
            // In this mode the asker stands in for the init. Clearing named keeps the checks below
            // from calling ended(), because the end of the asker does not show that the container
            // ended.
            info.m_nInitPid = pid;
            named = false;
        } else {
            info.m_ulInitStartTime = 0;
            // A status already set, such as 1 for a slow request, is kept.
            if (status == 0) {
                status = kStatusNotYet;
            }
            return initFailed("zero_pid", true);
        }
    }
    // Read before anything else about the process and compared again after the last read below;
    // together the two readings show whether the pid still meant the same process throughout.
    info.m_ulInitStartTime = CProcOs::GetProcStartTime(info.m_nInitPid, true);
    if (info.m_ulInitStartTime == 0) {
        if (named && initEnded()) {
            return ended(info.m_nInitPid);
        }
        return initFailed("start_time_unavailable", false);
    }
    if (!GetNsLinkPath(info.m_nInitPid, "mnt", info.m_strMntNsLink)) {
        if (named && initEnded()) {
            return ended(info.m_nInitPid);
        }
        return initFailed("mnt_ns_unavailable", false);
    }

    info.m_llNsNum = GetNsNum(info.m_nInitPid, "net");
    info.m_llMntNsNum = GetNsNum(info.m_nInitPid, "mnt");
    InitNFSMountDirs(info);
    info.m_bComplete = true;

    std::string cgroup;
    uint32_t version = 0;
    // The event's text may be that of a short-lived "runc init" read before it
    // joined the container: the init process the engine named is read afresh,
    // the given text serves only when /proc has nothing to say.
    const bool useHint = m_nWorkMode == kWorkModeTarn && !cgroupText.empty();
    if (!DockerMng::GetCgroupByPid(info.m_nInitPid, cgroup, version, "") &&
        (!useHint || !DockerMng::GetCgroupByPid(info.m_nInitPid, cgroup, version, cgroupText))) {
        if (named && initEnded()) {
            return ended(info.m_nInitPid);
        }
        return identityFailed("cgroup_unavailable");
    }
    std::string cid;
    bool idOk = true;
    // In tarn mode the cgroup is stored but not matched against the id; cid stays empty, idOk
    // stays true, and only the start time is checked.
    if (m_nWorkMode != kWorkModeTarn) {
        // Cgroup2dockerId takes its path by non-const reference, so it works on a copy and the
        // text stored in info stays as read.
        std::string path = cgroup;
        idOk = Cgroup2dockerId(path, cid) && cid == id;
    }
    // A pid that was reused meanwhile has another start time, and the namespaces and cgroup read
    // above could then belong to a different process.
    bool startOk = CProcOs::GetProcStartTime(info.m_nInitPid, true) == info.m_ulInitStartTime;
    if (!idOk || !startOk) {
        if (named && initEnded()) {
            return ended(info.m_nInitPid);
        }
        // Picks the reason for the log: with a matching id, or none compared, only the start time
        // can have failed.
        if (m_nWorkMode == kWorkModeTarn || cid == id) {
            return identityFailed("start_time_changed");
        }
        return identityFailed("container_id_mismatch");
    }

    info.m_strCgroup = cgroup;
    info.m_nCgroupVersion = version;
    if (!fallback) {
        AddK8sPlusInfo(info);
    }
    GenerateTagList(info);
    info.m_strPodImages.clear();
    info.m_strPodLabels.clear();

    if (info.m_nInitPid != 0) {
        m_mapContainerQuery.erase(id);
        // Tarn mode compares no ids above, so this test keeps an answer for another id out of the
        // metadata cache.
        if (registry != nullptr && info.m_strId == id) {
            StoreInspectedMetadata(info, generation);
        }
    }
    return info.m_nInitPid;
}

// The 0 for a missing registry is harmless to the pairing, as StoreInspectedMetadata then stores
// nothing.
uint64_t DockerContainerParser::ReadMetadataCacheGeneration()
{
    DockerMng* registry = CSingleton<DockerMng>::m_pInstance;
    return registry != nullptr ? registry->m_metadataCache.Generation() : 0;
}

void DockerContainerParser::StoreInspectedMetadata(const DockerInfo& info, uint64_t generation)
{
    DockerMng* registry = CSingleton<DockerMng>::m_pInstance;
    if (registry == nullptr) {
        return;
    }
    // Kept only while the cache is enabled and no reset happened since the
    // inspection began; a kept store also ends the id's pending task.
    registry->m_metadataCache.StoreIfCurrent(CContainerMetadataCache::FromDockerInfo(info), generation,
                                             hlx::CGetTickClock::GetOsClock());
}

// Fills info from the engine's inspect document. Id, Image and Name are required, and a failure
// leaves the fields read so far in info; everything after them is optional and at most logged. The
// order matters for the address and the host name, where a later source is used only while the
// field is still empty.
bool DockerContainerParser::ParseDockerInspect(const std::string& body, DockerInfo& info)
{
    // The document carries the container's whole environment, where secrets
    // live: a failure line names its size, never its text.
    const std::string withheld = "[" + std::to_string(body.size()) + " bytes withheld]";
    auto failed = [&]() {
        HLX_LOG(hlx::HLX_LOG_ERROR, "Failed to parse docker inspect api reponse,\t %s ",
                withheld.c_str());
        return false;
    };
    rapidjson::Document doc;
    if (!dcp::ParseJson(body, doc) || doc.IsNull() || !doc.IsObject()) {
        HLX_LOG(hlx::HLX_LOG_ERROR, "DockerContainerParser parseDockerInspect,  failed to parse doc %s ",
                withheld.c_str());
        return failed();
    }
    if (!GetString(doc, "Id", info.m_strId)) {
        HLX_LOG(hlx::HLX_LOG_ERROR, "DockerContainerParser parseDockerInspect, Failed to find Id");
        return failed();
    }
    if (!GetString(doc, "Image", info.m_strLocalImageId)) {
        HLX_LOG(hlx::HLX_LOG_INFO, "DockerContainerParser parseDockerInspect, Failed to find Image");
        return failed();
    }
    if (!GetString(doc, "Name", info.m_strName)) {
        HLX_LOG(hlx::HLX_LOG_ERROR, "DockerContainerParser parseDockerInspect, Failed to find Name");
        return failed();
    }

    const rapidjson::Value* config = GetObject(doc, "Config");
    if (config == nullptr) {
        HLX_LOG(hlx::HLX_LOG_ERROR, "DockerContainerParser parseDockerInspect, Failed to find Config");
    } else {
        if (!GetString(*config, "Image", info.m_strImage)) {
            HLX_LOG(hlx::HLX_LOG_ERROR, "DockerContainerParser parseDockerInspect, Failed to find Image");
        }
        if (const rapidjson::Value* labels = GetObject(*config, "Labels")) {
            // First of three sources for the address: this label, then a RequestedIP variable in
            // Env, then NetworkSettings.
            if (GetString(*labels, "PodIP", info.m_strIp)) {
                HLX_LOG(hlx::HLX_LOG_DETAIL, "get pod ip %s from Labels PodIP, container id %s",
                        info.m_strIp.c_str(), info.m_strId.c_str());
            }
            if (GetString(*labels, "io.kubernetes.pod.uid", info.m_strPodUid)) {
                HLX_LOG(hlx::HLX_LOG_DETAIL, "get pod uid %s from docker api, container id %s",
                        info.m_strPodUid.c_str(), info.m_strId.c_str());
            }
            if (GetString(*labels, "io.kubernetes.sandbox.id", info.m_strSandboxId)) {
                HLX_LOG(hlx::HLX_LOG_DETAIL, "get pod id %s from docker api, container id %s",
                        info.m_strSandboxId.c_str(), info.m_strId.c_str());
            }
        }
        if (const rapidjson::Value* env = GetArray(*config, "Env")) {
            for (const rapidjson::Value& e : env->GetArray()) {
                if (!e.IsString()) {
                    continue;
                }
                std::string entry(e.GetString(), e.GetStringLength());
                // A substring match, so GOPATH=/go is kept as well as PATH=/bin. The other
                // variables are not stored in m_vecEnvs, though ParseDockerEnv still looks at
                // them.
                if (entry.find("PATH=") != std::string::npos ||
                    entry.find("KUBERNETES_SERVICE_HOST") != std::string::npos) {
                    info.m_vecEnvs.push_back(entry);
                }
                ParseDockerEnv(entry, info);
            }
        } else {
            HLX_LOG(hlx::HLX_LOG_DETAIL, "DockerContainerParser parseDockerInspect, no Env found");
        }
        // Env was read before this, so a HOSTNAME variable wins over the Hostname of Config.
        if (info.m_strHostName.empty() && !GetString(*config, "Hostname", info.m_strHostName)) {
            HLX_LOG(hlx::HLX_LOG_WARN, "DockerContainerParser parseDockerInspect, cant find Host");
        }
        if (!GetString(*config, "WorkingDir", info.m_strWorkDir)) {
            HLX_LOG(hlx::HLX_LOG_WARN, "DockerContainerParser parseDockerInspect, cant find work dir");
        }
    }

    const rapidjson::Value* state = GetObject(doc, "State");
    if (state == nullptr) {
        HLX_LOG(hlx::HLX_LOG_ERROR, "DockerContainerParser parseDockerInspect, Failed to find State");
    } else {
        const rapidjson::Value* pidValue = Member(*state, "Pid");
        if (pidValue != nullptr && pidValue->IsInt()) {
            // A negative pid is no process: it counts as none.
            int p = pidValue->GetInt();
            // The resulting 0 is what CreateDockerInfoByID treats as "no init named", which leads
            // to a retry, to the ended record, or to the asker's pid in tarn mode.
            info.m_nInitPid = p > 0 ? static_cast<uint32_t>(p) : 0;
        } else {
            HLX_LOG(hlx::HLX_LOG_ERROR, "DockerContainerParser parseDockerInspect, Failed to find Pid");
        }
        GetString(*state, "StartedAt", info.m_strStartTime);
        std::string run;
        // A container being removed has ended: the engine says "removing"
        // only once it no longer runs.
        if (GetString(*state, "Status", run) &&
            (run == "exited" || run == "dead" || run == "removing")) {
            info.m_bEnded = true;
        }
    }

    if (info.m_strIp.empty()) {
        if (const rapidjson::Value* net = GetObject(doc, "NetworkSettings")) {
            if (!GetString(*net, "IPAddress", info.m_strIp)) {
                if (const rapidjson::Value* networks = GetObject(*net, "Networks")) {
                    // The loop does not stop at the first network, so with several of them an
                    // address read later replaces an earlier one.
                    for (auto it = networks->MemberBegin(); it != networks->MemberEnd(); ++it) {
                        GetString(it->value, "IPAddress", info.m_strIp);
                    }
                }
            }
        }
    }

    if (const rapidjson::Value* mounts = GetArray(doc, "Mounts")) {
        for (const rapidjson::Value& m : mounts->GetArray()) {
            // Counts the volumes kept, not the mounts seen: read-only mounts are skipped below and
            // use up none of the 32 places.
            if (info.m_vecVolumes.size() >= kMaxVolumes) {
                break;
            }
            const rapidjson::Value* rw = Member(m, "RW");
            DockerMapVolume vol;
            if (rw != nullptr && rw->IsBool() && rw->GetBool() && GetString(m, "Source", vol.m_strSource) &&
                GetString(m, "Destination", vol.m_strDestination)) {
                info.m_vecVolumes.push_back(vol);
            }
        }
    }

    // Path goes in ahead of Args so that the vector reads as the full command line: "nginx" with
    // ["-g", "x"] gives nginx, -g, x.
    std::string path;
    if (GetString(doc, "Path", path)) {
        info.m_vecArgs.push_back(path);
    }
    if (const rapidjson::Value* args = GetArray(doc, "Args")) {
        for (const rapidjson::Value& a : args->GetArray()) {
            if (a.IsString()) {
                info.m_vecArgs.emplace_back(a.GetString(), a.GetStringLength());
            }
        }
    }

    const rapidjson::Value* graph = GetObject(doc, "GraphDriver");
    // Without a GraphDriver object the layer is looked up by container id instead, which is why Id
    // has to be parsed before this.
    if (graph == nullptr) {
        ParseContainerdGraphDriverInfo(info.m_strId, info);
    } else if (GetString(*graph, "Name", info.m_strFsType)) {
        if (info.m_strFsType == "aufs") {
            GetAufsUpperDir(info);
        } else if (CStringUtil::stringStartWith(info.m_strFsType, "overlay")) {
            if (const rapidjson::Value* data = GetObject(*graph, "Data")) {
                GetString(*data, "UpperDir", info.m_strUpperDir);
            }
        }
    }

    if (const rapidjson::Value* host = GetObject(doc, "HostConfig")) {
        const rapidjson::Value* priv = Member(*host, "Privileged");
        if (priv != nullptr && priv->IsBool()) {
            info.m_bPrivileged = priv->GetBool();
        }
        if (const rapidjson::Value* caps = GetArray(*host, "CapAdd")) {
            for (const rapidjson::Value& c : caps->GetArray()) {
                if (!c.IsString()) {
                    continue;
                }
                if (!info.m_strCapAdd.empty()) {
                    info.m_strCapAdd += ",";
                }
                info.m_strCapAdd.append(c.GetString(), c.GetStringLength());
                // Names are not cut in the middle. At 120 characters, adding ",SYS_ADMIN" gives
                // 130, which is over 126: the name stays, "cap" is noted in m_strTruncInfo and the
                // remaining names are dropped.
                if (info.m_strCapAdd.size() > kMaxCapAddLen) {
                    info.m_strTruncInfo += info.m_strTruncInfo.empty() ? "cap" : "|cap";
                    break;
                }
            }
        }
    }
    return true;
}

// Takes an address or a host name from one "KEY=value" entry. Each is taken only while its field
// is empty, so the first usable entry wins and a PodIP label is not overridden. The result tells
// whether a field was set.
bool DockerContainerParser::ParseDockerEnv(const std::string& entry, DockerInfo& info)
{
    auto valueAfter = [&](const char* key, std::string& out) {
        // For "HOSTNAME=web" the sign is found at 8 and the value starts at 9. "HOSTNAME=" has
        // size 9, so 8 + 1 >= 9 holds, false is returned and out is left alone.
        size_t eq = entry.find('=', strlen(key));
        if (eq == std::string::npos || eq + 1 >= entry.size()) {
            return false;
        }
        out = entry.substr(eq + 1);
        return true;
    };
    if (CStringUtil::stringStartWith(entry, "RequestedIP") && info.m_strIp.empty()) {
        return valueAfter("RequestedIP", info.m_strIp);
    }
    if (CStringUtil::stringStartWith(entry, "HOSTNAME") && info.m_strHostName.empty()) {
        return valueAfter("HOSTNAME", info.m_strHostName);
    }
    return false;
}

// Reads the link's text, such as "mnt:[4026531840]", without opening the namespace. On failure
// link is not changed.
bool DockerContainerParser::GetNsLinkPath(uint32_t pid, const std::string& ns, std::string& link)
{
    char path[128];
    snprintf(path, sizeof(path), "/proc/%d/ns/%s", static_cast<int>(pid), ns.c_str());
    char target[64];
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    if (n <= 0) {
        return false;
    }
    // readlink does not terminate the buffer, so the length it returned has to be used.
    link.assign(target, static_cast<size_t>(n));
    return true;
}

// Returns the number inside the namespace link, or 0 when the link cannot be read or holds no
// number, so callers have to take 0 as unknown.
int64_t DockerContainerParser::GetNsNum(uint32_t pid, const std::string& ns)
{
    std::string link;
    if (!GetNsLinkPath(pid, ns, link)) {
        return 0;
    }
    std::string digits;
    if (ns == "net") {
        if (!DockerMng::GetNsNumFromInput(link, digits)) {
            return 0;
        }
    } else {
        size_t open = link.find(":[");
        if (open == std::string::npos) {
            return 0;
        }
        size_t close = link.find(']', open + 2);
        if (close == std::string::npos) {
            return 0;
        }
        // In "mnt:[4026531840]" the opening is at 3 and the bracket closes at 15, so 15 - 3 - 2 =
        // 10 characters from position 5 are the number.
        digits = link.substr(open + 2, close - open - 2);
    }
    bool ok = false;
    uint64_t v = CStringUtil::StringToUInt(digits, &ok, 10);
    return ok ? static_cast<int64_t>(v) : 0;
}

// Finds the process's thread group id and session id inside its pid namespace, from the second
// value of the NStgid and NSsid lines in /proc. Either one is 0 when it cannot be read, and the
// two are independent: one may be found without the other.
uint32_t DockerContainerParser::GetContainerPid(uint32_t pid, uint32_t& nsSid)
{
    nsSid = 0;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char buf[8192];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) {
        return 0;
    }
    std::string text(buf, static_cast<size_t>(n));
    for (char& c : text) {
        if (c == '\0') {
            c = ' ';
        }
    }
    if (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    // Writes out only on success. A line with fewer than two fields, or a value that is no number
    // or exceeds UINT32_MAX, gives false and leaves the 0 the caller started with.
    auto secondValue = [](const std::string& rest, uint32_t& out) {
        std::vector<std::string> fields = CStringUtil::stringSplit(rest, "\t", false);
        if (fields.size() < 2) {
            return false;
        }
        bool ok = false;
        uint64_t v = CStringUtil::StringToUInt(CStringUtil::stringTrimmed(fields[1]), &ok, 10);
        if (!ok || v > UINT32_MAX) {
            return false;
        }
        out = static_cast<uint32_t>(v);
        return true;
    };
    uint32_t result = 0;
    bool haveTgid = false, haveSid = false;
    for (const std::string& line : CStringUtil::stringSplit(text, "\n", false)) {
        if (!haveTgid && CStringUtil::stringStartWith(line, "NStgid:")) {
            // 7 and 6 are the lengths of the two labels, so only the values are passed on. If a
            // line yields no second value its flag stays false and the scan goes on.
            haveTgid = secondValue(line.substr(7), result);
        } else if (!haveSid && CStringUtil::stringStartWith(line, "NSsid:")) {
            haveSid = secondValue(line.substr(6), nsSid);
        }
        if (haveTgid && haveSid) {
            break;
        }
    }
    return result;
}

// Walks the path from its end towards the root and takes the first component that names an id. For
// a path ending in /<pod id>/<container id>/init it tries "init", which names none, and then stops
// at the container id without reaching the pod's.
bool DockerContainerParser::Cgroup2dockerId(std::string& cgroup, std::string& id)
{
    if (cgroup.empty()) {
        return false;
    }
    // Pods and slices nest: /libpod_parent/<pod id>/libpod-<container id>,
    // /kubepods/<pod>/<container id>. The container is the innermost component
    // that names an id (a sub-cgroup such as "init" below it names none).
    size_t end = cgroup.size();
    while (end > 0) {
        size_t slash = cgroup.rfind('/', end - 1);
        size_t begin = slash == std::string::npos ? 0 : slash + 1;
        // The length test skips the empty component that a trailing or doubled slash leaves.
        if (end > begin && DockerMng::GetDockerIdFromInput(cgroup.substr(begin, end - begin), id)) {
            return true;
        }
        if (slash == std::string::npos) {
            break;
        }
        // A slash at position 0 makes end 0 and stops the loop, so end - 1 above cannot wrap
        // around.
        end = slash;
    }
    if (m_nWorkMode == kWorkModeTarn) {
        return false;
    }
    // Outside tarn mode the whole path gets one more try, for an id that no single component gave.
    return DockerMng::GetDockerIdFromInput(cgroup, id);
}

// Goes from pid to cgroup path to innermost id. If the cgroup cannot be had, id is not touched.
bool DockerContainerParser::GetDockerIdByPid(uint32_t pid, std::string& id, const std::string& cgroupText)
{
    std::string cgroup;
    uint32_t version = 0;
    if (!DockerMng::GetCgroupByPid(pid, cgroup, version, cgroupText)) {
        return false;
    }
    return Cgroup2dockerId(cgroup, id);
}
