#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "container/messages/DockerMetaSender.h"
#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerMng.h"
#include "container/runtime/RuntimeSettings.h"
#include "host/standin/Standin.h"
#include "proc/ProcMng.h"
#include "tool/Commands.h"
#include "tool/Report.h"

namespace {

// The gRPC runtime inside the CRI client keeps its thread pool for the life
// of the process once a channel was made; those threads are not ours to join.
bool IsGrpcThread(const std::string& name)
{
    static const char* const kNames[] = {"default-executo", "resolver-execut", "grpc_global_tim",
                                         "event_engine", "timer_manager", "grpc"};
    for (const char* n : kNames) {
        if (name.compare(0, std::strlen(n), n) == 0) {
            return true;
        }
    }
    return false;
}

std::set<std::string> Threads()
{
    std::set<std::string> tids;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) {
        return tids;
    }
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
            tids.insert(e->d_name);
        }
    }
    closedir(d);
    return tids;
}

// The threads started since `before` (a runtime's own, such as a sanitizer's,
// come earlier) that are still there, gRPC's left out, by name.
std::vector<std::string> NewThreads(const std::set<std::string>& before)
{
    std::vector<std::string> names;
    for (const std::string& tid : Threads()) {
        if (before.count(tid) != 0) {
            continue;
        }
        std::string name;
        FILE* f = std::fopen(("/proc/self/task/" + tid + "/comm").c_str(), "r");
        if (f != nullptr) {
            char buf[64] = "";
            if (std::fgets(buf, sizeof(buf), f) != nullptr) {
                name = buf;
                if (!name.empty() && name.back() == '\n') {
                    name.pop_back();
                }
            }
            std::fclose(f);
        }
        if (!IsGrpcThread(name)) {
            names.push_back(name);
        }
    }
    return names;
}

}  // namespace

ToolHost::ToolHost(const ToolOptions& opt)
    : m_opt(opt), m_bRoot(geteuid() == 0), m_setThreadsBefore(Threads())
{
}

ToolHost::~ToolHost()
{
    Stop();
}

void ToolHost::KeepAgentPacing()
{
    standin::SetThreadSleepScalePercent(-1);
}

void ToolHost::ReportSkipped(const std::string& what)
{
    std::fprintf(stderr, "procmng: not root: %s\n", what.c_str());
}

namespace {

// Why a socket named on the command line cannot be used, empty when it can.
std::string SocketProblem(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISSOCK(st.st_mode)) {
        return "not a socket";
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        return "path too long for a unix socket";
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::strerror(errno);
    }
    std::string problem;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        problem = std::string("cannot connect: ") + std::strerror(errno);
    }
    close(fd);
    return problem;
}

}  // namespace

void ToolHost::Start()
{
    // Only this thread: the library's own threads (the container side's
    // worker, the heartbeat, the sender) keep their pace and do not spin.
    standin::SetThreadSleepScalePercent(0);
    standin::InstallHostServices();
    standin::SetLogLevel(m_opt.logLevel);
    if (!m_opt.logFile.empty()) {
        standin::SetLogFile(m_opt.logFile);
    }
    standin::StartTickRefresher(100);
    if (!m_opt.criDir.empty()) {
        standin::SetApplicationDirPath(m_opt.criDir);
    }
    // Before anything of the library runs: its threads read these unlocked.
    // The containerd socket is also the CRI endpoint a kubelet would name.
    RuntimeSettings sockets;
    sockets.m_strDockerSocket = m_opt.dockerSocket;
    sockets.m_strTarnSocket = m_opt.podmanSocket;
    sockets.m_strContainerdSocket = m_opt.containerdSocket;
    ApplyRuntimeSettings(sockets);
    CProcMng::Init();
    m_bStarted = true;
    if (m_opt.containers && !m_bRoot) {
        ReportSkipped("container side off (engine sockets, other users' /proc/<pid>/root and "
                      "namespace links need root)");
    }
    if (m_opt.containers && m_bRoot) {
        // The detection goes on to the other runtimes; the user still hears
        // that the socket asked for was of no use, in their own words.
        const std::pair<const char*, const std::string*> given[] = {
            {"--docker-socket", &m_opt.dockerSocket},
            {"--podman-socket", &m_opt.podmanSocket},
            {"--containerd-socket", &m_opt.containerdSocket}};
        for (const auto& g : given) {
            if (g.second->empty()) {
                continue;
            }
            std::string problem = SocketProblem(*g.second);
            if (!problem.empty()) {
                std::fprintf(stderr, "procmng: %s %s: %s\n", g.first,
                             report::Printable(*g.second).c_str(), problem.c_str());
            }
        }
    }
}

void ToolHost::StartContainers()
{
    if (!m_bStarted || !m_opt.containers || !m_bRoot || m_pProcessor != nullptr) {
        return;
    }
    m_pProcessor = new CDockerProcessor();
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_bStartupDone = false;
    }
    CDockerProcessor* proc = m_pProcessor;
    m_startup = std::thread([this, proc]() {
        standin::SetThreadSleepScalePercent(0);
        proc->Init();
        proc->SetEnableProc(true);
        std::lock_guard<std::mutex> lock(m_mtx);
        m_bStartupDone = true;
        m_cv.notify_all();
    });
}

bool ToolHost::WaitContainers()
{
    std::unique_lock<std::mutex> lock(m_mtx);
    if (m_cv.wait_for(lock, std::chrono::seconds(m_opt.engineWaitSeconds),
                      [this] { return m_bStartupDone; })) {
        return true;
    }
    lock.unlock();
    // Every lookup would now wait on the engine the library's full time-out:
    // the container side is switched off, as the library does itself with an
    // engine that answers too slowly, and the answer comes without containers.
    m_pProcessor->SetEnableProc(false);
    std::fprintf(stderr,
                 "procmng: the container engine did not answer within %d s: container side "
                 "switched off, processes shown without their containers (--engine-wait)\n",
                 m_opt.engineWaitSeconds);
    return false;
}

bool ToolHost::ContainersReady() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_bStartupDone;
}

void ToolHost::Snapshot()
{
    CProcMng::m_pPriv->InitSnap(true, true);
    if (m_bRoot) {
        return;
    }
    // Say how much of the picture is missing rather than leaving it blank.
    std::vector<uint32_t> pids;
    CProcMng::m_pPriv->GetProcSnap(pids);
    size_t noPath = 0;
    size_t noIds = 0;
    for (uint32_t pid : pids) {
        CProcInfo* rec = nullptr;
        if (!CProcMng::m_pPriv->FindSnapProcInfo(pid, rec) || rec == nullptr) {
            continue;
        }
        // Kernel threads have no executable and no command line at all.
        if (rec->m_strPath.empty() && !rec->m_strCmdLine.empty()) {
            ++noPath;
        }
        if (rec->m_pExtInfo == nullptr) {
            ++noIds;
        }
        CProcMng::m_pPriv->PutProcInfo(rec);
    }
    if (noPath != 0 || noIds != 0) {
        ReportSkipped(std::to_string(noPath) + " of " + std::to_string(pids.size()) +
                      " processes without executable path, " + std::to_string(noIds) +
                      " without working directory (other users' /proc/<pid>/exe and cwd need "
                      "root; their ids and terminal come from /proc/<pid>/status and stat)");
    }
}

bool ToolHost::Stop()
{
    if (!m_bStarted) {
        return true;
    }
    if (m_startup.joinable()) {
        m_startup.join();
    }
    m_bStarted = false;
    if (m_pProcessor != nullptr) {
        m_pProcessor->UnInit();
    }
    // The processor leaves the registry and the sender alive for the agent's
    // lifetime, holding the one reference to each; the tool ends here, so it
    // releases them too (the registry joins its heartbeat thread, the sender
    // stops its timer). The sender goes first: its timer asks for the
    // processor until it is stopped.
    CSingleton<CDockerMetaSender>::ReleaseInstance();
    delete m_pProcessor;
    m_pProcessor = nullptr;
    CSingleton<DockerMng>::ReleaseInstance();
    CProcMng::UnInit();
    standin::RemoveHostServices();
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs a thread of its own and reports unjoined ones itself.
    return true;
#endif
    // A joined thread may still be listed for a moment while the kernel
    // finishes its exit.
    std::vector<std::string> threads = NewThreads(m_setThreadsBefore);
    for (int i = 0; i < 100 && !threads.empty(); ++i) {
        usleep(10000);
        threads = NewThreads(m_setThreadsBefore);
    }
    if (!threads.empty()) {
        std::string list;
        for (const std::string& n : threads) {
            list += (list.empty() ? "" : ", ") + n;
        }
        std::fprintf(stderr, "procmng: %zu threads still running at exit: %s\n", threads.size(),
                     list.c_str());
        return false;
    }
    return true;
}
