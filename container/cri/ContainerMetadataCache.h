#pragma once
// CRI metadata of containers and pod sandboxes, fetched off the event path.
//
// A process event that names an unknown container only queues a task here;
// the container event processor's worker takes one task per loop turn
// (RunWorkerPass), asks the CRI client outside the cache lock, and stores the
// answer. Process attribution reads the answers (Read); the engine inspection
// and the sandbox pod worker store what they learned themselves
// (StoreIfCurrent).
//
// Everything is bounded: task and entry counts, byte sums that follow real
// string capacities, a per-record limit, 64-step sweeps. Tables refuse rather
// than evict. Work done outside the lock is written back only when the
// generation has not moved: a reset (endpoint change, disable) makes every
// fetch in flight void. All times are tick-clock milliseconds
// (hlx::CGetTickClock::GetOsClock()).
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "container/registry/DockerInfo.h"
#include "host/HlxLock.h"

struct ContainerMetadata {
    int32_t m_nKind = 0;  // 0 container, 1 pod sandbox
    std::string m_strId;
    std::string m_strName;
    std::string m_strImageId;
    std::string m_strImage;
    std::string m_strIp;
    std::string m_strPodName;
    std::string m_strPodUid;
    std::string m_strSandboxId;  // its own id for a sandbox
    std::string m_strNamespace;
    std::string m_strClusterId;
    std::string m_strNodeId;
    std::string m_strNodeName;

    // 204 plus the capacities of the twelve strings.
    uint64_t Size() const;
    bool HasPod() const { return !m_strPodName.empty() && !m_strNamespace.empty(); }
};

class CContainerMetadataCache {
public:
    static constexpr size_t kMaxIdLength = 256;
    static constexpr size_t kMaxTasks = 1024;
    static constexpr uint64_t kMaxTaskBytes = 524288;
    static constexpr uint64_t kTaskOverhead = 203;
    static constexpr size_t kMaxEntries = 4096;
    static constexpr uint64_t kMaxEntryBytes = 8388608;
    static constexpr uint64_t kEntryOverhead = 389;
    static constexpr uint64_t kMaxRecordBytes = 16384;
    static constexpr size_t kSweepStep = 64;
    static constexpr uint64_t kTaskLifetimeMs = 60000;
    static constexpr uint64_t kRetryDelayMs = 5000;
    static constexpr uint64_t kFetchBudgetMs = 5000;
    static constexpr int kMaxCriTimeoutSec = 5;
    static constexpr uint64_t kEntryLifetimeMs = 600000;
    static constexpr uint64_t kReadKeepAliveMs = 300000;
    static constexpr size_t kMaxInfoJson = 5242880;

    struct Task {
        std::string m_strId;
        bool m_bSandbox = false;    // ask as a pod sandbox
        bool m_bKindKnown = false;  // an answer confirmed the kind
        uint64_t m_ulDeadline = 0;
        uint64_t m_ulNotBefore = 0;
        uint64_t m_ulSeq = 0;
        uint64_t m_ulGeneration = 0;
    };
    struct Pending {
        Task m_task;
        bool m_bRunning = false;
        uint64_t m_ulBytes = 0;
        std::list<std::string>::iterator m_itOrder;
    };
    struct Entry {
        ContainerMetadata m_metadata;
        uint64_t m_ulExpire = 0;
        uint64_t m_ulBytes = 0;
    };
    using Key = std::pair<int32_t, std::string>;
    // Looks up (kind, id) without copying the id.
    struct KeyLess {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const
        {
            if (a.first != b.first) {
                return a.first < b.first;
            }
            return std::string_view(a.second) < std::string_view(b.second);
        }
    };
    using EntryMap = std::map<Key, Entry, KeyLess>;

    // One fetch for a task (DockerContainerParser::QueryContainerMetadata).
    using QueryFn = std::function<bool(Task& task, ContainerMetadata& meta,
                                       ContainerMetadata& sandboxMeta)>;

    struct Counters {
        uint32_t m_nPending = 0;       // "CRI_Pending"
        uint32_t m_nEntries = 0;       // "CRI_Metadata"
        uint32_t m_nTaskBytes = 0;     // "CRI_TaskBytes"
        uint32_t m_nMetadataBytes = 0; // "CRI_MetadataBytes"
    };

    CContainerMetadataCache() = default;
    CContainerMetadataCache(const CContainerMetadataCache&) = delete;
    CContainerMetadataCache& operator=(const CContainerMetadataCache&) = delete;

    // 1 to 256 characters of [0-9a-zA-Z_.-].
    static bool IsValidId(const std::string& id);

    // True when the id has live metadata, is already queued, or was queued now.
    bool Enqueue(const std::string& id, bool sandbox, uint64_t now);
    // True when live metadata was merged into info (conflicting pod identity:
    // false, info unchanged).
    bool Read(const std::string& id, DockerInfo& info, uint64_t now);
    // The first live entry of kind 0 then 1; expired entries met are removed.
    EntryMap::iterator FindLocked(const std::string& id, uint64_t now);
    // Caller holds the lock and found the cache enabled at its generation.
    bool StoreLocked(const ContainerMetadata& m, uint64_t now);
    // Generation += 1; tables and byte sums emptied; cursor back to the start.
    // m_bEnabled is the caller's business.
    void ResetLocked();

    // The processor's start and enable switch (true) and its disable and stop
    // (false: reset, left disabled).
    void SetEnabled(bool enabled);
    // The CRI endpoint the content belongs to: a different one resets the
    // cache (keeping m_bEnabled).
    void SetEndpoint(const std::string& endpoint);
    uint64_t Generation();
    // What the event path queues: nothing for VM-sandbox shims
    // ("vexd-..."), a sandbox task for "pause", a container task otherwise.
    bool QueueForProcess(const std::string& containerId, const std::string& comm, uint64_t now);
    // A store from outside the worker (engine inspection, sandbox pod worker):
    // kept only when the cache is enabled and still at generation; a kept
    // store also ends any pending task for the id.
    bool StoreIfCurrent(const ContainerMetadata& m, uint64_t generation, uint64_t now);
    // One worker pass: sweeps, takes at most one task, runs query on it
    // without the lock, writes the result back when nothing moved meanwhile.
    // True when a task was taken.
    bool RunWorkerPass(const QueryFn& query);
    Counters GetCounters();

    // An answer map of the CRI client into a record: "container_id" must be
    // id; false leaves out untouched.
    static bool FillContainerMetadata(const std::map<std::string, std::string>& answer,
                                      const std::string& id, int32_t kind, ContainerMetadata& out);
    // The metadata a freshly built container record carries (kind 1 for a
    // pod sandbox).
    static ContainerMetadata FromDockerInfo(const DockerInfo& info);

    // ---- Members, in declared order; all under m_mtxCache.
    hlx::CMutexUtil m_mtxCache;
    uint64_t m_ulGeneration = 1;
    uint64_t m_ulTaskSeq = 0;
    uint64_t m_ulEntryBytes = 0;
    uint64_t m_ulPendingBytes = 0;
    bool m_bEnabled = false;
    std::string m_strEndpoint;
    Key m_SweepCursor{0, std::string()};
    EntryMap m_mapEntries;
    std::map<std::string, Pending, std::less<>> m_mapPending;
    std::list<std::string> m_listPending;

private:
    void EraseEntryLocked(EntryMap::iterator it);
    void EraseTaskLocked(std::map<std::string, Pending, std::less<>>::iterator it);
    void EntrySweepLocked(uint64_t now);
    void TaskSweepLocked(uint64_t now);
};
