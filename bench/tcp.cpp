// Finding the inode of one loopback TCP connection: a sock_diag lookup
// (CTcpInetDiag::GetExactEntry) against reading /proc/net/tcp, with 10 and
// with 5000 open connections.
//
//   bench_tcp              Google Benchmark run
//   bench_tcp --figures    FIGURE lines for scripts/bench.sh (CPU time)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "host/standin/Standin.h"
#include "net/TcpInetDiag.h"

namespace {

// Plain record of descriptors and numbers: copying it copies no socket, and closing both ends is
// left to the Connections destructor. The value -1 marks an end that was not opened.
struct Connection {
    int client = -1;
    int server = -1;
    uint16_t clientPort = 0;
    uint64_t inode = 0;  // of the client end, from /proc/self/fd
};

// Returns the local port in host byte order. It is how the code learns ports the kernel picked,
// for the listener after bind and for a client after connect. If getsockname fails, the zeroed
// address yields 0.
uint16_t PortOf(int fd)
{
    sockaddr_in sa {};
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Gets the inode from the link text of the descriptor: "socket:[48213]" gives 48213. This is the
// expected value that each lookup method is checked against. A descriptor that is not a socket, or
// a failed readlink, gives 0.
uint64_t FdInode(int fd)
{
    char path[64];
    char target[128] = {};
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    unsigned long long inode = 0;
    // readlink writes no terminator, so the zeroed buffer and the length of one less than its size
    // keep the text a valid string for sscanf.
    if (readlink(path, target, sizeof(target) - 1) <= 0 ||
        std::sscanf(target, "socket:[%llu]", &inode) != 1) {
        return 0;
    }
    return inode;
}

// N established loopback connections through one listener, kept open for the
// whole run.
class Connections {
public:
    // Opens up to n connections and stops at the first failure without reporting it. Callers must
    // compare List().size() with the number they asked for before they measure.
    explicit Connections(int n)
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
            listen(m_listener, 4096) != 0) {
            return;
        }
        // The address was bound with port 0, so the real port exists only after bind and has to be
        // read back before clients can connect to it.
        m_port = PortOf(m_listener);
        sa.sin_port = htons(m_port);
        for (int i = 0; i < n; ++i) {
            Connection c;
            c.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The kernel completes a loopback handshake from the listen backlog, so a blocking
            // connect returns before accept4 is called. That lets one thread open both ends in
            // turn.
            if (c.client < 0 || connect(c.client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
                if (c.client >= 0) {
                    close(c.client);
                }
                break;
            }
            c.server = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            c.clientPort = PortOf(c.client);
            c.inode = FdInode(c.client);
            m_list.push_back(c);
        }
    }
    ~Connections()
    {
        // A reset leaves no TIME_WAIT sockets behind on a shared host.
        linger l {1, 0};
        // The client end is closed first. With a linger time of 0 its close sends a reset, which
        // also ends the server side, so the close that follows has no orderly shutdown left to do.
        for (Connection& c : m_list) {
            setsockopt(c.client, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            close(c.client);
            if (c.server >= 0) {
                close(c.server);
            }
        }
        if (m_listener >= 0) {
            close(m_listener);
        }
    }
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    const std::vector<Connection>& List() const { return m_list; }
    uint16_t Port() const { return m_port; }

private:
    int m_listener = -1;
    uint16_t m_port = 0;
    std::vector<Connection> m_list;
};

// Only one set is open at a time, so a run with 10 connections really has 10.
std::unique_ptr<Connections> g_current;
// Holds the number asked for, not the number opened, so a set that came out short is kept and
// handed out again for the same n.
int g_currentN = -1;

// Opens the set on first use and shares it between later calls with the same n, which spares
// repeated runs of a benchmark the setup. The reference is valid until a call with another n or a
// reset of g_current.
Connections& ConnectionsOf(int n)
{
    if (!g_current || g_currentN != n) {
        // The old set must be gone before the new one is built. A plain assignment would construct
        // the new set first and hold both sets of descriptors at once.
        g_current.reset();
        g_current = std::make_unique<Connections>(n);
        g_currentN = n;
    }
    return *g_current;
}

// What a caller without sock_diag does: read the whole table and pick the
// line of the connection ("0100007F:PORT 0100007F:PORT"), inode in column 10.
uint64_t ProcNetTcpInode(uint16_t localPort, uint16_t remotePort, std::string& text)
{
    int fd = open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    // clear() keeps the capacity, so a caller that passes the same string each time pays for
    // growing it only in the first scans.
    text.clear();
    char chunk[65536];
    ssize_t n;
    // The kernel hands the table out in pieces, so a short read does not mean the end; only 0
    // does. A read error also ends the loop, and the search then runs on what was collected.
    while ((n = read(fd, chunk, sizeof(chunk))) > 0) {
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    char needle[64];
    // For local port 40000 and remote port 8080 this gives ": 0100007F:9C40 0100007F:1F90 ". The
    // leading colon and space end the slot number, which ties the match to the local address
    // column. The server end's line has the two ports swapped, so it does not match.
    std::snprintf(needle, sizeof(needle), ": 0100007F:%04X 0100007F:%04X ", localPort, remotePort);
    size_t at = text.find(needle);
    if (at == std::string::npos) {
        return 0;
    }
    // Fields marked with an asterisk are parsed but neither stored nor counted, so a complete line
    // yields exactly four conversions.
    unsigned long long inode = 0;
    unsigned st, uid, timeout;
    // st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(text.c_str() + at + std::strlen(needle), "%x %*x:%*x %*x:%*x %*x %u %u %llu", &st, &uid,
                    &timeout, &inode) != 4) {
        return 0;
    }
    return inode;
}

// Times the library's lookup with one diag object kept for the whole run. Connections and socket
// are set up before the loop and stay out of the timing; lookups that returned another inode show
// up in the "wrong" counter.
void BM_GetExactEntry(benchmark::State& state)
{
    Connections& conns = ConnectionsOf(static_cast<int>(state.range(0)));
    const auto& list = conns.List();
    CTcpInetDiag diag;
    // A short set would publish a figure under a connection count that was never reached, so the
    // run is skipped instead.
    if (list.size() != static_cast<size_t>(state.range(0)) || !diag.Init()) {
        state.SkipWithError("cannot set up the connections or the diag socket");
        return;
    }
    size_t i = 0;
    int64_t wrong = 0;
    for (auto _ : state) {
        const Connection& c = list[i++ % list.size()];
        _stSessInfo sess;
        std::memset(&sess, 0, sizeof(sess));
        // The byte orders differ on purpose: addresses go in network order, while the ports are in
        // host order as PortOf returned them.
        sess.m_nLocalAddr = htonl(INADDR_LOOPBACK);
        sess.m_nRemoteAddr = htonl(INADDR_LOOPBACK);
        sess.m_nLocalPort = c.clientPort;
        sess.m_nRemotePort = conns.Port();
        uint64_t inode = 0;
        diag.GetExactEntry(sess, inode);
        wrong += inode != c.inode;
        benchmark::DoNotOptimize(inode);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["wrong"] = static_cast<double>(wrong);
}

// Same loop and same check as BM_GetExactEntry, but each iteration reads and searches the table
// text. The string lives outside the loop so that its growth is not paid per iteration.
void BM_ProcNetTcp(benchmark::State& state)
{
    Connections& conns = ConnectionsOf(static_cast<int>(state.range(0)));
    const auto& list = conns.List();
    if (list.size() != static_cast<size_t>(state.range(0))) {
        state.SkipWithError("cannot set up the connections");
        return;
    }
    std::string text;
    size_t i = 0;
    int64_t wrong = 0;
    for (auto _ : state) {
        const Connection& c = list[i++ % list.size()];
        uint64_t inode = ProcNetTcpInode(c.clientPort, conns.Port(), text);
        wrong += inode != c.inode;
        benchmark::DoNotOptimize(inode);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["wrong"] = static_cast<double>(wrong);
}

// 5000 connections hold 10001 descriptors.
void RaiseNoFile()
{
    // Raises the soft limit towards 20000 but not above the hard limit, and never lowers it. With
    // a hard limit of 4096 the set of 5000 stays short, which the size checks before each
    // measurement catch.
    rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rlim_t want = rl.rlim_max < 20000 ? rl.rlim_max : 20000;
        if (rl.rlim_cur < want) {
            rl.rlim_cur = want;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
    }
}

// The least a sock_diag lookup of one connection takes: one socket kept
// open, one exact request, one answer read into a stack buffer, no checks
// beyond the inode. 0 when not found.
class MinimalDiag {
public:
    MinimalDiag() : m_fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~MinimalDiag()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    bool Ok() const { return m_fd >= 0; }
    // Takes both ports in host order. Without a dump flag the request names one socket by its full
    // address pair, so the kernel answers with a single message instead of a listing.
    uint64_t Inode(uint16_t localPort, uint16_t remotePort)
    {
        struct {
            nlmsghdr nlh;
            inet_diag_req_v2 req;
        } msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.nlh.nlmsg_len = sizeof(msg);
        msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        msg.nlh.nlmsg_flags = NLM_F_REQUEST;
        msg.req.sdiag_family = AF_INET;
        msg.req.sdiag_protocol = IPPROTO_TCP;
        // Sets every state bit, so the request does not restrict the connection's TCP state.
        msg.req.idiag_states = ~0u;
        msg.req.id.idiag_sport = htons(localPort);
        msg.req.id.idiag_dport = htons(remotePort);
        msg.req.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
        msg.req.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
        // The no-cookie value tells the kernel to match by addresses and ports alone; any other
        // cookie would have to equal the socket's own.
        msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        sockaddr_nl kernel {};
        kernel.nl_family = AF_NETLINK;
        if (sendto(m_fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
            return 0;
        }
        alignas(nlmsghdr) char buf[8192];
        ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
        const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buf);
        // The length is tested first, and as a signed value, so a recv result of -1 fails here
        // before the header is read. The type test turns away the error message the kernel sends
        // when no socket matches.
        if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
            return 0;
        }
        return reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_inode;
    }

private:
    int m_fd;
};

// CPU microseconds per lookup of either kind, cycling over the connections;
// false when the set could not be opened or a lookup found the wrong inode.
bool MeasureLookups(int n, double& diagUs, double& scanUs, double& floorUs)
{
    Connections& conns = ConnectionsOf(n);
    const auto& list = conns.List();
    CTcpInetDiag diag;
    if (list.size() != static_cast<size_t>(n) || !diag.Init()) {
        return false;
    }
    int64_t wrong = 0;
    // Many lookups are timed as one block, so the cost of reading the clock is spread thin. For
    // example, 0.1 s of CPU time for 20000 lookups gives 0.1 * 1e6 / 20000 = 5 microseconds each.
    const int diagLookups = 20000;
    double t0 = bench::ThreadCpu();
    for (int i = 0; i < diagLookups; ++i) {
        const Connection& c = list[static_cast<size_t>(i) % list.size()];
        _stSessInfo sess;
        std::memset(&sess, 0, sizeof(sess));
        sess.m_nLocalAddr = htonl(INADDR_LOOPBACK);
        sess.m_nRemoteAddr = htonl(INADDR_LOOPBACK);
        sess.m_nLocalPort = c.clientPort;
        sess.m_nRemotePort = conns.Port();
        uint64_t inode = 0;
        diag.GetExactEntry(sess, inode);
        wrong += inode != c.inode;
    }
    diagUs = (bench::ThreadCpu() - t0) * 1e6 / diagLookups;
    MinimalDiag floor;
    if (!floor.Ok()) {
        return false;
    }
    t0 = bench::ThreadCpu();
    for (int i = 0; i < diagLookups; ++i) {
        const Connection& c = list[static_cast<size_t>(i) % list.size()];
        wrong += floor.Inode(c.clientPort, conns.Port()) != c.inode;
    }
    floorUs = (bench::ThreadCpu() - t0) * 1e6 / diagLookups;
    // Each scan reads the whole table, so the large set gets fewer rounds to keep the run short.
    const int scans = n >= 1000 ? 20 : 100;
    std::string text;
    t0 = bench::ThreadCpu();
    for (int i = 0; i < scans; ++i) {
        // Steps of 7 spread the few scans over the table: 20 scans of 5000 connections use indexes
        // 0 to 133. With 10 connections, 7 shares no factor with 10, so every connection gets its
        // turn.
        const Connection& c = list[static_cast<size_t>(i) * 7 % list.size()];
        wrong += ProcNetTcpInode(c.clientPort, conns.Port(), text) != c.inode;
    }
    scanUs = (bench::ThreadCpu() - t0) * 1e6 / scans;
    // One wrong inode from any of the three methods makes the whole measurement invalid, because a
    // fast wrong answer is no result.
    return wrong == 0;
}

// Prints two lines per connection count, with the same measured value of ours set against the full
// table scan and against the minimal request. The first failure ends the run with 1.
int Figures()
{
    for (int n : {10, 5000}) {
        double diagUs = 0, scanUs = 0, floorUs = 0;
        if (!MeasureLookups(n, diagUs, scanUs, floorUs)) {
            fprintf(stderr, "cannot open %d connections or a lookup went wrong\n", n);
            return 1;
        }
        bench::Figure("tcp_lookup/" + std::to_string(n) + "_conns", diagUs, "/proc/net/tcp", scanUs,
                      "us_cpu/lookup", "lower",
                      "N loopback connections held by this process; ours: GetExactEntry (sock_diag); peer: "
                      "read all of /proc/net/tcp and find the line");
        bench::Figure("tcp_lookup/" + std::to_string(n) + "_conns", diagUs, "sock_diag_floor", floorUs,
                      "us_cpu/lookup", "lower",
                      "N loopback connections held by this process; ours: GetExactEntry (sock_diag); peer: "
                      "the same exact sock_diag request on a socket kept open, one answer read, no checks");
    }
    g_current.reset();
    return 0;
}

}  // namespace

// In registration order the sizes alternate between 10 and 5000, so ConnectionsOf reopens the set
// at each change.
BENCHMARK(BM_GetExactEntry)->Arg(10)->Arg(5000)->UseRealTime();
BENCHMARK(BM_ProcNetTcp)->Arg(10)->Arg(5000)->UseRealTime();

int main(int argc, char** argv)
{
    // Has to run before the first set is opened, since the descriptor limit applies at the moment
    // each socket is created.
    RaiseNoFile();
    standin::InstallHostServices();
    standin::SetLogLevel(3);
    // Handled before the benchmark library sees the arguments, because ReportUnrecognizedArguments
    // would reject this flag as unknown.
    if (argc > 1 && std::strcmp(argv[1], "--figures") == 0) {
        int rc = Figures();
        standin::RemoveHostServices();
        return rc;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        standin::RemoveHostServices();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_current.reset();
    standin::RemoveHostServices();
    return 0;
}
