/*
 * Opens TCP sockets on the loopback address and netlink sockets in user space, and asks the kernel
 * what it gave them: port, port id, inode. The helpers report trouble through their return value
 * (an invalid Fd, false, 0, -1 or an empty string), so a test has to check it before going on. A
 * TCP pair starts from a listening socket, whose port Connect4 looks up with LocalPort.
 */
#include "Loopback.h"

#include <dirent.h>
#include <poll.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nettest {

namespace {

Fd BoundSocket(int family, bool listening)
{
    Fd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        return fd;
    }
    int rc;
    if (family == AF_INET) {
        sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = Loopback4();
        rc = bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    } else {
        int only6 = 1;
        setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &only6, sizeof(only6));
        sockaddr_in6 sa {};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_loopback;
        rc = bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
    // A failure here closes the socket, so the caller gets an invalid Fd rather than one that is
    // open but unbound.
    if (rc != 0 || (listening && listen(fd.Get(), 4096) != 0)) {
        fd.Reset();
    }
    return fd;
}

}  // namespace

Fd Bound4(bool listening) { return BoundSocket(AF_INET, listening); }
Fd Bound6(bool listening) { return BoundSocket(AF_INET6, listening); }

// On false, client can still hold an open socket. accept4 takes the oldest waiting connection, so
// the listener must have none pending, or server would belong to another client.
bool Connect4(const Fd& listener, Fd& client, Fd& server)
{
    client = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client.Valid()) {
        return false;
    }
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = Loopback4();
    sa.sin_port = htons(LocalPort(listener));
    // Connecting before accepting works on one thread because the kernel finishes the handshake
    // and queues the connection on the listener.
    if (connect(client.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        return false;
    }
    server = Fd(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    return server.Valid();
}

void ResetOnClose(const Fd& fd)
{
    linger l {1, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

uint16_t LocalPort(const Fd& fd)
{
    sockaddr_storage ss {};
    socklen_t len = sizeof(ss);
    if (getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return 0;
    }
    if (ss.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

uint64_t ProcFdInode(const Fd& fd)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd.Get());
    // readlink adds no terminator; the zeroed buffer and the byte held back give sscanf a
    // terminated string.
    char target[128] = {};
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    unsigned long long inode = 0;
    if (n <= 0 || std::sscanf(target, "socket:[%llu]", &inode) != 1) {
        return 0;
    }
    return inode;
}

int OpenFdCount()
{
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(d);
    return n - 1;  // the directory stream itself
}

bool NetlinkPeer::Open(int proto)
{
    fd = Fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, proto));
    if (!fd.Valid()) {
        return false;
    }
    // nl_pid stays 0 so that the kernel assigns a port id; getsockname then stores it in addr,
    // which a link can use as its destination.
    sockaddr_nl local {};
    local.nl_family = AF_NETLINK;
    socklen_t len = sizeof(addr);
    return bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
           getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0;
}

std::string NetlinkPeer::Receive(int timeoutMs)
{
    pollfd pfd {fd.Get(), POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) {
        return {};
    }
    // Holds the largest message the tests send, 16400 bytes; recv would cut off the end of a
    // datagram longer than the buffer.
    char buf[20000];
    ssize_t n = recv(fd.Get(), buf, sizeof(buf), MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int NetlinkPeer::SendTo(uint32_t portId, const void* data, size_t len)
{
    sockaddr_nl dest {};
    dest.nl_family = AF_NETLINK;
    dest.nl_pid = portId;
    ssize_t n = sendto(fd.Get(), data, len, 0, reinterpret_cast<sockaddr*>(&dest), sizeof(dest));
    return n < 0 ? -errno : 0;
}

}  // namespace nettest
