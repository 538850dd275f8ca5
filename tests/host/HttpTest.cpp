/*
 * Runs the HTTP clients against a small real server in the same process and checks what they
 * return: body, HTTP status and curl code, for good answers, error answers, missing sockets,
 * aborted transfers and timeouts. A test sets the canned reply first, then makes a request through
 * Get or the plain client, and finally looks at the requests the server recorded. The server runs
 * on its own thread; reply and records are shared under a mutex, and a pipe tells the thread to
 * stop.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/HlxHttp.h"
#include "host/Singleton.h"
#include "host/standin/Standin.h"
#include "support/UnixPeer.h"

namespace {

// A one-thread HTTP server on a unix socket (or on 127.0.0.1). It answers each
// request with the canned reply, or, when silent, keeps the connection open
// without a word until it stops.
class TestHttpServer {
public:
    explicit TestHttpServer(bool tcp = false)
    {
        // Together with the process id, the counter gives each server its own socket path, also
        // when several live in one process or tests run in parallel.
        static std::atomic<int> seq{0};
        if (tcp) {
            m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Port 0 lets the kernel pick a free port; getsockname reads the choice back for
            // Port().
            a.sin_port = 0;
            EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
            socklen_t len = sizeof(a);
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
            m_port = ntohs(a.sin_port);
            EXPECT_EQ(listen(m_fd, 8), 0);
        } else {
            m_path = "/tmp/procmng_host_" + std::to_string(getpid()) + "_" + std::to_string(seq++) + ".sock";
            m_fd = peer::ListenUnix(m_path, 8);
            EXPECT_GE(m_fd, 0);
        }
        // The pipe lets the destructor wake the server thread while it is blocked in poll without
        // a timeout.
        EXPECT_EQ(pipe2(m_stop, O_CLOEXEC), 0);
        // Started last, because Serve uses the listening socket and the pipe without a lock and
        // needs both in place.
        m_thread = std::thread([this] { Serve(); });
    }

    ~TestHttpServer()
    {
        // The byte is never read, so the pipe stays readable and ends both the inner wait for a
        // request and the outer wait for a connection. The descriptors are closed only after the
        // join, when the thread no longer uses them.
        ssize_t n = write(m_stop[1], "x", 1);
        (void)n;
        m_thread.join();
        close(m_fd);
        close(m_stop[0]);
        close(m_stop[1]);
        if (!m_path.empty()) {
            unlink(m_path.c_str());
        }
    }

    // Applies to requests whose head has not been fully handled yet; the same reply is given until
    // the next call.
    void SetReply(const std::string& reply, bool silent = false)
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_reply = reply;
        m_silent = silent;
    }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_requests;
    }
    const std::string& Path() const { return m_path; }
    int Port() const { return m_port; }

private:
    // Handles one connection after another: accept, read the request head, record it, then reply
    // and close, or park the connection when silent. Parked connections stay open until the server
    // stops.
    void Serve()
    {
        std::vector<int> held;
        for (;;) {
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                continue;
            }
            // The stop signal is looked at before the listening socket, so a connection still
            // waiting at shutdown is not accepted.
            if (p[1].revents != 0) {
                break;
            }
            int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            std::string req;
            char buf[4096];
            // A read may deliver only part of the head, so the pieces are gathered until the blank
            // line that ends it. A request body is not waited for, which is enough for GET.
            while (req.find("\r\n\r\n") == std::string::npos) {
                pollfd q[2] = {{c, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
                // Polls the stop pipe as well, or a client that connects and sends nothing would
                // block the destructor's join for good.
                if (poll(q, 2, -1) <= 0 || q[1].revents != 0) {
                    break;
                }
                ssize_t n = read(c, buf, sizeof(buf));
                if (n <= 0) {
                    break;
                }
                req.append(buf, static_cast<size_t>(n));
            }
            std::string reply;
            bool silent = false;
            {
                std::lock_guard<std::mutex> lk(m_mtx);
                // Recorded before the reply goes out, so a client that has its answer is certain
                // to find its request in Requests(). Reply and mode are copied under the same
                // lock, so sending needs no lock.
                m_requests.push_back(req);
                reply = m_reply;
                silent = m_silent;
            }
            if (silent) {
                // Closing here would give the client an end of stream at once instead of a
                // timeout.
                held.push_back(c);  // answer nothing, close nothing
                continue;
            }
            peer::SendAll(c, reply);
            close(c);
        }
        for (int c : held) {
            close(c);
        }
    }

    int m_fd = -1;
    // Read end first, write end second, as pipe2 fills them.
    int m_stop[2] = {-1, -1};
    int m_port = 0;
    // Stays empty in TCP mode, which tells the destructor that there is no socket file to remove.
    std::string m_path;
    std::thread m_thread;
    // Guards m_reply, m_silent and m_requests.
    std::mutex m_mtx;
    std::string m_reply;
    bool m_silent = false;
    std::vector<std::string> m_requests;
};

// Builds a complete response whose length header is taken from the body, so "i-0123" is announced
// as 6 bytes. Connection: close matches the server, which hangs up after each reply.
std::string Reply(int status, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

struct UnixGet {
    bool ok = false;
    std::string body;
    // Both codes start at -1, which neither a status nor a curl code uses, so an expected 0 proves
    // that the call wrote it.
    long retcode = -1;
    int curlcode = -1;
};

// Sends a GET over the given socket and gathers all results in one value. The one timeout is
// passed for both timeout arguments, and a missing client instance is reported and leaves the
// result at its defaults.
UnixGet Get(const std::string& socket, const std::string& path, int timeoutMs = 10000,
            const hlx::HttpHeaders& headers = {}, hlx::HttpDataCallback cb = nullptr)
{
    UnixGet g;
    hlx::CHttpUtil* http = CSingleton<hlx::CHttpUtil>::m_pInstance;
    EXPECT_NE(http, nullptr);
    if (http != nullptr) {
        g.ok = http->UnixSocket_Get("http://localhost" + path, socket, g.body, g.retcode, g.curlcode,
                                    headers, std::string(), cb, timeoutMs, timeoutMs, -1);
    }
    return g;
}

TEST(HostHttp, UnixSocketGetReturnsBodyAndCodes)
{
    TestHttpServer srv;
    srv.SetReply(Reply(200, "{\"ServerVersion\":\"1\"}"));
    UnixGet g = Get(srv.Path(), "/containers/abc/json", 10000, {{"X-Probe", "yes"}});
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(g.body, "{\"ServerVersion\":\"1\"}");
    EXPECT_EQ(g.retcode, 200);
    EXPECT_EQ(g.curlcode, 0);
    std::vector<std::string> reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // rfind with position 0 can match only at the start, so this compares the request line as a
    // prefix.
    EXPECT_EQ(reqs[0].rfind("GET /containers/abc/json HTTP/1.1\r\n", 0), 0u) << reqs[0];
    EXPECT_NE(reqs[0].find("X-Probe: yes\r\n"), std::string::npos);
}

TEST(HostHttp, ChunkedAnswerIsReassembled)
{
    TestHttpServer srv;
    // Two chunks of 5 and 6 bytes, then the zero-length chunk that ends the body. The client must
    // join them and drop the size lines, leaving 11 bytes.
    srv.SetReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    UnixGet g = Get(srv.Path(), "/info");
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(g.body, "hello world");
}

TEST(HostHttp, FailuresCarryTheirCodes)
{
    TestHttpServer srv;
    srv.SetReply(Reply(404, "{\"message\":\"No such container\"}"));
    UnixGet notFound = Get(srv.Path(), "/containers/none/json");
    EXPECT_FALSE(notFound.ok);  // the transfer completed, the answer is an error
    EXPECT_EQ(notFound.retcode, 404);
    EXPECT_EQ(notFound.curlcode, 0);

    // No socket exists under this name, so the connection fails before any HTTP exchange and the
    // status is 0.
    UnixGet noSocket = Get(srv.Path() + ".missing", "/info");
    EXPECT_FALSE(noSocket.ok);
    EXPECT_EQ(noSocket.curlcode, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(noSocket.retcode, 0);

    UnixGet emptyPath = Get("", "/info");  // never falls back to TCP
    EXPECT_FALSE(emptyPath.ok);
    EXPECT_EQ(emptyPath.curlcode, CURLE_COULDNT_CONNECT);

    srv.SetReply(Reply(200, "0123456789"));
    int pieces = 0;
    // Returning false from the callback ends the transfer. It must not be called again afterwards,
    // hence a count of exactly one, and curl reports the stop as a write error.
    UnixGet aborted = Get(srv.Path(), "/info", 10000, {}, [&](const char*, size_t) {
        ++pieces;
        return false;
    });
    EXPECT_FALSE(aborted.ok);
    EXPECT_EQ(aborted.curlcode, CURLE_WRITE_ERROR);
    EXPECT_EQ(pieces, 1);
}

TEST(HostHttp, SilentServerTimesOut)
{
    TestHttpServer srv;
    srv.SetReply(std::string(), true);
    // 200 ms keeps the test short; the server would hold the connection until its destructor runs.
    UnixGet g = Get(srv.Path(), "/info", 200);
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.curlcode, CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(g.body.empty());
    EXPECT_EQ(srv.Requests().size(), 1u);  // the request was sent; only the answer never came
}

TEST(HostHttp, PlainClientGetsOverLoopbackAndHookReplacesIt)
{
    hlx::IHttpClient* client = hlx::GetHttpInstance();
    ASSERT_NE(client, nullptr);
    TestHttpServer srv(true);
    srv.SetReply(Reply(200, "i-0123"));
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/latest/meta-data/instance-id";
    std::string body;
    EXPECT_TRUE(client->Get(url, body, 3000, 1));
    EXPECT_EQ(body, "i-0123");
    ASSERT_EQ(srv.Requests().size(), 1u);
    EXPECT_EQ(srv.Requests()[0].rfind("GET /latest/meta-data/instance-id HTTP/1.1\r\n", 0), 0u);

    // Only http and https are spoken.
    EXPECT_FALSE(client->Get("file:///etc/hostname", body, 3000, 1));

    std::string seenUrl;
    // While set, the hook takes the place of the network for the plain client. It refers to
    // seenUrl by reference and is removed right after the call, before that string goes away.
    standin::SetHttpGetHook([&](const std::string& u, std::string& b, int) {
        seenUrl = u;
        b = "hooked";
        return true;
    });
    body.clear();
    EXPECT_TRUE(client->Get(url, body, 3000, 1));
    standin::SetHttpGetHook(nullptr);
    EXPECT_EQ(body, "hooked");
    EXPECT_EQ(seenUrl, url);
    EXPECT_EQ(srv.Requests().size(), 1u);  // the hook answered; the server saw nothing new
}

}  // namespace
