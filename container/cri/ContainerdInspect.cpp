// Container inspection through the CRI client on CRI hosts (containerd,
// CRI-O, k3s, the second engine's CRI): the client's answer map, the
// runtime's verbose "info" JSON, and the overlay upper directory from the
// init process's mount table.
#include <rapidjson/document.h>

#include <ctime>

#include "container/common/BoundedJson.h"
#include "container/common/JsonRead.h"
#include "container/cri/CriBase.h"
#include "container/runtime/DockerContainerParser.h"
#include "container/sandbox/VexdNative.h"
#include "container/runtime/K8sSettings.h"
#include "host/HlxLog.h"
#include "host/HlxUtil.h"
#include "host/Monitor.h"
#include "proc/Proc_linux.h"

// Turns a container id and a pid into a filled DockerInfo. CreateContainerdInfoByID leads: the
// process name decides between a sandbox and a container inspection, the flat answer fields are
// copied, and the "info" JSON goes to ParseContainerdInfoInspect. That step normally supplies the
// init pid, which ParseContainerdGraphDriverInfo then needs to read the mount table, so the order
// is fixed. The CRI client is touched only under m_mtxCri, while parsing works on a local answer
// map after the lock is released. The static below holds the wall-clock second of the last logged
// failure and is shared by all calls.
int64_t DockerContainerParser::m_tCriErrorLogTime = 0;

namespace {

constexpr int kCriInspectTimeoutSec = 5;
constexpr int kCriConfigTimeoutSec = 10;
constexpr int64_t kCriErrorLogIntervalSec = 900;
// Checked after a name is appended, so the stored text can run past 126 by part of the last name.
constexpr size_t kCapAddLimit = 126;
constexpr size_t kContainerTypeValueAt = 19;  // strlen("QPX_CONTAINER_TYPE=")
constexpr size_t kUpperDirSearchPieces = 10;

// Returns a pointer into the map, valid only while the map lives and the element stays. Null means
// the key is absent, which callers tell apart from a present but empty value.
const std::string* Find(const ICRIBase::StringMap& m, const char* key)
{
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

using dcp::Member;
using dcp::Str;

}  // namespace

// Returns the init pid, or 0 when there is none to use. failKind is written in two cases only: 1
// for error code 4, and 3 when the runtime answered but no pid came out. Every other 0 leaves it
// as the caller set it, so it must be initialised before the call. An exited container also
// returns 0, yet info is filled and marked ended.
uint32_t DockerContainerParser::CreateContainerdInfoByID(const std::string& id, uint32_t pid,
                                                         DockerInfo& info, uint32_t& failKind,
                                                         const std::string& fallbackComm)
{
    if (pid == 0) {
        return 0;
    }
    std::string comm;
    // The live name wins. The caller's fallback serves when the process can no longer be read or
    // reports an empty name.
    if (!CProcOs::GetProcComm(pid, comm) || comm.empty()) {
        comm = fallbackComm;
    }
    // Without a name there is no way to choose between the sandbox and the container request
    // below.
    if (comm.empty()) {
        return 0;
    }
    // A VM-sandbox shim: its pod is described by the sandbox pod worker. The
    // name alone proves nothing, any process may choose it.
    vexdnative::Runtime shim;
    if (hlx::CStringUtil::stringStartWith(comm, "vexd-") &&
        vexdnative::ReadRuntime(static_cast<int>(pid), shim)) {
        return 0;
    }

    ICRIBase::StringMap answer;
    bool ok = false;
    {
        // Held over configuration, the request and the reading of the error state, because
        // QueryContainerMetadata uses the same client from the worker thread. The answer is a
        // local map, so everything after this block can run unlocked.
        hlx::CMutexLockUtil guard(m_mtxCri);
        if (!InitAndConfigCriInterfaceLocked(kCriConfigTimeoutSec) || m_pCriInterface == nullptr) {
            return 0;
        }
        if (comm == "pause") {
            ok = m_pCriInterface->InspectPodSandbox(id, answer, kCriInspectTimeoutSec);
            if (ok) {
                // The caller's pid is stored first, so a sandbox whose "info" JSON lacks a usable
                // pid still has one. The container branch has no such default and relies on the
                // JSON.
                info.m_nInitPid = pid;
                info.m_bSandbox = true;
                info.m_strImage = CK8sSettings::PauseImage();
            }
        } else {
            ok = m_pCriInterface->InspectContainer(id, answer, kCriInspectTimeoutSec);
        }
        // The binding's error state is read under this lock; keep it there.
        const std::string* code = ok ? nullptr : Find(answer, "error_code");
        bool parsed = false;
        uint64_t value = code != nullptr ? hlx::CStringUtil::StringToUInt(*code, &parsed, 10) : 0;
        // Success clears the remembered error and code 12 sets it. Any other failure leaves the
        // earlier value standing.
        if (ok) {
            m_nCriLastError = 0;
        } else if (parsed && value == 12) {
            m_nCriLastError = 12;
        }
    }

    if (ok) {
        HLX_LOG(hlx::HLX_LOG_INFO, "suc InspectContainer by container id %s", id.c_str());
        const std::string* v = nullptr;
        if ((v = Find(answer, "container_id")) != nullptr) {
            info.m_strId = *v;
        }
        if ((v = Find(answer, "container_name")) != nullptr) {
            info.m_strName = *v;
        }
        if ((v = Find(answer, "image_id")) != nullptr) {
            info.m_strImageId = *v;
            info.m_strLocalImageId.clear();
        }
        if ((v = Find(answer, "image_name")) != nullptr) {
            info.m_strImage = *v;
        }
        if ((v = Find(answer, "started_at")) != nullptr) {
            bool parsed = false;
            // The runtime gives nanoseconds, and the division drops the fraction:
            // 1700000000123456789 becomes second 1700000000. Text that does not parse leaves the
            // start time as it was.
            uint64_t ns = hlx::CStringUtil::StringToUInt(*v, &parsed, 10);
            if (parsed) {
                info.m_strStartTime = hlx::CTimeUtil(static_cast<time_t>(ns / 1000000000ull))
                                          .ToString("%Y-%m-%dT%H:%M:%SZ");
            }
        }
        if ((v = Find(answer, "info")) != nullptr) {
            std::string sandboxId;
            // The result is ignored on purpose of the flow: whatever fields were filled before a
            // false return are kept, and the pid is tested separately below. The sandbox id is
            // already in info as well, so the local copy is dropped.
            ParseContainerdInfoInspect(*v, sandboxId, info);
        }
        // An exited container has ended: no pid it names is still its own.
        const std::string* state = Find(answer, "state");
        // Must come after the JSON step, which may just have set the pid that is cleared here.
        // Returning now also keeps the mount table of an unrelated process that reuses the number
        // from being read.
        if (state != nullptr && *state == "exited") {
            info.m_nInitPid = 0;
            info.m_bEnded = true;
            return 0;
        }
        if (info.m_nInitPid != 0) {
            ParseContainerdGraphDriverInfo(id, info);
            return info.m_nInitPid;
        }
        failKind = 3;
        return 0;
    }

    // Reached only when the inspection itself failed; the early returns above report nothing.
    // These reports are made for each failure, while the log line further down is rate limited.
    CMtIntf::AddExceptonInfo("docker_proc_failed", 20, false, true);
    const std::string* code = Find(answer, "error_code");
    if (code != nullptr) {
        bool parsed = false;
        uint64_t value = hlx::CStringUtil::StringToUInt(*code, &parsed, 10);
        if (parsed) {
            if (value == 4) {
                failKind = 1;
                CMtIntf::AddExceptonInfo("docker_proc_failed", 21, false, true);
            }
            CMtIntf::AddExceptonInfo("container_info_errno", static_cast<int64_t>(value), false, true);
        }
    }
    const int64_t now = static_cast<int64_t>(time(nullptr));
    static hlx::CMutexUtil s_logLock;
    bool logNow = false;
    {
        hlx::CMutexLockUtil guard(s_logLock);
        // One line per 900 seconds across all container ids: after a line at second 10000 the next
        // may come at 10900. The last test covers a clock set back, which would otherwise silence
        // the log until the old time is reached again. Zero means nothing was logged yet.
        if (m_tCriErrorLogTime == 0 || now >= m_tCriErrorLogTime + kCriErrorLogIntervalSec ||
            now < m_tCriErrorLogTime) {
            m_tCriErrorLogTime = now;
            logNow = true;
        }
    }
    if (logNow) {
        HLX_LOG(hlx::HLX_LOG_WARN, "cri interface get container info error, err_code: %s id: %s",
                code != nullptr ? code->c_str() : "", id.c_str());
    }
    return 0;
}

// Fills info step by step, so false does not mean info is untouched: the sandbox id, pid or
// arguments may already be set. Environment, argument and volume entries are appended, so parsing
// twice into the same info would duplicate them. The final result reports whether m_vecEnvs holds
// anything.
bool DockerContainerParser::ParseContainerdInfoInspect(const std::string& infoJson,
                                                       std::string& sandboxIdOut, DockerInfo& info)
{
    if (infoJson.empty()) {
        return false;
    }
    rapidjson::Document doc;
    // The text "null" is valid JSON but carries no members, so it is treated like a parse failure.
    if (!dcp::ParseJsonBounded(doc, infoJson.c_str(), infoJson.size()) || doc.IsNull()) {
        // The document carries the container's environment, where secrets
        // live: the line names its size, never its text.
        const std::string withheld = "[" + std::to_string(infoJson.size()) + " bytes withheld]";
        HLX_LOG(hlx::HLX_LOG_ERROR,
                "DockerContainerParser::ParseContainerdInfoInspect,  failed to parse doc %s ",
                withheld.c_str());
        return false;
    }

    if (dcp::GetString(doc, "sandboxID", sandboxIdOut)) {
        info.m_strSandboxId = sandboxIdOut;
    } else {
        HLX_LOG(hlx::HLX_LOG_ERROR,
                "DockerContainerParser ParseContainerdInfoInspect, Failed to find sandboxId");
    }

    const rapidjson::Value* v = Member(doc, "pid");
    if (v != nullptr && v->IsNumber()) {
        // Only a value that can be a pid; anything else leaves the pid unknown.
        if (v->IsUint()) {
            info.m_nInitPid = v->GetUint();
        } else if (v->IsDouble() && v->GetDouble() >= 0 && v->GetDouble() < 4294967296.0) {
            info.m_nInitPid = static_cast<uint32_t>(v->GetDouble());
        }
    } else {
        HLX_LOG(hlx::HLX_LOG_ERROR, "DockerContainerParser ParseContainerdInfoInspect, Failed to find pid");
    }

    const rapidjson::Value* spec = Member(doc, "runtimeSpec");
    if (spec == nullptr || !spec->IsObject()) {
        HLX_LOG(hlx::HLX_LOG_WARN,
                "DockerContainerParser ParseContainerdInfoInspect, Failed to find runtimeSpec");
    } else {
        const rapidjson::Value* process = Member(*spec, "process");
        if (process == nullptr || !process->IsObject()) {
            HLX_LOG(hlx::HLX_LOG_ERROR,
                    "DockerContainerParser ParseContainerdInfoInspect, Failed to find runtimeSpec->process");
        } else {
            const rapidjson::Value* env = Member(*process, "env");
            if (env != nullptr && env->IsArray()) {
                for (const auto& e : env->GetArray()) {
                    if (!e.IsString()) {
                        continue;
                    }
                    std::string entry = Str(e);
                    // Only entries matching this test are stored, and they decide the function's
                    // result. The others are still passed to ParseDockerEnv below.
                    if (entry.find("PATH=") != std::string::npos ||
                        entry.find("KUBERNETES_SERVICE_HOST") != std::string::npos) {
                        info.m_vecEnvs.push_back(entry);
                    }
                    // The size test keeps substr from throwing on an entry that has the name but
                    // no "=". For "QPX_CONTAINER_TYPE=job" the stored type is "job"; with nothing
                    // after the "=" it is empty.
                    if (entry.find("QPX_CONTAINER_TYPE") != std::string::npos &&
                        entry.size() >= kContainerTypeValueAt) {
                        info.m_strContainerType = entry.substr(kContainerTypeValueAt);
                    }
                    ParseDockerEnv(entry, info);
                }
            } else {
                HLX_LOG(hlx::HLX_LOG_DETAIL,
                        "DockerContainerParser ParseContainerdInfoInspect, runtimeSpec->process->env not found");
            }

            const rapidjson::Value* args = Member(*process, "args");
            if (args != nullptr && args->IsArray()) {
                for (const auto& a : args->GetArray()) {
                    if (a.IsString()) {
                        info.m_vecArgs.push_back(Str(a));
                    }
                }
            } else {
                HLX_LOG(hlx::HLX_LOG_DETAIL,
                        "DockerContainerParser ParseContainerdInfoInspect, runtimeSpec->process->args not found");
            }

            const rapidjson::Value* caps = Member(*process, "capabilities");
            const rapidjson::Value* permitted = caps != nullptr ? Member(*caps, "permitted") : nullptr;
            if (permitted != nullptr && permitted->IsArray() && !permitted->Empty()) {
                bool first = true;
                for (const auto& c : permitted->GetArray()) {
                    if (!c.IsString()) {
                        continue;
                    }
                    if (!first) {
                        info.m_strCapAdd += ",";
                    }
                    info.m_strCapAdd += Str(c);
                    first = false;
                    // Names are joined whole and never cut. With nine-character names, twelve make
                    // 119 characters and the loop goes on; the thirteenth makes 129, so it stops
                    // there and "cap" is noted in the truncation info, after a "|" if something
                    // else is already listed.
                    if (info.m_strCapAdd.size() > kCapAddLimit) {
                        info.m_strTruncInfo += info.m_strTruncInfo.empty() ? "cap" : "|cap";
                        break;
                    }
                }
            }

            if (!dcp::GetString(*process, "cwd", info.m_strWorkDir)) {
                HLX_LOG(hlx::HLX_LOG_DETAIL,
                        "DockerContainerParser Containerd Info, runtimeSpec->process->cwd not found");
            }
        }

        const rapidjson::Value* annotations = Member(*spec, "annotations");
        if (annotations != nullptr) {
            dcp::GetString(*annotations, "io.kubernetes.product.instance-id", info.m_strInstanceId);
        }
    }

    const rapidjson::Value* config = Member(doc, "config");
    if (config == nullptr || !config->IsObject()) {
        HLX_LOG(hlx::HLX_LOG_WARN, "DockerContainerParser ParseContainerdInfoInspect, Failed to find config");
        // The mounts and the privileged flag live under config, so neither can be read from here
        // on. What was taken from runtimeSpec still counts.
        return !info.m_vecEnvs.empty();
    }
    const rapidjson::Value* mounts = Member(*config, "mounts");
    if (mounts == nullptr || !mounts->IsArray()) {
        HLX_LOG(hlx::HLX_LOG_WARN,
                "DockerContainerParser ParseContainerdInfoInspect, Failed to find config->mounts");
        return false;
    }
    for (const auto& m : mounts->GetArray()) {
        const rapidjson::Value* host = Member(m, "host_path");
        const rapidjson::Value* dest = Member(m, "container_path");
        // A mount is recorded only when both paths are strings; otherwise it is skipped and the
        // loop continues.
        if (host != nullptr && host->IsString() && dest != nullptr && dest->IsString()) {
            DockerMapVolume vol;
            vol.m_strSource = Str(*host);
            vol.m_strDestination = Str(*dest);
            info.m_vecVolumes.push_back(vol);
        }
    }
    const rapidjson::Value* linux = Member(*config, "linux");
    const rapidjson::Value* security = linux != nullptr ? Member(*linux, "security_context") : nullptr;
    const rapidjson::Value* privileged = security != nullptr ? Member(*security, "privileged") : nullptr;
    // Each level may be missing, so the lookups chain through null. Without a boolean at the end
    // the flag keeps its earlier value.
    if (privileged != nullptr && privileged->IsBool()) {
        info.m_bPrivileged = privileged->GetBool();
    }
    return !info.m_vecEnvs.empty();
}

// Needs the init pid in info, so it runs after the JSON step. The id is only checked for being
// empty; the lookup goes by pid. True means both the file system type and the upper directory are
// known.
bool DockerContainerParser::ParseContainerdGraphDriverInfo(const std::string& id, DockerInfo& info)
{
    if (id.empty() || info.m_nInitPid == 0) {
        return false;
    }
    std::string text;
    if (!CProcOs::GetMountInfo(info.m_nInitPid, text)) {
        HLX_LOG(hlx::HLX_LOG_WARN, "ParseContainerdGraphDriverInfo failed to get mountinfo of process %d",
                static_cast<int>(info.m_nInitPid));
        return false;
    }
    for (const std::string& line : hlx::CStringUtil::stringSplit(text, "\n", false)) {
        // In a mountinfo line " - " ends the per-mount fields; the file system type, source and
        // super options follow it. Requiring both directory options picks out overlay mounts that
        // have a writable layer.
        size_t sep = line.find(" - ");
        if (sep == std::string::npos || line.find("upperdir=") == std::string::npos ||
            line.find("lowerdir=") == std::string::npos) {
            continue;
        }
        // Only the overlay mounted at "/" is the container's root: a process
        // in the host's mount namespace sees other containers' overlays too,
        // and their upper directories are not its own.
        std::vector<std::string> fields = hlx::CStringUtil::stringSplit(line.substr(0, sep), " ", false);
        // The fifth field is the mount point, so at least five fields must exist before index 4 is
        // read.
        if (fields.size() < 5 || fields[4] != "/") {
            continue;
        }
        std::string rest = line.substr(sep + 3);
        size_t blank = rest.find(' ');
        // For "overlay overlay rw,lowerdir=/a:/b,upperdir=/c,workdir=/d" the type is "overlay",
        // the text before the first blank. Splitting at commas gives "overlay overlay rw",
        // "lowerdir=/a:/b", "upperdir=/c" and so on, and the third piece yields "/c" once its
        // nine-character prefix is removed.
        info.m_strFsType = rest.substr(0, blank);
        std::vector<std::string> pieces = hlx::CStringUtil::stringSplit(rest, ",", true);
        // Only the first ten pieces are searched. An upper directory listed later is not picked
        // up, and the function then depends on what info already held.
        for (size_t i = 0; i < pieces.size() && i < kUpperDirSearchPieces; ++i) {
            if (hlx::CStringUtil::stringStartWith(pieces[i], "upperdir=")) {
                info.m_strUpperDir = pieces[i].substr(9);
                break;
            }
        }
        // The first matching root overlay settles the matter, even when no upper directory was
        // taken from it.
        break;
    }
    return !info.m_strFsType.empty() && !info.m_strUpperDir.empty();
}
