#include "FuzzSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "container/runtime/DockerContainerParser.h"
#include "host/standin/Standin.h"
#include "tests/support/UnixPeer.h"

namespace fuzz {

namespace {

std::string g_scratch;

// Runs as an exit handler, registered only once g_scratch holds a real path.
void RemoveScratch()
{
    if (!g_scratch.empty()) {
        std::string cmd = "rm -rf '" + g_scratch + "'";
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "fuzz: could not remove %s\n", g_scratch.c_str());
        }
    }
}

[[noreturn]] void Fail(const char* what, const std::string& path)
{
    // perror comes first because the fprintf after it may change errno. abort skips exit handlers,
    // so the scratch directory stays behind after a failure.
    perror(what);
    fprintf(stderr, "fuzz: set-up failed for %s\n", path.c_str());
    abort();
}

// Forwards to the real utility except where the kubelet is concerned: both name lookups know only
// "kubelet" and answer with this process's own pid, and that pid's command line is m_strCmdLine.
class KubeletUtil : public hlx::IProcessUtil {
public:
    explicit KubeletUtil(hlx::IProcessUtil* real) : m_pReal(real) {}
    long GetClockTicks() override { return m_pReal->GetClockTicks(); }
    uint32_t GetCurrentPid() override { return m_pReal->GetCurrentPid(); }
    std::string GetProcessPath(uint32_t pid, bool resolveLink, bool stripDeleted) override
    {
        return m_pReal->GetProcessPath(pid, resolveLink, stripDeleted);
    }
    bool GetThreadIds(uint32_t pid, std::vector<uint64_t>& tids) override
    {
        return m_pReal->GetThreadIds(pid, tids);
    }
    std::string GetProcessCmdLine(uint32_t pid) override
    {
        return pid == Self() ? m_strCmdLine : m_pReal->GetProcessCmdLine(pid);
    }
    bool IsCommNameMode() override { return true; }
    bool GetPidsByName(const std::string& name, std::vector<uint32_t>& pids, int, int) override
    {
        return Match(name == "kubelet", pids);
    }
    bool GetPidsByCommName(const std::string& prefix, std::vector<uint32_t>& pids, int, int,
                           int* errorCode) override
    {
        if (errorCode != nullptr) {
            *errorCode = 0;
        }
        return Match(prefix == "kubelet", pids);
    }

    std::string m_strCmdLine;

private:
    static uint32_t Self() { return static_cast<uint32_t>(getpid()); }
    // Appends to pids without clearing it; for another name the list stays untouched and the
    // result is false.
    static bool Match(bool kubelet, std::vector<uint32_t>& pids)
    {
        if (kubelet) {
            pids.push_back(Self());
        }
        return kubelet;
    }
    hlx::IProcessUtil* m_pReal;
};

KubeletUtil* g_pKubelet = nullptr;

std::mutex g_answerLock;
std::string g_answer;

// Serves one connection at a time, whatever the request asks for, and never returns.
void ServeEngine(int listenFd)
{
    for (;;) {
        int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            continue;
        }
        peer::ReadRequestHead(c);
        std::string reply;
        {
            // Length and body are taken under one lock, so they always belong to the same answer;
            // sending happens after it is released, so a slow reader cannot hold up
            // SetEngineAnswer.
            std::lock_guard<std::mutex> lk(g_answerLock);
            reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(g_answer.size()) + "\r\nConnection: close\r\n\r\n" + g_answer;
        }
        peer::SendAll(c, reply);
        close(c);
    }
}

}  // namespace

const std::string& EngineSocket()
{
    static std::string path;
    if (path.empty()) {
        path = ScratchDir() + "/engine.sock";
        // The socket is listening before the thread starts, so a caller can connect as soon as it
        // has the path.
        int fd = peer::ListenUnix(path, 16);
        if (fd < 0) {
            Fail("engine socket", path);
        }
        // Lives as long as the process: the fuzzer never stops it.
        std::thread(ServeEngine, fd).detach();
    }
    return path;
}

void SetEngineAnswer(const std::string& body)
{
    std::lock_guard<std::mutex> lk(g_answerLock);
    g_answer = body;
}

void NoRuntimeSockets()
{
    const std::string none = ScratchDir() + "/no-such-socket";
    DockerContainerParser::dockerAPISocket = none;
    DockerContainerParser::tarnAPISocket = none;
    DockerContainerParser::criAPIDockerSocket = "unix://" + none;
    DockerContainerParser::m_strCriTarnSocket = none;
    DockerContainerParser::m_strCriContainerdSocket = none;
    DockerContainerParser::m_strCriCriOSocket = none;
    DockerContainerParser::m_strCriK3sSocket = none;
}

void InstallKubelet()
{
    // A second call must not wrap again, or the command line already set would be lost with the
    // old object.
    if (g_pKubelet == nullptr) {
        g_pKubelet = new KubeletUtil(standin::DefaultProcessUtil());
        standin::SetProcessUtil(g_pKubelet);
    }
}

void SetKubeletCmdLine(const std::string& cmdline)
{
    InstallKubelet();
    g_pKubelet->m_strCmdLine = cmdline;
}

void InitHost()
{
    standin::InstallHostServices();
    standin::SetLogLevel(0);
    // Whatever the parsers would sleep for (pauses between batches of lines)
    // only slows the fuzzer down.
    standin::SetSleepScalePercent(0);
}

const std::string& ScratchDir()
{
    if (g_scratch.empty()) {
        char tmpl[] = "/tmp/procmng-fuzz-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            Fail("mkdtemp", tmpl);
        }
        // mkdtemp has replaced the X's in tmpl with the name it chose.
        g_scratch = tmpl;
        atexit(RemoveScratch);
    }
    return g_scratch;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        Fail("open", path);
    }
    size_t done = 0;
    // write may take only part of the data, so the loop goes on from done. With size 0 it never
    // runs and data may be null, leaving an empty file.
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            Fail("write", path);
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void ShowFileAt(const std::string& file, const std::string& path)
{
    static bool s_private = false;
    if (!s_private) {
        if (unshare(CLONE_NEWNS) != 0) {
            Fail("unshare(CLONE_NEWNS)", path);
        }
        // A new namespace can still share mount propagation with the old one; making the whole
        // tree private keeps the later bind mounts from showing up outside.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            Fail("mount(MS_PRIVATE)", path);
        }
        s_private = true;
    }
    // A bind mount needs an existing source, so a missing file is created empty; one that exists
    // keeps its contents.
    if (access(file.c_str(), F_OK) != 0) {
        WriteFile(file, nullptr, 0);
    }
    if (mount(file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        Fail("mount(MS_BIND)", path);
    }
}

}  // namespace fuzz
