// The CRI side of bench/container_scenarios.sh: a private containerd with its
// CRI plugin (the test fixture's), driven from a shell. Prints "SOCKET <path>"
// once it answers; then, for every "run" line read from stdin, runs one pod
// with one container whose first process lives about 0.3 s and prints
// "ID <container id>" (or "ERROR <text>"). At the end of stdin it removes
// the pods and stops the daemon.
//
//   coproc CRI { bench_cri_pods; }
//
// bench_cri_pods --ask N LIBCRI_DIR: the same containers, N of them, with the
// library in this process fed by the kernel's process events the way an agent
// feeds it; each container's first exec is asked about when it is met and
// again 200 ms later, and the two answers are counted:
//   "ASK <attributed when met> <attributed 200 ms later> <met> <containers>".
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "container/processor/DockerProcessor.h"
#include "container/messages/DockerMetaSender.h"
#include "container/registry/DockerMng.h"
#include "container/runtime/RuntimeSettings.h"
#include "host/standin/Standin.h"
#include "proc/ProcMngPri.h"
#include "support/Containerd.h"
#include "tool/ProcConnector.h"

namespace {

using Clock = std::chrono::steady_clock;

// Plain read(2): a process gone between open and read fails with ESRCH,
// which a stream would throw for.
std::string ReadText(const std::string& path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buf[4096];
    ssize_t n;
    while (text.size() < (1u << 20) && (n = read(fd, buf, sizeof(buf))) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// The first exec of each container (by the id its cgroup names), asked about
// when met and once more after 200 ms.
class FirstExecs {
public:
    explicit FirstExecs(const std::string& marker) : m_marker(marker) {}

    void OnExec(uint32_t pid)
    {
        std::string text = ReadText("/proc/" + std::to_string(pid) + "/cgroup");
        size_t at = text.find(m_marker);
        if (at == std::string::npos) {
            return;
        }
        size_t slash = text.find('/', at + m_marker.size());
        std::string id = slash == std::string::npos ? "" : text.substr(slash + 1, 64);
        std::lock_guard<std::mutex> lock(m_mtx);
        if (id.size() != 64 || m_first.count(id) != 0) {
            return;
        }
        CProcMng* mng = CProcMng::m_pPriv;
        CProcInfo* rec = nullptr;
        if (!mng->CreateProc(pid, rec) || rec == nullptr) {
            return;
        }
        mng->GetDockerByPid(pid, rec);
        m_first[id] = {pid, rec, rec->m_strContainerId == id, false, Clock::now() + std::chrono::milliseconds(200)};
    }
    // Asks again for those whose 200 ms are up; the time of the next, or max.
    Clock::time_point AskDue()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        Clock::time_point next = Clock::time_point::max();
        for (auto& f : m_first) {
            Exec& e = f.second;
            if (e.rec == nullptr) {
                continue;
            }
            if (Clock::now() >= e.due) {
                CProcMng::m_pPriv->GetDockerByPid(e.pid, e.rec);
                e.later = e.rec->m_strContainerId == f.first;
                CProcMng::m_pPriv->PutProcInfo(e.rec);
                e.rec = nullptr;
            } else if (e.due < next) {
                next = e.due;
            }
        }
        return next;
    }
    void Count(const std::vector<std::string>& ids, int& atOnce, int& later, int& met)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        for (const std::string& id : ids) {
            auto it = m_first.find(id);
            if (it == m_first.end()) {
                std::fprintf(stderr, "%s: no exec met\n", id.c_str());
                continue;
            }
            std::fprintf(stderr, "%s: pid %u, when met %d, 200 ms later %d\n", id.c_str(), it->second.pid,
                         it->second.atOnce ? 1 : 0, it->second.later ? 1 : 0);
            ++met;
            atOnce += it->second.atOnce ? 1 : 0;
            later += it->second.later ? 1 : 0;
        }
    }

private:
    struct Exec {
        uint32_t pid;
        CProcInfo* rec;
        bool atOnce;
        bool later;
        Clock::time_point due;
    };
    std::string m_marker;
    std::mutex m_mtx;
    std::map<std::string, Exec> m_first;
};

int Ask(fixture::Containerd& containerd, int count, const std::string& criDir)
{
    standin::SetApplicationDirPath(criDir);
    standin::StartTickRefresher(100);
    RuntimeSettings sockets;
    sockets.m_strContainerdSocket = containerd.Socket();
    ApplyRuntimeSettings(sockets);
    CProcMng::Init();
    CDockerProcessor* proc = new CDockerProcessor();
    proc->Init();
    proc->SetEnableProc(true);

    ProcConnector conn;
    std::string error;
    if (!conn.Open(error)) {
        std::printf("ERROR %s\n", error.c_str());
        return 1;
    }
    FirstExecs execs("kubepods/cri" + std::to_string(getpid()) + "-pod");
    std::atomic<bool> stop(false);
    std::thread reader([&] {
        while (!stop.load()) {
            Clock::time_point next = execs.AskDue();
            int wait = next == Clock::time_point::max()
                           ? 50
                           : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  next - Clock::now()).count());
            conn.Poll(wait < 0 ? 0 : (wait > 50 ? 50 : wait), [&](const ProcEvent& e) {
                if (e.kind == ProcEvent::Exec) {
                    execs.OnExec(e.pid);
                }
            });
        }
    });
    std::vector<std::string> ids;
    for (int n = 1; n <= count; ++n) {
        fixture::CriPodSpec ps;
        ps.name = "ask-" + std::to_string(n);
        fixture::CriPod pod;
        fixture::CriContainerSpec cs;
        cs.command = {"/bin/sh", "-c", "echo hi; sleep 0.3"};
        std::string id;
        if (containerd.RunPod(ps, pod, error) && containerd.RunContainer(pod, cs, id, error)) {
            ids.push_back(id);
        } else {
            std::fprintf(stderr, "ERROR %s\n", error.c_str());
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop.store(true);
    reader.join();
    execs.AskDue();
    int atOnce = 0, later = 0, met = 0;
    execs.Count(ids, atOnce, later, met);
    // A container none of whose execs the reader met (the kernel dropped the
    // events, or the process was gone before its cgroup was read) counts
    // apart: it says nothing of the library.
    std::printf("ASK %d %d %d %d\n", atOnce, later, met, static_cast<int>(ids.size()));
    std::fprintf(stderr, "first exec met for %d of %d containers, %llu events lost\n", met,
                 static_cast<int>(ids.size()), static_cast<unsigned long long>(conn.Lost()));
    conn.Close();
    proc->UnInit();
    CSingleton<CDockerMetaSender>::ReleaseInstance();
    delete proc;
    CSingleton<DockerMng>::ReleaseInstance();
    CProcMng::UnInit();
    standin::StopTickRefresher();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    standin::InstallHostServices();
    fixture::Containerd containerd;
    std::string error;
    if (!containerd.Start(error)) {
        std::printf("ERROR %s\n", error.c_str());
        return 1;
    }
    if (argc == 4 && std::string(argv[1]) == "--ask") {
        int rc = Ask(containerd, std::atoi(argv[2]), argv[3]);
        containerd.Stop();
        standin::RemoveHostServices();
        return rc;
    }
    std::printf("SOCKET %s\n", containerd.Socket().c_str());
    std::fflush(stdout);
    std::string line;
    int n = 0;
    while (std::getline(std::cin, line)) {
        if (line != "run") {
            continue;
        }
        fixture::CriPodSpec ps;
        ps.name = "scen-" + std::to_string(++n);
        fixture::CriPod pod;
        fixture::CriContainerSpec cs;
        cs.command = {"/bin/sh", "-c", "echo hi; sleep 0.3"};
        std::string id;
        if (containerd.RunPod(ps, pod, error) && containerd.RunContainer(pod, cs, id, error)) {
            std::printf("ID %s\n", id.c_str());
        } else {
            std::printf("ERROR %s\n", error.c_str());
        }
        std::fflush(stdout);
    }
    containerd.Stop();
    standin::RemoveHostServices();
    return 0;
}
