// containers: the detected runtime and the registry's containers.
#include <cstdio>
#include <list>

#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerMng.h"
#include "tool/Commands.h"
#include "tool/Report.h"

namespace {

const char* ModeName(uint32_t mode)
{
    switch (mode) {
    case 1: return "docker engine";
    case 2: return "second engine (engine API)";
    case 3: return "containerd";
    case 4: return "cri-o";
    case 5: return "second engine (CRI)";
    case 6: return "k3s";
    default: return "none";
    }
}

}  // namespace

int RunContainers(ToolHost& host)
{
    CDockerProcessor* proc = host.Processor();
    if (proc == nullptr) {
        std::fprintf(stderr, "procmng: the container side is off (%s)\n",
                     host.Options().containers ? "needs root" : "--no-containers");
        return host.Options().containers ? 1 : 0;
    }
    host.Snapshot();
    DockerMng* mng = CSingleton<DockerMng>::m_pInstance;
    uint32_t mode = proc->m_parser.GetWorkMode();
    std::list<std::string> ids;
    if (mng != nullptr) {
        mng->GetDockerIDList(ids);
    }
    std::vector<DockerInfo> live;
    for (const std::string& id : ids) {
        DockerInfo d;
        if (mng->GetDockerInfoByContainerID(id, d)) {
            live.push_back(d);
        }
    }
    std::vector<DockerInfo> zombies;
    if (mng != nullptr) {
        mng->GetZombieList(zombies);
    }
    if (host.Options().json) {
        Json::Value rt(Json::objectValue);
        rt["work_mode"] = mode;
        rt["runtime"] = ModeName(mode);
        rt["engine_socket"] = DockerContainerParser::dockerAPISocket;
        rt["second_engine_socket"] = DockerContainerParser::tarnAPISocket;
        rt["containerd_socket"] = DockerContainerParser::m_strCriContainerdSocket;
        std::printf("%s\n", report::Compact(rt).c_str());
        for (const DockerInfo& d : live) {
            Json::Value c = report::ContainerJson(d);
            c["state"] = "running";
            std::printf("%s\n", report::Compact(c).c_str());
        }
        for (const DockerInfo& d : zombies) {
            Json::Value c = report::ContainerJson(d);
            c["state"] = "exited";
            std::printf("%s\n", report::Compact(c).c_str());
        }
        return 0;
    }
    std::printf("runtime: %s (work mode %u)\n", ModeName(mode), mode);
    std::printf("sockets: engine %s, second engine %s, containerd %s\n",
                DockerContainerParser::dockerAPISocket.c_str(),
                DockerContainerParser::tarnAPISocket.c_str(),
                DockerContainerParser::m_strCriContainerdSocket.c_str());
    std::printf("%-12s %-20s %-24s %7s %5s %-15s %-20s %s\n", "ID", "NAME", "IMAGE", "INITPID",
                "PROCS", "IP", "POD", "STARTED");
    auto row = [](const DockerInfo& d, const char* state) {
        std::string pod = d.m_strPodName.empty() ? "-" : d.m_strNamespace + "/" + d.m_strPodName;
        std::printf("%-12s %-20.20s %-24.24s %7u %5d %-15s %-20.20s %s%s\n",
                    report::ShortId(d.m_strId).c_str(), d.m_strName.c_str(), d.m_strImage.c_str(),
                    d.m_nInitPid, d.m_nProcCount, d.m_strIp.empty() ? "-" : d.m_strIp.c_str(),
                    pod.c_str(), d.m_strStartTime.c_str(), state);
    };
    for (const DockerInfo& d : live) {
        row(d, "");
    }
    for (const DockerInfo& d : zombies) {
        row(d, " (exited)");
    }
    return 0;
}
