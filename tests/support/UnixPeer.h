#pragma once
// Pieces of the HTTP peers the tests and the fuzz targets put on unix
// sockets. Plain system calls only (no test framework): fuzz/ uses them too.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace peer {

// A unix stream socket listening at path (a file left there is removed
// first); -1 when it cannot be made.
inline int ListenUnix(const std::string& path, int backlog)
{
    sockaddr_un a{};
    if (path.size() >= sizeof(a.sun_path)) {
        return -1;
    }
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What fd gives up to the end of a request head (the blank line), or until
// the client stops sending.
inline std::string ReadRequestHead(int fd)
{
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        req.append(buf, static_cast<size_t>(n));
    }
    return req;
}

// Writes all of data unless the client goes; false when it went.
inline bool SendAll(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace peer
