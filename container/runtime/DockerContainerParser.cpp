/*
 * Finds out which container engine the host runs and through which socket to reach it, and
 * remembers the answer in m_nWorkMode. CheckDockerWork drives the probe: the kubelet's command
 * line and config file come first, then the well-known socket paths, and GetCriEndPoint later
 * turns the remembered mode into a CRI address. IsSysSupportDocker has to succeed beforehand,
 * because the probe compares the kernel version it stores. Two further readers take the cgroup
 * mount points from the process's own mountinfo, once per process, into static members shared by
 * all parser objects.
 */
#include "container/runtime/DockerContainerParser.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "container/common/JsonRead.h"
#include "container/runtime/DockerContainerParser_Engine.h"
#include "host/HlxLog.h"
#include "host/HlxProcessUtil.h"
#include "host/HlxUtil.h"
#include "proc/Proc_linux.h"

using hlx::CStringUtil;

std::string DockerContainerParser::dockerAPISocket = "/var/run/docker.sock";
std::string DockerContainerParser::tarnAPISocket = "/var/run/tarnd.sock";
std::string DockerContainerParser::criAPIDockerSocket = "unix:///var/run/dockershim.sock";
std::string DockerContainerParser::m_strCriTarnSocket = "/var/run/tarncri.sock";
std::string DockerContainerParser::m_strCriContainerdSocket = "/var/run/containerd/containerd.sock";
std::string DockerContainerParser::m_strCriCriOSocket = "/var/run/crio/crio.sock";
std::string DockerContainerParser::m_strCriK3sSocket = "/run/k3s/containerd/containerd.sock";
std::string DockerContainerParser::m_strDefaultK8sRuntimeEndpoint;
std::string DockerContainerParser::m_strCgroupV2Root;
std::string DockerContainerParser::m_strCgroupV1Root;
bool DockerContainerParser::m_bCgroupV2Enable = false;
void (*DockerContainerParser::m_pfnSetEnableProc)(bool) = nullptr;

// The zero in m_tLastRuntimeCheck lets the first probe run at once, and the zero in
// m_ulDockerInfoTime means the engine version has not been read yet.
DockerContainerParser::DockerContainerParser()
    : m_setCgroupSubsystems{"cpu", "cpuacct", "memory", "cpuset", "blkio", "devices"},
      m_tQueryMapReset(0),
      m_bK8sInited(false),
      m_bHelmClusterInfo(false),
      m_bKubeletClusterId(false),
      m_setExcludedFsTypes{"overlay", "ext3", "ext4"},
      m_setIgnoredLabelKeys{"pod-template-generation", "controller-revision-hash",
                            "pod-template-hash", "statefulset.kubernetes.io/pod-name"},
      m_nWorkMode(kWorkModeNone),
      m_pK8sCriInterface(nullptr),
      m_pCriInterface(nullptr),
      m_nKernelVersion(0),
      m_ulDockerInfoTime(0),
      m_bEnableProcKill(false),
      m_tLastRuntimeCheck(0),
      m_tLastK8sInit(0),
      m_pCriLoader(nullptr),
      m_pCriModule(nullptr),
      m_nCriInitError(0),
      m_nCriLastError(0),
      m_bDockerWithCri(false)
{
    // Copied once, so a default assigned later does not reach this object.
    // ProcessK8sRuntimeEndpoint replaces the copy when the kubelet names a working socket.
    m_strK8sRuntimeEndpoint = m_strDefaultK8sRuntimeEndpoint;
}

// The CRI loader and module live for the process (the library cannot be
// unloaded safely while its threads may still run), so nothing is released.
DockerContainerParser::~DockerContainerParser() = default;

namespace {

const uint64_t kDockerInfoMemoryMs = 10800000;  // the engine version is re-read every 3 hours
const int64_t kRuntimeProbeGapSec = 7200;
// The shorter wait applies once a container has been seen while no engine was known, since an
// engine must then be close to answering.
const int64_t kLateRuntimeProbeGapSec = 60;

// One-time state of the two cgroup readers. They may be reached first from
// several threads through the cgroup lookup, so both run under one lock and
// publish with release/acquire.
std::mutex g_mtxCgroupInit;
std::atomic<bool> g_bCgroupV2Checked(false);
std::atomic<bool> g_bCgroupRootsRead(false);
// The unsupported-version line is written once per process.
std::atomic<bool> g_bUnsupportedVersionLogged(false);

// 0 means that there is no process utility; both cgroup readers treat it like an unreadable
// mountinfo.
uint32_t CurrentPid()
{
    hlx::IProcessUtil* util = hlx::GetProcessUtil();
    return util != nullptr ? util->GetCurrentPid() : 0;
}

// The file-system type of a mountinfo line: the text after " - ".
std::string FsTypeAfterSeparator(const std::string& line, size_t len)
{
    // The number of optional fields before the separator varies from line to line, so the type is
    // found by searching for the separator and not by counting fields.
    size_t pos = line.find(" - ");
    if (pos == std::string::npos) {
        return std::string();
    }
    return line.substr(pos + 3, len);
}

// Field 5 (the mount point) of a mountinfo line.
bool MountPointOf(const std::string& line, std::string& mountPoint)
{
    // In "36 35 0:30 / /sys/fs/cgroup rw" the fifth field, index 4, is "/sys/fs/cgroup".
    std::vector<std::string> fields = CStringUtil::stringSplit(line, " ", true);
    if (fields.size() < 5) {
        return false;
    }
    mountPoint = fields[4];
    return true;
}

// Assigning an equal value would still be a write that a concurrent reader
// races with; the roots only ever get the same text again.
void SetIfDifferent(std::string& target, const std::string& value)
{
    if (target != value) {
        target = value;
    }
}

}  // namespace

bool DockerContainerParser::IsSysSupportDocker()
{
    struct utsname uts;
    if (uname(&uts) != 0) {
        HLX_LOG(hlx::HLX_LOG_WARN,
                "cann't get linux os info in docker info module, the docker info collect not support!");
        return false;
    }
    unsigned major = 0, minor = 0, patch = 0;
    // All three numbers must be there: "5.10.0-8-amd64" is accepted, "5.10-custom" stops after two
    // and is refused.
    if (sscanf(uts.release, "%u.%u.%u", &major, &minor, &patch) < 3) {
        HLX_LOG(hlx::HLX_LOG_INFO, "invalid kernel release %s, the docker info collect not support!",
                uts.release);
        return false;
    }
    // Major and minor are packed into one number that sorts by version: 3.7 gives 775 and is
    // refused, 3.8 gives 776 and passes, 5.10 gives 1290. ProbeRuntime compares against the same
    // packing.
    uint32_t version = major * 256 + minor;
    if (version <= 775) {
        HLX_LOG(hlx::HLX_LOG_INFO, "kenrel %s earlier than 3.8, the docker info collect not support!",
                uts.release);
        return false;
    }
    // Matches the usual 64-bit machine names, such as "x86_64" and "aarch64", without listing
    // them.
    if (strstr(uts.machine, "64") == nullptr) {
        HLX_LOG(hlx::HLX_LOG_INFO, "machine %s, 64bit only, the docker info collect not support!",
                uts.machine);
        return false;
    }
    m_nKernelVersion = version;
    return true;
}

// Tells that a socket file exists at the path, not that an engine answers on it: nothing connects
// here. A regular file or directory of that name is refused.
bool DockerContainerParser::CheckRuntimeSocket(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool DockerContainerParser::CheckDockerWork(std::string& socket, bool containerSeen)
{
    // Read before the probe, which changes the mode itself; comparing the two tells a new
    // discovery from an engine that was already known.
    const uint32_t before = m_nWorkMode.load();
    const bool found = ProbeRuntime(socket, containerSeen);
    if (!found && containerSeen) {
        // Keeps TakeLateEngineScan probing on later calls, even if no further container is
        // reported.
        m_bContainerSeenNoEngine.store(true);
    }
    // Found outside a rescan: what the runtime already runs was never scanned.
    if (found && before == kWorkModeNone && !m_bInRescan) {
        m_bLateEngineScan.store(true);
    }
    return found;
}

// Answers true once per discovery, because the exchange clears the flag as it reads it. The caller
// that gets true has to do the scan, as the next call answers false.
bool DockerContainerParser::TakeLateEngineScan()
{
    if (m_nWorkMode.load() == kWorkModeNone && m_bContainerSeenNoEngine.load()) {
        std::string socket;
        CheckDockerWork(socket, true);  // probes only when the minute is up
    }
    return m_bLateEngineScan.exchange(false);
}

bool DockerContainerParser::ProbeRuntime(std::string& socket, bool containerSeen)
{
    // A mode that has been found is kept: from then on this switch answers with the fixed path of
    // that mode, without a look at the disk or the kubelet.
    switch (m_nWorkMode) {
    case kWorkModeDocker: socket = dockerAPISocket; return true;
    case kWorkModeTarn: socket = tarnAPISocket; return true;
    case kWorkModeContainerd: socket = m_strCriContainerdSocket; return true;
    case kWorkModeCriO: socket = m_strCriCriOSocket; return true;
    case kWorkModeTarnCri: socket = m_strCriTarnSocket; return true;
    case kWorkModeK3s: socket = m_strCriK3sSocket; return true;
    default: break;
    }

    int64_t now = static_cast<int64_t>(time(nullptr));
    // With the last probe at 100000, a plain call waits until 107200, but one with containerSeen
    // set waits only until 100060. The first comparison lets the initial value 0 through.
    if (m_tLastRuntimeCheck > kRuntimeProbeGapSec && now < m_tLastRuntimeCheck + kRuntimeProbeGapSec &&
        (!containerSeen || now < m_tLastRuntimeCheck + kLateRuntimeProbeGapSec)) {
        return false;
    }
    // Stored before the outcome is known, so a failed probe starts the waiting time as well.
    m_tLastRuntimeCheck = now;

    uint32_t mode = kWorkModeNone;
    if (CheckK8sContainerRuntime(mode, socket) && mode != kWorkModeNone) {
        m_nWorkMode = mode;
        // Docker's socket beside a CRI runtime means both may run containers, which the single
        // mode value cannot express.
        if (IsCriMode(mode) && CheckRuntimeSocket(dockerAPISocket)) {
            m_bDockerWithCri = true;
        }
        return true;
    }

    // The kubelet check can fill in Docker's path and still answer false, so its leftover is
    // dropped before the sockets are tried.
    socket.clear();
    if (CheckRuntimeSocket(dockerAPISocket)) {
        socket = dockerAPISocket;
        std::string version;
        if (!GetDockerVersion(version)) {
            return false;  // an engine that is there but unusable ends the probe
        }
        m_nWorkMode = kWorkModeDocker;
        HLX_LOG(hlx::HLX_LOG_INFO, "container mode: docker, version: %s", version.c_str());
        return true;
    }
    if (CheckRuntimeSocket(tarnAPISocket)) {
        m_nWorkMode = kWorkModeTarn;
        socket = tarnAPISocket;
        HLX_LOG(hlx::HLX_LOG_INFO, "container mode: tarn");
        return true;
    }
    // 777 is 3 * 256 + 9, so 3.9 stops here and 3.10, which is 778, goes on. A version still at 0,
    // because IsSysSupportDocker has not succeeded, stops here too.
    if (m_nKernelVersion <= 777) {
        return false;  // no CRI runtime before 3.10 unless the kubelet names one
    }
    struct Candidate {
        const std::string* path;
        uint32_t mode;
        const char* line;
    };
    // The order is the priority: on a host with several of these sockets the first one in the
    // table decides the mode.
    const Candidate candidates[] = {
        {&m_strCriContainerdSocket, kWorkModeContainerd, "container mode: containerd"},
        {&m_strCriTarnSocket, kWorkModeTarnCri, "container mode: tarncri"},
        {&m_strCriCriOSocket, kWorkModeCriO, "container mode: crio"},
        {&m_strCriK3sSocket, kWorkModeK3s, "container mode: k3s"},
    };
    for (const Candidate& c : candidates) {
        if (CheckRuntimeSocket(*c.path)) {
            m_nWorkMode = c.mode;
            socket = *c.path;
            HLX_LOG(hlx::HLX_LOG_INFO, "%s", c.line);
            return true;
        }
    }
    return false;
}

// Answers whether the engine is new enough, and gives its version. Pass version in empty: a failed
// request leaves it as it came, and the checks below would then judge the caller's old text.
bool DockerContainerParser::GetDockerVersion(std::string& version)
{
    uint64_t t = dcp::TickNow();
    // An answer without a readable version is remembered too, so an empty m_strDockerVersion can
    // be served from here until the three hours are over.
    if (m_ulDockerInfoTime != 0 && t <= m_ulDockerInfoTime + kDockerInfoMemoryMs) {
        version = m_strDockerVersion;
    } else {
        dcp::EngineAnswer a = dcp::EngineGet("/info", dockerAPISocket, 2000, 2000);
        if (!a.Success()) {
            HLX_LOG(hlx::HLX_LOG_ERROR, "GetDockerVersion failed to get docker info");
        } else {
            rapidjson::Document doc;
            if (!dcp::ParseJson(a.body, doc) || doc.IsNull() || !doc.IsObject()) {
                HLX_LOG(hlx::HLX_LOG_ERROR, "GetDockerVersion failed to parse doc %s ", a.body.c_str());
            } else {
                if (dcp::GetString(doc, "ServerVersion", version)) {
                    m_strDockerVersion = version;
                }
            }
        }
        HLX_LOG(hlx::HLX_LOG_INFO, "get docker info, ret: %s", version.c_str());
        // Answers are remembered, failed requests not: an engine that is still
        // starting (its socket there, its API not yet served) would otherwise
        // stay unseen for 3 hours. Only the runtime probe asks, at its own pace.
        if (a.Success()) {
            m_ulDockerInfoTime = t;
        }
    }

    if (version.empty()) {
        HLX_LOG(hlx::HLX_LOG_DETAIL, "failed get docker info, docker version");
        return false;
    }
    std::string text = CStringUtil::stringTrimmed(version);
    // Skips a prefix in front of the number, so "v20.10.7" is parsed as "20.10.7". Text without a
    // digit becomes empty and fails the scan below.
    size_t digit = 0;
    while (digit < text.size() && !isdigit(static_cast<unsigned char>(text[digit]))) {
        ++digit;
    }
    text.erase(0, digit);
    unsigned nVer = 0, nSubVer = 0;
    // The suppressed last item is not counted by sscanf, so two is the full count and "20.10"
    // passes as well as "20.10.7".
    if (sscanf(text.c_str(), "%u.%u.%*s", &nVer, &nSubVer) < 2) {
        HLX_LOG(hlx::HLX_LOG_INFO, "unknow docker version %s", version.c_str());
        return false;
    }
    // 1.12 is the first accepted 1.x version: 1.11.2 is refused, 1.12.0 passes on its minor number
    // and 20.10.7 on its major number.
    if (nVer > 1 || nSubVer > 11) {
        return true;
    }
    if (!g_bUnsupportedVersionLogged.exchange(true)) {
        HLX_LOG(hlx::HLX_LOG_INFO, "unsupport docker version %s, nVer %u, nSubVer %u", version.c_str(),
                nVer, nSubVer);
    }
    return false;
}

// True means that the kubelet named an endpoint whose socket exists and whose name is known. Mode
// and socket can be filled in on false too, so the caller must look at the result first.
bool DockerContainerParser::CheckK8sContainerRuntime(uint32_t& mode, std::string& socket)
{
    std::vector<uint32_t> pids = GetProcIdByName("kubelet");
    if (pids.empty()) {
        return false;
    }
    hlx::IProcessUtil* util = hlx::GetProcessUtil();
    if (util == nullptr) {
        return false;
    }
    bool result = false;
    // The pod worker's thread reads the CA file under m_mtxK8sInfo (node
    // context): work on a copy and write it back under that lock.
    std::string caFile;
    {
        hlx::CMutexLockUtil lock(m_mtxK8sInfo);
        caFile = m_strK8sCaFile;
    }
    const std::string caFileBefore = caFile;
    auto tryRuntimeEndpoint = [&](const std::string& ep) {
        // The name tests run in this order and stop at the first match. A k3s endpoint,
        // "/run/k3s/containerd/containerd.sock", contains "containerd.sock" and so counts as
        // containerd, with its real path kept for GetCriEndPoint.
        if (ProcessK8sRuntimeEndpoint(ep, "containerd.sock", kWorkModeContainerd, "containerd", "", mode,
                                      socket) ||
            ProcessK8sRuntimeEndpoint(ep, "tarncri.sock", kWorkModeTarnCri, "tarncri", m_strCriTarnSocket,
                                      mode, socket) ||
            ProcessK8sRuntimeEndpoint(ep, "crio.sock", kWorkModeCriO, "crio", m_strCriCriOSocket, mode,
                                      socket)) {
            result = true;
        }
    };
    for (uint32_t pid : pids) {
        std::string cmdline = util->GetProcessCmdLine(pid);
        if (cmdline.empty()) {
            continue;
        }
        // This flag alone leaves result false, so ProbeRuntime goes on to check Docker's socket
        // and version itself. An endpoint accepted further on replaces the mode.
        if (CStringUtil::stringContains(cmdline, "--container-runtime=docker")) {
            mode = kWorkModeDocker;
            socket = dockerAPISocket;
        }
        std::vector<std::string> tokens = CStringUtil::stringSplit(cmdline, " ", false);
        for (size_t i = 0; i < tokens.size(); ++i) {
            const std::string& tok = tokens[i];
            std::string configPath;
            bool isConfig = false;
            if (CStringUtil::stringStartWith(tok, "--client-ca-file=")) {
                // The option replaces any earlier value, including one from a config file, and is
                // taken without testing that the file exists.
                caFile = tok.substr(strlen("--client-ca-file="));
            } else if (CStringUtil::stringStartWith(tok, "--container-runtime-endpoint=")) {
                std::string ep = tok.substr(strlen("--container-runtime-endpoint="));
                HLX_LOG(hlx::HLX_LOG_INFO, "K8s parse runtime endpoint %s ", ep.c_str());
                tryRuntimeEndpoint(ep);
            } else if (CStringUtil::stringStartWith(tok, "--containerd=")) {
                std::string ep = tok.substr(strlen("--containerd="));
                HLX_LOG(hlx::HLX_LOG_INFO, "K8s parse containerd endpoint %s ", ep.c_str());
                if (ProcessK8sRuntimeEndpoint(ep, "containerd.sock", kWorkModeContainerd, "containerd", "",
                                              mode, socket)) {
                    result = true;
                }
            } else if (tok == "--config") {
                // A following option is examined as a token of its own.
                if (i + 1 < tokens.size() && !CStringUtil::stringStartWith(tokens[i + 1], "--")) {
                    // The path is a token of its own here, so the index moves past it and the loop
                    // does not examine it again.
                    configPath = tokens[++i];
                    isConfig = true;
                }
            } else if (CStringUtil::stringStartWith(tok, "--config=")) {
                configPath = tok.substr(strlen("--config="));
                isConfig = true;
            }
            if (!isConfig) {
                continue;
            }
            configPath = CStringUtil::stringTrimmed(configPath);
            if (configPath.empty() || !hlx::CFileUtil::IsFile(configPath)) {
                continue;
            }
            std::list<std::string> lines;
            hlx::CFileUtil::ReadFileLineToList(configPath, lines, 1048576);
            if (lines.empty()) {
                continue;
            }
            std::string value;
            // An endpoint already accepted from the command line is not overridden by the config
            // file; value is left untouched when the key is missing.
            if (!result && ReadKubeletConfigValue(lines, "containerRuntimeEndpoint", value)) {
                HLX_LOG(hlx::HLX_LOG_INFO, "K8s parse runtime endpoint from config %s", value.c_str());
                tryRuntimeEndpoint(value);
            }
            if (caFile.empty() && ReadKubeletConfigValue(lines, "clientCAFile", value)) {
                caFile = value;
                // A missing file is dropped again, leaving caFile empty so that another config
                // file or kubelet process can still supply one.
                if (!hlx::CFileUtil::IsFile(caFile)) {
                    caFile.clear();
                }
            }
        }
    }
    if (caFile != caFileBefore) {
        hlx::CMutexLockUtil lock(m_mtxK8sInfo);
        m_strK8sCaFile = caFile;
    }
    return result;
}

// Scans line by line instead of parsing YAML: indentation is trimmed away, so a nested key of the
// same name matches too, and the first match decides. On false value is unchanged.
bool DockerContainerParser::ReadKubeletConfigValue(const std::list<std::string>& lines,
                                                   const std::string& key, std::string& value)
{
    for (const std::string& raw : lines) {
        std::string line = CStringUtil::stringTrimmed(raw);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        if (CStringUtil::stringTrimmed(line.substr(0, colon)) != key) {
            continue;
        }
        std::string v = CStringUtil::stringTrimmed(line.substr(colon + 1));
        if (v.empty()) {
            return false;  // the key is there without a value: the search ends
        }
        // Inside quotes a "#" belongs to the value, and whatever follows the closing quote is
        // dropped. Without a closing quote the text is kept as it is.
        if (v[0] == '"' || v[0] == '\'') {
            size_t close = v.find(v[0], 1);
            if (close != std::string::npos) {
                v = v.substr(1, close - 1);
            }
        } else {
            // Unquoted text ends at a "#": "/run/a.sock # local" gives "/run/a.sock". A value that
            // is all comment becomes empty and ends the search with false.
            size_t hash = v.find('#');
            if (hash != std::string::npos) {
                v = CStringUtil::stringTrimmed(v.substr(0, hash));
            }
        }
        if (v.empty()) {
            return false;
        }
        value = v;
        return true;
    }
    return false;
}

// Accepts an endpoint if its socket exists and socketName occurs somewhere in its path. The
// outputs and the stored endpoint are written after all tests, so a refused endpoint leaves an
// earlier match intact.
bool DockerContainerParser::ProcessK8sRuntimeEndpoint(const std::string& endpoint,
                                                      const std::string& socketName,
                                                      uint32_t modeValue, const std::string& modeName,
                                                      const std::string& fixedSocket, uint32_t& mode,
                                                      std::string& socket)
{
    std::string path = endpoint;
    if (CStringUtil::stringStartWith(path, "unix://")) {
        path.erase(0, strlen("unix://"));
    }
    if (path.empty() || socketName.empty() || !CheckRuntimeSocket(path) ||
        path.find(socketName) == std::string::npos) {
        return false;
    }
    mode = modeValue;
    // With a fixedSocket the caller gets that path, while the member below still records the one
    // the kubelet named. It is stored without the scheme, which GetCriEndPoint puts back.
    socket = fixedSocket.empty() ? path : fixedSocket;
    m_strK8sRuntimeEndpoint = path;
    HLX_LOG(hlx::HLX_LOG_INFO, "container mode (k8s): %s", modeName.c_str());
    return true;
}

// Pass url in empty: a case that finds no socket leaves it alone, and the result is judged by
// whether url holds text. With no engine known, an empty url gives false.
bool DockerContainerParser::GetCriEndPoint(std::string& url)
{
    switch (m_nWorkMode) {
    case kWorkModeDocker:
        // Docker itself is not reached through CRI, so an address exists here only while the
        // shim's own socket does; the tarn case works the same way.
        if (CheckRuntimeSocket("/var/run/dockershim.sock")) {
            url = criAPIDockerSocket;
        }
        break;
    case kWorkModeTarn:
        if (CheckRuntimeSocket("/var/run/tarncri.sock")) {
            url = "unix:///var/run/tarncri.sock";
        }
        break;
    case kWorkModeTarnCri: url = "unix:///var/run/tarncri.sock"; break;
    case kWorkModeContainerd:
        // The kubelet's endpoint goes first, as it may lie outside the default path. It is tested
        // again because the socket can have gone since the probe.
        if (CheckRuntimeSocket(m_strK8sRuntimeEndpoint)) {
            url = "unix://" + m_strK8sRuntimeEndpoint;
        } else if (CheckRuntimeSocket(m_strCriContainerdSocket)) {
            // Nothing names an endpoint: the socket the runtime was found at.
            url = "unix://" + m_strCriContainerdSocket;
        }
        break;
    case kWorkModeCriO: url = "unix:///var/run/crio/crio.sock"; break;
    case kWorkModeK3s: url = "unix:///run/k3s/containerd/containerd.sock"; break;
    default: break;
    }
    return !url.empty();
}

bool DockerContainerParser::IsCGroupV2Enable()
{
    if (g_bCgroupV2Checked.load(std::memory_order_acquire)) {
        return m_bCgroupV2Enable;
    }
    std::lock_guard<std::mutex> guard(g_mtxCgroupInit);
    // A second look under the lock: another thread may have finished the work while this one
    // waited. The mutex is not recursive, so neither cgroup reader may call the other while
    // holding it.
    if (g_bCgroupV2Checked.load(std::memory_order_relaxed)) {
        return m_bCgroupV2Enable;
    }
    uint32_t pid = CurrentPid();
    std::string text;
    if (pid == 0 || !CProcOs::GetMountInfo(pid, text)) {
        HLX_LOG(hlx::HLX_LOG_WARN, "CGroupV2Enable Failed to get mountinfo of process %d",
                static_cast<int>(pid));
    } else {
        for (const std::string& line : CStringUtil::stringSplit(text, "\n", false)) {
            if (FsTypeAfterSeparator(line, 7) != "cgroup2") {
                continue;
            }
            std::string mountPoint;
            // The first cgroup2 line settles the root, and the loop ends there even if that line
            // has no readable mount point.
            if (MountPointOf(line, mountPoint)) {
                SetIfDifferent(m_strCgroupV2Root, mountPoint);
            }
            break;
        }
        // A cgroup2 mount is not enough: its root must also contain the cgroup.controllers file,
        // which the version 2 hierarchy provides.
        if (!m_strCgroupV2Root.empty() && hlx::CFileUtil::IsFile(m_strCgroupV2Root + "/cgroup.controllers")) {
            m_bCgroupV2Enable = true;
            HLX_LOG(hlx::HLX_LOG_INFO, "CGroup V2 enable, cgroup root: %s", m_strCgroupV2Root.c_str());
        }
    }
    // Stored last, so a thread that sees the flag without taking the lock also sees the root and
    // the result. It is set after a failed read as well, which fixes the answer at false with no
    // retry.
    g_bCgroupV2Checked.store(true, std::memory_order_release);
    return m_bCgroupV2Enable;
}

// The result is true even when mountinfo could not be read or a hierarchy is not mounted, so
// callers have to test the root strings themselves.
bool DockerContainerParser::GetCGroupRootPath()
{
    if (g_bCgroupRootsRead.load(std::memory_order_acquire)) {
        return true;
    }
    std::lock_guard<std::mutex> guard(g_mtxCgroupInit);
    if (g_bCgroupRootsRead.load(std::memory_order_relaxed)) {
        return true;
    }
    uint32_t pid = CurrentPid();
    std::string text;
    if (pid == 0 || !CProcOs::GetMountInfo(pid, text)) {
        HLX_LOG(hlx::HLX_LOG_WARN, "Failed to get mountinfo of process %d", static_cast<int>(pid));
    } else {
        std::string v1, v2;
        for (const std::string& line : CStringUtil::stringSplit(text, "\n", false)) {
            // Seven characters tell the two types apart: "cgroup2 cgroup2 rw" gives "cgroup2",
            // while "cgroup cgroup rw,devices" gives "cgroup " with its trailing blank, which is
            // why the comparison below has one.
            std::string type = FsTypeAfterSeparator(line, 7);
            std::string mountPoint;
            if (type == "cgroup2") {
                if (MountPointOf(line, mountPoint)) {
                    v2 = mountPoint;
                }
            } else if (type == "cgroup " && line.find("cgroup/devices") != std::string::npos) {
                // Version 1 mounts each controller group separately; the devices mount, such as
                // "/sys/fs/cgroup/devices", is the one kept as the version 1 root.
                if (MountPointOf(line, mountPoint)) {
                    v1 = mountPoint;
                }
            }
            if (!v1.empty() && !v2.empty()) {
                break;
            }
        }
        // A type that was not found leaves its root as it was, so a value stored by
        // IsCGroupV2Enable is not wiped.
        if (!v2.empty()) {
            SetIfDifferent(m_strCgroupV2Root, v2);
        }
        if (!v1.empty()) {
            SetIfDifferent(m_strCgroupV1Root, v1);
        }
    }
    HLX_LOG(hlx::HLX_LOG_INFO, "GetCgroup root, cgroup v1: %s, cgroup v2: %s", m_strCgroupV1Root.c_str(),
            m_strCgroupV2Root.c_str());
    g_bCgroupRootsRead.store(true, std::memory_order_release);
    return true;
}

// Without a process utility the list is empty, which CheckK8sContainerRuntime takes as no kubelet
// on this host.
std::vector<uint32_t> DockerContainerParser::GetProcIdByName(const std::string& name)
{
    std::vector<uint32_t> pids;
    hlx::IProcessUtil* util = hlx::GetProcessUtil();
    if (util == nullptr) {
        return pids;
    }
    if (util->IsCommNameMode()) {
        // Linux keeps at most 15 characters of a process's comm name, so a longer name has to be
        // cut the same way to match; "kubelet" is short enough to stay whole.
        util->GetPidsByCommName(name.substr(0, 15), pids, 0, 10, nullptr);
    } else {
        util->GetPidsByName(name, pids, 10, 0);
    }
    return pids;
}
