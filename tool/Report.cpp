#include "tool/Report.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <ctime>
#include <sstream>

#include "proc/ProcMng.h"
#include "proc/Proc_linux.h"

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

std::string Cut(const std::string& text, size_t width)
{
    if (width == 0 || text.size() <= width) {
        return text;
    }
    return text.substr(0, width);
}

size_t TerminalWidth()
{
    struct winsize ws;
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    return 0;
}

std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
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
    p["ppid"] = rec->m_nPPid;
    p["path"] = rec->m_strPath;
    p["name"] = rec->m_strName;
    p["comm"] = rec->m_strComm;
    p["cmdline"] = rec->m_strCmdLine;
    p["cmd_index"] = rec->m_strCmdIndex;
    p["start_time"] = IsoTime(rec->m_ulStartTime);
    p["start_ticks"] = static_cast<Json::UInt64>(rec->m_ulStartTicks);
    p["level"] = static_cast<Json::UInt64>(rec->m_nLevel);
    Json::Value parents(Json::arrayValue);
    for (CProcInfo* a = rec->m_pParent; a != nullptr && parents.size() < 64; a = a->m_pParent) {
        parents.append(a->m_nPid);
        if (a->m_pParent == a) {
            break;
        }
    }
    p["parent_chain"] = parents;
    p["cmd_chain"] = rec->m_strCmdChain;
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
        p["euid"] = ext->m_nEuid;
        p["gid"] = ext->m_nGid;
        p["egid"] = ext->m_nEgid;
        p["user"] = names.m_strUser;
        p["euser"] = names.m_strEUser;
        p["group"] = names.m_strGroup;
        p["egroup"] = names.m_strEGroup;
        p["tty"] = ext->m_strTty;
        p["cwd"] = ext->m_strCwd;
        p["file_uid"] = ext->m_nFileUid;
        p["file_gid"] = ext->m_nFileGid;
        p["file_owner"] = names.m_strFileUser;
        p["file_group"] = names.m_strFileGroup;
        p["file_mode"] = names.m_strFileMode;
    }
    if (!rec->m_strContainerId.empty()) {
        Json::Value c(Json::objectValue);
        c["id"] = rec->m_strContainerId;
        c["name"] = rec->m_strContainerName;
        c["image"] = rec->m_strImage;
        c["image_id"] = rec->m_strImageId;
        c["ip"] = rec->m_strContainerIp;
        c["hostname"] = rec->m_strHostName;
        c["type"] = rec->m_strContainerType;
        c["host_path"] = rec->m_strHostPath;
        c["pid_in_container"] = rec->m_nContainerPid;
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
