// watch: live process events from the kernel, fed to the library the way an
// agent feeds it, and the messages the library publishes on the bus.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "host/standin/Standin.h"
#include "proc/ProcMng.h"
#include "proc/Proc_linux.h"
#include "tool/Commands.h"
#include "tool/ProcConnector.h"
#include "tool/Report.h"

namespace {

std::atomic<int> g_stop{0};

void OnSignal(int)
{
    g_stop.store(1);
}

// Kernel start times in ns as the agent's event source gives them; /proc has
// clock ticks, which the library turns back into ticks by ns / 10000000.
uint64_t StartNs(uint32_t pid)
{
    return CProcOs::GetProcStartTime(pid, true) * 10000000ull;
}

std::mutex g_outMutex;

void PrintLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

struct Counters {
    uint64_t execs = 0;
    uint64_t forks = 0;
    uint64_t exits = 0;
    uint64_t vanished = 0;  // exec'd processes gone before /proc could be read
};

bool FillExec(uint32_t pid, stSimpleExecInfo& e)
{
    CProcItem item(pid, 0);
    if (!CProcOs::GetProc(item)) {
        return false;
    }
    e.m_nPid = pid;
    e.m_nPPid = item.m_nPPid;
    e.m_ulStartTicks = item.m_ulStartTicks;
    e.m_ulStartTime = item.m_ulStartTime;
    e.m_ulTimeStamp = item.m_ulStartTicks * 10000;
    e.m_strPath = item.m_strPath;
    e.m_strName = item.m_strName;
    e.m_strComm = item.m_strComm;
    e.m_strCgroup = item.m_strCgroup;
    if (!CProcOs::GetCmdAndIndex(pid, e.m_strCmdLine, e.m_strCmdIndex)) {
        e.m_strCmdLine = item.m_strCmdLine;
        e.m_strCmdIndex = item.m_strCmdIndex;
    }
    CProcExtInfo ext;
    std::string ignored;
    if (CProcOs::GetProcExtInfo(pid, ignored, &ext)) {
        e.m_nSid = ext.m_nSid;
        e.m_nUid = ext.m_nUid;
        e.m_nEuid = ext.m_nEuid;
        e.m_nGid = ext.m_nGid;
        e.m_nEgid = ext.m_nEgid;
        e.m_strCwd = ext.m_strCwd;
        e.m_strTty = ext.m_strTty;
    }
    return true;
}

void OnExec(ToolHost& host, uint32_t pid, Counters& c)
{
    CProcMng* mng = CProcMng::m_pPriv;
    stSimpleExecInfo e;
    if (!FillExec(pid, e)) {
        ++c.vanished;
        return;
    }
    CProcInfo* rec = nullptr;
    uint64_t startNs = e.m_ulStartTicks * 10000000ull;
    if (!mng->CreateProc(pid, startNs, StartNs(e.m_nPPid), e, rec) || rec == nullptr) {
        return;
    }
    ++c.execs;
    mng->ComputeCmdChain(rec);
    mng->ComputeCmdChainString(rec);
    mng->GetDockerByPid(pid, rec);
    if (host.Options().json) {
        Json::Value v = report::ProcessJson(rec);
        v["event"] = "exec";
        PrintLine(report::Compact(v));
    } else {
        std::string who = "?";
        if (rec->m_pExtInfo != nullptr) {
            CProcStrInfo names;
            CProcOs::GetProcStrInfo(rec->m_pExtInfo, names);
            who = names.m_strUser.empty() ? std::to_string(rec->m_pExtInfo->m_nUid) : names.m_strUser;
        }
        std::string tty = rec->m_pExtInfo != nullptr && !rec->m_pExtInfo->m_strTty.empty()
                              ? rec->m_pExtInfo->m_strTty
                              : "-";
        std::string container = rec->m_strContainerId.empty()
                                    ? "-"
                                    : report::ShortId(rec->m_strContainerId) + "/" +
                                          rec->m_strContainerName;
        PrintLine("exec " + std::to_string(pid) + " user=" + who + " tty=" + tty +
                  " container=" + container + " cmd=" + rec->m_strCmdLine +
                  " chain=" + rec->m_strCmdChain);
    }
    mng->PutProcInfo(rec);
}

}  // namespace

int RunWatch(ToolHost& host)
{
    if (!host.IsRoot()) {
        std::fprintf(stderr, "procmng: watch needs root (the kernel's process events connector)\n");
        return 1;
    }
    ProcConnector pc;
    std::string error;
    if (!pc.Open(error)) {
        std::fprintf(stderr, "procmng: %s\n", error.c_str());
        return 1;
    }
    const bool json = host.Options().json;
    int observer = standin::AddBusObserver([json](const standin::SentMessage& m) {
        if (json) {
            Json::Value v(Json::objectValue);
            v["event"] = "message";
            v["type"] = m.type;
            v["body"] = m.body;
            PrintLine(report::Compact(v));
        } else {
            PrintLine("message " + m.type + " " + m.body);
        }
    });
    host.Snapshot();

    struct sigaction sa;
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // The agent's periodic snapshot refresh, at the agent's pace, on its own thread.
    std::mutex waitMutex;
    std::condition_variable wake;
    std::thread refresher([&]() {
        std::unique_lock<std::mutex> lock(waitMutex);
        while (g_stop.load() == 0) {
            if (wake.wait_for(lock, std::chrono::seconds(60), [] { return g_stop.load() != 0; })) {
                break;
            }
            lock.unlock();
            CProcMng::m_pPriv->UpdateProcSnap(false, false, true);
            lock.lock();
        }
    });

    Counters c;
    uint64_t reportedDrops = 0;
    time_t started = time(nullptr);
    CProcMng* mng = CProcMng::m_pPriv;
    while (g_stop.load() == 0) {
        bool ok = pc.Poll(200, [&](const ProcEvent& ev) {
            switch (ev.kind) {
            case ProcEvent::Fork:
                if (ev.tid == ev.pid) {
                    ++c.forks;
                    mng->OnForkEventByStartTime(ev.pid, ev.ppid, StartNs(ev.pid), StartNs(ev.ppid),
                                                false);
                }
                break;
            case ProcEvent::Exec:
                OnExec(host, ev.pid, c);
                break;
            case ProcEvent::Exit:
                if (ev.tid == ev.pid) {
                    ++c.exits;
                    mng->DelProcInfo(ev.pid);
                    mng->ReportExitEvent(ev.pid);
                }
                break;
            }
        });
        if (!ok) {
            std::fprintf(stderr, "procmng: the process events socket failed\n");
            break;
        }
        if (pc.Dropped() != reportedDrops) {
            reportedDrops = pc.Dropped();
            PrintLine(json ? "{\"event\":\"dropped\",\"count\":" + std::to_string(reportedDrops) + "}"
                           : "dropped: the kernel discarded events " +
                                 std::to_string(reportedDrops) + " times");
        }
        if (host.Options().maxExecs != 0 && c.execs >= host.Options().maxExecs) {
            break;
        }
        if (host.Options().seconds != 0 &&
            static_cast<uint64_t>(time(nullptr) - started) >= host.Options().seconds) {
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(waitMutex);
        g_stop.store(1);
    }
    wake.notify_all();
    refresher.join();
    standin::RemoveBusObserver(observer);
    std::string summary = "execs " + std::to_string(c.execs) + ", forks " +
                          std::to_string(c.forks) + ", exits " + std::to_string(c.exits) +
                          ", vanished before read " + std::to_string(c.vanished) +
                          ", kernel drops " + std::to_string(pc.Dropped());
    std::fprintf(stderr, "procmng: %s\n", summary.c_str());
    return 0;
}
