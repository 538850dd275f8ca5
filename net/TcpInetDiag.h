#pragma once
// TCP sockets through the kernel's socket-diagnostics netlink service: the
// inode of one IPv4 connection (the host maps it to the owning process), and a
// walk over all TCP sockets.
#include <linux/inet_diag.h>
#include <netinet/in.h>

#include <cstdint>

#include "net/NetLink.h"

// The connection the host asks about; the host clears the whole record.
struct _stSessInfo {
    uint32_t m_nLocalAddr;   // network byte order
    uint32_t m_nRemoteAddr;  // network byte order
    uint16_t m_nLocalPort;   // host byte order
    uint16_t m_nRemotePort;  // host byte order
    uint32_t m_nReserved;    // host-owned, not used here
    uint32_t m_nIfIndex;
};

class CTcpConnectInfo {
public:
    CTcpConnectInfo();
    virtual ~CTcpConnectInfo() = default;

    uint16_t& LocalPort() { return m_nLocalPort; }
    uint16_t& RemotePort() { return m_nRemotePort; }
    uint32_t& LocalAddr() { return m_nLocalAddr; }
    uint32_t& RemoteAddr() { return m_nRemoteAddr; }
    uint32_t& LastSeq() { return m_nLastSeq; }
    uint32_t& State() { return m_nState; }
    bool& IsNew() { return m_bNew; }
    in6_addr& Ipv6LocalAddr() { return m_addrLocal6; }
    in6_addr& Ipv6RemoteAddr() { return m_addrRemote6; }
    int32_t& INetFamily() { return m_nFamily; }

    // A 32-bit digest of an IPv6 address (its prefix and interface-id ends).
    static uint32_t Ipv6AddrCheckSum(in6_addr& addr);

    uint16_t m_nLocalPort;   // host byte order
    uint16_t m_nRemotePort;  // host byte order
    uint32_t m_nLocalAddr;   // network byte order
    uint32_t m_nRemoteAddr;  // network byte order
    uint32_t m_nLastSeq;
    uint32_t m_nState;  // TCP state
    bool m_bHostFlag;   // host-owned
    bool m_bNew;
    in6_addr m_addrLocal6;
    in6_addr m_addrRemote6;
    int32_t m_nFamily;
};

class CTcpInetDiag : public CNetLinkCallBack {
public:
    // The request type of the TCP diagnostics service and the states asked for:
    // ESTABLISHED, SYN_SENT, SYN_RECV, TIME_WAIT, LISTEN.
    static constexpr uint16_t kReqType = 18;
    static constexpr uint16_t kFlagsExact = NLM_F_REQUEST;
    static constexpr uint16_t kFlagsWalk = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;
    static constexpr uint32_t kStates = 0x44E;

    CTcpInetDiag();
    ~CTcpInetDiag() override = default;

    bool Init();
    // The inode of the socket of one connection, 0 when the kernel knows none.
    // False only when the diagnostics service is missing.
    bool GetExactEntry(_stSessInfo& sess, uint64_t& inode);
    // Walks all TCP sockets in the states above on a socket of its own; stops
    // once more than max messages were handled.
    void GetAllTcpInfo(uint32_t max);
    int TxTcpInfoReq(CNetLink* link, _stSessInfo& sess);
    bool RxPktProc(void* buf, int len) override;
    // Converts one IPv4 entry; false for IPv6. A derived class may keep entries.
    virtual bool ProcEntry(inet_diag_msg* msg);
    uint32_t GetInodeMap(void* buf, int len);

    void SetNS(uint64_t& ns) { m_ulNs = ns; }
    uint64_t GetNS() { return m_ulNs; }
    bool CheckMod() { return true; }

    CNetLink m_link;
    uint32_t m_nCount;       // messages handled in the current walk
    uint32_t m_nMax;         // limit of the current walk
    uint64_t m_ulLastCheck;  // tick clock, ms
    uint64_t m_ulNs;         // kept for the host
};
