/*
 * Checks CNetLink against real netlink sockets: what Init binds, how SendPkt frames a request, and
 * which datagrams RxPkt lets through. Outgoing messages are aimed at a NetlinkPeer, which shows
 * their exact bytes, while incoming ones come either from that peer or from the kernel.
 * RecordingCallBack stands at the receiving end and keeps what the link passes on. The parts that
 * send to a user-space port are skipped when the process lacks the privilege.
 */
#include "net/NetLink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Loopback.h"

using nettest::NetlinkPeer;

namespace {

// Copies the header out because string data need not be aligned for nlmsghdr. A datagram shorter
// than 16 bytes gives an all-zero header, so a check for a specific nonzero type fails instead of
// reading past the end.
nlmsghdr HeaderOf(const std::string& datagram)
{
    nlmsghdr h {};
    if (datagram.size() >= sizeof(h)) {
        std::memcpy(&h, datagram.data(), sizeof(h));
    }
    return h;
}

// The port id and groups /proc/net/netlink shows for the socket with this inode.
bool ProcNetlinkEntry(ino_t inode, uint32_t& portId, uint32_t& groups)
{
    std::ifstream in("/proc/net/netlink");
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        // The inode is the tenth column, so the ones before it must be read too. The port id is
        // decimal but the groups are hexadecimal, hence the base 16 below.
        std::string sk, proto, pid, grp, rmem, wmem, dump, locks, drops, ino;
        fields >> sk >> proto >> pid >> grp >> rmem >> wmem >> dump >> locks >> drops >> ino;
        if (!ino.empty() && std::stoull(ino) == inode) {
            portId = static_cast<uint32_t>(std::stoul(pid));
            groups = static_cast<uint32_t>(std::stoul(grp, nullptr, 16));
            return true;
        }
    }
    return false;
}

// Copies each datagram, so the record stays valid when the link reuses its buffer. The test sets
// answer to see whether RxPkt returns what the callback said.
struct RecordingCallBack : CNetLinkCallBack {
    bool answer = true;
    std::vector<std::string> datagrams;
    bool RxPktProc(void* buf, int len) override
    {
        datagrams.emplace_back(static_cast<const char*>(buf), static_cast<size_t>(len));
        return answer;
    }
};

}  // namespace

TEST(NetLink, InitBindsACloseOnExecSocketWithoutGroups)
{
    CNetLink first;
    CNetLink second;
    ASSERT_TRUE(first.Init(nullptr, NETLINK_INET_DIAG, 0));
    // A second socket in the same process must get a port id of its own.
    ASSERT_TRUE(second.Init(nullptr, NETLINK_INET_DIAG, 0));
    EXPECT_NE(first.m_nPortId, second.m_nPortId);

    for (CNetLink* link : {&first, &second}) {
        ASSERT_GE(link->m_nSock, 0);
        EXPECT_TRUE(fcntl(link->m_nSock, F_GETFD) & FD_CLOEXEC);
        EXPECT_NE(link->m_pRxBuf, nullptr);
        EXPECT_NE(link->m_pTxBuf, nullptr);
        EXPECT_EQ(link->m_addrLocal.nl_pid, link->m_nPortId);
        struct stat st {};
        ASSERT_EQ(fstat(link->m_nSock, &st), 0);
        // Starting groups at 99 means the 0 expected below can only come from the proc entry.
        uint32_t portId = 0, groups = 99;
        ASSERT_TRUE(ProcNetlinkEntry(st.st_ino, portId, groups));
        EXPECT_EQ(portId, link->m_nPortId);
        EXPECT_EQ(groups, 0u);
    }
}

TEST(NetLink, FailedInitLeavesNoSocket)
{
    CNetLink link;
    EXPECT_FALSE(link.Init(nullptr, 40, 0));  // no such netlink protocol
    EXPECT_EQ(link.m_nSock, -1);
    EXPECT_EQ(link.SendPkt(nullptr, 0), -EBADF);
    void* buf = nullptr;
    int len = 0;
    EXPECT_FALSE(link.RxPkt(buf, len, 0));
}

TEST(NetLink, FramesRequestsWithAlignedLengthAndSequenceNumbers)
{
    NetlinkPeer peer;
    ASSERT_TRUE(peer.Open(NETLINK_INET_DIAG));
    CNetLink link;
    ASSERT_TRUE(link.Init(nullptr, NETLINK_INET_DIAG, 0));
    link.SetProperty(0x1234, 0x0305);
    link.SetAddr(peer.addr);

    struct {
        uint32_t payload;
        // The 16-byte header plus payload, rounded up to a multiple of 4: 60 gives 76 as it is,
        // while 61 gives 77 and so 80.
        uint32_t nlmsgLen;
    } const cases[] = {{0, 16}, {1, 20}, {60, 76}, {61, 80}, {64, 80}, {CNetLink::kMaxPayload, 16400}};
    uint32_t seq = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("payload " + std::to_string(c.payload));
        std::string payload(c.payload, '\0');
        for (size_t i = 0; i < payload.size(); ++i) {
            // A changing pattern shows shifted or repeated bytes, which a constant fill would
            // hide.
            payload[i] = static_cast<char>(i * 7 + 1);
        }
        int rc = link.SendPkt(payload.data(), c.payload);
        if (rc == -EPERM) {
            GTEST_SKIP() << "sending to a user-space netlink port needs CAP_NET_ADMIN";
        }
        ASSERT_EQ(rc, 0);
        std::string got = peer.Receive(5000);
        ASSERT_EQ(got.size(), c.nlmsgLen);
        nlmsghdr h = HeaderOf(got);
        EXPECT_EQ(h.nlmsg_len, c.nlmsgLen);
        EXPECT_EQ(h.nlmsg_type, 0x1234);
        EXPECT_EQ(h.nlmsg_flags, 0x0305);
        // A new link numbers its first request 1 and adds one for each request sent.
        EXPECT_EQ(h.nlmsg_seq, ++seq);
        EXPECT_EQ(h.nlmsg_pid, link.m_nPortId);
        EXPECT_EQ(got.substr(16, c.payload), payload);
        // The bytes added for alignment must be zero; a payload of 61 has three of them.
        EXPECT_EQ(got.substr(16 + c.payload), std::string(c.nlmsgLen - 16 - c.payload, '\0'));
    }

    // A payload that does not fit behind the header is refused, not sent.
    std::vector<char> tooBig(CNetLink::kMaxPayload + 1, 'x');
    EXPECT_EQ(link.SendPkt(tooBig.data(), static_cast<uint32_t>(tooBig.size())), -EMSGSIZE);
    // A refused payload must not use up a sequence number.
    EXPECT_EQ(link.m_nSeq, static_cast<int32_t>(seq));
    EXPECT_TRUE(peer.Receive(0).empty());
}

TEST(NetLink, ReceivesOnlyWhatTheKernelSends)
{
    RecordingCallBack cb;
    CNetLink link;
    ASSERT_TRUE(link.Init(&cb, NETLINK_INET_DIAG, 0));

    // Nothing queued: no wait, no callback.
    EXPECT_FALSE(link.RxPkt(0));
    EXPECT_TRUE(cb.datagrams.empty());

    // A datagram from a user-space port is dropped (and consumed).
    NetlinkPeer peer;
    ASSERT_TRUE(peer.Open(NETLINK_INET_DIAG));
    nlmsghdr fake {};
    fake.nlmsg_len = sizeof(fake);
    fake.nlmsg_type = NLMSG_DONE;
    int rc = peer.SendTo(link.m_nPortId, &fake, sizeof(fake));
    if (rc == -EPERM) {
        GTEST_SKIP() << "sending to a user-space netlink port needs CAP_NET_ADMIN";
    }
    ASSERT_EQ(rc, 0);
    EXPECT_FALSE(link.RxPkt(1000));
    EXPECT_TRUE(cb.datagrams.empty());
    // Nothing left to read proves that the foreign datagram was taken off the queue, not just
    // ignored.
    pollfd pfd {link.m_nSock, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0);

    // The kernel acknowledges a no-op request; the callback's answer is the result.
    link.SetProperty(NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK);
    for (bool answer : {true, false}) {
        cb.answer = answer;
        cb.datagrams.clear();
        ASSERT_EQ(link.SendPkt(nullptr, 0), 0);
        EXPECT_EQ(link.RxPkt(1000), answer);
        ASSERT_EQ(cb.datagrams.size(), 1u);
        nlmsghdr h = HeaderOf(cb.datagrams[0]);
        EXPECT_EQ(h.nlmsg_type, NLMSG_ERROR);
        // The kernel echoes the request's sequence number, which ties this answer to the request
        // of the same round.
        EXPECT_EQ(h.nlmsg_seq, static_cast<uint32_t>(link.m_nSeq));
        nlmsgerr err {};
        ASSERT_GE(cb.datagrams[0].size(), sizeof(h) + sizeof(err));
        std::memcpy(&err, cb.datagrams[0].data() + sizeof(h), sizeof(err));
        // An NLMSG_ERROR message with error 0 is an acknowledgement, not a failure.
        EXPECT_EQ(err.error, 0);
    }

    // With a buffer of the caller: at most its length, and buf tells where the data is.
    ASSERT_EQ(link.SendPkt(nullptr, 0), 0);
    char mine[8];
    // buf and len go in as the caller's buffer and its size and come back changed: buf then points
    // into the link's own receive buffer.
    void* buf = mine;
    int len = sizeof(mine);
    ASSERT_TRUE(link.RxPkt(buf, len, 1000));
    EXPECT_EQ(len, 8);
    EXPECT_EQ(buf, static_cast<void*>(link.m_pRxBuf));
    // HeaderOf needs 16 bytes or it returns zeros, so they are read from the link's buffer, beyond
    // the reported 8. The type itself lies at offset 4, inside those 8.
    EXPECT_EQ(HeaderOf(std::string(static_cast<char*>(buf), 16)).nlmsg_type, NLMSG_ERROR);
}
