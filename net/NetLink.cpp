/*
 * Opens a netlink socket, sends requests framed behind an nlmsghdr and receives datagrams one at a
 * time. Init has to succeed before packets can move: it allocates the two buffers, then
 * CreateSocket binds and learns the port id that SendPkt stamps on requests. The type and flags
 * from SetProperty apply to later sends. Buffers and sequence counter are shared by the calls on
 * one object without a lock, so those calls must not overlap, and a later receive overwrites the
 * bytes of an earlier one.
 */
#include "net/NetLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

CNetLink::CNetLink()
    : m_nSock(-1),
      m_nPortId(0),
      m_nProto(0),
      m_nGroups(0),
      m_nMsgType(0),
      m_nMsgFlags(0),
      m_addrLocal(),
      m_addrPeer(),
      m_pRxBuf(nullptr),
      m_pTxBuf(nullptr),
      m_pCallBack(nullptr),
      m_nSeq(0)
{
    m_addrPeer.nl_family = AF_NETLINK;
}

CNetLink::~CNetLink()
{
    CloseSocket();
    delete[] m_pRxBuf;
    delete[] m_pTxBuf;
}

void CNetLink::CloseSocket()
{
    // Resetting the descriptor to -1 makes a repeated call a no-op, as when Init and then
    // CreateSocket both close, and lets the send and receive checks refuse a closed socket.
    if (m_nSock >= 0) {
        close(m_nSock);
        m_nSock = -1;
    }
}

bool CNetLink::Init(CNetLinkCallBack* callBack, int proto, uint32_t groups)
{
    CloseSocket();
    m_nProto = proto;
    m_nGroups = groups;
    m_pCallBack = callBack;
    m_nPortId = static_cast<uint32_t>(getpid());
    std::memset(&m_addrLocal, 0, sizeof(m_addrLocal));
    m_addrLocal.nl_family = AF_NETLINK;
    // The kernel picks the port id: it hands out the process id to the first
    // socket and a unique one to every further socket of the process, so a
    // second link (a walk beside the persistent lookup socket, or the agent's
    // other netlink sockets) does not fail to bind.
    m_addrLocal.nl_pid = 0;
    m_addrLocal.nl_groups = groups;
    // A repeated Init keeps the buffers it already has and replaces only the socket.
    if (m_pRxBuf == nullptr) {
        m_pRxBuf = new (std::nothrow) uint8_t[kBufSize];
    }
    if (m_pTxBuf == nullptr) {
        m_pTxBuf = new (std::nothrow) uint8_t[kBufSize];
    }
    if (m_pRxBuf == nullptr || m_pTxBuf == nullptr) {
        return false;
    }
    return CreateSocket();
}

bool CNetLink::CreateSocket()
{
    CloseSocket();
    m_nSock = socket(AF_NETLINK, SOCK_DGRAM, m_nProto);
    if (m_nSock < 0) {
        m_nSock = -1;
        return false;
    }
    int fdFlags = fcntl(m_nSock, F_GETFD);
    if (fdFlags >= 0) {
        fcntl(m_nSock, F_SETFD, fdFlags | FD_CLOEXEC);
    }
    bool ok = bind(m_nSock, reinterpret_cast<sockaddr*>(&m_addrLocal), sizeof(m_addrLocal)) == 0;
    if (ok && m_nGroups != 0) {
        ok = setsockopt(m_nSock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &m_nGroups,
                        sizeof(m_nGroups)) == 0;
    }
    // The kernel chose the id during bind, so it has to be read back. Storing it in m_addrLocal as
    // well means that CreateSocket called again without Init asks for this same id.
    if (ok) {
        sockaddr_nl bound {};
        socklen_t boundLen = sizeof(bound);
        ok = getsockname(m_nSock, reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0 &&
             boundLen == sizeof(bound);
        if (ok) {
            m_addrLocal.nl_pid = bound.nl_pid;
            m_nPortId = bound.nl_pid;
        }
    }
    if (!ok) {
        CloseSocket();
        return false;
    }
    return true;
}

void CNetLink::SetProperty(uint16_t type, uint16_t flags)
{
    m_nMsgType = type;
    m_nMsgFlags = flags;
}

void CNetLink::SetAddr(sockaddr_nl& addr)
{
    m_addrPeer = addr;
}

int CNetLink::SendPkt(sockaddr_nl& dest, const void* payload, uint32_t len)
{
    if (m_pTxBuf == nullptr || m_nSock < 0) {
        return -EBADF;
    }
    if (len > kMaxPayload || (len > 0 && payload == nullptr)) {
        return -EMSGSIZE;
    }
    std::memset(m_pTxBuf, 0, sizeof(nlmsghdr));
    if (len > 0) {
        std::memcpy(m_pTxBuf + sizeof(nlmsghdr), payload, len);
    }
    nlmsghdr hdr {};
    // The length includes padding: a 5-byte payload gives 16 + 5 = 21, rounded up to 24, and the
    // three spare bytes are zeroed below. kMaxPayload is a multiple of four, so rounding cannot
    // run past the buffer.
    hdr.nlmsg_len = NLMSG_ALIGN(static_cast<uint32_t>(sizeof(nlmsghdr)) + len);
    hdr.nlmsg_type = m_nMsgType;
    hdr.nlmsg_flags = m_nMsgFlags;
    // Counted unsigned so the wrap after 2^31 requests is defined.
    m_nSeq = static_cast<int32_t>(static_cast<uint32_t>(m_nSeq) + 1u);
    hdr.nlmsg_seq = static_cast<uint32_t>(m_nSeq);
    hdr.nlmsg_pid = m_nPortId;
    std::memcpy(m_pTxBuf, &hdr, sizeof(hdr));
    // Alignment padding after the payload goes out as zeros.
    if (hdr.nlmsg_len > sizeof(nlmsghdr) + len) {
        std::memset(m_pTxBuf + sizeof(nlmsghdr) + len, 0, hdr.nlmsg_len - sizeof(nlmsghdr) - len);
    }

    iovec iov {m_pTxBuf, hdr.nlmsg_len};
    msghdr msg {};
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof(sockaddr_nl);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (sendmsg(m_nSock, &msg, 0) < 0) {
        return -errno;
    }
    return 0;
}

int CNetLink::SendPkt(const void* payload, uint32_t len)
{
    return SendPkt(m_addrPeer, payload, len);
}

bool CNetLink::RxPkt(void*& buf, int& len, int timeoutMs)
{
    if (m_pRxBuf == nullptr || m_nSock < 0) {
        return false;
    }
    if (buf == nullptr || len <= 0) {
        buf = m_pRxBuf;
        len = static_cast<int>(kBufSize);
    }
    pollfd pfd {m_nSock, POLLIN, 0};
    // poll would wait forever on a negative timeout, so it is treated as zero, which only checks
    // the queue.
    if (poll(&pfd, 1, timeoutMs < 0 ? 0 : timeoutMs) <= 0 || (pfd.revents & POLLIN) == 0) {
        return false;
    }
    size_t want = static_cast<size_t>(len) < kBufSize ? static_cast<size_t>(len) : kBufSize;
    sockaddr_nl from {};
    socklen_t fromLen = sizeof(from);
    ssize_t got = recvfrom(m_nSock, m_pRxBuf, want, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &fromLen);
    // Only the kernel answers requests; anything a user-space peer sends is dropped.
    if (got <= 0 || fromLen != sizeof(sockaddr_nl) || from.nl_family != AF_NETLINK ||
        from.nl_pid != 0) {
        // A rejected datagram is already off the queue, so false does not mean that the queue is
        // empty.
        return false;
    }
    buf = m_pRxBuf;
    len = static_cast<int>(got);
    return true;
}

bool CNetLink::RxPkt(int timeoutMs)
{
    void* buf = nullptr;
    int len = 0;
    // The datagram is consumed even when there is no callback to take it. False covers a failed
    // receive, a missing callback and a callback that wants to stop.
    if (!RxPkt(buf, len, timeoutMs) || m_pCallBack == nullptr) {
        return false;
    }
    return m_pCallBack->RxPktProc(m_pRxBuf, len);
}
