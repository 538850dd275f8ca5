#include <unistd.h>

#include <cstdio>

#include "container/messages/DockerMetaSender.h"
#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/standin/Standin.h"
#include "proc/ProcMng.h"
#include "tool/Commands.h"

ToolHost::ToolHost(const ToolOptions& opt) : m_opt(opt), m_bRoot(geteuid() == 0) {}

ToolHost::~ToolHost()
{
    Stop();
}

void ToolHost::Start()
{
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
        std::fprintf(stderr,
                     "procmng: not root: container inspection skipped (engine sockets and other "
                     "users' /proc entries need root)\n");
    }
    if (m_opt.containers && m_bRoot) {
        m_pProcessor = new CDockerProcessor();
        // A person is waiting: the rescan below must not throttle.
        standin::SetSleepScalePercent(0);
        m_pProcessor->Init();
        m_pProcessor->SetEnableProc(true);
        standin::SetSleepScalePercent(100);
    }
}

void ToolHost::Snapshot()
{
    standin::SetSleepScalePercent(0);
    CProcMng::m_pPriv->InitSnap(true, true);
    standin::SetSleepScalePercent(100);
    if (!m_bRoot) {
        std::fprintf(stderr,
                     "procmng: not root: executable paths, working directories and terminals of "
                     "other users' processes were not readable\n");
    }
}

void ToolHost::Stop()
{
    if (!m_bStarted) {
        return;
    }
    m_bStarted = false;
    if (m_pProcessor != nullptr) {
        m_pProcessor->UnInit();
        delete m_pProcessor;
        m_pProcessor = nullptr;
    }
    // The processor leaves the registry and the sender alive for the agent's
    // lifetime; the tool ends here, so it takes them down too.
    delete CSingleton<CDockerMetaSender>::m_pInstance;
    delete CSingleton<DockerMng>::m_pInstance;
    CProcMng::UnInit();
    standin::RemoveHostServices();
}
