#pragma once
// Loopback TCP sockets and netlink peers for the tests of this folder; every
// descriptor closes with its owner.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

namespace nettest {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept
    {
        if (this != &o) {
            Reset();
            m_fd = std::exchange(o.m_fd, -1);
        }
        return *this;
    }
    ~Fd() { Reset(); }
    void Reset()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
        m_fd = -1;
    }
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// 127.0.0.1 in network byte order.
inline uint32_t Loopback4() { return htonl(INADDR_LOOPBACK); }

// A socket on 127.0.0.1 (or ::1) with a port the kernel picks; listening when
// asked, otherwise only bound (which reserves the port without accepting).
Fd Bound4(bool listening);
Fd Bound6(bool listening);
// A connected pair through the listener: the client end and the accepted end.
bool Connect4(const Fd& listener, Fd& client, Fd& server);

// Makes close() reset the connection instead of leaving a TIME_WAIT behind.
void ResetOnClose(const Fd& fd);
uint16_t LocalPort(const Fd& fd);
// The inode /proc/self/fd shows for a socket ("socket:[N]"), 0 if none.
uint64_t ProcFdInode(const Fd& fd);
// Number of open descriptors of this process.
int OpenFdCount();

// A user-space netlink socket of the same protocol: it receives what a link
// sends to it and can send datagrams that do not come from the kernel.
struct NetlinkPeer {
    Fd fd;
    sockaddr_nl addr {};
    bool Open(int proto);
    // One datagram, waiting at most timeoutMs; empty when none came.
    std::string Receive(int timeoutMs);
    // -errno on failure.
    int SendTo(uint32_t portId, const void* data, size_t len);
};

}  // namespace nettest
