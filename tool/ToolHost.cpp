#include <dirent.h>
#include <unistd.h>

#include <cstdio>

#include "container/messages/DockerMetaSender.h"
#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/standin/Standin.h"
#include "proc/ProcMng.h"
#include "tool/Commands.h"

namespace {

size_t ThreadCount()
{
    size_t n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) {
        return 0;
    }
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(d);
    return n;
}

}  // namespace

ToolHost::ToolHost(const ToolOptions& opt) : m_opt(opt), m_bRoot(geteuid() == 0) {}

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
    size_t threads = ThreadCount();
    if (threads > 1) {
        std::fprintf(stderr, "procmng: %zu threads still running at exit\n", threads - 1);
        return false;
    }
    return true;
}
