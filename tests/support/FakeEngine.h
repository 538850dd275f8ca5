#pragma once
// An engine stand-in on a unix socket, for what a real engine will not do on
// request: answers that take longer than the library allows (the stand-in
// advances the host tick clock by the delay instead of sleeping), oversized or
// malformed bodies, documents with members missing, chosen version texts.
// It speaks plain HTTP/1.1 with Content-Length and closes each connection.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "container/runtime/DockerContainerParser.h"

class FakeEngine {
public:
    struct Answer {
        int status = 200;
        std::string body;
        uint64_t advanceTickMs = 0;  // added to the host tick clock before answering
        bool stall = false;          // never answered: the connection is held open until Stop
    };

    // The socket is created under a scratch directory named for owner and pid.
    explicit FakeEngine(const std::string& owner);
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    bool Start(std::string& error);
    void Stop();
    const std::string& Socket() const { return m_strSocket; }

    // The answer for a request path (query included as sent). Unknown paths
    // get 404 with an engine-style message.
    void Set(const std::string& path, const Answer& answer);
    void Set(const std::string& path, const std::string& body) { Set(path, Answer{200, body, 0}); }
    void Remove(const std::string& path);
    // /info answering with this ServerVersion.
    void SetVersion(const std::string& version);
    // Requests seen for a path since start or the last ClearCounts.
    int Requests(const std::string& path) const;
    int TotalRequests() const;
    void ClearCounts();

private:
    void Serve();
    // False when the connection is to be held open (a stalled answer).
    bool Handle(int fd);

    std::string m_strOwner;
    std::string m_strDir;
    std::string m_strSocket;
    int m_listenFd = -1;
    int m_stopPipe[2] = {-1, -1};
    std::thread m_thread;
    mutable std::mutex m_mtx;
    std::map<std::string, Answer> m_answers;
    std::map<std::string, int> m_counts;
    std::vector<int> m_held;  // connections of stalled answers (serve thread only)
};

// A test fixture Base with a stand-in docker engine (version 20.10.24) on the
// engine API socket for each test: started after Base's set-up, stopped after
// its teardown.
template <class Base>
class FakeEngineFixture : public Base {
protected:
    explicit FakeEngineFixture(const std::string& owner = "proctest") : m_engine(owner) {}

    void SetUp() override
    {
        Base::SetUp();
        std::string err;
        ASSERT_TRUE(m_engine.Start(err)) << err;
        m_engine.SetVersion("20.10.24");
        DockerContainerParser::dockerAPISocket = m_engine.Socket();
    }
    void TearDown() override
    {
        Base::TearDown();
        m_engine.Stop();
    }

    FakeEngine m_engine;
};
