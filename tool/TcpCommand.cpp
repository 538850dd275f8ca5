// tcp: the host's TCP sockets through sock_diag, with their owning processes.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "net/TcpInetDiag.h"
#include "proc/ProcMng.h"
#include "tool/FdLink.h"
#include "tool/Commands.h"
#include "tool/Report.h"

namespace {

// Lists TCP sockets and joins them to processes through the socket inode. RunTcp first lets
// CTcpSocketList collect the kernel's entries, then sorts them, then has MapInodes scan the /proc
// fd links for the pids holding each inode. Only the lowest pid of a socket is resolved, by
// ReadOwner through the library and with a cache per pid. Each socket then becomes a JSON line at
// once or a table row printed at the end. The socket walk and the fd scan are separate passes, so
// a socket or process may disappear between them and a row may lack its owner.
struct Socket {
    int family = 0;
    int state = 0;
    std::string localAddr;
    uint16_t localPort = 0;
    std::string remoteAddr;
    uint16_t remotePort = 0;
    uint32_t inode = 0;
    uint32_t uid = 0;
};

// The library's walk converts IPv4 entries and keeps none; this keeps every
// entry it is handed. The kernel answers the walk's request type with the
// sockets of both families, so IPv6 ones come too.
class CTcpSocketList : public CTcpInetDiag {
public:
    bool ProcEntry(inet_diag_msg* msg) override
    {
        // The base class still does its own handling, and its result is handed back unchanged, so
        // the walk gets the same answer as without this override.
        bool ipv4 = CTcpInetDiag::ProcEntry(msg);
        Socket s;
        s.family = msg->idiag_family;
        s.state = msg->idiag_state;
        s.localAddr = Address(msg->idiag_family, msg->id.idiag_src);
        s.remoteAddr = Address(msg->idiag_family, msg->id.idiag_dst);
        // Ports arrive in network byte order: port 80 read raw on a little-endian host would show
        // as 20480. The addresses stay in network order because inet_ntop expects that.
        s.localPort = ntohs(msg->id.idiag_sport);
        s.remotePort = ntohs(msg->id.idiag_dport);
        s.inode = msg->idiag_inode;
        s.uid = msg->idiag_uid;
        m_vecSockets.push_back(s);
        return ipv4;
    }

    std::vector<Socket> m_vecSockets;

private:
    // words is the four-word address field of the message; an IPv4 address takes only the first
    // word. If the conversion fails, buf keeps its initial empty text.
    static std::string Address(int family, const uint32_t* words)
    {
        char buf[INET6_ADDRSTRLEN] = "";
        inet_ntop(family == AF_INET6 ? AF_INET6 : AF_INET, words, buf, sizeof(buf));
        return buf;
    }
};

const char* StateName(int state)
{
    // Indexed by the kernel's state number, so the order matters; RunTcp's sort relies on 10 being
    // LISTEN. A new name also needs the bound of 13 below raised.
    static const char* const kNames[] = {"?",          "ESTABLISHED", "SYN_SENT", "SYN_RECV",
                                         "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                         "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING",
                                         "NEW_SYN_RECV"};
    return state >= 0 && state < 13 ? kNames[state] : "?";
}

std::string Endpoint(const std::string& addr, uint16_t port, int family)
{
    std::string p = port == 0 ? "*" : std::to_string(port);
    return family == AF_INET6 ? "[" + addr + "]:" + p : addr + ":" + p;
}

// Socket inode -> the pids whose descriptors hold it, from the fd links
// "socket:[N]"; unreadable counts the processes whose fd table was closed to us.
void MapInodes(std::map<uint32_t, std::vector<uint32_t>>& owners, size_t& unreadable)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return;
    }
    while (struct dirent* e = readdir(proc)) {
        char* end = nullptr;
        unsigned long pid = strtoul(e->d_name, &end, 10);
        // Only names that are entirely digits are processes: "self" stops at its first character,
        // and a name such as "12a" leaves a rest.
        if (end == e->d_name || *end != '\0' || pid == 0) {
            continue;
        }
        std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr) {
            ++unreadable;
            continue;
        }
        while (struct dirent* f = readdir(fds)) {
            if (f->d_name[0] == '.') {
                continue;
            }
            char link[64];
            ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), link, sizeof(link));
            uint32_t inode = 0;
            // readlink writes no terminating NUL, so the length goes along to the parser. A
            // descriptor closed since readdir gives -1 and is skipped.
            if (n <= 0 || !ParseSocketLink(link, static_cast<size_t>(n), inode)) {
                continue;
            }
            std::vector<uint32_t>& pids = owners[inode];
            // The descriptors of one process are read in one run, so comparing with the last pid
            // is enough: pid 812 holding a socket as fd 3 and fd 7 is listed once.
            if (pids.empty() || pids.back() != pid) {
                pids.push_back(static_cast<uint32_t>(pid));
            }
        }
        closedir(fds);
    }
    closedir(proc);
    for (auto& kv : owners) {
        // Puts the lowest pid first, the one RunTcp displays and looks up.
        std::sort(kv.second.begin(), kv.second.end());
    }
}

struct Owner {
    std::string cmdline;
    std::string user;
    bool inContainer = false;
    std::string id, name, image;
    std::string containerText = "-";
};

// Fills o with copies of the strings, so nothing in it depends on the record after its reference
// is dropped. On false, o is untouched and no reference is released.
bool ReadOwner(uint32_t pid, Owner& o)
{
    CProcMng* mng = CProcMng::m_pPriv;
    CProcInfo* rec = nullptr;
    if (!mng->CreateProc(pid, 0, rec, false) || rec == nullptr) {
        return false;
    }
    // Both lookups fill in the record and must come before ViewOf, which takes its values from it.
    mng->CreateProcExtInfo(rec);
    mng->GetDockerByPid(pid, rec);
    report::ProcView v = report::ViewOf(rec);
    o.cmdline = rec->m_strCmdLine.empty() ? "[" + rec->m_strComm + "]" : rec->m_strCmdLine;
    // The name, else the uid as a number, else empty when no ids were read; the table shows empty
    // as "-".
    o.user = v.ids ? (v.user.empty() ? std::to_string(v.uid) : v.user) : "";
    o.containerText = report::ContainerText(v);
    o.inContainer = v.container;
    o.id = v.cid;
    o.name = v.cname;
    o.image = v.image;
    // Releases the reference from CreateProc; rec must not be used after this.
    mng->PutProcInfo(rec);
    return true;
}

}  // namespace

int RunTcp(ToolHost& host)
{
    CTcpSocketList list;
    // Far more than any host holds; the walk ends at the kernel's end marker.
    const uint32_t kMax = 1u << 24;
    list.GetAllTcpInfo(kMax);
    std::vector<Socket>& sockets = list.m_vecSockets;
    // Listening sockets come first, then by local port, then by inode: a listener on 8080 precedes
    // an established connection on 22.
    std::sort(sockets.begin(), sockets.end(), [](const Socket& a, const Socket& b) {
        bool al = a.state == 10;
        bool bl = b.state == 10;
        if (al != bl) {
            return al;
        }
        if (a.localPort != b.localPort) {
            return a.localPort < b.localPort;
        }
        return a.inode < b.inode;
    });

    std::map<uint32_t, std::vector<uint32_t>> owners;
    size_t unreadable = 0;
    MapInodes(owners, unreadable);
    std::map<uint32_t, Owner> procs;
    // Looks each pid up once however many sockets it holds; a failed lookup is not cached and is
    // tried again. The returned pointers stay valid as procs grows, because std::map does not move
    // its elements.
    auto ownerOf = [&](uint32_t pid) -> const Owner* {
        auto it = procs.find(pid);
        if (it == procs.end()) {
            Owner o;
            if (!ReadOwner(pid, o)) {
                return nullptr;
            }
            it = procs.emplace(pid, o).first;
        }
        return &it->second;
    };

    const bool json = host.Options().json;
    report::Table table({{"STATE", false, 0},
                         {"LOCAL", false, 0},
                         {"REMOTE", false, 0},
                         {"PID", true, 0},
                         {"USER", false, 16},
                         {"CONTAINER", false, 40},
                         {"COMMAND", false, 0}});
    size_t unowned = 0;
    for (const Socket& s : sockets) {
        auto it = s.inode != 0 ? owners.find(s.inode) : owners.end();
        const std::vector<uint32_t>* pids = it != owners.end() ? &it->second : nullptr;
        // front() needs a non-empty list, which holds because MapInodes adds a pid whenever it
        // creates an entry. o can be null although pids is set, when the process has exited since
        // the scan; the pid is then shown alone.
        const Owner* o = pids != nullptr ? ownerOf(pids->front()) : nullptr;
        // TIME_WAIT sockets have no inode and no owner by nature.
        if (pids == nullptr && s.inode != 0) {
            ++unowned;
        }
        if (json) {
            report::JsonLine j("socket");
            j.Str("family", s.family == AF_INET6 ? "ipv6" : "ipv4");
            j.Str("state", StateName(s.state));
            j.Str("local_address", s.localAddr);
            j.UInt("local_port", s.localPort);
            j.Str("remote_address", s.remoteAddr);
            j.UInt("remote_port", s.remotePort);
            j.UInt("inode", s.inode);
            j.UInt("uid", s.uid);
            if (pids != nullptr) {
                j.UInt("pid", pids->front());
                j.Key("pids");
                j.StartArray();
                for (uint32_t p : *pids) {
                    j.Value(static_cast<uint64_t>(p));
                }
                j.EndArray();
            }
            if (o != nullptr) {
                j.Str("cmdline", o->cmdline);
                j.Str("user", o->user);
                if (o->inContainer) {
                    j.Key("container");
                    j.StartObject();
                    j.Str("id", o->id);
                    j.Str("name", o->name);
                    j.Str("image", o->image);
                    j.EndObject();
                }
            }
            report::Print(j.Done());
            continue;
        }
        std::string pid = "-";
        if (pids != nullptr) {
            pid = std::to_string(pids->front());
            if (pids->size() > 1) {
                // Pids 812, 813 and 814 sharing a socket show as "812+2"; JSON lists them all.
                pid += "+" + std::to_string(pids->size() - 1);
            }
        }
        table.Add({StateName(s.state), Endpoint(s.localAddr, s.localPort, s.family),
                   Endpoint(s.remoteAddr, s.remotePort, s.family), pid,
                   o != nullptr && !o->user.empty() ? report::Printable(o->user) : "-",
                   o != nullptr ? o->containerText : "-",
                   o != nullptr ? report::Printable(o->cmdline) : ""});
    }
    if (!json) {
        // Column widths depend on the widest cell, so the table is printed only after the last
        // row.
        table.Print(report::TerminalWidth());
    }
    // Missing owners are reported only when some fd table could not be opened; otherwise there is
    // no such cause to name, for instance when a socket closed between the walk and the scan.
    if (unowned != 0 && unreadable != 0) {
        std::string why = "owners of " + std::to_string(unowned) +
                          " sockets not found: the fd tables of " + std::to_string(unreadable) +
                          " processes were not readable";
        // ReportSkipped prefixes its text with "not root:", so root gets the message without it
        // and without the advice.
        if (host.IsRoot()) {
            std::fprintf(stderr, "procmng: %s\n", why.c_str());
        } else {
            host.ReportSkipped(why + " (other users' /proc/<pid>/fd need root)");
        }
    }
    return 0;
}
