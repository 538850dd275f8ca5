// The "vexd pod" thread. VM-sandboxed pods show on the host only as shim
// processes with "vexd-" command names; each pass finds them with one
// process lookup, builds at most 20 pod records (the cursor carries on where
// the last pass stopped), and commits the pod table. A second loop sends what
// is due: stop messages before metadata, with back-off on refusal.
//
// m_mtxState is held only for bookkeeping. Scans, builds, cache stores and
// sends run unlocked; whatever they bring back is written only when
// m_ulGeneration has not moved (DropPodState and MarkAllPodsStale bump it).
#include "container/sandbox/VexdPodWorker.h"

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <iterator>
#include <set>
#include <vector>

#include "container/cri/ContainerMetadataCache.h"
#include "container/messages/DockerMetaSender.h"
#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerMng.h"
#include "container/sandbox/VexdNative.h"
#include "host/HlxLog.h"
#include "host/HlxProcessUtil.h"
#include "host/HlxTickClock.h"
#include "host/HlxUtil.h"
#include "host/Singleton.h"
#include "proc/Proc_linux.h"

namespace {

// Past this many sandboxes the scan stops and counts as incomplete, so that pods it did not reach
// are not taken for gone.
constexpr size_t kMaxSeenKeys = 1024;
constexpr size_t kMaxSandboxStates = 1024;
constexpr size_t kMaxPods = 1024;
// This and the time budget are checked before a build starts, so a slow last build can run past
// kPassBuildBudgetMs.
constexpr uint32_t kMaxBuildsPerPass = 20;
constexpr uint64_t kPassBuildBudgetMs = 5000;
constexpr uint64_t kNativeRefreshMs = 30000;
constexpr uint64_t kCriRefreshMs = 300000;
constexpr uint64_t kSlowScanMs = 10000;
constexpr uint64_t kSlowScanLogMs = 300000;
constexpr uint64_t kFailLogRepeatMs = 900000;
constexpr uint32_t kMaxCount = 31;
constexpr int kMaxSendsPerBatch = 20;
constexpr size_t kMaxContainerId = 256;
constexpr uint64_t kPassPeriodMs = 5000;
constexpr uint64_t kIdlePeriodMs = 10000;
constexpr uint64_t kSendPeriodMs = 1000;
constexpr uint64_t kLoopSleepMs = 200;

// One time stamp for the whole process: the slow-scan line is rare on purpose.
std::atomic<uint64_t> g_ulLastSlowScanLog{0};

uint64_t Tick() { return hlx::ReadTickClock(); }

bool StartsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The length before each part keeps different triples from running together into one key:
// "/run/a.sock", "k8s.io" and "ab12" give "11:/run/a.sock6:k8s.io4:ab12". Sandboxes found only
// through their cgroup are keyed by the bare container id instead.
std::string SandboxKey(const vexdnative::Runtime& rt)
{
    std::string key;
    for (const std::string* part : {&rt.m_strAddress, &rt.m_strNamespace, &rt.m_strId}) {
        key += std::to_string(part->size()) + ":" + *part;
    }
    return key;
}

const char* ResultWord(int r)
{
    switch (r) {
    case DockerContainerParser::kVexdPodInvalidSandbox: return "invalid_sandbox";
    case DockerContainerParser::kVexdPodCriFailed: return "cri_failed";
    case DockerContainerParser::kVexdPodSandboxIdMismatch: return "sandbox_id_mismatch";
    case DockerContainerParser::kVexdPodUidInvalid: return "pod_uid_invalid";
    case DockerContainerParser::kVexdPodObjIdInvalid: return "obj_id_invalid";
    default: return "success";
    }
}

// A shim we cannot place is a "vexd-" process that may well be a sandbox:
// anything but a program that is plainly something else (another executable
// whose command line lacks the shim's arguments). Real shims run as root; a
// process of another user is never one, and must not be able to hold back
// every stop message by looking like one.
bool IsUnplacedShim(uint32_t pid)
{
    struct stat st {};
    // A process that has exited by now has no /proc entry and is not held against the scan.
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != 0) {
        return false;
    }
    std::string exe;
    if (CProcOs::GetProcPath(pid, exe) && !exe.empty()) {
        // The kernel adds this suffix to the link of an executable that was replaced or removed
        // while running, as after an upgrade. Without stripping it, a shim still running from the
        // old file would not match the names below.
        const std::string deleted = " (deleted)";
        if (exe.size() >= deleted.size() &&
            exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
            exe.resize(exe.size() - deleted.size());
        }
        const size_t slash = exe.rfind('/');
        const std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
        if (name != "vexd" && name != "containerd-shim" && !StartsWith(name, "containerd-shim-")) {
            std::string cmdline;
            vexdnative::Runtime rt;
            // A command line that cannot be read proves nothing, so the process stays under
            // suspicion and the command name decides.
            if (vexdnative::ReadBoundedFile("/proc/" + std::to_string(pid) + "/cmdline", cmdline) &&
                !vexdnative::ParseCommandLine(cmdline, rt)) {
                return false;
            }
        }
    }
    std::string comm;
    return CProcOs::GetProcComm(pid, comm) && StartsWith(comm, "vexd-");
}

// Order counts: the same mounts listed in another order are a change and cause the metadata to be
// sent again.
bool SameVolumes(const std::vector<DockerMapVolume>& a, const std::vector<DockerMapVolume>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].m_strSource != b[i].m_strSource || a[i].m_strDestination != b[i].m_strDestination) {
            return false;
        }
    }
    return true;
}

// The fields a pod message carries; anything else changing is not news.
bool SamePodRecord(const DockerInfo& a, const DockerInfo& b)
{
    if (a.m_bNativeSource != b.m_bNativeSource) {
        return false;
    }
    // These fields are filled for native records and not by the CRI path, so they are compared for
    // native records alone.
    if (a.m_bNativeSource &&
        (a.m_strImage != b.m_strImage || a.m_strHostName != b.m_strHostName ||
         a.m_strCapAdd != b.m_strCapAdd || a.m_vecArgs != b.m_vecArgs ||
         !SameVolumes(a.m_vecVolumes, b.m_vecVolumes))) {
        return false;
    }
    return a.m_strId == b.m_strId && a.m_strName == b.m_strName &&
           a.m_strSandboxId == b.m_strSandboxId && a.m_strPodUid == b.m_strPodUid &&
           a.m_strPodName == b.m_strPodName && a.m_strNamespace == b.m_strNamespace &&
           a.m_strNodeId == b.m_strNodeId && a.m_strNodeName == b.m_strNodeName &&
           a.m_strClusterId == b.m_strClusterId && a.m_strClusterName == b.m_strClusterName &&
           a.m_strApp == b.m_strApp && a.m_nSystemNamespace == b.m_nSystemNamespace &&
           a.m_strTagList == b.m_strTagList && a.m_strIp == b.m_strIp &&
           a.m_strStartTime == b.m_strStartTime && a.m_strTruncInfo == b.m_strTruncInfo &&
           a.m_strRuleData == b.m_strRuleData;
}

// Kept under the sandbox id, as a sandbox, whatever the record's own id says.
ContainerMetadata SandboxMetadata(const DockerInfo& r)
{
    ContainerMetadata m = CContainerMetadataCache::FromDockerInfo(r);
    m.m_nKind = 1;
    m.m_strId = r.m_strSandboxId;
    return m;
}

}  // namespace

// Starts stopped and disabled. run() leaves at once while m_nStopFlag is 1, so the flag has to be
// cleared before the thread starts, and no work is done until m_nEnableFlag is set as well.
CVexdPodWorker::CVexdPodWorker(CDockerProcessor* owner)
    : m_pOwner(owner), m_nStopFlag(1), m_nEnableFlag(0), m_ulGeneration(0),
      m_bLastScanComplete(false)
{
}

CVexdPodWorker::~CVexdPodWorker()
{
    // The owner stops and joins us first; this only guards a careless delete.
    m_nStopFlag.exchange(1);
    waitForThreadFinish();
}

// Callers pass the number of failures before the current one, so the waits run 1, 2, 4, 8, 16 and
// 32 seconds and then stay at 60, since 64000 is cut to 60000. Capping the shift at 6 keeps large
// counts from overflowing it.
uint64_t CVexdPodWorker::RetryDelay(uint32_t n)
{
    const uint64_t d = 1000ull << (n < 6 ? n : 6);
    return d > 60000 ? 60000 : d;
}

// Asked again between slow steps so that a pass ends soon after the owner is switched off. It also
// covers a null owner, which is why Refresh can use m_pOwner without a test of its own.
bool CVexdPodWorker::IsRunning()
{
    return m_pOwner != nullptr && m_pOwner->m_bThrdExit.load() == 0 &&
           m_pOwner->m_bEnableProc.load() != 0 && m_nEnableFlag.load() != 0;
}

// Refresh and SendPending take turns on this one thread, so a commit never overlaps a send. The
// calls that can cut in are DropPodState and MarkAllPodsStale, which is what the generation checks
// are for.
void CVexdPodWorker::run()
{
    SetThreadName("vexd pod");
    uint64_t nextRefresh = 0;
    uint64_t nextSend = 0;
    // The stop flag is read only between rounds; a pass already under way is cut short by
    // IsRunning() turning false, not by this flag.
    while (m_nStopFlag.load() == 0) {
        const uint64_t now = Tick();
        if (IsRunning()) {
            if (nextRefresh == 0 || now >= nextRefresh) {
                const bool ok = Refresh();
                // Counted from the end of the pass, so a pass that takes longer than its period is
                // still followed by a full pause.
                nextRefresh = Tick() + (ok ? kPassPeriodMs : kIdlePeriodMs);
            }
            if (nextSend == 0 || now >= nextSend) {
                SendPending();
                nextSend = Tick() + kSendPeriodMs;
            }
        } else {
            // Zero means due at once, so the first round after being enabled again does not wait
            // out an old deadline.
            nextRefresh = 0;
            nextSend = 0;
        }
        hlx::CToolUtil::msleep(kLoopSleepMs);
    }
}

// One pass in three phases: find the sandboxes, build the due ones without holding m_mtxState,
// then commit under it. The result only sets the pace: true asks for the 5 second period, false
// for the 10 second one, when the worker is off or has nothing to watch.
bool CVexdPodWorker::Refresh()
{
    if (!IsRunning()) {
        return false;
    }
    hlx::IProcessUtil* util = hlx::GetProcessUtil();
    if (util == nullptr) {
        hlx::CMutexLockUtil lock(m_mtxState);
        // With no way to scan, nothing can be said about which pods are gone, so their stop
        // messages are held back.
        m_bLastScanComplete = false;
        return true;
    }

    // ---- Find the shims.
    const uint64_t t0 = Tick();
    std::vector<uint32_t> pids;
    int errorCode = 0;
    util->GetPidsByCommName("vexd-", pids, 0, 0, &errorCode);
    const uint64_t t1 = Tick();
    // Avoids a huge unsigned difference should the clock read lower the second time.
    const uint64_t cost = t1 > t0 ? t1 - t0 : 0;
    if (cost > kSlowScanMs) {
        uint64_t last = g_ulLastSlowScanLog.load();
        // The exchange lets one thread through if several find the line due together; a loser
        // simply does not log.
        if ((last == 0 || t1 >= last + kSlowScanLogMs) &&
            g_ulLastSlowScanLog.compare_exchange_strong(last, t1)) {
            HLX_LOG(hlx::HLX_LOG_WARN, "vexd pod proc scan slow, cost: %llu ms, pid count: %lu",
                    static_cast<unsigned long long>(cost), static_cast<unsigned long>(pids.size()));
        }
    }
    // Tells whether a pod absent from this pass may be counted as missing. Anything that leaves a
    // possible sandbox unaccounted for clears it, since a false "gone" would stop a live pod.
    bool complete = errorCode == 0;
    std::set<std::string> seen;
    std::map<std::string, vexdnative::Runtime> runtimes;
    auto addSeen = [&](const std::string& key) {
        // A sandbox already in the set is fine even when the set is full, since several processes
        // may lead to the same one.
        if (seen.count(key) != 0) {
            return true;
        }
        if (seen.size() >= kMaxSeenKeys) {
            complete = false;
            return false;
        }
        seen.insert(key);
        return true;
    };
    for (uint32_t pid : pids) {
        if (!IsRunning()) {
            return false;
        }
        if (pid == 0) {
            continue;
        }
        std::string comm;
        // The pid list is a snapshot; by now the process may have exited and its pid passed to
        // another program.
        if (!CProcOs::GetProcComm(pid, comm) || !StartsWith(comm, "vexd-")) {
            continue;
        }
        vexdnative::Runtime rt;
        // The bound protects the cast to int, which would otherwise turn a very large pid
        // negative.
        if (pid <= static_cast<uint32_t>(INT_MAX) && vexdnative::ReadRuntime(static_cast<int>(pid), rt)) {
            const std::string key = SandboxKey(rt);
            if (!addSeen(key)) {
                break;
            }
            runtimes[key] = rt;
            continue;
        }
        // Without a readable runtime the container id from the cgroup still identifies the
        // sandbox. It gets no entry in runtimes, so its record can come only from the CRI.
        std::string cgroup;
        std::string id;
        if (CProcOs::GetCgroup(pid, cgroup) && DockerMng::GetDockerIdFromInput(cgroup, id) &&
            !id.empty() && id.size() <= kMaxContainerId) {
            if (!addSeen(id)) {
                break;
            }
            continue;
        }
        if (IsUnplacedShim(pid)) {
            complete = false;
        }
    }

    uint64_t gen0 = 0;
    std::string cursor;
    {
        hlx::CMutexLockUtil lock(m_mtxState);
        gen0 = m_ulGeneration;
        cursor = m_strCursor;
        // Back-off and log history are dropped for sandboxes no longer seen; one that returns
        // starts afresh and is tried at once.
        for (auto it = m_mapSandboxState.begin(); it != m_mapSandboxState.end();) {
            it = seen.count(it->first) != 0 ? std::next(it) : m_mapSandboxState.erase(it);
        }
    }
    const uint64_t passStart = Tick();

    // ---- Build what is due, in key order after the cursor, wrapping around.
    std::vector<const std::string*> order;
    order.reserve(seen.size());
    // With a, b, c and d seen and the cursor at b, the order is c, d, a, b. The cursor's own
    // sandbox need not exist any more, as upper_bound only needs its place in the order.
    const auto split = seen.upper_bound(cursor);
    for (auto it = split; it != seen.end(); ++it) {
        order.push_back(&*it);
    }
    for (auto it = seen.begin(); it != split; ++it) {
        order.push_back(&*it);
    }
    uint32_t attempts = 0;
    std::string newCursor;
    // alive holds the pods that have at least one sandbox this pass; keep becomes the new
    // sandbox-to-pod map at commit.
    std::set<std::string> alive;
    std::map<std::string, std::string> keep;
    // The record chosen for a pod so far, with the sandbox it came from, which breaks ties below.
    struct Built {
        std::string m_strSandboxKey;
        DockerInfo m_info;
    };
    std::map<std::string, Built> built;
    auto keepUnder = [&](const std::string& key, const std::string& podKey) {
        alive.insert(podKey);
        keep[key] = podKey;
    };
    DockerMng* registry = CSingleton<DockerMng>::m_pInstance;

    for (const std::string* kp : order) {
        const std::string& key = *kp;
        std::string knownPod;
        uint64_t lastRefresh = 0;
        uint64_t interval = kCriRefreshMs;
        bool hasState = false;
        SandboxState state;
        {
            hlx::CMutexLockUtil lock(m_mtxState);
            // The tables were reset or marked stale since the pass began. Nothing of it is
            // committed, and the next pass starts over at the normal period.
            if (m_ulGeneration != gen0) {
                return true;
            }
            auto sp = m_mapSandboxPod.find(key);
            if (sp != m_mapSandboxPod.end()) {
                knownPod = sp->second;
                auto pod = m_mapPods.find(knownPod);
                if (pod != m_mapPods.end()) {
                    // Both stay at their defaults when the pod is not in the table; a last refresh
                    // of 0 makes the build due.
                    lastRefresh = pod->second.m_ulLastRefresh;
                    interval = pod->second.m_info.m_bNativeSource ? kNativeRefreshMs : kCriRefreshMs;
                }
            }
            auto st = m_mapSandboxState.find(key);
            if (st != m_mapSandboxState.end()) {
                hasState = true;
                state = st->second;
            }
        }
        // Not built this pass: it stays under the pod it is known for.
        auto keepKnown = [&] {
            const std::string& p = !knownPod.empty() ? knownPod : state.m_strPodKey;
            // A sandbox of unknown pod could belong to any pod in the table, so no pod may be
            // counted as missing this time.
            if (p.empty()) {
                complete = false;
            } else {
                keepUnder(key, p);
            }
        };
        // Back-off comes before the refresh interval, so a sandbox that keeps failing is not tried
        // in every pass and does not use up builds.
        if (hasState && passStart < state.m_ulNextTry) {
            keepKnown();
            continue;
        }
        // A CRI pod refreshed at 100000 ms is left alone up to and including 400000 and built in
        // the first pass after that. A sandbox with a failure on record skips this test and is
        // tried as soon as its back-off ends.
        if (!hasState && !knownPod.empty() && lastRefresh != 0 &&
            passStart <= lastRefresh + interval) {
            keepUnder(key, knownPod);
            continue;
        }
        // Sandboxes over budget keep their place in the table and come first in the next pass,
        // because the cursor stops at the last one tried.
        if (attempts >= kMaxBuildsPerPass || Tick() >= passStart + kPassBuildBudgetMs) {
            keepKnown();
            continue;
        }

        attempts += 1;
        // Failed tries move the cursor too, so a group of broken sandboxes cannot keep the others
        // from their turn.
        newCursor = key;
        // Read before the build so that StoreIfCurrent can tell whether the cache moved on while
        // the record was being made.
        const uint64_t cacheGen = registry != nullptr ? registry->m_metadataCache.Generation() : 0;
        auto rtIt = runtimes.find(key);
        const vexdnative::Runtime* rt = rtIt != runtimes.end() ? &rtIt->second : nullptr;
        DockerInfo record;
        std::string podKey;
        // With no runtime the key itself is the bare container id, as the cgroup branch above
        // stored it.
        const int r = m_pOwner->m_parser.CreateVexdPodInfo(rt != nullptr ? rt->m_strId : key,
                                                           record, podKey, rt);
        if (r == DockerContainerParser::kVexdPodSuccess) {
            if (registry != nullptr && IsRunning() && !record.m_bNativeSource) {
                registry->m_metadataCache.StoreIfCurrent(SandboxMetadata(record), cacheGen,
                                                         hlx::CGetTickClock::GetOsClock());
            }
            const std::string p = record.m_bNativeSource ? podKey : record.m_strPodUid;
            keepUnder(key, p);
            {
                hlx::CMutexLockUtil lock(m_mtxState);
                if (m_ulGeneration != gen0) {
                    return true;
                }
                // Success ends the back-off, and from here the refresh interval alone decides when
                // the sandbox is built again.
                m_mapSandboxState.erase(key);
            }
            // Two sandboxes of one pod: the later start wins, then the greater key.
            auto b = built.find(p);
            if (b == built.end()) {
                built.emplace(p, Built{key, std::move(record)});
            } else if (record.m_strStartTime > b->second.m_info.m_strStartTime ||
                       (record.m_strStartTime == b->second.m_info.m_strStartTime &&
                        key > b->second.m_strSandboxKey)) {
                b->second = Built{key, std::move(record)};
            }
            continue;
        }

        // What this build learned comes first, then the committed pod, then the pod remembered
        // from earlier failures.
        const std::string p = !podKey.empty() ? podKey : !knownPod.empty() ? knownPod : state.m_strPodKey;
        const uint64_t now = Tick();
        bool log = false;
        {
            hlx::CMutexLockUtil lock(m_mtxState);
            if (m_ulGeneration != gen0) {
                return true;
            }
            auto st = m_mapSandboxState.find(key);
            // When the state table is full a new failure is not remembered: it is not logged, has
            // no back-off and is tried again when its turn comes.
            if (st == m_mapSandboxState.end() && m_mapSandboxState.size() < kMaxSandboxStates) {
                st = m_mapSandboxState.emplace(key, SandboxState()).first;
            }
            if (st != m_mapSandboxState.end()) {
                SandboxState& s = st->second;
                // Logs the first failure, a change of reason, and otherwise one line per 15
                // minutes for each sandbox.
                log = s.m_ulLastLog == 0 || r != s.m_nLastCode || now >= s.m_ulLastLog + kFailLogRepeatMs;
                if (log) {
                    s.m_ulLastLog = now;
                }
                s.m_nLastCode = r;
                if (!p.empty()) {
                    s.m_strPodKey = p;
                }
                s.m_ulNextTry = now + RetryDelay(s.m_nFailCount);
                // The count stops at 31; RetryDelay is flat from 6 on, so the exact value no
                // longer matters there.
                s.m_nFailCount = s.m_nFailCount + 1 < kMaxCount ? s.m_nFailCount + 1 : kMaxCount;
            }
        }
        if (log) {
            HLX_LOG(hlx::HLX_LOG_WARN, "create vexd pod info failed, sandbox id: %s, reason: %s",
                    key.c_str(), ResultWord(r));
        }
        if (!p.empty()) {
            keepUnder(key, p);
        } else {
            complete = false;
        }
    }
    // Checked before taking the lock, so that a pass cut off by a switch-off leaves the table as
    // it was.
    if (!IsRunning()) {
        return false;
    }

    // ---- Commit.
    hlx::CMutexLockUtil lock(m_mtxState);
    // The last generation check; the lock is held from here to the end, so the whole pass is
    // applied as one step.
    if (m_ulGeneration != gen0 || !IsRunning()) {
        return false;
    }
    // A pass that tried nothing leaves the cursor where it was.
    if (!newCursor.empty()) {
        m_strCursor = newCursor;
    }
    for (auto& kv : built) {
        const DockerInfo& record = kv.second.m_info;
        auto it = m_mapPods.find(kv.first);
        bool changed = true;
        if (it == m_mapPods.end()) {
            // A pod that finds the table full is left out. It has no refresh time on record, so
            // its sandbox is due again in the next pass and enters once there is room.
            if (m_mapPods.size() >= kMaxPods) {
                continue;
            }
            it = m_mapPods.emplace(kv.first, PodState()).first;
        } else {
            changed = !SamePodRecord(it->second.m_info, record);
        }
        PodState& ps = it->second;
        // The old values are kept to tell below whether the pod now owes a different message than
        // before.
        const std::string oldExit = ps.m_strExitId;
        const bool oldPending = ps.m_bMetaPending;
        const std::string oldId = ps.m_info.m_strId;
        ps.m_info = record;
        ps.m_strSandboxKey = kv.second.m_strSandboxKey;
        ps.m_nMissCount = 0;
        ps.m_bGone = false;
        // The start of the pass, not the time of the build, because the interval test compares
        // against passStart as well.
        ps.m_ulLastRefresh = passStart;
        // With "vexd-a" announced and "vexd-b" now built, the pod owes a stop for "vexd-a" and
        // then metadata for "vexd-b". SendPending keeps that order by holding metadata back while
        // m_strExitId is set.
        if (!ps.m_strSentId.empty() && ps.m_strSentId != record.m_strId) {
            // A new id under the same pod: the old one is stopped first.
            ps.m_strExitId = ps.m_strSentId;
            ps.m_bMetaPending = true;
        } else {
            // The id has returned to the one a stop was waiting for, so the stop is cancelled
            // before it takes down the live pod.
            if (ps.m_strExitId == record.m_strId) {
                ps.m_strExitId.clear();
            }
            // An unchanged record is sent again only if no announcement stands, for example after
            // a stop went out for its id.
            if (changed || ps.m_strSentId.empty()) {
                ps.m_bMetaPending = true;
            }
        }
        // A new message starts without the delay its predecessor earned. If the same message is
        // still owed, its back-off is left running.
        if (ps.m_strExitId != oldExit || ps.m_bMetaPending != oldPending ||
            (ps.m_bMetaPending && oldId != record.m_strId)) {
            ps.m_nRetryCount = 0;
            ps.m_ulNextTry = 0;
        }
    }
    // Replaces the whole map, so links of sandboxes not seen this pass go away with it.
    m_mapSandboxPod.swap(keep);
    for (auto it = m_mapPods.begin(); it != m_mapPods.end();) {
        PodState& ps = it->second;
        if (alive.count(it->first) != 0) {
            ps.m_nMissCount = 0;
            ++it;
            continue;
        }
        // An incomplete pass neither adds a miss nor clears the earlier ones. It takes two
        // complete passes without the pod, with no sighting in between, before it counts as gone,
        // so a sandbox being replaced does not cause a stop.
        if (complete) {
            if (ps.m_nMissCount < 2) {
                ps.m_nMissCount += 1;
            }
            if (ps.m_nMissCount >= 2) {
                ps.m_bMetaPending = false;
                ps.m_bGone = true;
                if (ps.m_strSentId.empty()) {
                    // Never announced: nothing to take back.
                    it = m_mapPods.erase(it);
                    continue;
                }
                // A stop for this id that is already waiting keeps its retry count; otherwise
                // every pass would reset the back-off.
                if (ps.m_strExitId != ps.m_strSentId) {
                    ps.m_strExitId = ps.m_strSentId;
                    ps.m_nRetryCount = 0;
                    ps.m_ulNextTry = 0;
                }
            }
        }
        ++it;
    }
    m_bLastScanComplete = complete;
    if (!seen.empty() || !m_mapPods.empty()) {
        return true;
    }
    // An empty but incomplete scan may have missed something, so the normal pace is kept; only a
    // complete one with nothing to watch slows down.
    return !complete;
}

// Sends one message per turn, up to 20: picks it under the lock, sends unlocked, then takes the
// lock again to record the outcome. Each turn picks afresh, so one call can send a pod's stop and
// its new metadata right after it.
void CVexdPodWorker::SendPending()
{
    for (int i = 0; i < kMaxSendsPerBatch; ++i) {
        const uint64_t now = Tick();
        uint64_t gen = 0;
        std::string podKey;
        std::string text;
        bool stop = false;
        bool picked = false;
        DockerInfo copy;
        {
            hlx::CMutexLockUtil lock(m_mtxState);
            gen = m_ulGeneration;
            for (const auto& kv : m_mapPods) {
                const PodState& ps = kv.second;
                // A stop for a replaced id may go at any time, because the pod itself was just
                // seen. One for a gone pod also needs the latest scan to be complete, so doubt
                // raised since then holds it back.
                if (!ps.m_strExitId.empty() && (!ps.m_bGone || m_bLastScanComplete) &&
                    now >= ps.m_ulNextTry) {
                    podKey = kv.first;
                    text = ps.m_strExitId;
                    stop = true;
                    picked = true;
                    break;
                }
            }
            // Metadata only once the pod owes no stop message.
            for (auto it = m_mapPods.begin(); !picked && it != m_mapPods.end(); ++it) {
                const PodState& ps = it->second;
                if (ps.m_bMetaPending && !ps.m_bGone && ps.m_strExitId.empty() &&
                    now >= ps.m_ulNextTry) {
                    podKey = it->first;
                    // The record is copied because the table may change once the lock is released.
                    copy = ps.m_info;
                    text = copy.m_strId;
                    picked = true;
                }
            }
        }
        if (!picked || !IsRunning()) {
            return;
        }
        CDockerMetaSender* sender = CSingleton<CDockerMetaSender>::m_pInstance;
        // A missing sender counts as a refusal: the message stays owed and is retried with
        // back-off.
        const bool sent = sender != nullptr &&
                          (stop ? sender->SendVexdPodExit(text) : sender->SendVexdPodMeta(copy));

        hlx::CMutexLockUtil lock(m_mtxState);
        // The entry under this key may have been dropped meanwhile, so the outcome no longer
        // belongs to it.
        if (m_ulGeneration != gen) {
            continue;
        }
        auto it = m_mapPods.find(podKey);
        if (it == m_mapPods.end()) {
            continue;
        }
        PodState& ps = it->second;
        // The outcome is recorded only if the pod still owes this very message; a stop for one id
        // must not settle a stop for another.
        const bool matches = stop ? ps.m_strExitId == text
                                  : ps.m_bMetaPending && !ps.m_bGone && ps.m_strExitId.empty() &&
                                        ps.m_info.m_strId == text;
        if (!matches) {
            continue;
        }
        if (!sent) {
            // The delay also takes this pod out of the running for the next turns, so one refused
            // message does not use up the batch.
            ps.m_ulNextTry = now + RetryDelay(ps.m_nRetryCount);
            ps.m_nRetryCount = ps.m_nRetryCount + 1 < kMaxCount ? ps.m_nRetryCount + 1 : kMaxCount;
            continue;
        }
        ps.m_nRetryCount = 0;
        ps.m_ulNextTry = 0;
        if (!stop) {
            // Remembers which id is announced. Refresh compares later records with it and takes it
            // as the id to stop when the pod goes.
            ps.m_strSentId = text;
            ps.m_bMetaPending = false;
            continue;
        }
        ps.m_strExitId.clear();
        // With the announcement withdrawn, a pod that is still alive gets fresh metadata under its
        // current id.
        if (ps.m_strSentId == text) {
            ps.m_strSentId.clear();
        }
        // A gone pod stays in the table until its stop is delivered, since the entry is the only
        // record that one is owed. Only now are it and the links to it removed.
        if (ps.m_bGone && ps.m_nMissCount > 1) {
            for (auto sp = m_mapSandboxPod.begin(); sp != m_mapSandboxPod.end();) {
                sp = sp->second == podKey ? m_mapSandboxPod.erase(sp) : std::next(sp);
            }
            m_mapPods.erase(it);
        }
    }
}

void CVexdPodWorker::DropPodState()
{
    hlx::CMutexLockUtil lock(m_mtxState);
    // A pass or send that is under way sees the new number and writes nothing back, so it cannot
    // bring dropped pods back to life.
    ++m_ulGeneration;
    // Announced ids are forgotten with the rest, so no stop messages follow for these pods; any
    // seen again are announced as new.
    m_mapPods.clear();
    m_mapSandboxPod.clear();
    m_mapSandboxState.clear();
    m_strCursor.clear();
    m_bLastScanComplete = false;
}

void CVexdPodWorker::MarkAllPodsStale()
{
    hlx::CMutexLockUtil lock(m_mtxState);
    ++m_ulGeneration;
    for (auto& kv : m_mapPods) {
        // Makes the pods due for a build while keeping what was announced and what is still owed.
        // The build limit still holds, so 50 stale pods need at least three passes, and a sandbox
        // in back-off waits for its next try.
        kv.second.m_ulLastRefresh = 0;
    }
}
