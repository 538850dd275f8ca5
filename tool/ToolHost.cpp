#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "container/messages/DockerMetaSender.h"
#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/standin/Standin.h"
#include "proc/ProcMng.h"
#include "tool/Commands.h"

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
    if (!m_opt.dockerSocket.empty()) {
        DockerContainerParser::dockerAPISocket = m_opt.dockerSocket;
    }
    if (!m_opt.podmanSocket.empty()) {
        DockerContainerParser::tarnAPISocket = m_opt.podmanSocket;
    }
    if (!m_opt.containerdSocket.empty()) {
        DockerContainerParser::m_strCriContainerdSocket = m_opt.containerdSocket;
    }
    CProcMng::Init();
    m_bStarted = true;
    if (m_opt.containers && !m_bRoot) {
        ReportSkipped("container side off (engine sockets, other users' /proc/<pid>/root and "
                      "namespace links need root)");
    }
    if (m_opt.containers && m_bRoot) {
        m_pProcessor = new CDockerProcessor();
        if (!m_opt.containerdSocket.empty()) {
            // The CRI endpoint a kubelet would name; without one the library
            // takes containerd's default path.
            m_pProcessor->m_parser.m_strK8sRuntimeEndpoint = m_opt.containerdSocket;
        }
        m_pProcessor->Init();
        m_pProcessor->SetEnableProc(true);
    }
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
                      " without ids, working directory and terminal (other users' "
                      "/proc/<pid>/exe, cwd and fd need root)");
    }
}

bool ToolHost::Stop()
{
    if (!m_bStarted) {
        return true;
    }
    m_bStarted = false;
    if (m_pProcessor != nullptr) {
        m_pProcessor->UnInit();
        delete m_pProcessor;
        m_pProcessor = nullptr;
    }
    // The processor leaves the registry and the sender alive for the agent's
    // lifetime; the tool ends here, so it takes them down too (the registry
    // joins its heartbeat thread, the sender stops its timer).
    delete CSingleton<CDockerMetaSender>::m_pInstance;
    delete CSingleton<DockerMng>::m_pInstance;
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
