// containers: the detected runtime and the registry's containers.
#include <cstdio>
#include <list>

#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerMng.h"
#include "tool/Commands.h"
#include "tool/Report.h"

namespace {

// A mode without a case here, including kWorkModeNone, comes out as "none", so the numeric mode is
// printed beside this name in both output forms.
const char* ModeName(uint32_t mode)
{
    switch (mode) {
    case kWorkModeDocker: return "docker engine";
    case kWorkModeTarn: return "second engine (engine API)";
    case kWorkModeContainerd: return "containerd";
    case kWorkModeCriO: return "cri-o";
    case kWorkModeTarnCri: return "second engine (CRI)";
    case kWorkModeK3s: return "k3s";
    default: return "none";
    }
}

// key is the field name in the JSON output, while the text output prints just the path. Holding a
// pointer rather than a copy means the string is read when the command runs, so the table shows
// the value the parser has by then.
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

// Collects everything first and prints afterwards, so the counts in the headline match the rows
// below it. The exit code is 1 just when the container side was wanted but there is no processor;
// a container side switched off, or no runtime found, still gives 0.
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
    // May be null; both lists then stay empty and the counts print as 0.
    DockerMng* mng = CSingleton<DockerMng>::m_pInstance;
    uint32_t mode = proc->m_parser.GetWorkMode();
    // Filled by CheckDockerWork through its reference argument. With no runtime it stays empty,
    // which drops the ", socket" part from the text headline and leaves an empty JSON value.
    std::string socket;
    if (mode != kWorkModeNone) {
        proc->m_parser.CheckDockerWork(socket);
        // The registry holds what the start-up rescan found; the snapshot
        // attributes every process, which completes the process counts.
        // Without a runtime there is nothing to count.
        host.Snapshot();
    }
    std::list<std::string> ids;
    std::vector<DockerInfo> live;
    std::vector<DockerInfo> zombies;
    if (mng != nullptr) {
        mng->GetDockerIDList(ids);
        for (const std::string& id : ids) {
            DockerInfo d;
            // The ids are listed first and looked up one at a time, so an id whose lookup fails is
            // left out. The container count is therefore the number of records fetched, not the
            // number of ids.
            if (mng->GetDockerInfoByContainerID(id, d)) {
                live.push_back(d);
            }
        }
        mng->GetZombieList(zombies);
    }
    // One runtime line comes first, then one line per container, running before exited. Everything
    // goes out as JSON here, and the return keeps the text form from following it.
    if (host.Options().json) {
        report::JsonLine rt("runtime");
        rt.UInt("work_mode", mode);
        rt.Str("runtime", ModeName(mode));
        rt.Str("socket", socket);
        rt.Str("cri_endpoint", proc->m_parser.m_strCriEndpoint);
        for (const Candidate& c : kCandidates) {
            rt.Str(c.key, *c.path);
        }
        rt.UInt("containers", live.size());
        rt.UInt("zombies", zombies.size());
        // False means the container start-up was still running when this line was built, so a
        // reader should take the counts as possibly partial.
        rt.Bool("complete", host.ContainersReady());
        report::Print(rt.Done());
        auto line = [](const DockerInfo& d, const char* state) {
            report::JsonLine c("container");
            report::WriteContainer(c, d);
            c.Str("state", state);
            report::Print(c.Done());
        };
        for (const DockerInfo& d : live) {
            line(d, "running");
        }
        for (const DockerInfo& d : zombies) {
            line(d, "exited");
        }
        return 0;
    }
    report::Print(std::string("runtime: ") + ModeName(mode) + " (work mode " +
                  std::to_string(mode) + ")" +
                  (socket.empty() ? "" : ", socket " + report::Printable(socket)));
    if (mode == kWorkModeNone) {
        std::string looked = "looked for:";
        for (const Candidate& c : kCandidates) {
            looked += " " + report::Printable(*c.path);
        }
        report::Print(looked);
    }
    report::Print(std::to_string(live.size()) + " containers, " + std::to_string(zombies.size()) +
                  " exited in the last 5 minutes (zombies)");
    // With nothing to list, the headline's zeros are the whole answer and no bare table header
    // follows.
    if (live.empty() && zombies.empty()) {
        return 0;
    }
    report::Table table({{"ID", false, 0},
                         {"NAME", false, 40},
                         {"IMAGE", false, 40},
                         {"INITPID", true, 0},
                         {"PROCS", true, 0},
                         {"IP", false, 0},
                         {"POD", false, 40},
                         {"STARTED", false, 0}});
    // The cells must stay in the order of the eight columns above. The state has no column of its
    // own and is appended to STARTED: an exited container without a start time shows "- (exited)",
    // a running one just its time. A pod "web" in namespace "shop" shows as "shop/web".
    auto row = [&table](const DockerInfo& d, const char* state) {
        std::string pod = d.m_strPodName.empty() ? "-" : d.m_strNamespace + "/" + d.m_strPodName;
        table.Add({report::Printable(report::ShortId(d.m_strId)), report::Printable(d.m_strName),
                   report::Printable(d.m_strImage), std::to_string(d.m_nInitPid),
                   std::to_string(d.m_nProcCount),
                   d.m_strIp.empty() ? "-" : report::Printable(d.m_strIp), report::Printable(pod),
                   (d.m_strStartTime.empty() ? "-" : report::Printable(d.m_strStartTime)) + state});
    };
    for (const DockerInfo& d : live) {
        row(d, "");
    }
    for (const DockerInfo& d : zombies) {
        row(d, " (exited)");
    }
    table.Print(report::TerminalWidth());
    return 0;
}
