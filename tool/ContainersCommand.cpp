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

struct Candidate {
    const char* key;
    const std::string* path;
};

// The sockets the runtime detection looks at, in its order.
const Candidate kCandidates[] = {
    {"engine_socket", &DockerContainerParser::dockerAPISocket},
    {"second_engine_socket", &DockerContainerParser::tarnAPISocket},
    {"containerd_socket", &DockerContainerParser::m_strCriContainerdSocket},
    {"second_engine_cri_socket", &DockerContainerParser::m_strCriTarnSocket},
    {"crio_socket", &DockerContainerParser::m_strCriCriOSocket},
    {"k3s_socket", &DockerContainerParser::m_strCriK3sSocket},
};

}  // namespace

int RunContainers(ToolHost& host)
{
    CDockerProcessor* proc = host.Processor();
    if (proc == nullptr) {
        if (host.Options().containers) {
            std::fprintf(stderr, "procmng: containers needs root (the engine sockets and the "
                                 "containers' /proc entries)\n");
            return 1;
        }
        std::fprintf(stderr, "procmng: the container side is off (--no-containers)\n");
        return 0;
    }
    // The registry holds what the start-up rescan found; the snapshot
    // attributes every process, which completes the process counts.
    host.Snapshot();
    DockerMng* mng = CSingleton<DockerMng>::m_pInstance;
    uint32_t mode = proc->m_parser.GetWorkMode();
    std::string socket;
    if (mode != 0) {
        proc->m_parser.CheckDockerWork(socket);
    }
    std::list<std::string> ids;
    std::vector<DockerInfo> live;
    std::vector<DockerInfo> zombies;
    if (mng != nullptr) {
        mng->GetDockerIDList(ids);
        for (const std::string& id : ids) {
            DockerInfo d;
            if (mng->GetDockerInfoByContainerID(id, d)) {
                live.push_back(d);
            }
        }
        mng->GetZombieList(zombies);
    }
    if (host.Options().json) {
        Json::Value rt(Json::objectValue);
        rt["work_mode"] = mode;
        rt["runtime"] = ModeName(mode);
        rt["socket"] = socket;
        rt["cri_endpoint"] = proc->m_parser.m_strCriEndpoint;
        for (const Candidate& c : kCandidates) {
            rt[c.key] = *c.path;
        }
        rt["containers"] = static_cast<Json::UInt64>(live.size());
        rt["zombies"] = static_cast<Json::UInt64>(zombies.size());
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
    std::printf("runtime: %s (work mode %u)%s%s\n", ModeName(mode), mode,
                socket.empty() ? "" : ", socket ", socket.c_str());
    if (mode == 0) {
        std::printf("looked for:");
        for (const Candidate& c : kCandidates) {
            std::printf(" %s", c.path->c_str());
        }
        std::printf("\n");
    }
    std::printf("%zu containers, %zu exited in the last 5 minutes (zombies)\n", live.size(),
                zombies.size());
    if (live.empty() && zombies.empty()) {
        return 0;
    }
    std::printf("%-12s %-30s %-20s %7s %5s %-15s %-20s %s\n", "ID", "NAME", "IMAGE", "INITPID",
                "PROCS", "IP", "POD", "STARTED");
    auto row = [](const DockerInfo& d, const char* state) {
        std::string pod = d.m_strPodName.empty() ? "-" : d.m_strNamespace + "/" + d.m_strPodName;
        std::printf("%-12s %-30.30s %-20.20s %7u %5d %-15s %-20.20s %s%s\n",
                    report::ShortId(d.m_strId).c_str(), report::Printable(d.m_strName).c_str(),
                    report::Printable(d.m_strImage).c_str(), d.m_nInitPid, d.m_nProcCount,
                    d.m_strIp.empty() ? "-" : d.m_strIp.c_str(),
                    report::Printable(pod).c_str(),
                    d.m_strStartTime.empty() ? "-" : d.m_strStartTime.c_str(), state);
    };
    for (const DockerInfo& d : live) {
        row(d, "");
    }
    for (const DockerInfo& d : zombies) {
        row(d, " (exited)");
    }
    return 0;
}
