// watch: live process events from the kernel, fed to the library the way an
// agent feeds it, and the messages the library publishes on the bus.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/HlxTickClock.h"
#include "host/standin/Standin.h"
#include "proc/ExecRecord.h"
#include "proc/ProcMng.h"
#include "proc/Proc_linux.h"
#include "tool/Commands.h"
#include "tool/ProcConnector.h"
#include "tool/Report.h"
#include "tool/bpf/CgroupPaths.h"
#include "tool/bpf/ExecFeed.h"

namespace {

std::atomic<int> g_stop{0};

// Events handled as one batch at most: bounds the delay before the first
// event of a burst reaches the library.
constexpr size_t kMaxBatch = 256;

// An exec in a container's cgroup met before the engine knows the process
// (its first exec, under the CRI above all) is held and asked about again
// when the library's quick retries are due, so its line names the container.
constexpr size_t kMaxHeld = 256;
constexpr uint64_t kHeldRetryMs = 100;
constexpr int kHeldRetries = 3;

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

// One event as the library will get it. The source thread fills it the
// moment the event arrives: a connector exec with its /proc record read
// ahead, an exec of the feed with the record the kernel sent.
struct Pending {
    ProcEvent::Kind kind = ProcEvent::Exec;
    uint32_t pid = 0;
    uint32_t tid = 0;
    uint32_t ppid = 0;
    bool fromFeed = false;
    bool read = false;           // exec: the record is filled
    uint64_t startNs = 0;        // fork: the child's; exec: the process's (feed)
    uint64_t parentStartNs = 0;  // feed only; 0: unknown
    std::vector<const char*> missing;  // exec: what only /proc had, gone with it
    uint64_t cgroupId = 0;             // exec (feed): the v2 cgroup the exec ran in
    std::string cgroupPath;            // ... and its path, empty when unknown
    stSimpleExecInfo exec;
};

// Where events come from. Poll runs on the source thread alone.
class EventSource {
public:
    virtual ~EventSource() = default;
    virtual const char* Name() const = 0;
    // Appends at most maxEvents events; false on a fatal error.
    virtual bool Poll(int timeoutMs, std::vector<Pending>& out, size_t maxEvents) = 0;
    // Events the kernel could not hand over.
    virtual uint64_t Lost() const = 0;
    virtual std::string LostDetail() const { return ""; }
};

class ConnectorSource : public EventSource {
public:
    bool Open(std::string& error) { return m_pc.Open(error); }
    const char* Name() const override { return "connector"; }
    bool Poll(int timeoutMs, std::vector<Pending>& out, size_t maxEvents) override
    {
        // A short-lived process may be gone a moment after its exec, so its
        // /proc entry is read the moment its event arrives.
        return m_pc.Poll(
            timeoutMs,
            [&](const ProcEvent& ev) {
                out.emplace_back();
                Pending& p = out.back();
                p.kind = ev.kind;
                p.pid = ev.pid;
                p.tid = ev.tid;
                p.ppid = ev.ppid;
                if (ev.kind == ProcEvent::Exec) {
                    p.read = ReadExecRecord(ev.pid, p.exec);
                } else if (ev.kind == ProcEvent::Fork && ev.tid == ev.pid) {
                    p.startNs = StartNs(ev.pid);
                }
            },
            maxEvents);
    }
    uint64_t Lost() const override { return m_pc.Lost(); }
    std::string LostDetail() const override
    {
        return " (buffer overflows " + std::to_string(m_pc.Overflows()) + ")";
    }

private:
    ProcConnector m_pc;
};

class FeedSource : public EventSource {
public:
    bool Open(uint32_t ringBytes, std::string& error)
    {
        std::string mounts;
        if (CProcOs::GetMountInfo(static_cast<uint32_t>(getpid()), mounts)) {
            m_paths.Open(mounts);
        }
        return m_feed.Open(ringBytes, error);
    }
    const char* Name() const override { return "bpf"; }
    bool Poll(int timeoutMs, std::vector<Pending>& out, size_t maxEvents) override
    {
        return m_feed.Poll(
            timeoutMs,
            [&](const FeedEvent& ev) {
                out.emplace_back();
                Build(ev, out.back());
            },
            maxEvents);
    }
    uint64_t Lost() const override { return m_feed.Lost(); }

private:
    void Build(const FeedEvent& ev, Pending& p)
    {
        p.fromFeed = true;
        p.pid = ev.pid;
        p.tid = ev.tid;
        p.ppid = ev.ppid;
        p.startNs = ev.startNs;
        p.parentStartNs = ev.parentStartNs;
        switch (ev.kind) {
        case FeedEvent::Fork:
            p.kind = ProcEvent::Fork;
            return;
        case FeedEvent::Exit:
            p.kind = ProcEvent::Exit;
            return;
        case FeedEvent::Exec:
            p.kind = ProcEvent::Exec;
            break;
        }
        p.read = true;
        stSimpleExecInfo& e = p.exec;
        uint64_t ticks = ev.startNs / 10000000;
        e.m_nPid = ev.pid;
        e.m_nPPid = ev.ppid;
        e.m_ulStartTicks = ticks;
        e.m_ulStartTime = CProcOs::GetStartTime(ticks);
        e.m_ulTimeStamp = ticks * 10000;
        e.m_strPath = ev.path;
        e.m_strName = CProcOs::FileNameOf(ev.path);
        e.m_strComm = ev.comm;
        CProcOs::ParseCmdAndIndex(ev.args, ev.argsLen, e.m_strCmdLine, e.m_strCmdIndex);
        e.m_nSid = ev.sid;
        e.m_nUid = static_cast<int32_t>(ev.uid);
        e.m_nEuid = static_cast<int32_t>(ev.euid);
        e.m_nGid = static_cast<int32_t>(ev.gid);
        e.m_nEgid = static_cast<int32_t>(ev.egid);
        if (ev.ttyNr != 0) {
            CProcOs::GetTty(static_cast<int>(ev.ttyNr), ev.pid, e.m_strTty);
        }
        // Only /proc has the working directory and, where cgroup v1
        // hierarchies are mounted, the v1 lines; what is read is kept only
        // when the pid is still the process of the event.
        std::string cgroup;
        bool haveCgroup = CProcOs::GetCgroup(ev.pid, cgroup);
        bool haveCwd = CProcOs::GetProcCwd(ev.pid, e.m_strCwd);
        bool same = CProcOs::GetProcStartTime(ev.pid, true) == ticks;
        if (!same || !haveCwd) {
            e.m_strCwd.clear();
            p.missing.push_back("cwd");
        }
        p.cgroupId = ev.cgroupId;
        bool havePath = m_paths.PathOf(ev.cgroupId, p.cgroupPath);
        if (same && haveCgroup) {
            e.m_strCgroup = cgroup;
        } else if (havePath) {
            e.m_strCgroup = "0::" + p.cgroupPath + "\n";
        } else {
            p.missing.push_back("cgroup");
        }
    }

    ExecFeed m_feed;
    CgroupPaths m_paths;
};

// The cgroup v2 path of a /proc/<pid>/cgroup text (its "0::" line).
std::string V2Path(const std::string& text)
{
    size_t at = text.compare(0, 3, "0::") == 0 ? 0 : text.find("\n0::");
    if (at == std::string::npos) {
        return "";
    }
    at += text[at] == '\n' ? 4 : 3;
    size_t end = text.find('\n', at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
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
        : m_json(host.Options().json),
          m_all(host.Options().allEvents),
          m_hold(host.Options().containers),
          m_width(report::TerminalWidth())
    {
    }
    ~Watcher() { FlushHeld(); }

    // The batch goes to the library in the kernel's order.
    void OnBatch(std::vector<Pending>& batch)
    {
        // What the connector path read for a pid forked again later in the
        // batch may be the new process, not the one the earlier events are
        // about: drop it. The feed's records come from the event itself.
        m_reforked.clear();
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
            if (!it->fromFeed && m_reforked.count(it->pid) != 0) {
                it->read = false;
                it->startNs = 0;
            }
            if (it->kind == ProcEvent::Fork && it->tid == it->pid) {
                m_reforked.insert(it->pid);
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

    // Asks again about the held execs whose retry is due; prints those whose
    // container is now known and those out of retries.
    void RetryHeld()
    {
        if (m_held.empty()) {
            return;
        }
        const uint64_t now = hlx::ReadTickClock();
        for (size_t i = 0; i < m_held.size(); ++i) {
            Held& h = m_held[i];
            if (h.rec == nullptr || now < h.dueTick) {
                continue;
            }
            CProcMng::m_pPriv->GetDockerByPid(h.ev.pid, h.rec);
            if (HasContainer(h.rec)) {
                // Earlier execs of the same process are in the same container.
                for (size_t j = 0; j < i; ++j) {
                    Held& e = m_held[j];
                    if (e.rec != nullptr && e.ev.pid == h.ev.pid) {
                        Emit(e, e.rec->m_ulStartTicks == h.rec->m_ulStartTicks ? h.rec : nullptr);
                    }
                }
                Emit(h);
            } else if (++h.tries >= kHeldRetries) {
                Emit(h);
            } else {
                h.dueTick = now + kHeldRetryMs;
            }
        }
        Sweep();
    }

    // Milliseconds the event loop may wait before a held exec's retry is due.
    int WaitMs(int idleMs) const
    {
        if (m_held.empty()) {
            return idleMs;
        }
        const uint64_t now = hlx::ReadTickClock();
        uint64_t due = UINT64_MAX;
        for (const Held& h : m_held) {
            due = std::min(due, h.dueTick);
        }
        // The tick clock moves in steps: a short wait, not a spin, once due.
        uint64_t left = due > now ? due - now : 0;
        return static_cast<int>(std::max<uint64_t>(10, std::min<uint64_t>(left, idleMs)));
    }

    // Prints every held exec with what is known now (the watch ends).
    void FlushHeld()
    {
        for (Held& h : m_held) {
            if (h.rec != nullptr) {
                Emit(h);
            }
        }
        m_held.clear();
    }

private:
    struct Held {
        Pending ev;
        CProcInfo* rec = nullptr;  // one reference, dropped when printed
        std::string time;          // of the event, not of the line
        uint64_t dueTick = 0;
        int tries = 0;
    };

    // Read as the line's view reads it.
    static bool HasContainer(const CProcInfo* rec) { return !rec->m_strContainerId.empty(); }

    // A line about pid comes after its held exec lines: those go first, with
    // what the library knows of them by now. now: the pid's record after a
    // new exec of the same process, whose container is theirs too.
    void FlushHeldOf(uint32_t pid, CProcInfo* now = nullptr)
    {
        bool any = false;
        for (Held& h : m_held) {
            if (h.rec == nullptr || h.ev.pid != pid) {
                continue;
            }
            CProcMng::m_pPriv->GetDockerByPid(pid, h.rec);
            bool same = now != nullptr && now->m_ulStartTicks == h.rec->m_ulStartTicks;
            Emit(h, same ? now : nullptr);
            any = true;
        }
        if (any) {
            Sweep();
        }
    }

    bool IsHeld(uint32_t pid) const
    {
        for (const Held& h : m_held) {
            if (h.ev.pid == pid) {
                return true;
            }
        }
        return false;
    }

    // Drops the entries already printed.
    void Sweep()
    {
        m_held.erase(std::remove_if(m_held.begin(), m_held.end(),
                                    [](const Held& h) { return h.rec == nullptr; }),
                     m_held.end());
    }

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
        CProcMng* mng = CProcMng::m_pPriv;
        switch (p.kind) {
        case ProcEvent::Fork:
            if (p.tid == p.pid) {
                ++m_c.forks;
                if (m_all && !m_held.empty()) {
                    FlushHeldOf(p.ppid);
                }
                if (m_parents.size() < kMaxKnown) {
                    m_parents[p.pid] = p.ppid;
                }
                // A child gone before its start time could be read leaves
                // nothing to tell it from a later process of the same pid:
                // the library hears of it only if it exec'd.
                if (p.startNs != 0) {
                    if (m_startNs.size() < kMaxKnown) {
                        m_startNs[p.pid] = p.startNs;
                    }
                    mng->OnForkEventByStartTime(
                        p.pid, p.ppid, p.startNs,
                        p.fromFeed ? p.parentStartNs : KnownStartNs(p.ppid), false);
                }
                if (m_all) {
                    Lifecycle("fork", p);
                }
            }
            break;
        case ProcEvent::Exec:
            OnExec(p);
            break;
        case ProcEvent::Exit:
            if (p.tid == p.pid || p.fromFeed) {
                ++m_c.exits;
                if (!m_held.empty()) {
                    FlushHeldOf(p.pid);
                }
                m_startNs.erase(p.pid);
                m_parents.erase(p.pid);
                mng->DelProcInfo(p.pid);
                mng->ReportExitEvent(p.pid);
                if (m_all) {
                    Lifecycle("exit", p);
                }
            }
            break;
        }
    }

    void Lifecycle(const char* what, const Pending& p)
    {
        if (m_json) {
            report::JsonLine j(what, true);
            j.UInt("pid", p.pid);
            if (p.kind == ProcEvent::Fork) {
                j.UInt("ppid", p.ppid);
            }
            g_out.Line(j.Done(), false);
            return;
        }
        char line[64];
        if (p.kind == ProcEvent::Fork) {
            std::snprintf(line, sizeof(line), "%s %7u < %u", what, p.pid, p.ppid);
        } else {
            std::snprintf(line, sizeof(line), "%s %7u", what, p.pid);
        }
        g_out.Line(line, false);
    }

    void OnExec(Pending& p)
    {
        CProcMng* mng = CProcMng::m_pPriv;
        uint32_t pid = p.pid;
        if (!p.read) {
            ++m_c.vanished;
            if (!m_held.empty()) {
                FlushHeldOf(pid);
            }
            ReportVanished(pid);
            return;
        }
        stSimpleExecInfo& e = p.exec;
        if (p.fromFeed && m_startNs.size() < kMaxKnown) {
            m_startNs[pid] = p.startNs;
        }
        uint64_t startNs = p.fromFeed ? p.startNs : e.m_ulStartTicks * 10000000ull;
        uint64_t parentNs = p.fromFeed ? p.parentStartNs : KnownStartNs(e.m_nPPid);
        CProcInfo* rec = nullptr;
        if (!mng->CreateProc(pid, startNs, parentNs, e, rec) || rec == nullptr) {
            ++m_c.vanished;
            if (!m_held.empty()) {
                FlushHeldOf(pid);
            }
            ReportVanished(pid);
            return;
        }
        ++m_c.execs;
        mng->ComputeCmdChain(rec);
        mng->ComputeCmdChainString(rec);
        mng->GetDockerByPid(pid, rec);
        Held h;
        if (m_json) {
            h.time = report::NowIso();
        }
        h.rec = rec;
        // Read after the lookup: the library's retry is not due before this.
        h.dueTick = hlx::ReadTickClock() + kHeldRetryMs;
        if (m_hold && m_held.size() < kMaxHeld && !HasContainer(rec) &&
            CgroupMayNameContainer(rec->m_strCgroup)) {
            // A shell's last command replaces it within a millisecond: both
            // wait, and the first container found is both images'.
            h.ev = std::move(p);
            m_held.push_back(std::move(h));
            return;
        }
        if (!m_held.empty() && IsHeld(pid)) {
            FlushHeldOf(pid, rec);
        }
        h.ev.pid = pid;
        h.ev.fromFeed = p.fromFeed;
        h.ev.cgroupId = p.cgroupId;
        h.ev.missing.swap(p.missing);
        Emit(h);
    }

    // The exec line, with the event's own time; drops the record's reference.
    // containerOf: a later record of the same process, for the container.
    void Emit(Held& h, CProcInfo* containerOf = nullptr)
    {
        CProcMng* mng = CProcMng::m_pPriv;
        CProcInfo* rec = h.rec;
        const Pending& p = h.ev;
        report::ProcView v = report::ViewOf(rec);
        if (!v.container && containerOf != nullptr && HasContainer(containerOf)) {
            report::ProcView c = report::ViewOf(containerOf);
            std::string hostPath = v.hostPath;  // of the held image, not the new one
            v.container = c.container;
            v.cid = c.cid;
            v.cname = c.cname;
            v.image = c.image;
            v.imageId = c.imageId;
            v.ctype = c.ctype;
            v.ip = c.ip;
            v.hostname = c.hostname;
            v.pidInContainer = c.pidInContainer;
            v.pod = c.pod;
            v.podName = c.podName;
            v.ns = c.ns;
            v.node = c.node;
            v.nodeId = c.nodeId;
            v.clusterId = c.clusterId;
            v.hostPath = hostPath;
        }
        if (m_json) {
            report::JsonLine j("exec");
            j.Str("time", h.time);
            report::WriteProcess(j, v);
            std::string cgroup = V2Path(rec->m_strCgroup);
            if (!cgroup.empty()) {
                j.Str("cgroup", cgroup);
            }
            if (p.fromFeed) {
                j.UInt("cgroup_id", p.cgroupId);
            }
            if (!p.missing.empty()) {
                j.Key("missing");
                j.StartArray();
                for (const char* what : p.missing) {
                    j.Value(std::string(what));
                }
                j.EndArray();
            }
            g_out.Line(j.Done(), false);
        } else {
            char head[96];
            std::snprintf(head, sizeof(head), "exec %7u %-10.10s %-7.7s %-30.30s ", p.pid,
                          report::UserText(v).c_str(), report::TtyText(v).c_str(),
                          report::ContainerText(v).c_str());
            g_out.Line(report::Cut(head + report::Printable(rec->m_strCmdLine) +
                                       AncestorsText(rec),
                                   m_width),
                       false);
        }
        mng->PutProcInfo(rec);
        h.rec = nullptr;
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
    bool m_all;
    bool m_hold;
    size_t m_width;
    Counters m_c;
    std::unordered_map<uint32_t, uint64_t> m_startNs;
    std::unordered_map<uint32_t, uint32_t> m_parents;  // from fork events, until the exit
    std::unordered_set<uint32_t> m_reforked;
    std::vector<Held> m_held;  // in the order of their events
};

// The source's own thread: it takes events from the kernel and does nothing
// else, so a slow library call (a container inspection, say) never leaves an
// event waiting while its process exits. Events wait in a bounded queue for
// the library thread; what does not fit is counted as dropped.
class SourceThread {
public:
    explicit SourceThread(EventSource& src) : m_src(src) {}
    ~SourceThread() { Stop(); }

    void Start()
    {
        m_thread = std::thread([this]() { Run(); });
        // Named so that its share of the tool's time can be told apart.
        pthread_setname_np(m_thread.native_handle(), "watch-source");
    }
    void Stop()
    {
        m_bStop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    // Waits up to timeoutMs for events and takes all that are queued. False
    // once the source failed and everything it queued was taken.
    bool Take(std::vector<Pending>& out, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&]() { return !m_queue.empty() || m_bFailed; });
        out.clear();
        out.swap(m_queue);
        return !(m_bFailed && out.empty());
    }
    uint64_t KernelLost() const { return m_ulKernelLost.load(); }
    uint64_t QueueLost() const { return m_ulQueueLost.load(); }
    std::string LostDetail() const
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_strLostDetail;
    }

private:
    static constexpr size_t kMaxQueued = 1u << 17;

    void Run()
    {
        std::vector<Pending> got;
        while (!m_bStop.load()) {
            got.clear();
            bool ok = m_src.Poll(100, got, kMaxBatch);
            m_ulKernelLost.store(m_src.Lost());
            std::lock_guard<std::mutex> lock(m_mtx);
            m_strLostDetail = m_src.LostDetail();
            if (!ok) {
                m_bFailed = true;
                m_cv.notify_all();
                return;
            }
            if (got.empty()) {
                continue;
            }
            size_t room = kMaxQueued > m_queue.size() ? kMaxQueued - m_queue.size() : 0;
            size_t keep = std::min(room, got.size());
            if (keep < got.size()) {
                m_ulQueueLost.fetch_add(got.size() - keep);
            }
            for (size_t i = 0; i < keep; ++i) {
                m_queue.push_back(std::move(got[i]));
            }
            m_cv.notify_all();
        }
    }

    EventSource& m_src;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    mutable std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<Pending> m_queue;
    bool m_bFailed = false;
    std::string m_strLostDetail;
    std::atomic<uint64_t> m_ulKernelLost{0};
    std::atomic<uint64_t> m_ulQueueLost{0};
};

// Chooses the source: the feed when it loads (unless the connector was
// asked for), the connector otherwise, and says which on stderr and, with
// --json, in a "source" line.
std::unique_ptr<EventSource> OpenSource(const ToolOptions& opt, int& rc)
{
    std::string why;
    if (opt.source != "connector") {
        auto feed = std::make_unique<FeedSource>();
        std::string error;
        if (feed->Open(opt.ringBytes, error)) {
            std::fprintf(stderr, "procmng: watch: events from the kernel's exec feed (BPF)\n");
            if (opt.json) {
                report::JsonLine j("source", true);
                j.Str("source", "bpf");
                g_out.Line(j.Done(), true);
            }
            return feed;
        }
        if (opt.source == "bpf") {
            std::fprintf(stderr, "procmng: watch: the BPF exec feed did not load: %s\n",
                         error.c_str());
            rc = 1;
            return nullptr;
        }
        why = error;
    }
    auto pc = std::make_unique<ConnectorSource>();
    std::string error;
    if (!pc->Open(error)) {
        std::fprintf(stderr, "procmng: %s\n", error.c_str());
        rc = 1;
        return nullptr;
    }
    std::string text = why.empty() ? "asked for" : "the BPF exec feed did not load: " + why;
    std::fprintf(stderr, "procmng: watch: events from the process events connector (%s)\n",
                 report::Printable(text).c_str());
    if (opt.json) {
        report::JsonLine j("source", true);
        j.Str("source", "connector");
        if (!why.empty()) {
            j.Str("fallback_reason", why);
        }
        g_out.Line(j.Done(), true);
    }
    return pc;
}

}  // namespace

int RunWatch(ToolHost& host)
{
    if (!host.IsRoot()) {
        std::fprintf(stderr,
                     "procmng: watch needs root (the kernel's exec feed or process events connector)\n");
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
    int rc = 0;
    std::unique_ptr<EventSource> src = OpenSource(host.Options(), rc);
    if (!src) {
        return rc;
    }
    SourceThread reader(*src);
    reader.Start();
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
    std::vector<Pending> batch;
    while (g_stop.load() == 0) {
        if (!reader.Take(batch, w.WaitMs(200))) {
            std::fprintf(stderr, "procmng: the %s event source failed\n", src->Name());
            rc = 1;
            break;
        }
        w.OnBatch(batch);
        w.RetryHeld();
        uint64_t lost = reader.KernelLost() + reader.QueueLost();
        if (lost != reportedLost) {
            reportedLost = lost;
            w.Forget();
            if (json) {
                report::JsonLine j("dropped", true);
                j.UInt("count", lost);
                g_out.Line(j.Done(), false);
            } else {
                g_out.Line("dropped: " + std::to_string(lost) + " events lost so far", false);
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
    reader.Stop();
    w.FlushHeld();
    standin::RemoveBusObserver(observer);
    g_out.Flush();
    const Counters& c = w.Count();
    std::fprintf(stderr,
                 "procmng: execs %llu, forks %llu, exits %llu, gone before read %llu, "
                 "kernel drops %llu%s, queue drops %llu (source %s)\n",
                 static_cast<unsigned long long>(c.execs), static_cast<unsigned long long>(c.forks),
                 static_cast<unsigned long long>(c.exits),
                 static_cast<unsigned long long>(c.vanished),
                 static_cast<unsigned long long>(reader.KernelLost()),
                 reader.LostDetail().c_str(),
                 static_cast<unsigned long long>(reader.QueueLost()), src->Name());
    return rc;
}
