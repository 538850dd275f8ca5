// ps / tree and show.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "proc/ProcMng.h"
#include "tool/Commands.h"
#include "tool/Report.h"

namespace {

// The most processes the library's start-up snapshot keeps.
constexpr size_t kSnapshotKeeps = 4096;

// One row of the output. RunPs owns the reference in rec and gives it back with PutProcInfo after
// printing; PrintForest fills children.
struct Node {
    report::ProcView view;
    CProcInfo* rec = nullptr;  // null for a process read past the snapshot
    std::vector<uint32_t> children;
};

// Adds pid and then its descendants depth first, so each parent's row stands directly above its
// subtree. The shared printed set gives a pid one row even when parent links form a loop, which
// also ends the recursion.
void AddTree(std::map<uint32_t, Node>& nodes, uint32_t pid, size_t depth, report::Table& table,
             std::set<uint32_t>& printed)
{
    if (!printed.insert(pid).second) {
        return;
    }
    // References into a std::map stay valid when other entries are added, so n can be used across
    // the recursive calls below.
    Node& n = nodes[pid];
    const report::ProcView& v = n.view;
    std::string indent;
    // Three columns per level above the parent, then the branch mark: depth 1 gets only the mark,
    // depth 3 gets six spaces and the mark. Depth 0 has no indent.
    if (depth > 0) {
        indent.assign((depth - 1) * 3, ' ');
        indent += " \\_ ";
    }
    // The cells must stay in the order of the columns PrintForest declares.
    table.Add({std::to_string(v.pid), report::UserText(v), report::TtyText(v),
               report::TimeText(v.startTime), report::ContainerText(v),
               indent + report::CommandText(v)});
    for (uint32_t c : n.children) {
        AddTree(nodes, c, depth + 1, table, printed);
    }
}

// Top level: the service processes (started by the system, or whose ancestry
// the library could not follow); below each, its descendants by the parent
// links the library resolved. A process read past the snapshot goes below its
// parent by pid.
void PrintForest(std::map<uint32_t, Node>& nodes)
{
    // First pass: each process either joins its parent's children or becomes a root. The map is
    // ordered by pid, so roots and children come out in ascending pid order.
    std::vector<uint32_t> roots;
    for (auto& kv : nodes) {
        Node& n = kv.second;
        uint32_t parentPid = 0;
        if (n.rec != nullptr) {
            CProcInfo* r = n.rec;
            CProcInfo* parent = r->m_pParent;
            // A record with no service, or one that is its own service, starts a tree.
            bool service = r->m_pService == nullptr || r->m_pService == r;
            // The count check comes first because nodes[] would insert an empty node while the map
            // is being walked. The record must also be the very one in the map: an equal pid with
            // another record is not taken as the parent, and the process becomes a root.
            if (!service && parent != nullptr && parent != r && nodes.count(parent->m_nPid) != 0 &&
                nodes[parent->m_nPid].rec == parent) {
                parentPid = parent->m_nPid;
            }
        } else if (n.view.ppid != kv.first && nodes.count(n.view.ppid) != 0) {
            // Without a record only the pid read from /proc links it. The test against its own pid
            // avoids a self-link.
            parentPid = n.view.ppid;
        }
        // A parentPid of 0 means that no usable parent was found.
        if (parentPid != 0) {
            nodes[parentPid].children.push_back(kv.first);
        } else {
            roots.push_back(kv.first);
        }
    }
    // Each column is a header, whether it is right-aligned, and its greatest width in terminal
    // columns, where 0 means no limit.
    report::Table table({{"PID", true, 0},
                         {"USER", false, 16},
                         {"TTY", false, 12},
                         {"START", false, 0},
                         {"CONTAINER", false, 40},
                         {"COMMAND", false, 0}});
    std::set<uint32_t> printed;
    for (uint32_t r : roots) {
        AddTree(nodes, r, 0, table, printed);
    }
    // A parent loop the library refused leaves records no root reaches.
    for (auto& kv : nodes) {
        // AddTree returns at once for pids already printed. The lowest pid still left becomes a
        // top-level row with its descendants below it.
        AddTree(nodes, kv.first, 0, table, printed);
    }
    table.Print(report::TerminalWidth());
}

// The pids under /proc now.
std::vector<uint32_t> ProcPids()
{
    // Stays empty when /proc cannot be opened, so RunPs then shows just the snapshot.
    std::vector<uint32_t> pids;
    DIR* d = opendir("/proc");
    if (d == nullptr) {
        return pids;
    }
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        unsigned long pid = strtoul(e->d_name, &end, 10);
        // Takes names that are a number from start to end: "self" has no digits and "12x" has a
        // tail. The upper bound also drops the value strtoul returns on overflow and keeps the
        // cast below lossless.
        if (end != e->d_name && *end == '\0' && pid != 0 && pid <= 4194304) {
            pids.push_back(static_cast<uint32_t>(pid));
        }
    }
    closedir(d);
    return pids;
}

}  // namespace

// Merges two sources by pid: the library's snapshot, with records, and a later reading of /proc
// for pids the snapshot did not yield. Prints them as JSON lines or as a forest, then releases the
// records.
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
            // If the pid list repeats a pid, the earlier reference is given back before it is
            // overwritten, so a node holds one at most.
            if (nodes[pid].rec != nullptr) {
                mng->PutProcInfo(nodes[pid].rec);
            }
            nodes[pid].rec = rec;
            nodes[pid].view = report::ViewOf(rec);
        }
    }
    // The snapshot keeps a bounded number of processes; the rest are read
    // with the library's /proc readers, without a record (no chain, service
    // or container).
    size_t beyond = 0;
    for (uint32_t pid : ProcPids()) {
        if (nodes.count(pid) != 0) {
            continue;
        }
        report::ProcView v;
        // A process that cannot be read, for example because it ended after the listing, gets no
        // row and is not counted.
        if (report::ViewFromProc(pid, v)) {
            nodes[pid].view = std::move(v);
            ++beyond;
        }
    }
    // Processes started since the snapshot are read that way too; that is
    // worth a line only when the snapshot was full.
    if (beyond != 0 && pids.size() >= kSnapshotKeeps) {
        std::fprintf(stderr,
                     "procmng: %zu processes beyond the snapshot's %zu read from /proc directly "
                     "(without command chain, service or container)\n",
                     beyond, pids.size());
    }
    if (host.Options().json) {
        for (auto& kv : nodes) {
            report::JsonLine j("process");
            report::WriteProcess(j, kv.second.view);
            // False marks a process read from /proc, whose missing chain, service and container
            // mean "not looked up", not "none".
            j.Bool("snapshot", kv.second.rec != nullptr);
            report::Print(j.Done());
        }
    } else {
        PrintForest(nodes);
    }
    // The references go back only after printing, because PrintForest still follows the records'
    // parent and service pointers.
    for (auto& kv : nodes) {
        if (kv.second.rec != nullptr) {
            mng->PutProcInfo(kv.second.rec);
        }
    }
    return 0;
}

namespace {

// Pads the label to 18 columns so the values line up; an empty value shows as "-".
void Row(const char* label, const std::string& value)
{
    char head[32];
    std::snprintf(head, sizeof(head), "  %-18s ", label);
    report::Print(head + (value.empty() ? std::string("-") : value));
}

// Adds the name only when it says more than the number: 0 with "root" gives "0 (root)", while 1000
// with "1000", the fallback for an id without a name, gives "1000".
std::string IdText(bool known, int id, const std::string& name)
{
    if (!known) {
        return "not readable";
    }
    std::string s = std::to_string(id);
    if (!name.empty() && name != s) {
        s += " (" + report::Printable(name) + ")";
    }
    return s;
}

std::string Join(const std::vector<uint32_t>& pids)
{
    std::string s;
    for (uint32_t p : pids) {
        s += (s.empty() ? "" : " ") + std::to_string(p);
    }
    return s;
}

// The text form of `show`: the fields in the order a person reads a process.
void PrintShow(const report::ProcView& v)
{
    using report::Printable;
    report::Print("process " + std::to_string(v.pid));
    Row("path:", Printable(v.path));
    Row("name:", Printable(v.name));
    Row("comm:", Printable(v.comm));
    Row("cmdline:", Printable(v.cmdline));
    Row("arg offsets:", Printable(v.cmdIndex));
    Row("ppid:", std::to_string(v.ppid));
    Row("parent chain:", Join(v.parents));
    Row("cmd chain:", Printable(v.chainText));
    Row("service:", v.service ? std::to_string(v.servicePid) + " " + Printable(v.serviceCmdline)
                              : "not computed");
    // The ids can be known while the session is not, since ReadPublicIds reads them in separate
    // steps; a negative sid means unknown.
    Row("session:", v.ids && v.sid >= 0 ? std::to_string(v.sid) : "not readable");
    Row("uid:", IdText(v.ids, v.uid, v.user));
    Row("euid:", IdText(v.ids, v.euid, v.euser));
    Row("gid:", IdText(v.ids, v.gid, v.group));
    Row("egid:", IdText(v.ids, v.egid, v.egroup));
    Row("tty:", v.ttyKnown ? report::TtyText(v) : "not readable");
    Row("cwd:", v.cwdKnown ? Printable(v.cwd) : "not readable");
    Row("start:", report::IsoTime(v.startTime) + " (ticks " + std::to_string(v.startTicks) + ")");
    if (v.file) {
        Row("exe owner:", IdText(true, v.fileUid, v.fileOwner) + ", group " +
                              IdText(true, v.fileGid, v.fileGroup));
        Row("exe mode:", Printable(v.fileMode));
    } else {
        Row("exe owner:", "not readable");
    }
    if (!v.container) {
        Row("container:", "none");
        // ViewOf sets the pod fields only for a process in a container, so nothing below applies
        // here.
        return;
    }
    Row("container:", Printable(v.cid));
    Row("  name:", Printable(v.cname));
    Row("  image:", Printable(v.image) + " " + Printable(v.imageId));
    Row("  type:", Printable(v.ctype));
    Row("  ip:", Printable(v.ip));
    Row("  hostname:", Printable(v.hostname));
    if (v.pidInContainer != 0) {
        Row("  pid inside:", std::to_string(v.pidInContainer));
    }
    Row("  exe host path:", Printable(v.hostPath));
    if (v.pod) {
        Row("pod:", Printable(v.ns) + "/" + Printable(v.podName));
        Row("  node:", Printable(v.node) + " " + Printable(v.nodeId));
        Row("  cluster id:", Printable(v.clusterId));
    }
}

}  // namespace
// Handles each requested pid on its own: a failure is reported and makes the result 1, but the
// remaining pids are still shown.
int RunShow(ToolHost& host)
{
    CProcMng* mng = CProcMng::m_pPriv;
    int rc = 0;
    bool first = true;
    for (uint32_t pid : host.Options().pids) {
        struct stat st;
        std::string dir = "/proc/" + std::to_string(pid);
        // Checking the directory first lets the message tell a pid that does not exist from one
        // that could not be read.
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
        // These calls add to the record and ViewOf copies what it finds there, so they all have to
        // come before it.
        bool ext = mng->CreateProcExtInfo(rec);
        mng->AppenFileStat(rec);
        mng->ComputeCmdChain(rec);
        mng->ComputeCmdChainString(rec);
        mng->GetDockerByPid(pid, rec);
        report::ProcView v = report::ViewOf(rec);
        if (host.Options().json) {
            report::JsonLine j("process");
            report::WriteProcess(j, v);
            report::Print(j.Done());
        } else {
            // A blank line separates processes. Pids that failed leave first set, so the output
            // does not begin with an empty line.
            if (!first) {
                report::Print("");
            }
            PrintShow(v);
        }
        first = false;
        if (!ext && !host.IsRoot()) {
            host.ReportSkipped("working directory and executable owner of " + std::to_string(pid) +
                               " (another user's /proc/" + std::to_string(pid) +
                               "/cwd and exe need root; its ids come from /proc/" +
                               std::to_string(pid) + "/status)");
        }
        // The view holds its own copies, so the record is released once the output is done.
        mng->PutProcInfo(rec);
    }
    return rc;
}
