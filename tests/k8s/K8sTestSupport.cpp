/*
 * Sets up the live resources the Kubernetes tests run against and takes them down again through
 * destructors. A scratch directory holds the files; a copied program is started from it as a child
 * process, and the child's pid is entered in the process utility, which has put itself in place of
 * the default one and drops other pids from lookups by name. That utility must outlive the
 * kubelets, because stopping them takes their pids out of it. The metadata server answers from a
 * thread of its own, sharing its list of request lines with the test under a mutex.
 */
#include "K8sTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/standin/Standin.h"

namespace fs = std::filesystem;

namespace k8stest {

ScratchDir::ScratchDir()
{
    // The counter separates directories within one process, the pid separates processes. A
    // directory left by an earlier process with the same pid is cleared before use.
    static std::atomic<int> seq{0};
    m_strPath = "/tmp/procmng-budget-k8s-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
    fs::remove_all(m_strPath);
    fs::create_directories(m_strPath);
}

ScratchDir::~ScratchDir()
{
    // The overload with an error code is used because an exception leaving a destructor would end
    // the test program.
    std::error_code ec;
    fs::remove_all(m_strPath, ec);
}

std::string ScratchDir::Write(const std::string& rel, const std::string& text) const
{
    const std::string path = File(rel);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return path;
}

bool MakeCertificate(const std::string& path, const std::string& subject)
{
    fs::create_directories(fs::path(path).parent_path());
    // The values go into a shell command between single quotes, so neither path nor subject may
    // contain one.
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                            " -keyout '" + path + ".key' -out '" + path + "' -subj '" + subject +
                            "' >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    std::error_code ec;
    // The private key is deleted whether or not the tool succeeded; the tests get only the
    // certificate. Success needs both a zero exit status and a file at path.
    fs::remove(path + ".key", ec);
    return rc == 0 && fs::is_regular_file(path);
}

// ---------------------------------------------------------------- process utility

OwnPidsProcessUtil::OwnPidsProcessUtil() : m_pReal(standin::DefaultProcessUtil())
{
    standin::SetProcessUtil(this);
}

OwnPidsProcessUtil::~OwnPidsProcessUtil() { standin::SetProcessUtil(m_pReal); }

void OwnPidsProcessUtil::Allow(pid_t pid)
{
    std::lock_guard<std::mutex> lk(m_mtx);
    m_setPids.insert(static_cast<uint32_t>(pid));
}

void OwnPidsProcessUtil::Forget(pid_t pid)
{
    std::lock_guard<std::mutex> lk(m_mtx);
    m_setPids.erase(static_cast<uint32_t>(pid));
}

// Keeps the order of the pids that stay: with 10 and 12 allowed, a lookup that found 10, 11, 12
// leaves 10, 12. With nothing allowed the list becomes empty.
void OwnPidsProcessUtil::Filter(std::vector<uint32_t>& pids)
{
    std::lock_guard<std::mutex> lk(m_mtx);
    pids.erase(std::remove_if(pids.begin(), pids.end(), [this](uint32_t p) { return m_setPids.count(p) == 0; }),
               pids.end());
}

long OwnPidsProcessUtil::GetClockTicks() { return m_pReal->GetClockTicks(); }
uint32_t OwnPidsProcessUtil::GetCurrentPid() { return m_pReal->GetCurrentPid(); }
std::string OwnPidsProcessUtil::GetProcessPath(uint32_t pid, bool resolveLink, bool stripDeleted)
{
    return m_pReal->GetProcessPath(pid, resolveLink, stripDeleted);
}
bool OwnPidsProcessUtil::GetThreadIds(uint32_t pid, std::vector<uint64_t>& tids)
{
    return m_pReal->GetThreadIds(pid, tids);
}
std::string OwnPidsProcessUtil::GetProcessCmdLine(uint32_t pid) { return m_pReal->GetProcessCmdLine(pid); }
bool OwnPidsProcessUtil::IsCommNameMode() { return m_pReal->IsCommNameMode(); }

bool OwnPidsProcessUtil::GetPidsByName(const std::string& name, std::vector<uint32_t>& pids, int maxWaitMs,
                                       int flags)
{
    // The real result is returned unchanged after filtering, so true can come with an empty list.
    const bool ok = m_pReal->GetPidsByName(name, pids, maxWaitMs, flags);
    Filter(pids);
    return ok;
}

bool OwnPidsProcessUtil::GetPidsByCommName(const std::string& prefix, std::vector<uint32_t>& pids, int exact,
                                           int maxWaitMs, int* errorCode)
{
    const bool ok = m_pReal->GetPidsByCommName(prefix, pids, exact, maxWaitMs, errorCode);
    Filter(pids);
    return ok;
}

// ---------------------------------------------------------------- kubelets

Kubelets::Kubelets(const ScratchDir& dir, OwnPidsProcessUtil& util) : m_strExe(dir.File("bin/kubelet")), m_util(util)
{
    fs::create_directories(fs::path(m_strExe).parent_path());
    // The program is copied rather than run in place so that the process's path ends in "kubelet".
    // The owner permissions set next make the copy executable.
    fs::copy_file(K8S_IDLE_PROGRAM, m_strExe, fs::copy_options::overwrite_existing);
    fs::permissions(m_strExe, fs::perms::owner_all);
}

Kubelets::~Kubelets() { StopAll(); }

bool Kubelets::Start(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{m_strExe};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<ChildProcess>(argv);
    // The pid is allowed only once the exec is confirmed. On failure the child object is destroyed
    // on return, and neither list has an entry for it.
    if (!child->WaitExec()) return false;
    m_util.Allow(child->Pid());
    m_vecChildren.push_back(std::move(child));
    return true;
}

void Kubelets::StopAll()
{
    for (auto& c : m_vecChildren) {
        // The pid is withdrawn before the kill: once the process is gone the kernel may give the
        // number to a stranger, which would then pass the filter. Clearing the list makes a second
        // call, such as the destructor's, do nothing.
        m_util.Forget(c->Pid());
        c->Kill();
    }
    m_vecChildren.clear();
}

// ---------------------------------------------------------------- metadata server

MetadataServer::MetadataServer(int status, const std::string& body) : m_nStatus(status), m_strBody(body)
{
    m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then reads back which one it was.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (m_nListen < 0 || bind(m_nListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_nListen, 8) != 0 || getsockname(m_nListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // After a failed step no thread runs and the port stays 0; the destructor copes with both.
        return;
    }
    m_nPort = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Serve(); });
}

MetadataServer::~MetadataServer()
{
    // The flag goes first, so that an idle server thread leaves its loop after at most one 50 ms
    // poll. The socket is closed after the join because the thread still uses it until then.
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_nListen >= 0) close(m_nListen);
}

std::string MetadataServer::Address() const { return "http://127.0.0.1:" + std::to_string(m_nPort); }

std::vector<std::string> MetadataServer::RequestLines() const
{
    std::lock_guard<std::mutex> lk(m_mtx);
    return m_vecRequests;
}

void MetadataServer::Serve()
{
    while (!m_bStop) {
        pollfd p{m_nListen, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd q{fd, POLLIN, 0};
            // A client that stays silent for two seconds ends the reading; what has arrived by
            // then is recorded and answered all the same.
            if (poll(&q, 1, 2000) <= 0) break;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard<std::mutex> lk(m_mtx);
            // Recorded before the reply is written, so a client that has its answer can already
            // find its request here. "GET /a HTTP/1.1\r\nHost: h" is stored as "GET /a HTTP/1.1".
            m_vecRequests.push_back(request.substr(0, request.find("\r\n")));
        }
        const std::string reply = "HTTP/1.1 " + std::to_string(m_nStatus) + " X\r\nContent-Length: " +
                                  std::to_string(m_strBody.size()) + "\r\nConnection: close\r\n\r\n" + m_strBody;
        size_t off = 0;
        // A write may take only part of the reply, so the rest is sent from the offset reached.
        while (off < reply.size()) {
            const ssize_t n = write(fd, reply.data() + off, reply.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        close(fd);
    }
}

}  // namespace k8stest
