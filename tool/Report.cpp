#include "tool/Report.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <memory>

#include "container/processor/DockerProcessor.h"
#include "proc/ProcMng.h"
#include "proc/Proc_linux.h"

namespace {

// Only the processor's own path fills the record's field; every container
// process has one (its pid namespace's NStgid).
uint32_t PidInContainer(const CProcInfo* rec)
{
    if (rec->m_nContainerPid != 0) {
        return rec->m_nContainerPid;
    }
    CDockerProcessor* proc = CSingleton<CDockerProcessor>::m_pInstance;
    uint32_t sid = 0;
    return proc != nullptr ? proc->m_parser.GetContainerPid(rec->m_nPid, sid) : 0;
}

}  // namespace

namespace report {

std::string TimeText(uint64_t epochSeconds)
{
    if (epochSeconds == 0) {
        return "-";
    }
    time_t t = static_cast<time_t>(epochSeconds);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[32];
    time_t now = time(nullptr);
    if (now - t < 86400 && now >= t) {
        strftime(buf, sizeof(buf), "%H:%M:%S", &tmv);
    } else {
        strftime(buf, sizeof(buf), "%Y-%m-%d", &tmv);
    }
    return buf;
}

std::string IsoTime(uint64_t epochSeconds)
{
    if (epochSeconds == 0) {
        return "";
    }
    time_t t = static_cast<time_t>(epochSeconds);
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tmv);
    return buf;
}

std::string ShortId(const std::string& id)
{
    return id.size() > 12 ? id.substr(0, 12) : id;
}

namespace {

// Length of the UTF-8 sequence starting at s[i], 0 when it is not one.
size_t Utf8Length(const std::string& s, size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return n;
}

}  // namespace

std::string Printable(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = Utf8Length(text, i);
        if (n == 0 || c < 0x20 || c == 0x7F) {
            out += '?';
            ++i;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

std::string Cut(const std::string& text, size_t width)
{
    if (width == 0) {
        return text;
    }
    size_t cols = 0;
    std::mbstate_t state{};
    for (size_t i = 0; i < text.size();) {
        size_t n = Utf8Length(text, i);
        int w = 1;
        if (n > 1) {
            wchar_t wc = 0;
            if (std::mbrtowc(&wc, text.data() + i, n, &state) == n) {
                w = wcwidth(wc);
                w = w < 0 ? 1 : w;
            }
            state = std::mbstate_t{};
        }
        n = n == 0 ? 1 : n;
        if (cols + static_cast<size_t>(w) > width) {
            return text.substr(0, i);
        }
        cols += static_cast<size_t>(w);
        i += n;
    }
    return text;
}

size_t TerminalWidth()
{
    struct winsize ws;
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    const char* columns = getenv("COLUMNS");
    if (columns != nullptr) {
        char* end = nullptr;
        long v = strtol(columns, &end, 10);
        if (end != columns && *end == '\0' && v > 0 && v < INT_MAX) {
            return static_cast<size_t>(v);
        }
    }
    return 0;
}

std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

Json::Value BodyJson(const std::string& body)
{
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value v;
    std::string err;
    if (!body.empty() && reader->parse(body.data(), body.data() + body.size(), &v, &err)) {
        return v;
    }
    return Json::Value(body);
}

std::string UserOf(CProcInfo* rec)
{
    if (rec->m_pExtInfo == nullptr) {
        return "?";
    }
    CProcStrInfo names;
    CProcOs::GetProcStrInfo(rec->m_pExtInfo, names);
    if (!names.m_strUser.empty()) {
        return names.m_strUser;
    }
    return rec->m_pExtInfo->m_nUid >= 0 ? std::to_string(rec->m_pExtInfo->m_nUid) : "?";
}

std::string TtyOf(CProcInfo* rec)
{
    if (rec->m_pExtInfo == nullptr || rec->m_pExtInfo->m_strTty.empty()) {
        return "-";
    }
    const std::string& t = rec->m_pExtInfo->m_strTty;
    return t.compare(0, 5, "/dev/") == 0 ? t.substr(5) : t;
}

std::string ContainerOf(CProcInfo* rec)
{
    if (rec->m_strContainerId.empty()) {
        return "-";
    }
    std::string c = ShortId(rec->m_strContainerId);
    if (!rec->m_strContainerName.empty()) {
        c += "/" + rec->m_strContainerName;
    }
    return c;
}

Json::Value ContainerJson(const DockerInfo& d)
{
    Json::Value c(Json::objectValue);
    c["id"] = d.m_strId;
    c["name"] = d.m_strName;
    c["image"] = d.m_strImage;
    c["image_id"] = d.m_strImageId;
    c["init_pid"] = d.m_nInitPid;
    c["process_count"] = d.m_nProcCount;
    c["ip"] = d.m_strIp;
    c["hostname"] = d.m_strHostName;
    c["start_time"] = d.m_strStartTime;
    c["net_ns"] = static_cast<Json::Int64>(d.m_llNsNum);
    c["mnt_ns"] = static_cast<Json::Int64>(d.m_llMntNsNum);
    c["privileged"] = d.m_bPrivileged;
    c["upper_dir"] = d.m_strUpperDir;
    c["fs_type"] = d.m_strFsType;
    c["type"] = d.m_strContainerType;
    if (d.m_bK8s || !d.m_strPodName.empty()) {
        c["pod"] = d.m_strPodName;
        c["pod_uid"] = d.m_strPodUid;
        c["namespace"] = d.m_strNamespace;
        c["node"] = d.m_strNodeName;
        c["cluster_id"] = d.m_strClusterId;
    }
    return c;
}

Json::Value ProcessJson(CProcInfo* rec)
{
    Json::Value p(Json::objectValue);
    p["pid"] = rec->m_nPid;
    p["path"] = rec->m_strPath;
    p["name"] = rec->m_strName;
    p["comm"] = rec->m_strComm;
    p["cmdline"] = rec->m_strCmdLine;
    p["cmd_index"] = rec->m_strCmdIndex;
    p["ppid"] = rec->m_nPPid;
    // Each record holds a counted reference on its parent, so the chain stays
    // valid while the caller holds rec.
    Json::Value parents(Json::arrayValue);
    for (CProcInfo* a = rec->m_pParent; a != nullptr && parents.size() < 64; a = a->m_pParent) {
        parents.append(a->m_nPid);
        if (a->m_pParent == a) {
            break;
        }
    }
    p["parent_chain"] = parents;
    p["cmd_chain"] = rec->m_strCmdChain;
    p["level"] = static_cast<Json::UInt64>(rec->m_nLevel);
    if (rec->m_pService != nullptr) {
        p["service_pid"] = rec->m_pService->m_nPid;
        p["service_cmdline"] = rec->m_pService->m_strCmdLine;
    }
    CProcExtInfo* ext = rec->m_pExtInfo;
    if (ext != nullptr) {
        CProcStrInfo names;
        CProcOs::GetProcStrInfo(ext, names);
        p["sid"] = ext->m_nSid;
        p["uid"] = ext->m_nUid;
        p["user"] = names.m_strUser;
        p["euid"] = ext->m_nEuid;
        p["euser"] = names.m_strEUser;
        p["gid"] = ext->m_nGid;
        p["group"] = names.m_strGroup;
        p["egid"] = ext->m_nEgid;
        p["egroup"] = names.m_strEGroup;
        p["tty"] = ext->m_strTty;
        p["cwd"] = ext->m_strCwd;
    }
    p["start_time"] = IsoTime(rec->m_ulStartTime);
    p["start_ticks"] = static_cast<Json::UInt64>(rec->m_ulStartTicks);
    // The executable's owner and mode, once someone asked for them (show does).
    if (ext != nullptr && (ext->m_nFileUid >= 0 || ext->m_nFileGid >= 0)) {
        CProcStrInfo names;
        CProcOs::GetProcStrInfo(ext, names);
        p["file_uid"] = ext->m_nFileUid;
        p["file_owner"] = names.m_strFileUser;
        p["file_gid"] = ext->m_nFileGid;
        p["file_group"] = names.m_strFileGroup;
        p["file_mode"] = names.m_strFileMode;
    }
    if (!rec->m_strContainerId.empty()) {
        Json::Value c(Json::objectValue);
        c["id"] = rec->m_strContainerId;
        c["name"] = rec->m_strContainerName;
        c["image"] = rec->m_strImage;
        c["image_id"] = rec->m_strImageId;
        c["type"] = rec->m_strContainerType;
        c["ip"] = rec->m_strContainerIp;
        c["hostname"] = rec->m_strHostName;
        c["host_path"] = rec->m_strHostPath;
        c["pid_in_container"] = PidInContainer(rec);
        if (!rec->m_strPodName.empty() || !rec->m_strNamespace.empty()) {
            c["pod"] = rec->m_strPodName;
            c["namespace"] = rec->m_strNamespace;
            c["node"] = rec->m_strNodeName;
            c["node_id"] = rec->m_strNodeId;
            c["cluster_id"] = rec->m_strClusterId;
        }
        p["container"] = c;
    }
    return p;
}

}  // namespace report
