/*
 * Tests the lookup of a TCP socket's inode through inet_diag, and the walk over all TCP sockets,
 * in two ways. The fixture tests open real loopback connections and compare the kernel's answers
 * with the inodes in /proc/self/fd. The others need no connection: they feed hand-built datagrams
 * to the parsing methods, or send a request to a user-space peer and compare its bytes.
 * RecordingDiag notes each entry that the walk hands over, and Datagram builds malformed messages.
 * GetExactEntry returning true only means that an answer came; an inode of 0 says that no owned
 * socket was found.
 */
#include "net/TcpInetDiag.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "host/standin/Standin.h"

using nettest::Fd;
using nettest::LocalPort;
using nettest::Loopback4;
using nettest::NetlinkPeer;
using nettest::ProcFdInode;

namespace {

// Addresses are in network byte order but ports in host order, as LocalPort returns them. The
// memset clears the remaining fields, so a test sets only those it needs, such as m_nIfIndex.
_stSessInfo Session(uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr, uint16_t remotePort)
{
    _stSessInfo s;
    std::memset(&s, 0, sizeof(s));
    s.m_nLocalAddr = localAddr;
    s.m_nLocalPort = localPort;
    s.m_nRemoteAddr = remoteAddr;
    s.m_nRemotePort = remotePort;
    return s;
}

// The datagram the last lookup read: its header and, for an entry, the entry.
struct Reply {
    nlmsghdr hdr {};
    inet_diag_msg msg {};
};
// Valid until the link receives again. Both parts are copied whatever the message type, so msg
// means something only when hdr.nlmsg_type is kReqType.
Reply LastReply(const CTcpInetDiag& diag)
{
    Reply r;
    std::memcpy(&r.hdr, diag.m_link.m_pRxBuf, sizeof(r.hdr));
    std::memcpy(&r.msg, diag.m_link.m_pRxBuf + sizeof(r.hdr), sizeof(r.msg));
    return r;
}

// Keeps what the walk hands to ProcEntry beside the base class's answer.
class RecordingDiag : public CTcpInetDiag {
public:
    struct Entry {
        uint8_t family;
        uint8_t state;
        uint16_t localPort;
        uint32_t inode;
        bool converted;
    };
    std::vector<Entry> entries;

    // Calls the base class first and returns its answer unchanged, so recording does not alter the
    // walk. The port is stored in host order to compare directly with LocalPort.
    bool ProcEntry(inet_diag_msg* msg) override
    {
        bool converted = CTcpInetDiag::ProcEntry(msg);
        entries.push_back({msg->idiag_family, msg->idiag_state, ntohs(msg->id.idiag_sport),
                           msg->idiag_inode, converted});
        return converted;
    }
    // Port and family are not enough, because a listener and the connections accepted from it
    // share the local port; the inode tells them apart.
    const Entry* Find(uint8_t family, uint16_t port, uint32_t inode) const
    {
        for (const Entry& e : entries) {
            if (e.family == family && e.localPort == port && e.inode == inode) {
                return &e;
            }
        }
        return nullptr;
    }
};

// Builds datagrams of netlink messages the kernel would never send on request.
class Datagram {
public:
    // A socket entry of the given family, local port and inode.
    Datagram& Entry(uint8_t family, uint16_t port, uint32_t inode)
    {
        inet_diag_msg m {};
        m.idiag_family = family;
        m.idiag_state = TCP_ESTABLISHED;
        m.id.idiag_sport = htons(port);
        m.idiag_inode = inode;
        return Message(CTcpInetDiag::kReqType, NLMSG_LENGTH(sizeof(m)), &m, sizeof(m));
    }
    // nlmsgLen is written as given and need not match the bytes added, which is how a test makes a
    // header lie. Message(18, 4000) adds only 16 bytes but claims 4000. Space added without
    // payload is zero.
    Datagram& Message(uint16_t type, uint32_t nlmsgLen, const void* payload = nullptr, size_t size = 0)
    {
        nlmsghdr h {};
        h.nlmsg_len = nlmsgLen;
        h.nlmsg_type = type;
        // An offset, not a pointer, since resize can move the bytes.
        size_t at = m_bytes.size();
        m_bytes.resize(at + NLMSG_ALIGN(sizeof(h) + size));
        std::memcpy(&m_bytes[at], &h, sizeof(h));
        if (size > 0) {
            std::memcpy(&m_bytes[at + sizeof(h)], payload, size);
        }
        return *this;
    }
    void* Data() { return m_bytes.data(); }
    int Len() const { return static_cast<int>(m_bytes.size()); }

private:
    std::vector<uint8_t> m_bytes;
};

class TcpInetDiagTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The listener must exist before Connect4, and both ports can be read only once the
        // sockets are bound. A failed ASSERT here keeps the test body from running.
        ASSERT_TRUE(diag.Init());
        listener = nettest::Bound4(true);
        ASSERT_TRUE(listener.Valid());
        ASSERT_TRUE(nettest::Connect4(listener, client, server));
        lport = LocalPort(listener);
        cport = LocalPort(client);
    }

    RecordingDiag diag;
    Fd listener, client, server;
    uint16_t lport = 0, cport = 0;
};

}  // namespace

TEST_F(TcpInetDiagTest, ExactEntryIsTheInodeProcSelfFdShows)
{
    struct {
        const char* name;
        const Fd& fd;
        _stSessInfo sess;
    } cases[] = {
        {"listener", listener, Session(Loopback4(), lport, 0, 0)},
        {"client end", client, Session(Loopback4(), cport, Loopback4(), lport)},
        {"accepted end", server, Session(Loopback4(), lport, Loopback4(), cport)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A nonzero start value shows a lookup that returns true without writing the inode.
        uint64_t inode = 12345;
        ASSERT_TRUE(diag.GetExactEntry(c.sess, inode));
        EXPECT_NE(inode, 0u);
        EXPECT_EQ(inode, ProcFdInode(c.fd));
    }
}

TEST_F(TcpInetDiagTest, ConnectionTheKernelDoesNotKnowGivesInodeZero)
{
    // A bound socket that does not listen keeps the port ours and unmatched.
    Fd reserved = nettest::Bound4(false);
    ASSERT_TRUE(reserved.Valid());
    _stSessInfo sess = Session(Loopback4(), LocalPort(reserved), Loopback4(), lport);
    uint64_t inode = 777;
    // Finding nothing is still a successful lookup: the result is true and the old 777 must be
    // overwritten with 0.
    ASSERT_TRUE(diag.GetExactEntry(sess, inode));
    EXPECT_EQ(inode, 0u);
    // The kernel's answer was an error message, read and recognised as such.
    Reply r = LastReply(diag);
    EXPECT_EQ(r.hdr.nlmsg_type, NLMSG_ERROR);
    EXPECT_EQ(r.hdr.nlmsg_seq, static_cast<uint32_t>(diag.m_link.m_nSeq));
}

TEST_F(TcpInetDiagTest, TimeWaitConnectionIsFoundWithoutInode)
{
    // The client closes first, so its side of the connection ends in TIME_WAIT.
    client.Reset();
    pollfd pfd {server.Get(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    char c;
    // Reading 0 bytes means end of stream, so the client's FIN has arrived before the server
    // closes. Closing the server first would put the TIME_WAIT on the other end.
    ASSERT_EQ(recv(server.Get(), &c, 1, 0), 0);
    server.Reset();

    _stSessInfo sess = Session(Loopback4(), cport, Loopback4(), lport);
    Reply r;
    // Starts at 1 so that the final 0 has to come from the lookup.
    uint64_t inode = 1;
    // The final FIN crosses loopback asynchronously; wait for the state, not a time.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(diag.GetExactEntry(sess, inode));
        r = LastReply(diag);
        // The type is checked first because msg holds no entry when the answer is an error
        // message. The sleeps add up to at most about 10 seconds.
        if (r.hdr.nlmsg_type == CTcpInetDiag::kReqType && r.msg.idiag_state == TCP_TIME_WAIT) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The loop can also end by running out of tries, so the state is checked again here.
    ASSERT_EQ(r.hdr.nlmsg_type, CTcpInetDiag::kReqType);
    ASSERT_EQ(r.msg.idiag_state, TCP_TIME_WAIT);
    EXPECT_EQ(ntohs(r.msg.id.idiag_sport), cport);
    EXPECT_EQ(inode, 0u);  // a TIME_WAIT socket belongs to no file
}

TEST_F(TcpInetDiagTest, AnswersFromOthersThanTheKernelNeverBecomeTheInode)
{
    // A forged entry from a user-space port, queued before the kernel's answer.
    NetlinkPeer peer;
    ASSERT_TRUE(peer.Open(NETLINK_INET_DIAG));
    Datagram forged;
    forged.Entry(AF_INET, lport, 4242);
    nlmsghdr h;
    std::memcpy(&h, forged.Data(), sizeof(h));
    // The link adds one to m_nSeq for each request, so the forged entry carries the number the
    // next lookup will use. Its sequence number and type therefore look right, and only the sender
    // gives it away.
    h.nlmsg_seq = static_cast<uint32_t>(diag.m_link.m_nSeq) + 1;
    std::memcpy(forged.Data(), &h, sizeof(h));
    int rc = peer.SendTo(diag.m_link.m_nPortId, forged.Data(), static_cast<size_t>(forged.Len()));
    if (rc == -EPERM) {
        GTEST_SKIP() << "sending to a user-space netlink port needs CAP_NET_ADMIN";
    }
    ASSERT_EQ(rc, 0);
    _stSessInfo listenSess = Session(Loopback4(), lport, 0, 0);
    uint64_t inode = 0;
    ASSERT_TRUE(diag.GetExactEntry(listenSess, inode));
    EXPECT_EQ(inode, ProcFdInode(listener));

    // An answer nobody read (to the client end's request) is not the next lookup's answer.
    _stSessInfo clientSess = Session(Loopback4(), cport, Loopback4(), lport);
    // Sends a request without reading the answer, which stays queued on the lookup socket. The
    // next lookup has to pass over it and take the answer to its own request.
    ASSERT_EQ(diag.TxTcpInfoReq(&diag.m_link, clientSess), 0);
    _stSessInfo serverSess = Session(Loopback4(), lport, Loopback4(), cport);
    ASSERT_TRUE(diag.GetExactEntry(serverSess, inode));
    EXPECT_EQ(inode, ProcFdInode(server));
    // Repeats the client lookup to show that skipping the stale answer did not leave the socket
    // one answer behind.
    ASSERT_TRUE(diag.GetExactEntry(clientSess, inode));
    EXPECT_EQ(inode, ProcFdInode(client));
}

TEST_F(TcpInetDiagTest, WalkSeesIpv4AndCountsIpv6WithoutConvertingIt)
{
    Fd listener6 = nettest::Bound6(true);
    ASSERT_TRUE(listener6.Valid());
    // Counted after the IPv6 listener is open, so a difference later can only come from the walk.
    int fdsBefore = nettest::OpenFdCount();

    // The persistent lookup socket stays open while the walk uses its own.
    diag.GetAllTcpInfo(std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(nettest::OpenFdCount(), fdsBefore);
    // m_nCount goes up for each entry handed to ProcEntry, whether or not it was converted.
    EXPECT_EQ(diag.m_nCount, diag.entries.size());

    struct {
        const char* name;
        uint8_t family;
        uint16_t port;
        const Fd& fd;
        uint8_t state;
        bool converted;
    } const cases[] = {
        {"listener", AF_INET, lport, listener, TCP_LISTEN, true},
        {"client end", AF_INET, cport, client, TCP_ESTABLISHED, true},
        {"accepted end", AF_INET, lport, server, TCP_ESTABLISHED, true},
        {"IPv6 listener", AF_INET6, LocalPort(listener6), listener6, TCP_LISTEN, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordingDiag::Entry* e =
            diag.Find(c.family, c.port, static_cast<uint32_t>(ProcFdInode(c.fd)));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->state, c.state);
        EXPECT_EQ(e->converted, c.converted);
    }

    // The lookup socket is undisturbed by the walk.
    _stSessInfo sess = Session(Loopback4(), cport, Loopback4(), lport);
    uint64_t inode = 0;
    ASSERT_TRUE(diag.GetExactEntry(sess, inode));
    EXPECT_EQ(inode, ProcFdInode(client));
}

TEST_F(TcpInetDiagTest, WalkStopsOnceMoreThanMaxMessagesWereHandled)
{
    // More sockets than any three datagrams of a walk can hold.
    std::vector<Fd> ends;
    // Each round adds two sockets and accepts at once, so no connection waits on the listener when
    // the next Connect4 runs.
    for (int i = 0; i < 400; ++i) {
        Fd c, s;
        ASSERT_TRUE(nettest::Connect4(listener, c, s));
        // Without this, hundreds of closed connections could stay in TIME_WAIT and appear in later
        // walks.
        nettest::ResetOnClose(c);
        ends.push_back(std::move(c));
        ends.push_back(std::move(s));
    }
    diag.GetAllTcpInfo(std::numeric_limits<uint32_t>::max());
    uint32_t total = diag.m_nCount;
    // The 800 ends made here come on top of the fixture's listener and its connected pair.
    ASSERT_GT(total, 800u);

    // Max 0: the first datagram holding a message ends it.
    diag.GetAllTcpInfo(0);
    uint32_t first = diag.m_nCount;
    // The limit is compared after a whole datagram, so the count can pass it. With max 0, one
    // message already makes the count greater.
    EXPECT_GE(first, 1u);
    EXPECT_LT(first, total);

    // Max = the first datagram's count: the second datagram ends it.
    diag.GetAllTcpInfo(first);
    // The walk stops when the count is greater than max, not equal. If the first datagram held 30
    // entries, 30 > 30 is false and a second one is read.
    EXPECT_GT(diag.m_nCount, first);
    EXPECT_LT(diag.m_nCount, total);
}

TEST(TcpInetDiag, RequestForLocalPort8080HasTheKernelLayout)
{
    NetlinkPeer peer;
    ASSERT_TRUE(peer.Open(NETLINK_INET_DIAG));
    CTcpInetDiag diag;
    ASSERT_TRUE(diag.Init());
    diag.m_link.SetAddr(peer.addr);  // to our peer instead of the kernel
    _stSessInfo sess = Session(htonl(0x7F000001), 8080, htonl(0x7F000002), 443);
    sess.m_nIfIndex = 7;
    int rc = diag.TxTcpInfoReq(&diag.m_link, sess);
    if (rc == -EPERM) {
        GTEST_SKIP() << "sending to a user-space netlink port needs CAP_NET_ADMIN";
    }
    ASSERT_EQ(rc, 0);
    std::string got = peer.Receive(5000);
    // 16 bytes of netlink header and 60 of request.
    ASSERT_EQ(got.size(), 76u);
    nlmsghdr h;
    std::memcpy(&h, got.data(), sizeof(h));
    EXPECT_EQ(h.nlmsg_len, 76u);
    EXPECT_EQ(h.nlmsg_type, 18);
    EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST);

    const std::string req = got.substr(16);
    // Offsets count from the start of the request, behind the 16-byte header.
    auto bytes = [&](size_t off, size_t n) { return std::vector<uint8_t>(req.begin() + off, req.begin() + off + n); };
    using B = std::vector<uint8_t>;
    // Ports are in network order: 8080 is 0x1F90 and 443 is 0x01BB. The interface index and the
    // state mask are in host order, listed here for a little-endian machine. The mask bytes 4E 04
    // read as 0x044E, which sets bits 1, 2, 3, 6 and 10: established, SYN sent, SYN received,
    // TIME_WAIT and listen. A cookie of all ones tells the kernel not to compare it.
    struct {
        const char* field;
        size_t offset;
        B expected;
    } const cases[] = {
        {"idiag_family", 0, {2}},
        {"src_len dst_len ext", 1, {0, 0, 0}},
        {"idiag_sport", 4, {0x1F, 0x90}},
        {"idiag_dport", 6, {0x01, 0xBB}},
        {"idiag_src", 8, {127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"idiag_dst", 24, {127, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"idiag_if", 40, {7, 0, 0, 0}},
        {"idiag_cookie", 44, B(8, 0xFF)},
        {"idiag_states", 52, {0x4E, 0x04, 0, 0}},
        {"idiag_dbs", 56, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes(c.offset, c.expected.size()), c.expected) << c.field;
    }
}

TEST(TcpInetDiag, WalkMessagesThatEndOrSkipWithoutSpinning)
{
    // goOn is the expected result of RxPktProc, where true asks for another datagram. handledPorts
    // lists, in order, the entries that must reach ProcEntry; each has its own port, so a skipped
    // or repeated one shows.
    struct Case {
        const char* name;
        Datagram datagram;
        uint32_t max;
        bool goOn;
        std::vector<uint16_t> handledPorts;
        int len = -1;  // -1: the whole datagram
    };
    // High enough that the limit plays no part in the cases that use it.
    const uint32_t any = 1000;
    std::vector<Case> cases;
    cases.push_back({"entries", Datagram().Entry(AF_INET, 1, 11).Entry(AF_INET, 2, 12), any, true, {1, 2}});
    cases.push_back({"end marker first", Datagram().Message(NLMSG_DONE, 20).Entry(AF_INET, 1, 11), any,
                     false, {}});
    // The entry behind the marker must not be handled, which shows that parsing stops at once.
    cases.push_back({"end marker after entries",
                     Datagram().Entry(AF_INET, 1, 11).Message(NLMSG_DONE, 20).Entry(AF_INET, 2, 12), any,
                     false, {1}});
    cases.push_back({"error message",
                     Datagram().Entry(AF_INET, 1, 11).Message(NLMSG_ERROR, 36).Entry(AF_INET, 2, 12), any,
                     false, {1}});
    // A length of 0 would never move the parser forward, so it has to end the walk instead of
    // being skipped.
    cases.push_back({"zero length", Datagram().Entry(AF_INET, 1, 11).Message(18, 0).Entry(AF_INET, 2, 12),
                     any, false, {1}});
    // 8 is less than the 16 bytes of a header, so the length cannot lead to the next message.
    cases.push_back({"shorter than the header", Datagram().Message(18, 8).Entry(AF_INET, 2, 12), any, false,
                     {}});
    const uint32_t word = 0;
    // A well-formed message of 20 bytes has no room for an entry. It is stepped over and not
    // counted, and the entry after it is still handled.
    cases.push_back({"too short for an entry", Datagram().Message(18, 20, &word, 4).Entry(AF_INET, 2, 12),
                     any, true, {2}});
    // The claimed 4000 bytes run past the datagram, so parsing of this one ends. The result stays
    // true because the walk itself has not ended.
    cases.push_back({"truncated", Datagram().Entry(AF_INET, 1, 11).Message(18, 4000), any, true, {1}});
    cases.push_back({"IPv6 entry counted", Datagram().Entry(AF_INET6, 1, 11).Entry(AF_INET, 2, 12), any, true,
                     {1, 2}});
    // Two entries against a limit of 2 go on; the next case, two against 1, stops, yet both
    // entries are handled first.
    cases.push_back({"max reached", Datagram().Entry(AF_INET, 1, 11).Entry(AF_INET, 2, 12), 2, true, {1, 2}});
    cases.push_back({"max exceeded", Datagram().Entry(AF_INET, 1, 11).Entry(AF_INET, 2, 12), 1, false, {1, 2}});
    // Only 10 bytes are declared as received, so the entry in the buffer must not be read.
    cases.push_back({"no whole header", Datagram().Entry(AF_INET, 1, 11), any, true, {}, 10});

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per case starts the count at 0. No Init is needed, since RxPktProc works
        // on the given bytes alone.
        RecordingDiag diag;
        diag.m_nMax = c.max;
        int len = c.len < 0 ? c.datagram.Len() : c.len;
        EXPECT_EQ(diag.RxPktProc(c.datagram.Data(), len), c.goOn);
        EXPECT_EQ(diag.m_nCount, c.handledPorts.size());
        std::vector<uint16_t> ports;
        for (const auto& e : diag.entries) {
            ports.push_back(e.localPort);
            EXPECT_EQ(e.converted, e.family == AF_INET);
        }
        EXPECT_EQ(ports, c.handledPorts);
    }
}

TEST(TcpInetDiag, InodeMapTakesOnlyAWholeEntry)
{
    // An entry takes 88 bytes, a 16-byte header and 72 of data, so a received length of 60 or 10
    // must give 0 even though the full entry lies in the buffer. The error message has the same 88
    // bytes, filled with 0x7f, so taking it for an entry would give a nonzero inode.
    struct {
        const char* name;
        Datagram datagram;
        int len;  // -1: the whole datagram
        uint32_t inode;
    } cases[] = {
        {"entry", Datagram().Entry(AF_INET, 80, 4242), -1, 4242},
        {"error message", Datagram().Message(NLMSG_ERROR, 88, std::string(72, '\x7f').data(), 72), -1, 0},
        {"end marker", Datagram().Message(NLMSG_DONE, 20), -1, 0},
        {"empty", Datagram().Entry(AF_INET, 80, 4242), 0, 0},
        {"longer than received", Datagram().Entry(AF_INET, 80, 4242), 60, 0},
        {"less than a header", Datagram().Entry(AF_INET, 80, 4242), 10, 0},
    };
    CTcpInetDiag diag;
    for (auto& c : cases) {
        EXPECT_EQ(diag.GetInodeMap(c.datagram.Data(), c.len < 0 ? c.datagram.Len() : c.len), c.inode)
            << c.name;
    }
}

TEST(TcpInetDiag, InitLogsSuccess)
{
    standin::LogCapture log;
    CTcpInetDiag diag;
    ASSERT_TRUE(diag.Init());
    EXPECT_EQ(log.Count("succeed to init diag"), 1);
    EXPECT_EQ(diag.m_link.m_nMsgType, 18);
    // NLM_F_DUMP is absent, since a lookup asks for one socket and not for a list.
    EXPECT_EQ(diag.m_link.m_nMsgFlags, NLM_F_REQUEST);
}

// The sum adds two 32-bit words made from bytes 0 to 3 and 12 to 15; bytes 4 to 11 have no part in
// it. Bytes 12 and 13 go in swapped: for ::1234:0 they are 0x12 and 0x34 and add 0x3412. The
// all-ones address adds 0xFFFFFFFF twice, and dropping the carry leaves 0xFFFFFFFE.
TEST(TcpConnectInfo, Ipv6AddrCheckSum)
{
    struct {
        const char* text;
        uint32_t sum;
    } const cases[] = {
        {"::", 0},
        {"::1", 1},
        // (b0 b1 b14 b15) + (b2 b3 b13 b12)
        {"2001:db8::1", 0x20010001u + 0x0DB80000u},
        {"::1234:0", 0x00000000u + 0x00003412u},
        {"102:304:506:708:90a:b0c:d0e:f10", 0x01020F10u + 0x03040E0Du},
        // 32-bit wrap
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0xFFFFFFFEu},
    };
    for (const auto& c : cases) {
        in6_addr a {};
        ASSERT_EQ(inet_pton(AF_INET6, c.text, &a), 1) << c.text;
        EXPECT_EQ(CTcpConnectInfo::Ipv6AddrCheckSum(a), c.sum) << c.text;
    }
}
