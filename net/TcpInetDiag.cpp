#include "net/TcpInetDiag.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "host/HlxLog.h"
#include "host/HlxTickClock.h"

static_assert(sizeof(inet_diag_req) == 60, "inet_diag_req is the kernel's 60-byte request");
static_assert(offsetof(inet_diag_msg, idiag_inode) == 68, "the inode sits at offset 68");

namespace {

// A message must be at least this long to carry a socket entry.
constexpr uint32_t kEntryMsgLen = NLMSG_LENGTH(sizeof(inet_diag_msg));
// Datagrams read at most while looking for the answer to this request.
constexpr int kMaxReads = 16;
constexpr uint64_t kCheckIntervalMs = 60000;

bool Readable(int fd)
{
    pollfd pfd {fd, POLLIN, 0};
    return fd >= 0 && poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0;
}

bool ReadHeader(const void* buf, int len, nlmsghdr& hdr)
{
    if (buf == nullptr || len < static_cast<int>(sizeof(nlmsghdr))) {
        return false;
    }
    std::memcpy(&hdr, buf, sizeof(hdr));
    return true;
}

}  // namespace

CTcpConnectInfo::CTcpConnectInfo()
    : m_nLocalPort(0),
      m_nRemotePort(0),
      m_nLocalAddr(0),
      m_nRemoteAddr(0),
      m_nLastSeq(0),
      m_nState(0),
      m_bHostFlag(false),
      m_bNew(false),
      m_addrLocal6(),
      m_addrRemote6(),
      m_nFamily(0)
{
}

uint32_t CTcpConnectInfo::Ipv6AddrCheckSum(in6_addr& addr)
{
    const uint8_t* b = addr.s6_addr;
    uint32_t hi = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[14]) << 8) | b[15];
    uint32_t lo = (uint32_t(b[2]) << 24) | (uint32_t(b[3]) << 16) | (uint32_t(b[13]) << 8) | b[12];
    return hi + lo;
}

CTcpInetDiag::CTcpInetDiag() : m_nCount(0), m_nMax(0), m_ulLastCheck(hlx::ReadTickClock()), m_ulNs(0)
{
}

bool CTcpInetDiag::Init()
{
    if (!m_link.Init(this, NETLINK_INET_DIAG, 0)) {
        return false;
    }
    m_link.SetProperty(kReqType, kFlagsExact);
    m_ulNs = 0;
    HLX_LOG(hlx::HLX_LOG_INFO, "succeed to init diag");
    return true;
}

int CTcpInetDiag::TxTcpInfoReq(CNetLink* link, _stSessInfo& sess)
{
    inet_diag_req req;
    std::memset(&req, 0, sizeof(req));
    req.idiag_family = AF_INET;
    req.id.idiag_sport = htons(sess.m_nLocalPort);
    req.id.idiag_dport = htons(sess.m_nRemotePort);
    req.id.idiag_src[0] = sess.m_nLocalAddr;
    req.id.idiag_dst[0] = sess.m_nRemoteAddr;
    req.id.idiag_if = sess.m_nIfIndex;
    req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    req.idiag_states = kStates;
    req.idiag_dbs = 0;
    return link->SendPkt(&req, sizeof(req));
}

bool CTcpInetDiag::GetExactEntry(_stSessInfo& sess, uint64_t& inode)
{
    inode = 0;
    int rc = TxTcpInfoReq(&m_link, sess);
    if (rc == -ECONNREFUSED || rc == -EOPNOTSUPP) {
        return false;
    }
    // The kernel answers within sendmsg, so the reply is already queued. One
    // left behind by an earlier request (its reader gave up) carries an older
    // sequence number and must not be taken for this connection's answer, and
    // a datagram dropped for its sender must not hide the answer behind it.
    // A request that was not sent has no answer to look for.
    for (int i = 0; rc == 0 && i < kMaxReads; ++i) {
        void* buf = nullptr;
        int len = 0;
        if (!m_link.RxPkt(buf, len, 0)) {
            if (Readable(m_link.m_nSock)) {
                continue;
            }
            break;
        }
        nlmsghdr hdr;
        if (ReadHeader(buf, len, hdr) && hdr.nlmsg_seq != static_cast<uint32_t>(m_link.m_nSeq)) {
            continue;
        }
        inode = GetInodeMap(buf, len);
        return true;
    }
    uint64_t now = hlx::ReadTickClock();
    if (now > m_ulLastCheck && now - m_ulLastCheck > kCheckIntervalMs) {
        m_ulLastCheck = now;
        return CheckMod();
    }
    return true;
}

void CTcpInetDiag::GetAllTcpInfo(uint32_t max)
{
    // A socket of its own: a walk in progress must not interleave its replies
    // with those of the persistent lookup socket.
    CNetLink link;
    if (!link.Init(this, NETLINK_INET_DIAG, 0)) {
        return;
    }
    m_nCount = 0;
    m_nMax = max;
    link.SetProperty(kReqType, kFlagsWalk);
    _stSessInfo all;
    std::memset(&all, 0, sizeof(all));
    if (TxTcpInfoReq(&link, all) != 0) {
        return;
    }
    // Every call consumes one datagram, and the kernel queues the next part of
    // the walk while the previous one is read, so this ends.
    while (link.RxPkt(0)) {
    }
}

bool CTcpInetDiag::RxPktProc(void* buf, int len)
{
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    nlmsghdr hdr;
    while (ReadHeader(p, len, hdr)) {
        // A length shorter than the header cannot be stepped over, and an error
        // or the end marker closes the walk wherever it appears.
        if (hdr.nlmsg_len < sizeof(nlmsghdr) || hdr.nlmsg_type == NLMSG_ERROR ||
            hdr.nlmsg_type == NLMSG_DONE) {
            return false;
        }
        if (hdr.nlmsg_len > static_cast<uint32_t>(len)) {
            break;  // truncated: the rest of this datagram is unusable
        }
        if (hdr.nlmsg_len >= kEntryMsgLen) {
            inet_diag_msg msg;
            std::memcpy(&msg, p + sizeof(nlmsghdr), sizeof(msg));
            ProcEntry(&msg);
            ++m_nCount;
        }
        uint32_t step = NLMSG_ALIGN(hdr.nlmsg_len);
        if (step >= static_cast<uint32_t>(len)) {
            break;
        }
        p += step;
        len -= static_cast<int>(step);
    }
    return m_nCount <= m_nMax;
}

bool CTcpInetDiag::ProcEntry(inet_diag_msg* msg)
{
    if (msg->idiag_family == AF_INET6) {
        return false;
    }
    CTcpConnectInfo info;
    info.INetFamily() = msg->idiag_family;
    info.LocalPort() = ntohs(msg->id.idiag_sport);
    info.RemotePort() = ntohs(msg->id.idiag_dport);
    info.LocalAddr() = msg->id.idiag_src[0];
    info.RemoteAddr() = msg->id.idiag_dst[0];
    info.State() = msg->idiag_state;
    return true;
}

uint32_t CTcpInetDiag::GetInodeMap(void* buf, int len)
{
    nlmsghdr hdr;
    if (!ReadHeader(buf, len, hdr) || hdr.nlmsg_len > static_cast<uint32_t>(len) ||
        hdr.nlmsg_type == NLMSG_ERROR || hdr.nlmsg_len < kEntryMsgLen) {
        return 0;
    }
    uint32_t inode = 0;
    std::memcpy(&inode, static_cast<const uint8_t*>(buf) + sizeof(nlmsghdr) +
                            offsetof(inet_diag_msg, idiag_inode),
                sizeof(inode));
    return inode;
}
