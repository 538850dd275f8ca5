/*
 * Answers HTTP requests on a unix socket from a table of prepared answers, counting requests by
 * path. Start binds the socket and launches one thread, which accepts and handles connections one
 * after another; Stop wakes it through a pipe and joins it. The answer table and the counters are
 * shared with the test thread under one mutex, so answers can be changed while the engine runs.
 */
#include "support/FakeEngine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "host/standin/Standin.h"
#include "support/EngineDaemon.h"

namespace {

const char* Reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// send may accept only part of the data, so the loop advances until all is written. MSG_NOSIGNAL
// turns a client that hung up into a false result instead of a SIGPIPE that would end the test
// process.
bool WriteAll(int fd, const char* data, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

FakeEngine::FakeEngine(const std::string& owner) : m_strOwner(owner) {}

FakeEngine::~FakeEngine()
{
    // The thread must be gone before the socket file is removed, and the file before the
    // directory, since rmdir works only on an empty one.
    Stop();
    if (!m_strSocket.empty()) {
        unlink(m_strSocket.c_str());
    }
    if (!m_strDir.empty()) {
        rmdir(m_strDir.c_str());
    }
}

bool FakeEngine::Start(std::string& error)
{
    m_strDir = enginetest::MakeScratchDir(m_strOwner, "fakeengine");
    if (m_strDir.empty()) {
        error = "cannot create a scratch directory";
        return false;
    }
    m_strSocket = m_strDir + "/engine.sock";
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, m_strSocket.c_str(), m_strSocket.size());
    // The checks stop at the first failure, so errno belongs to the step that failed. Descriptors
    // opened by then stay in the members and are closed by Stop.
    if (m_listenFd < 0 || bind(m_listenFd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(m_listenFd, 16) != 0 || pipe2(m_stopPipe, O_CLOEXEC) != 0) {
        error = std::string("cannot listen on ") + m_strSocket + ": " + strerror(errno);
        return false;
    }
    // Started last, because Serve uses the listening socket and the stop pipe at once.
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void FakeEngine::Stop()
{
    if (m_thread.joinable()) {
        char c = 0;
        // The byte makes the stop pipe readable and so ends the thread's unlimited poll.
        // Descriptors are closed only after the join, so the thread cannot poll a number that has
        // been reused.
        ssize_t w = write(m_stopPipe[1], &c, 1);
        (void)w;
        m_thread.join();
    }
    for (int* fd : {&m_listenFd, &m_stopPipe[0], &m_stopPipe[1]}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

void FakeEngine::Set(const std::string& path, const Answer& answer)
{
    std::lock_guard<std::mutex> lk(m_mtx);
    m_answers[path] = answer;
}

void FakeEngine::Remove(const std::string& path)
{
    std::lock_guard<std::mutex> lk(m_mtx);
    m_answers.erase(path);
}

void FakeEngine::SetVersion(const std::string& version)
{
    Set("/info", "{\"ServerVersion\":\"" + version + "\",\"DockerRootDir\":\"/var/lib/docker\"}");
}

int FakeEngine::Requests(const std::string& path) const
{
    std::lock_guard<std::mutex> lk(m_mtx);
    // Looks up with find, as indexing would insert a zero entry for a path that was not requested.
    auto it = m_counts.find(path);
    return it == m_counts.end() ? 0 : it->second;
}

int FakeEngine::TotalRequests() const
{
    std::lock_guard<std::mutex> lk(m_mtx);
    int n = 0;
    for (const auto& c : m_counts) {
        n += c.second;
    }
    return n;
}

void FakeEngine::ClearCounts()
{
    std::lock_guard<std::mutex> lk(m_mtx);
    m_counts.clear();
}

void FakeEngine::Serve()
{
    for (;;) {
        struct pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Stop is checked before new connections, so a waiting client does not delay shutdown.
        // Closing the held connections here finally gives stalled clients an end of file.
        if (n < 0 || (fds[1].revents & POLLIN) != 0) {
            for (int fd : m_held) {
                close(fd);
            }
            m_held.clear();
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                if (Handle(fd)) {
                    close(fd);
                } else {
                    m_held.push_back(fd);
                }
            }
        }
    }
}

// Returns true when the caller should close the connection, which includes requests that are
// broken off or malformed and get no answer.
bool FakeEngine::Handle(int fd)
{
    // One thread serves everyone, so a client that connects and sends nothing may block a single
    // receive for at most 5 seconds.
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) {
            return true;
        }
        request.append(buf, static_cast<size_t>(r));
    }
    // "GET <path> HTTP/1.1"
    size_t sp1 = request.find(' ');
    // In "GET /info HTTP/1.1" the spaces are at 3 and 9, so the path is the 5 characters from 4. A
    // query string stays part of it.
    size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) {
        return true;
    }
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    Answer answer;
    bool known = false;
    {
        // The answer is copied so that the lock is not held while sending. Counting comes before
        // the lookup, so unknown and stalled paths are counted too.
        std::lock_guard<std::mutex> lk(m_mtx);
        m_counts[path] += 1;
        auto it = m_answers.find(path);
        if (it != m_answers.end()) {
            answer = it->second;
            known = true;
        }
    }
    if (!known) {
        answer.status = 404;
        answer.body = "{\"message\":\"page not found\"}";
    }
    if (answer.stall) {
        return false;
    }
    if (answer.advanceTickMs != 0) {
        // The clock moves before the first byte is sent, so a client that has the answer also sees
        // the delay as passed.
        standin::AdvanceTickClock(answer.advanceTickMs);
    }
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (WriteAll(fd, head.data(), head.size())) {
        WriteAll(fd, answer.body.data(), answer.body.size());
    }
    return true;
}
