#pragma once
// One AF_NETLINK datagram socket: frames requests behind a netlink header and
// hands every datagram the kernel sends back to a callback.
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstdint>

class CNetLinkCallBack {
public:
    virtual ~CNetLinkCallBack() = default;
    // One received datagram; the result tells the receive loop whether to go on.
    virtual bool RxPktProc(void* buf, int len) = 0;
};

class CNetLink {
public:
    // Both buffers hold one netlink header and at most kMaxPayload bytes after it.
    static constexpr uint32_t kBufSize = 16400;
    static constexpr uint32_t kMaxPayload = kBufSize - sizeof(nlmsghdr);

    CNetLink();
    virtual ~CNetLink();
    CNetLink(const CNetLink&) = delete;
    CNetLink& operator=(const CNetLink&) = delete;

    bool Init(CNetLinkCallBack* callBack, int proto, uint32_t groups);
    bool CreateSocket();
    void SetProperty(uint16_t type, uint16_t flags);
    void SetAddr(sockaddr_nl& addr);

    // 0 on success, -errno on failure.
    int SendPkt(sockaddr_nl& dest, const void* payload, uint32_t len);
    int SendPkt(const void* payload, uint32_t len);

    // Receives one datagram from the kernel into m_pRxBuf; on success buf points
    // there and len is its length. Datagrams from any other sender are dropped.
    bool RxPkt(void*& buf, int& len, int timeoutMs);
    // Receives one datagram and hands it to the callback; its answer is the result.
    bool RxPkt(int timeoutMs);

    int32_t m_nSock;
    uint32_t m_nPortId;  // nlmsg_pid of every request: the port id the socket is bound to
    int32_t m_nProto;
    uint32_t m_nGroups;
    uint16_t m_nMsgType;
    uint16_t m_nMsgFlags;
    sockaddr_nl m_addrLocal;
    sockaddr_nl m_addrPeer;  // default destination: the kernel
    uint8_t* m_pRxBuf;
    uint8_t* m_pTxBuf;
    CNetLinkCallBack* m_pCallBack;  // not owned
    int32_t m_nSeq;                 // last sequence number used

private:
    void CloseSocket();
};
