// ps / tree and show.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "proc/ProcMng.h"
#include "tool/Commands.h"
#include "tool/Report.h"

namespace {

struct Node {
    CProcInfo* rec = nullptr;
    std::vector<uint32_t> children;
};

std::string CommandOf(CProcInfo* rec)
{
    if (!rec->m_strCmdLine.empty()) {
        return report::Printable(rec->m_strCmdLine);
    }
    return "[" + report::Printable(rec->m_strComm) + "]";
}

void PrintTree(std::map<uint32_t, Node>& nodes, uint32_t pid, size_t depth, size_t width,
               std::set<uint32_t>& printed)
{
    if (!printed.insert(pid).second) {
        return;
    }
    Node& n = nodes[pid];
    CProcInfo* r = n.rec;
    char head[160];
    std::snprintf(head, sizeof(head), "%7u %-10.10s %-7.7s %-10s %-30.30s ", r->m_nPid,
                  report::Printable(report::UserOf(r)).c_str(), report::TtyOf(r).c_str(),
                  report::TimeText(r->m_ulStartTime).c_str(),
                  report::Printable(report::ContainerOf(r)).c_str());
    std::string indent;
    if (depth > 0) {
        indent.assign((depth - 1) * 3, ' ');
        indent += " \\_ ";
    }
    std::printf("%s\n", report::Cut(std::string(head) + indent + CommandOf(r), width).c_str());
    for (uint32_t c : n.children) {
        PrintTree(nodes, c, depth + 1, width, printed);
    }
}

// Top level: the service processes (started by the system, or whose ancestry
// the library could not follow); below each, its descendants by the parent
// links the library resolved.
void PrintForest(std::map<uint32_t, Node>& nodes)
{
    std::vector<uint32_t> roots;
    for (auto& kv : nodes) {
        CProcInfo* r = kv.second.rec;
        CProcInfo* parent = r->m_pParent;
        bool service = r->m_pService == nullptr || r->m_pService == r;
        if (!service && parent != nullptr && parent != r && nodes.count(parent->m_nPid) != 0 &&
            nodes[parent->m_nPid].rec == parent) {
            nodes[parent->m_nPid].children.push_back(kv.first);
        } else {
            roots.push_back(kv.first);
        }
    }
    std::printf("%7s %-10s %-7s %-10s %-30s %s\n", "PID", "USER", "TTY", "START", "CONTAINER",
                "COMMAND");
    std::set<uint32_t> printed;
    size_t width = report::TerminalWidth();
    for (uint32_t r : roots) {
        PrintTree(nodes, r, 0, width, printed);
    }
    // A parent loop the library refused leaves records no root reaches.
    for (auto& kv : nodes) {
        PrintTree(nodes, kv.first, 0, width, printed);
    }
}

}  // namespace

int RunPs(ToolHost& host)
{
    host.Snapshot();
    CProcMng* mng = CProcMng::m_pPriv;
    std::vector<uint32_t> pids;
    mng->GetProcSnap(pids);
    std::map<uint32_t, Node> nodes;
    for (uint32_t pid : pids) {
        CProcInfo* rec = nullptr;
        if (mng->FindSnapProcInfo(pid, rec) && rec != nullptr) {
            if (nodes[pid].rec != nullptr) {
                mng->PutProcInfo(nodes[pid].rec);
            }
            nodes[pid].rec = rec;
        }
    }
    if (host.Options().json) {
        for (auto& kv : nodes) {
            std::printf("%s\n", report::Compact(report::ProcessJson(kv.second.rec)).c_str());
        }
    } else {
        PrintForest(nodes);
    }
    for (auto& kv : nodes) {
        mng->PutProcInfo(kv.second.rec);
    }
    return 0;
}

namespace {

std::string Text(const Json::Value& v)
{
    if (v.isString()) {
        return report::Printable(v.asString());
    }
    return report::Compact(v);
}

std::string IdText(const Json::Value& p, const char* id, const char* name)
{
    if (!p.isMember(id)) {
        return "not readable";
    }
    std::string s = Text(p[id]);
    if (!p[name].asString().empty()) {
        s += " (" + Text(p[name]) + ")";
    }
    return s;
}

void Row(const char* label, const std::string& value)
{
    std::printf("  %-18s %s\n", label, value.empty() ? "-" : value.c_str());
}

// The text form of `show`: the fields in the order a person reads a process.
void PrintShow(const Json::Value& p)
{
    std::printf("process %u\n", p["pid"].asUInt());
    Row("path:", Text(p["path"]));
    Row("name:", Text(p["name"]));
    Row("comm:", Text(p["comm"]));
    Row("cmdline:", Text(p["cmdline"]));
    Row("arg offsets:", Text(p["cmd_index"]));
    Row("ppid:", Text(p["ppid"]));
    std::string chain;
    for (const Json::Value& a : p["parent_chain"]) {
        chain += (chain.empty() ? "" : " ") + a.asString();
    }
    Row("parent chain:", chain);
    Row("cmd chain:", Text(p["cmd_chain"]));
    Row("service:", p.isMember("service_pid")
                        ? Text(p["service_pid"]) + " " + Text(p["service_cmdline"])
                        : "not computed");
    Row("session:", p.isMember("sid") ? Text(p["sid"]) : "not readable");
    Row("uid:", IdText(p, "uid", "user"));
    Row("euid:", IdText(p, "euid", "euser"));
    Row("gid:", IdText(p, "gid", "group"));
    Row("egid:", IdText(p, "egid", "egroup"));
    Row("tty:", p.isMember("tty") ? Text(p["tty"]) : "not readable");
    Row("cwd:", p.isMember("cwd") ? Text(p["cwd"]) : "not readable");
    Row("start:", Text(p["start_time"]) + " (ticks " + Text(p["start_ticks"]) + ")");
    if (p.isMember("file_mode")) {
        Row("exe owner:", IdText(p, "file_uid", "file_owner") + ", group " +
                              IdText(p, "file_gid", "file_group"));
        Row("exe mode:", Text(p["file_mode"]));
    } else {
        Row("exe owner:", "not readable");
    }
    if (!p.isMember("container")) {
        Row("container:", "none");
    } else {
        const Json::Value& c = p["container"];
        Row("container:", Text(c["id"]));
        Row("  name:", Text(c["name"]));
        Row("  image:", Text(c["image"]) + " " + Text(c["image_id"]));
        Row("  type:", Text(c["type"]));
        Row("  ip:", Text(c["ip"]));
        Row("  hostname:", Text(c["hostname"]));
        if (c["pid_in_container"].asUInt() != 0) {
            Row("  pid inside:", Text(c["pid_in_container"]));
        }
        Row("  exe host path:", Text(c["host_path"]));
        if (c.isMember("pod")) {
            Row("pod:", Text(c["namespace"]) + "/" + Text(c["pod"]));
            Row("  node:", Text(c["node"]) + " " + Text(c["node_id"]));
            Row("  cluster id:", Text(c["cluster_id"]));
        }
    }
}

}  // namespace

int RunShow(ToolHost& host)
{
    CProcMng* mng = CProcMng::m_pPriv;
    int rc = 0;
    bool first = true;
    for (uint32_t pid : host.Options().pids) {
        struct stat st;
        std::string dir = "/proc/" + std::to_string(pid);
        if (stat(dir.c_str(), &st) != 0) {
            std::fprintf(stderr, "procmng: no process %u\n", pid);
            rc = 1;
            continue;
        }
        CProcInfo* rec = nullptr;
        if (!mng->CreateProc(pid, 0, rec, false) || rec == nullptr) {
            std::fprintf(stderr, "procmng: process %u could not be read\n", pid);
            rc = 1;
            continue;
        }
        bool ext = mng->CreateProcExtInfo(rec);
        mng->AppenFileStat(rec);
        mng->ComputeCmdChain(rec);
        mng->ComputeCmdChainString(rec);
        mng->GetDockerByPid(pid, rec);
        Json::Value v = report::ProcessJson(rec);
        if (host.Options().json) {
            std::printf("%s\n", report::Compact(v).c_str());
        } else {
            if (!first) {
                std::printf("\n");
            }
            PrintShow(v);
        }
        first = false;
        if (!ext && !host.IsRoot()) {
            host.ReportSkipped("ids, working directory and terminal of " + std::to_string(pid) +
                               " (another user's /proc/" + std::to_string(pid) + " needs root)");
        }
        mng->PutProcInfo(rec);
    }
    return rc;
}
