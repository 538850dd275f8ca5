// procmng tcp against sockets the test opens on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ToolRunner.h"

using namespace tooltest;

namespace {

// A listener on a loopback port, and one connection to it.
class LoopbackPair {
public:
    // Makes the whole connection in one thread and gives up at the first failing call, which
    // leaves m_clientPort at 0 for Ok() to report. SOCK_CLOEXEC keeps the descriptors out of the
    // tool started later; otherwise the tool would hold the same sockets and the owning pid would
    // be ambiguous.
    explicit LoopbackPair(int family)
    {
        m_listen = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed storage leaves the port at 0, which asks bind for any free port.
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(*a);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*a);
        }
        // getsockname replaces ss and len with the bound address, including the port the kernel
        // chose, so the same ss can be handed to connect below.
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            listen(m_listen, 4) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
            return;
        }
        m_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        // The kernel completes the connection through the listen backlog, so connect can return
        // although accept4 has not been called yet.
        m_client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_client < 0 || connect(m_client, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            return;
        }
        m_server = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        sockaddr_storage cs{};
        socklen_t clen = sizeof(cs);
        // The client port is filled in last, so a non-zero value means that all three sockets are
        // open and both ports are known.
        if (m_server >= 0 && getsockname(m_client, reinterpret_cast<sockaddr*>(&cs), &clen) == 0) {
            m_clientPort = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&cs)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&cs)->sin_port);
        }
    }
    ~LoopbackPair()
    {
        for (int fd : {m_server, m_client, m_listen}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    bool Ok() const { return m_clientPort != 0; }
    uint16_t Port() const { return m_port; }
    uint16_t ClientPort() const { return m_clientPort; }

private:
    int m_listen = -1;
    int m_client = -1;
    int m_server = -1;
    uint16_t m_port = 0;
    uint16_t m_clientPort = 0;
};

// A negative remotePort matches any remote port. The state has to be compared as well, because the
// listener and the accepted end share one local port. The result points into all and is valid only
// while that vector is left unchanged; nullptr means no match.
const Json::Value* FindSocket(const std::vector<Json::Value>& all, const std::string& state,
                              int localPort, int remotePort)
{
    for (const Json::Value& v : all) {
        if (v["state"].asString() == state && v["local_port"].asInt() == localPort &&
            (remotePort < 0 || v["remote_port"].asInt() == remotePort)) {
            return &v;
        }
    }
    return nullptr;
}

TEST(ToolTcp, ListsLoopbackSocketsWithTheirOwningProcess)
{
    LoopbackPair v4(AF_INET);
    ASSERT_TRUE(v4.Ok());
    LoopbackPair v6(AF_INET6);  // a host without IPv6 loopback skips that part
    ToolRun r = RunTool({"tcp", "--json", "--no-containers"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json::Value> all = JsonLines(r.out);

    struct Want {
        const char* state;
        int local;
        int remote;
        const char* family;
        const char* address;
    };
    // Both ends live in this process, so the connection appears twice. With listening port 40000
    // and client port 50000 the rows are LISTEN 40000/0, ESTABLISHED 50000/40000 and ESTABLISHED
    // 40000/50000.
    std::vector<Want> wants = {
        {"LISTEN", v4.Port(), 0, "ipv4", "127.0.0.1"},
        {"ESTABLISHED", v4.ClientPort(), v4.Port(), "ipv4", "127.0.0.1"},
        {"ESTABLISHED", v4.Port(), v4.ClientPort(), "ipv4", "127.0.0.1"},
    };
    if (v6.Ok()) {
        wants.push_back({"LISTEN", v6.Port(), 0, "ipv6", "::1"});
        wants.push_back({"ESTABLISHED", v6.ClientPort(), v6.Port(), "ipv6", "::1"});
    }
    for (const Want& w : wants) {
        const Json::Value* s = FindSocket(all, w.state, w.local, w.remote);
        // Has to be an ASSERT: the checks below dereference s.
        ASSERT_NE(s, nullptr) << w.state << " " << w.local << " missing:\n" << r.out;
        EXPECT_EQ((*s)["family"].asString(), w.family);
        EXPECT_EQ((*s)["local_address"].asString(), w.address);
        EXPECT_NE((*s)["inode"].asUInt(), 0u);
        EXPECT_EQ((*s)["uid"].asUInt(), geteuid());
        EXPECT_EQ((*s)["pid"].asInt(), getpid()) << *s;
        EXPECT_NE((*s)["cmdline"].asString().find("test_tool"), std::string::npos) << *s;
        EXPECT_FALSE(s->isMember("container"));
    }

    // The text form: one line for the listener with our pid.
    ToolRun text = RunTool({"tcp", "--no-containers"});
    ASSERT_EQ(text.status, 0) << text.err;
    std::string local = "127.0.0.1:" + std::to_string(v4.Port()) + " ";
    bool found = false;
    for (const std::string& line : Lines(text.out)) {
        if (line.rfind("LISTEN", 0) == 0 && line.find(local) != std::string::npos) {
            found = true;
            EXPECT_NE(line.find(" " + std::to_string(getpid()) + " "), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(found) << text.out;
}

TEST(ToolTcp, WithoutRootListsSocketsButNotOtherUsersOwners)
{
    std::vector<std::string> nobody = AsNobody();
    if (nobody.empty()) {
        GTEST_SKIP() << "needs root and setpriv to run the tool as nobody";
    }
    LoopbackPair v4(AF_INET);
    ASSERT_TRUE(v4.Ok());
    ToolRun r = RunTool({"tcp", "--json"}, nobody);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json::Value> all = JsonLines(r.out);
    const Json::Value* s = FindSocket(all, "LISTEN", v4.Port(), 0);
    ASSERT_NE(s, nullptr) << r.out;
    // The listener belongs to the test process, which runs as root, and nobody may not read that
    // process's descriptors. The row is still listed and the exit status stays 0, but the pid
    // member is absent and stderr mentions root.
    EXPECT_FALSE(s->isMember("pid")) << *s;
    EXPECT_NE(r.err.find("need root"), std::string::npos) << r.err;
}

}  // namespace
