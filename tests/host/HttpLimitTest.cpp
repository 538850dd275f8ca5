// A peer on a unix socket that answers with more than any answer the library
// takes: the client stops reading at the limit and fails the request.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "host/HlxHttp.h"
#include "host/Singleton.h"
#include "support/UnixPeer.h"

namespace {

const size_t kLimit = 5242880;

// Answers one request with a body of the given length, written piece by piece
// as the client reads, and counts what the client took.
class FloodPeer {
public:
    explicit FloodPeer(size_t bodyBytes) : m_bodyBytes(bodyBytes)
    {
        m_path = "/tmp/procmng_hostile20_flood_" + std::to_string(getpid()) + ".sock";
        m_fd = peer::ListenUnix(m_path, 1);
        EXPECT_GE(m_fd, 0);
        m_thread = std::thread([this] { Serve(); });
    }
    ~FloodPeer()
    {
        shutdown(m_fd, SHUT_RDWR);  // ends a pending accept
        m_thread.join();
        close(m_fd);
        unlink(m_path.c_str());
    }
    const std::string& Path() const { return m_path; }
    size_t Sent() const { return m_sent.load(); }

private:
    void Serve()
    {
        int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            return;
        }
        peer::ReadRequestHead(c);
        char buf[4096];
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(m_bodyBytes) + "\r\n\r\n";
        std::string piece(65536, '[');
        bool ok = send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        while (ok && m_sent.load() < m_bodyBytes) {
            size_t want = std::min(piece.size(), m_bodyBytes - m_sent.load());
            ssize_t n = send(c, piece.data(), want, MSG_NOSIGNAL);
            ok = n > 0;
            if (ok) {
                m_sent += static_cast<size_t>(n);
            }
        }
        // Wait for the client to hang up before closing our end.
        pollfd p{c, POLLIN, 0};
        while (ok && poll(&p, 1, 10000) > 0 && read(c, buf, sizeof(buf)) > 0) {
        }
        close(c);
    }

    size_t m_bodyBytes;
    std::string m_path;
    int m_fd = -1;
    std::atomic<size_t> m_sent{0};
    std::thread m_thread;
};

bool Get(const std::string& socket, std::string& body, int& curlcode)
{
    long retcode = 0;
    hlx::CHttpUtil* http = CSingleton<hlx::CHttpUtil>::m_pInstance;
    EXPECT_NE(http, nullptr);
    return http != nullptr && http->UnixSocket_Get("http://localhost/info", socket, body, retcode,
                                                   curlcode, hlx::HttpHeaders(), std::string(),
                                                   nullptr, 10000, 30000, -1);
}

TEST(HostHttpLimit, AnswerPastTheLimitIsCutOffAndFails)
{
    FloodPeer peer(50u << 20);
    std::string body = "stale";
    int curlcode = 0;
    EXPECT_FALSE(Get(peer.Path(), body, curlcode));
    EXPECT_EQ(curlcode, 23);  // CURLE_WRITE_ERROR: the client stopped the transfer
    EXPECT_TRUE(body.empty());
    // Whatever the socket buffers held aside, reading stopped near the limit.
    EXPECT_LT(peer.Sent(), kLimit + (4u << 20));
}

TEST(HostHttpLimit, AnswerOfExactlyTheLimitArrivesWhole)
{
    for (size_t size : {kLimit, kLimit + 1}) {
        FloodPeer peer(size);
        std::string body;
        int curlcode = -1;
        const bool ok = Get(peer.Path(), body, curlcode);
        EXPECT_EQ(ok, size == kLimit) << size;
        EXPECT_EQ(body.size(), size == kLimit ? size : 0u) << size;
    }
}

}  // namespace
