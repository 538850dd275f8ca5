#pragma once
// Shared pieces of the runtime inspection tests: every socket static pointed
// at paths the test owns, bound unix sockets, a process utility that only
// shows the test's own processes, and inspect documents to vary.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "container/runtime/DockerContainerParser.h"
#include "host/HlxProcessUtil.h"
#include "host/standin/Standin.h"
#include "support/EngineDaemon.h"
#include "support/SocketRedirect.h"

namespace rtest {

// A listening unix socket at path, removed again on destruction.
class BoundSocket {
public:
    explicit BoundSocket(const std::string& path) : m_path(path)
    {
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size());
        m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0 &&
               listen(m_fd, 4) == 0;
    }
    ~BoundSocket()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
        unlink(m_path.c_str());
    }
    bool Ok() const { return m_ok; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_ok = false;
};

// The real process utility, with name lookups narrowed to pids the test
// allows: other tests on this machine may run processes of the same name.
class OwnProcessesUtil : public hlx::IProcessUtil {
public:
    OwnProcessesUtil() : m_real(standin::DefaultProcessUtil()) {}
    void Allow(uint32_t pid) { m_allowed.insert(pid); }

    long GetClockTicks() override { return m_real->GetClockTicks(); }
    uint32_t GetCurrentPid() override { return m_real->GetCurrentPid(); }
    std::string GetProcessPath(uint32_t pid, bool resolve, bool strip) override
    {
        return m_real->GetProcessPath(pid, resolve, strip);
    }
    bool GetThreadIds(uint32_t pid, std::vector<uint64_t>& tids) override
    {
        return m_real->GetThreadIds(pid, tids);
    }
    std::string GetProcessCmdLine(uint32_t pid) override { return m_real->GetProcessCmdLine(pid); }
    bool IsCommNameMode() override { return m_real->IsCommNameMode(); }
    bool GetPidsByName(const std::string& name, std::vector<uint32_t>& pids, int wait, int flags) override
    {
        bool ok = m_real->GetPidsByName(name, pids, wait, flags);
        Narrow(pids);
        return ok;
    }
    bool GetPidsByCommName(const std::string& prefix, std::vector<uint32_t>& pids, int exact, int wait,
                           int* err) override
    {
        bool ok = m_real->GetPidsByCommName(prefix, pids, exact, wait, err);
        Narrow(pids);
        return ok;
    }

private:
    void Narrow(std::vector<uint32_t>& pids)
    {
        std::vector<uint32_t> kept;
        for (uint32_t p : pids) {
            if (m_allowed.count(p) != 0) {
                kept.push_back(p);
            }
        }
        pids.swap(kept);
    }
    hlx::IProcessUtil* m_real;
    std::set<uint32_t> m_allowed;
};

// Base of the runtime tests: a scratch directory, every runtime socket static
// pointed at a path inside it that does not exist yet, a fresh tick clock.
class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_sockets.reset(new fixture::SocketRedirect());
        m_dir = enginetest::MakeScratchDir("runtime", "t");
        ASSERT_FALSE(m_dir.empty());
        m_sockets->IntoDir(m_dir);
        // Far from 0 so that "never" and "long ago" differ from now.
        standin::SetTickClock(100000000);
        standin::ClearExceptionReports();
    }
    void TearDown() override
    {
        m_sockets.reset();
        standin::SetProcessUtil(standin::DefaultProcessUtil());
        if (!m_dir.empty()) {
            enginetest::RunCommand({"rm", "-rf", m_dir});
        }
    }

    using P = DockerContainerParser;
    std::string m_dir;
    std::unique_ptr<fixture::SocketRedirect> m_sockets;
};

inline std::string ToJson(const rapidjson::Value& v)
{
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    v.Accept(w);
    return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace rtest
