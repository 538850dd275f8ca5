// watch: live process events from the kernel, fed to the library the way an
// agent feeds it, and the messages the library publishes on the bus.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/standin/Standin.h"
#include "proc/ProcMng.h"
#include "proc/Proc_linux.h"
#include "tool/Commands.h"
#include "tool/ProcConnector.h"
#include "tool/Report.h"

namespace {

std::atomic<int> g_stop{0};

// Events handled as one batch at most: bounds the delay before the first
// event of a burst reaches the library.
constexpr size_t kMaxBatch = 256;

void OnSignal(int)
{
    g_stop.store(1);
}

// Output is shared by the event loop and the bus observer (timer and
// processor threads). Lines are buffered and flushed once per batch of events,
// so a burst costs one write, not one per line.
class Output {
public:
    // A write that fails (a full disk, a reader gone) ends the watch; main
    // reports it.
    void Line(const std::string& line, bool flush)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        report::Print(line);
        if ((flush && !report::Flush()) || report::WriteErrno() != 0) {
            g_stop.store(1);
        }
    }
    void Flush()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        if (!report::Flush()) {
            g_stop.store(1);
        }
    }

private:
    std::mutex m_mtx;
};

Output g_out;

// Kernel start time in ns as the agent's event source gives it; /proc has
// clock ticks, which the library turns back by ns / 10000000.
uint64_t StartNs(uint32_t pid)
{
    return CProcOs::GetProcStartTime(pid, true) * 10000000ull;
}

struct Counters {
    uint64_t execs = 0;
    uint64_t forks = 0;
    uint64_t exits = 0;
    uint64_t vanished = 0;  // exec'd processes gone before /proc could be read
};

// One event of a batch; an exec carries its /proc record, read ahead.
struct Pending {
    ProcEvent ev;
    bool read = false;
    uint64_t startNs = 0;  // fork: the child's, read ahead
    stSimpleExecInfo exec;
};

// Events read but not yet handed to the library, at most this many.
constexpr size_t kMaxQueued = 65536;

struct Batch {
    std::vector<Pending> events;
    uint64_t lost = 0;  // the connector's count of kernel drops when it was read
};

struct EventQueue {
    std::mutex mtx;
    std::condition_variable cv;     // a batch or a failure
    std::condition_variable space;  // room below kMaxQueued
    std::deque<Batch> batches;
    size_t queued = 0;
    uint64_t lastLost = 0;
    bool failed = false;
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
    e.m_strCmdLine = item.m_strCmdLine;
    e.m_strCmdIndex = item.m_strCmdIndex;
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

// The ancestors of the command chain, short: "name(pid) < name(pid) ...",
// the name being the base name of the command's first word.
std::string AncestorsText(CProcInfo* rec)
{
    std::string out;
    bool self = true;
    for (const CProcTreeNode& n : rec->m_listCmdChain) {
        if (self) {
            self = false;
            continue;
        }
        std::string word = n.m_strCmdLine.substr(0, n.m_strCmdLine.find(' '));
        size_t slash = word.rfind('/');
        if (slash != std::string::npos && slash + 1 < word.size()) {
            word = word.substr(slash + 1);
        }
        out += " < " + report::Printable(word) + "(" + std::to_string(n.m_nPid) + ")";
    }
    return out;
}

class Watcher {
public:
    explicit Watcher(ToolHost& host)
        : m_json(host.Options().json), m_width(report::TerminalWidth())
    {
    }

    // Events come in batches (all that were queued). A short-lived process
    // may be gone a moment after its exec, so its /proc entry is read the
    // moment its event arrives (Receive), before anything else is done; the
    // batch then goes to the library in the kernel's order (OnBatch).
    static void Receive(std::vector<Pending>& batch, const ProcEvent& ev)
    {
        batch.emplace_back();
        Pending& p = batch.back();
        p.ev = ev;
        if (ev.kind == ProcEvent::Exec) {
            p.read = FillExec(ev.pid, p.exec);
        } else if (ev.kind == ProcEvent::Fork && ev.tid == ev.pid) {
            p.startNs = StartNs(ev.pid);
        }
    }

    void OnBatch(std::vector<Pending>& batch)
    {
        // What was read for a pid forked again later in the batch may be the
        // new process, not the one the earlier events are about: drop it.
        m_reforked.clear();
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
            if (m_reforked.count(it->ev.pid) != 0) {
                it->read = false;
                it->startNs = 0;
            }
            if (it->ev.kind == ProcEvent::Fork && it->ev.tid == it->ev.pid) {
                m_reforked.insert(it->ev.pid);
            }
        }
        for (Pending& p : batch) {
            OnEvent(p);
        }
    }

    // After lost events the cached start times may belong to reused pids.
    void Forget()
    {
        m_startNs.clear();
        m_parents.clear();
    }

    const Counters& Count() const { return m_c; }

private:
    // Start times of processes seen alive, so that a parent forking many
    // children has its /proc/<pid>/stat read once.
    uint64_t KnownStartNs(uint32_t pid)
    {
        auto it = m_startNs.find(pid);
        if (it != m_startNs.end()) {
            return it->second;
        }
        uint64_t ns = StartNs(pid);
        if (ns != 0 && m_startNs.size() < kMaxKnown) {
            m_startNs.emplace(pid, ns);
        }
        return ns;
    }

    void OnEvent(Pending& p)
    {
        const ProcEvent& ev = p.ev;
        CProcMng* mng = CProcMng::m_pPriv;
        switch (ev.kind) {
        case ProcEvent::Fork:
            if (ev.tid == ev.pid) {
                ++m_c.forks;
                if (m_parents.size() < kMaxKnown) {
                    m_parents[ev.pid] = ev.ppid;
                }
                // A child gone before its start time could be read leaves
                // nothing to tell it from a later process of the same pid:
                // the library hears of it only if it exec'd.
                if (p.startNs != 0) {
                    if (m_startNs.size() < kMaxKnown) {
                        m_startNs[ev.pid] = p.startNs;
                    }
                    mng->OnForkEventByStartTime(ev.pid, ev.ppid, p.startNs,
                                                KnownStartNs(ev.ppid), false);
                }
            }
            break;
        case ProcEvent::Exec:
            OnExec(p);
            break;
        case ProcEvent::Exit:
            if (ev.tid == ev.pid) {
                ++m_c.exits;
                m_startNs.erase(ev.pid);
                m_parents.erase(ev.pid);
                mng->DelProcInfo(ev.pid);
                mng->ReportExitEvent(ev.pid);
            }
            break;
        }
    }

    void OnExec(Pending& p)
    {
        CProcMng* mng = CProcMng::m_pPriv;
        uint32_t pid = p.ev.pid;
        if (!p.read) {
            ++m_c.vanished;
            ReportVanished(pid);
            return;
        }
        stSimpleExecInfo& e = p.exec;
        CProcInfo* rec = nullptr;
        if (!mng->CreateProc(pid, e.m_ulStartTicks * 10000000ull, KnownStartNs(e.m_nPPid), e,
                             rec) ||
            rec == nullptr) {
            ++m_c.vanished;
            ReportVanished(pid);
            return;
        }
        ++m_c.execs;
        mng->ComputeCmdChain(rec);
        mng->ComputeCmdChainString(rec);
        mng->GetDockerByPid(pid, rec);
        report::ProcView v = report::ViewOf(rec);
        if (m_json) {
            report::JsonLine j("exec", true);
            report::WriteProcess(j, v);
            g_out.Line(j.Done(), false);
        } else {
            char head[96];
            std::snprintf(head, sizeof(head), "exec %7u %-10.10s %-7.7s %-30.30s ", pid,
                          report::UserText(v).c_str(), report::TtyText(v).c_str(),
                          report::ContainerText(v).c_str());
            g_out.Line(report::Cut(head + report::Printable(rec->m_strCmdLine) +
                                       AncestorsText(rec),
                                   m_width),
                       false);
        }
        mng->PutProcInfo(rec);
    }

    // The process exited before its /proc entry could be read: the library
    // gets no record (it would be empty), the user still sees the event with
    // the parent its fork event named.
    void ReportVanished(uint32_t pid)
    {
        auto parent = m_parents.find(pid);
        uint32_t ppid = parent != m_parents.end() ? parent->second : 0;
        if (m_json) {
            report::JsonLine j("exec_gone", true);
            j.UInt("pid", pid);
            if (ppid != 0) {
                j.UInt("ppid", ppid);  // absent: no fork event named the parent
            }
            g_out.Line(j.Done(), false);
            return;
        }
        // A process whose fork came before the watch began has no known parent.
        std::string parentText = "unknown parent";
        if (ppid != 0) {
            parentText = "(" + std::to_string(ppid) + ")";
            CProcInfo* rec = nullptr;
            if (CProcMng::m_pPriv->FindProcInfo(ppid, rec, false) && rec != nullptr) {
                parentText = report::Printable(rec->m_strComm) + parentText;
                CProcMng::m_pPriv->PutProcInfo(rec);
            }
        }
        char head[96];
        std::snprintf(head, sizeof(head), "exec %7u %-10s %-7s %-30s ", pid, "?", "?", "?");
        g_out.Line(report::Cut(std::string(head) + "[gone before /proc/" + std::to_string(pid) +
                                   " could be read] < " + parentText,
                               m_width),
                   false);
    }

    static constexpr size_t kMaxKnown = 65536;
    bool m_json;
    size_t m_width;
    Counters m_c;
    std::unordered_map<uint32_t, uint64_t> m_startNs;
    std::unordered_map<uint32_t, uint32_t> m_parents;  // from fork events, until the exit
    std::unordered_set<uint32_t> m_reforked;
};

}  // namespace

int RunWatch(ToolHost& host)
{
    if (!host.IsRoot()) {
        std::fprintf(stderr,
                     "procmng: watch needs root (the kernel's process events connector)\n");
        return 1;
    }
    struct sigaction sa;
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // a write the signal interrupts goes on
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // Subscribe before the container side's start-up and the snapshot, so
    // nothing starting meanwhile is missed; the start-up (a stalled engine may
    // hold it for long) runs on a thread of its own while events are read.
    ProcConnector pc;
    std::string error;
    if (!pc.Open(error)) {
        std::fprintf(stderr, "procmng: %s\n", error.c_str());
        return 1;
    }
    host.StartContainers();
    const bool json = host.Options().json;
    const size_t width = report::TerminalWidth();
    int observer = standin::AddBusObserver([json, width](const standin::SentMessage& m) {
        if (json) {
            report::JsonLine j("message", true);
            j.Str("type", m.type);
            j.Json("body", m.body);
            g_out.Line(j.Done(), true);
        } else {
            g_out.Line(report::Cut("message " + m.type + " " + report::Printable(m.body), width),
                       true);
        }
    });

    // The connector is read on a thread of its own, each exec's /proc entry
    // read the moment its event arrives; what the library does with the
    // events (the snapshot first, lookups that may wait on a stalled engine)
    // never holds up the reading. The queue is bounded: past it the kernel's
    // drops are counted and reported like any other.
    EventQueue queue;
    std::thread reader([&]() {
        while (g_stop.load() == 0) {
            Batch b;
            bool ok = pc.Poll(
                200, [&](const ProcEvent& ev) { Watcher::Receive(b.events, ev); }, kMaxBatch);
            b.lost = pc.Lost();
            std::unique_lock<std::mutex> lock(queue.mtx);
            if (!ok) {
                queue.failed = true;
                queue.cv.notify_all();
                return;
            }
            if (b.events.empty() && b.lost == queue.lastLost) {
                continue;
            }
            queue.space.wait(lock, [&] { return queue.queued < kMaxQueued || g_stop.load() != 0; });
            queue.lastLost = b.lost;
            queue.queued += b.events.size();
            queue.batches.push_back(std::move(b));
            queue.cv.notify_all();
        }
    });

    host.Snapshot();
    // The start-up is over: from here on the library sleeps at the agent's pace.
    ToolHost::KeepAgentPacing();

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

    Watcher w(host);
    uint64_t reportedLost = 0;
    time_t started = time(nullptr);
    int rc = 0;
    while (g_stop.load() == 0) {
        Batch b;
        {
            std::unique_lock<std::mutex> lock(queue.mtx);
            queue.cv.wait_for(lock, std::chrono::milliseconds(200),
                              [&] { return !queue.batches.empty() || queue.failed; });
            if (queue.batches.empty() && queue.failed) {
                std::fprintf(stderr, "procmng: the process events socket failed\n");
                rc = 1;
                break;
            }
            if (!queue.batches.empty()) {
                b = std::move(queue.batches.front());
                queue.batches.pop_front();
                queue.queued -= b.events.size();
                queue.space.notify_all();
            }
        }
        w.OnBatch(b.events);
        if (b.lost > reportedLost) {
            reportedLost = b.lost;
            w.Forget();
            if (json) {
                report::JsonLine j("dropped", true);
                j.UInt("count", reportedLost);
                g_out.Line(j.Done(), false);
            } else {
                g_out.Line("dropped: the kernel discarded " + std::to_string(reportedLost) +
                               " events so far",
                           false);
            }
        }
        g_out.Flush();
        if (host.Options().maxExecs != 0 && w.Count().execs >= host.Options().maxExecs) {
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
    {
        std::lock_guard<std::mutex> lock(queue.mtx);
        queue.space.notify_all();
    }
    reader.join();
    standin::RemoveBusObserver(observer);
    g_out.Flush();
    const Counters& c = w.Count();
    std::fprintf(stderr,
                 "procmng: execs %llu, forks %llu, exits %llu, gone before read %llu, "
                 "kernel drops %llu (buffer overflows %llu)\n",
                 static_cast<unsigned long long>(c.execs), static_cast<unsigned long long>(c.forks),
                 static_cast<unsigned long long>(c.exits),
                 static_cast<unsigned long long>(c.vanished),
                 static_cast<unsigned long long>(pc.Lost()),
                 static_cast<unsigned long long>(pc.Overflows()));
    return rc;
}
