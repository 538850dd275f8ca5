// Datagrams from the socket-diagnostics netlink service: a walk over TCP
// sockets (any number of messages a datagram) and the answer to one lookup.
#include <cstring>
#include <memory>

#include "FuzzSupport.h"
#include "net/TcpInetDiag.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > CNetLink::kBufSize) {
        return 0;  // the receive buffer holds no more
    }
    // An exact-size copy, so a read past the datagram is caught.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size > 0 ? size : 1]);
    if (size > 0) {
        memcpy(buf.get(), data, size);
    }
    static CTcpInetDiag diag;
    diag.m_nCount = 0;
    diag.m_nMax = 0xffffffffu;
    diag.RxPktProc(buf.get(), static_cast<int>(size));
    diag.GetInodeMap(buf.get(), static_cast<int>(size));
    return 0;
}
