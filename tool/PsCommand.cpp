// ps / tree and show.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "container/processor/DockerProcessor.h"
#include "proc/ProcMng.h"
#include "proc/Proc_linux.h"
#include "tool/Commands.h"
#include "tool/Report.h"

namespace {

struct Node {
    CProcInfo* rec = nullptr;
    std::vector<uint32_t> children;
};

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

std::string CommandOf(CProcInfo* rec)
{
    if (!rec->m_strCmdLine.empty()) {
        return rec->m_strCmdLine;
    }
    return "[" + rec->m_strComm + "]";
}

void PrintTree(std::map<uint32_t, Node>& nodes, uint32_t pid, const std::string& indent,
               size_t width, std::set<uint32_t>& printed)
{
    if (!printed.insert(pid).second) {
        return;
    }
    Node& n = nodes[pid];
    CProcInfo* r = n.rec;
    std::string container = "-";
    if (!r->m_strContainerId.empty()) {
        container = report::ShortId(r->m_strContainerId);
        if (!r->m_strContainerName.empty()) {
            container += "/" + r->m_strContainerName;
        }
    }
    char head[256];
    std::snprintf(head, sizeof(head), "%7u %-10.10s %-7.7s %-10s %-24.24s ", r->m_nPid,
                  UserOf(r).c_str(), TtyOf(r).c_str(), report::TimeText(r->m_ulStartTime).c_str(),
                  container.c_str());
    std::string line = std::string(head) + indent + CommandOf(r);
    std::printf("%s\n", report::Cut(line, width).c_str());
    for (uint32_t c : n.children) {
        PrintTree(nodes, c, indent + "  ", width, printed);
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
            nodes[pid].rec = rec;
        }
    }
    if (host.Options().json) {
        for (auto& kv : nodes) {
            std::printf("%s\n", report::Compact(report::ProcessJson(kv.second.rec)).c_str());
        }
    } else {
        std::vector<uint32_t> roots;
        for (auto& kv : nodes) {
            uint32_t ppid = kv.second.rec->m_nPPid;
            if (ppid != 0 && ppid != kv.first && nodes.count(ppid) != 0) {
                nodes[ppid].children.push_back(kv.first);
            } else {
                roots.push_back(kv.first);
            }
        }
        std::printf("%7s %-10s %-7s %-10s %-24s %s\n", "PID", "USER", "TTY", "START", "CONTAINER",
                    "COMMAND");
        std::set<uint32_t> printed;
        size_t width = report::TerminalWidth();
        for (uint32_t r : roots) {
            PrintTree(nodes, r, "", width, printed);
        }
    }
    for (auto& kv : nodes) {
        mng->PutProcInfo(kv.second.rec);
    }
    return 0;
}

int RunShow(ToolHost& host)
{
    CProcMng* mng = CProcMng::m_pPriv;
    int rc = 0;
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
        mng->CreateProcExtInfo(rec);
        mng->AppenFileStat(rec);
        mng->ComputeCmdChain(rec);
        mng->ComputeCmdChainString(rec);
        mng->GetDockerByPid(pid, rec);
        Json::Value v = report::ProcessJson(rec);
        if (host.Options().json) {
            std::printf("%s\n", report::Compact(v).c_str());
        } else {
            for (const std::string& key : v.getMemberNames()) {
                std::printf("%-16s %s\n", (key + ":").c_str(),
                            v[key].isString() ? v[key].asString().c_str()
                                              : report::Compact(v[key]).c_str());
            }
            std::printf("\n");
        }
        mng->PutProcInfo(rec);
    }
    return rc;
}
