/*
 * Holds pod and container metadata by id, along with a queue of ids still to be looked up. Enqueue
 * admits an id, RunWorkerPass picks one due task, runs the query without the lock and stores the
 * answer, and Read then fills a caller's record from the entry. One mutex guards both tables,
 * their byte totals and the generation number; helpers ending in Locked expect it to be held. A
 * reset bumps the generation, so answers asked for before it are discarded. Entries and tasks
 * expire, are swept in bounded steps, and are capped by count and bytes.
 */
#include "container/cri/ContainerMetadataCache.h"

#include <rapidjson/document.h>

#include <iterator>

#include "container/common/BoundedJson.h"
#include "container/common/ContainerId.h"
#include "container/common/JsonRead.h"
#include "host/HlxTickClock.h"

namespace {

uint64_t Capacities(const ContainerMetadata& m)
{
    // Capacity, not length, is counted because that is what the strings occupy. A string field
    // added to the record belongs in this sum too, or the byte caps undercount it.
    return m.m_strId.capacity() + m.m_strName.capacity() + m.m_strImageId.capacity() +
           m.m_strImage.capacity() + m.m_strIp.capacity() + m.m_strPodName.capacity() +
           m.m_strPodUid.capacity() + m.m_strSandboxId.capacity() + m.m_strNamespace.capacity() +
           m.m_strClusterId.capacity() + m.m_strNodeId.capacity() + m.m_strNodeName.capacity();
}

// Both non-empty and different: two records name different pods.
bool Conflict(const std::string& a, const std::string& b)
{
    // An empty side means unknown: "" against "a" is no conflict, "a" against "b" is.
    return !a.empty() && !b.empty() && a != b;
}

void FillEmpty(std::string& to, const std::string& from)
{
    if (to.empty() && !from.empty()) {
        to = from;
    }
}

// Every field after the id.
void MergeEmptyFields(ContainerMetadata& to, const ContainerMetadata& from)
{
    FillEmpty(to.m_strName, from.m_strName);
    FillEmpty(to.m_strImageId, from.m_strImageId);
    FillEmpty(to.m_strImage, from.m_strImage);
    FillEmpty(to.m_strIp, from.m_strIp);
    FillEmpty(to.m_strPodName, from.m_strPodName);
    FillEmpty(to.m_strPodUid, from.m_strPodUid);
    FillEmpty(to.m_strSandboxId, from.m_strSandboxId);
    FillEmpty(to.m_strNamespace, from.m_strNamespace);
    FillEmpty(to.m_strClusterId, from.m_strClusterId);
    FillEmpty(to.m_strNodeId, from.m_strNodeId);
    FillEmpty(to.m_strNodeName, from.m_strNodeName);
}

const std::string& AnswerValue(const std::map<std::string, std::string>& answer, const char* key)
{
    // Static, so the reference returned for a missing key stays valid; a found value lives only as
    // long as the answer map.
    static const std::string kEmpty;
    auto it = answer.find(key);
    return it == answer.end() ? kEmpty : it->second;
}

}  // namespace

uint64_t ContainerMetadata::Size() const { return 204 + Capacities(*this); }

// The cache keys any id a CRI answer may carry; the engine path's own check adds
// only the dot segments a request path must not hold.
static_assert(CContainerMetadataCache::kMaxIdLength == dcp::kMaxContainerIdLength,
              "one id length for the cache and the rest of the container side");

bool CContainerMetadataCache::IsValidId(const std::string& id)
{
    return dcp::IsContainerIdText(id);
}

void CContainerMetadataCache::EraseEntryLocked(EntryMap::iterator it)
{
    m_ulEntryBytes -= it->second.m_ulBytes;
    m_mapEntries.erase(it);
}

void CContainerMetadataCache::EraseTaskLocked(std::map<std::string, Pending, std::less<>>::iterator it)
{
    // The map node holds both the charge and the list position, so it goes last.
    m_ulPendingBytes -= it->second.m_ulBytes;
    m_listPending.erase(it->second.m_itOrder);
    m_mapPending.erase(it);
}

CContainerMetadataCache::EntryMap::iterator CContainerMetadataCache::FindLocked(const std::string& id,
                                                                                uint64_t now)
{
    // An id is tried as a container (0) first, then as a sandbox (1). An expired hit is removed
    // and the search goes on, so a returned entry is live at now.
    for (int32_t kind = 0; kind <= 1; ++kind) {
        auto it = m_mapEntries.find(std::pair<int32_t, std::string_view>(kind, id));
        if (it == m_mapEntries.end()) {
            continue;
        }
        if (now >= it->second.m_ulExpire) {
            EraseEntryLocked(it);
            continue;
        }
        return it;
    }
    return m_mapEntries.end();
}

void CContainerMetadataCache::EntrySweepLocked(uint64_t now)
{
    // The cursor is a copied key, not an iterator, so it survives the removal of the entry it
    // names; upper_bound resumes just past it.
    auto it = m_mapEntries.upper_bound(m_SweepCursor);
    if (it == m_mapEntries.end()) {
        it = m_mapEntries.begin();
    }
    for (size_t n = 0; n < kSweepStep && it != m_mapEntries.end(); ++n) {
        m_SweepCursor = it->first;
        if (now >= it->second.m_ulExpire) {
            auto next = std::next(it);
            EraseEntryLocked(it);
            it = next;
        } else {
            ++it;
        }
    }
}

void CContainerMetadataCache::TaskSweepLocked(uint64_t now)
{
    size_t n = m_listPending.size() < kSweepStep ? m_listPending.size() : kSweepStep;
    for (size_t i = 0; i < n && !m_listPending.empty(); ++i) {
        auto pit = m_mapPending.find(m_listPending.front());
        if (pit == m_mapPending.end()) {  // cannot happen; keep the list honest anyway
            m_listPending.pop_front();
            continue;
        }
        if (pit->second.m_task.m_ulDeadline > now) {
            // A live task moves to the back. splice relinks the node without copying it, so the
            // m_itOrder kept in the map stays valid.
            m_listPending.splice(m_listPending.end(), m_listPending, m_listPending.begin());
        } else {
            EraseTaskLocked(pit);
        }
    }
}

void CContainerMetadataCache::ResetLocked()
{
    // A query still running carries the old generation, so its answer is dropped when it returns.
    ++m_ulGeneration;
    m_mapEntries.clear();
    m_mapPending.clear();
    m_listPending.clear();
    m_ulEntryBytes = 0;
    m_ulPendingBytes = 0;
    m_SweepCursor = Key(0, std::string());
}

// True means the id is cached, already pending or newly queued; false means a bad id, a disabled
// cache or no room.
bool CContainerMetadataCache::Enqueue(const std::string& id, bool sandbox, uint64_t now)
{
    if (!IsValidId(id)) {
        return false;
    }
    hlx::CMutexLockUtil guard(m_mtxCache);
    if (!m_bEnabled) {
        return false;
    }
    if (FindLocked(id, now) != m_mapEntries.end()) {
        return true;
    }
    auto pit = m_mapPending.find(id);
    if (pit != m_mapPending.end()) {
        // A duplicate keeps the first task's deadline and sandbox flag; only an expired task is
        // replaced.
        if (now < pit->second.m_task.m_ulDeadline) {
            return true;
        }
        EraseTaskLocked(pit);
    }
    // The id is held three times: list node, map key, task.
    std::string key(id);
    // For a string capacity of 64 the charge is 192 bytes plus kTaskOverhead.
    const uint64_t size = 3 * key.capacity() + kTaskOverhead;
    auto full = [&] {
        return m_mapPending.size() > kMaxTasks - 1 || m_ulPendingBytes + size > kMaxTaskBytes;
    };
    if (full()) {
        TaskSweepLocked(now);
        if (full()) {
            return false;
        }
    }
    // The list node must exist before the task, which stores an iterator to it.
    m_listPending.push_back(key);
    Pending p;
    p.m_task.m_strId = key;
    p.m_task.m_bSandbox = sandbox;
    p.m_task.m_ulDeadline = now + kTaskLifetimeMs;
    p.m_task.m_ulNotBefore = now;
    // Tells this task from a later one for the same id, which RunWorkerPass checks after its
    // unlocked query.
    p.m_task.m_ulSeq = ++m_ulTaskSeq;
    p.m_task.m_ulGeneration = m_ulGeneration;
    p.m_ulBytes = size;
    p.m_itOrder = std::prev(m_listPending.end());
    m_mapPending.emplace(std::move(key), std::move(p));
    m_ulPendingBytes += size;
    return true;
}

bool CContainerMetadataCache::Read(const std::string& id, DockerInfo& info, uint64_t now)
{
    if (!IsValidId(id)) {
        return false;
    }
    hlx::CMutexLockUtil guard(m_mtxCache);
    if (!m_bEnabled) {
        return false;
    }
    auto it = FindLocked(id, now);
    if (it == m_mapEntries.end()) {
        return false;
    }
    const ContainerMetadata& m = it->second.m_metadata;
    // Checked before anything is written, so a record that names another pod is left untouched
    // rather than half filled.
    if (Conflict(info.m_strId, m.m_strId) || Conflict(info.m_strPodName, m.m_strPodName) ||
        Conflict(info.m_strPodUid, m.m_strPodUid) || Conflict(info.m_strNamespace, m.m_strNamespace) ||
        Conflict(info.m_strSandboxId, m.m_strSandboxId)) {
        return false;
    }
    FillEmpty(info.m_strId, m.m_strId);
    FillEmpty(info.m_strName, m.m_strName);
    FillEmpty(info.m_strImageId, m.m_strImageId);
    FillEmpty(info.m_strImage, m.m_strImage);
    FillEmpty(info.m_strIp, m.m_strIp);
    FillEmpty(info.m_strPodName, m.m_strPodName);
    FillEmpty(info.m_strPodUid, m.m_strPodUid);
    FillEmpty(info.m_strSandboxId, m.m_strSandboxId);
    FillEmpty(info.m_strNamespace, m.m_strNamespace);
    FillEmpty(info.m_strClusterId, m.m_strClusterId);
    FillEmpty(info.m_strNodeId, m.m_strNodeId);
    FillEmpty(info.m_strNodeName, m.m_strNodeName);
    info.m_bK8s = true;
    // Reading extends a nearly expired entry but never shortens one: at now 1000, were the
    // keep-alive 200, expiry 1100 would become 1200 and 1500 would stay.
    if (it->second.m_ulExpire < now + kReadKeepAliveMs) {
        it->second.m_ulExpire = now + kReadKeepAliveMs;
    }
    return true;
}

bool CContainerMetadataCache::StoreLocked(const ContainerMetadata& m, uint64_t now)
{
    // Without a pod name and a namespace the record is refused, so cached entries have both.
    if (!IsValidId(m.m_strId) || m.m_strPodName.empty() || m.m_strNamespace.empty() ||
        m.Size() > kMaxRecordBytes) {
        return false;
    }
    auto existing = FindLocked(m.m_strId, now);
    ContainerMetadata merged;
    if (existing != m_mapEntries.end()) {
        const ContainerMetadata& old = existing->second.m_metadata;
        // FindLocked searches both kinds, so an id cached as the other kind is met here and
        // refused.
        if (old.m_nKind != m.m_nKind || Conflict(old.m_strPodName, m.m_strPodName) ||
            Conflict(old.m_strPodUid, m.m_strPodUid) || Conflict(old.m_strNamespace, m.m_strNamespace) ||
            Conflict(old.m_strSandboxId, m.m_strSandboxId)) {
            return false;
        }
        // Known values stay and the new record only fills gaps: a different image name does not
        // replace the cached one while the entry lives.
        merged = old;
        MergeEmptyFields(merged, m);
    } else {
        merged = m;
    }
    if (merged.Size() > kMaxRecordBytes) {
        return false;
    }
    // A container must agree with its cached sandbox about the pod; an absent or expired sandbox
    // is no objection. Erasing it leaves existing valid, since the two differ in kind and a map
    // erase invalidates only the erased element.
    if (m.m_nKind == 0 && !m.m_strSandboxId.empty()) {
        auto sb = m_mapEntries.find(std::pair<int32_t, std::string_view>(1, m.m_strSandboxId));
        if (sb != m_mapEntries.end() && now >= sb->second.m_ulExpire) {
            EraseEntryLocked(sb);
            sb = m_mapEntries.end();
        }
        if (sb != m_mapEntries.end()) {
            const ContainerMetadata& s = sb->second.m_metadata;
            if (Conflict(m.m_strPodName, s.m_strPodName) || Conflict(m.m_strPodUid, s.m_strPodUid) ||
                Conflict(m.m_strNamespace, s.m_strNamespace)) {
                return false;
            }
        }
    }
    const uint64_t expire = now + kEntryLifetimeMs;
    Key key(m.m_nKind, m.m_strId);
    // An update keeps the key already in the map, so that key's capacity is charged.
    const uint64_t keyCapacity =
        existing != m_mapEntries.end() ? existing->first.second.capacity() : key.second.capacity();
    const uint64_t newBytes = kEntryOverhead + Capacities(merged) + keyCapacity;
    const uint64_t oldBytes = existing != m_mapEntries.end() ? existing->second.m_ulBytes : 0;
    // The old charge comes off first: with a total of 1000, an update from 300 to 350 is tested as
    // 1050.
    auto over = [&] { return m_ulEntryBytes - oldBytes + newBytes > kMaxEntryBytes; };
    if (m_mapEntries.size() > kMaxEntries - 1 || over()) {
        // A live entry (existing) is never removed by the sweep.
        EntrySweepLocked(now);
        // Replacing an entry adds none, so the count limit blocks only a new one; the byte limit
        // applies to both.
        if ((existing == m_mapEntries.end() && m_mapEntries.size() > kMaxEntries - 1) || over()) {
            return false;
        }
    }
    if (existing != m_mapEntries.end()) {
        existing->second.m_metadata = std::move(merged);
        existing->second.m_ulExpire = expire;
        existing->second.m_ulBytes = newBytes;
    } else {
        Entry e;
        e.m_metadata = std::move(merged);
        e.m_ulExpire = expire;
        e.m_ulBytes = newBytes;
        m_mapEntries.emplace(std::move(key), std::move(e));
    }
    m_ulEntryBytes = m_ulEntryBytes - oldBytes + newBytes;
    return true;
}

void CContainerMetadataCache::SetEnabled(bool enabled)
{
    hlx::CMutexLockUtil guard(m_mtxCache);
    // Disabling also drops queued tasks and outdates running queries, so enabling again begins
    // empty.
    if (!enabled) {
        ResetLocked();
    }
    m_bEnabled = enabled;
}

void CContainerMetadataCache::SetEndpoint(const std::string& endpoint)
{
    hlx::CMutexLockUtil guard(m_mtxCache);
    // Naming the first endpoint keeps what is queued; only a change to a different one discards
    // it.
    if (!m_strEndpoint.empty() && m_strEndpoint != endpoint) {
        ResetLocked();
    }
    m_strEndpoint = endpoint;
}

// To be read before a query and passed to StoreIfCurrent, which refuses the answer if a reset came
// between.
uint64_t CContainerMetadataCache::Generation()
{
    hlx::CMutexLockUtil guard(m_mtxCache);
    return m_ulGeneration;
}

bool CContainerMetadataCache::QueueForProcess(const std::string& containerId,
                                              const std::string& comm, uint64_t now)
{
    // Pods of the VM-sandbox runtime have their own worker.
    if (comm.compare(0, 5, "vexd-") == 0) {
        return false;
    }
    // The name only sets the task's sandbox flag; the kind that gets stored comes from the
    // answer's metadata.
    return Enqueue(containerId, comm == "pause", now);
}

bool CContainerMetadataCache::StoreIfCurrent(const ContainerMetadata& m, uint64_t generation,
                                             uint64_t now)
{
    hlx::CMutexLockUtil guard(m_mtxCache);
    if (!m_bEnabled || m_ulGeneration != generation || !StoreLocked(m, now)) {
        return false;
    }
    // The pending task is now needless. A worker already querying for it finds the task gone and
    // discards its own result.
    auto pit = m_mapPending.find(m.m_strId);
    if (pit != m_mapPending.end()) {
        EraseTaskLocked(pit);
    }
    return true;
}

// Runs at most one query per call. True means a query ran, whatever became of its answer; false
// means the cache is disabled or no task was due.
bool CContainerMetadataCache::RunWorkerPass(const QueryFn& query)
{
    uint64_t now = hlx::CGetTickClock::GetOsClock();
    Task copy;
    bool taken = false;
    {
        hlx::CMutexLockUtil guard(m_mtxCache);
        EntrySweepLocked(now);
        TaskSweepLocked(now);
    }
    now = hlx::CGetTickClock::GetOsClock();
    {
        hlx::CMutexLockUtil guard(m_mtxCache);
        if (!m_bEnabled) {
            return false;
        }
        for (size_t n = m_listPending.size(); n > 0 && !m_listPending.empty(); --n) {
            auto pit = m_mapPending.find(m_listPending.front());
            if (pit == m_mapPending.end()) {
                m_listPending.pop_front();
                continue;
            }
            Pending& p = pit->second;
            // An id cached in the meantime needs no query, so its task goes as an expired one
            // does.
            if (now >= p.m_task.m_ulDeadline || FindLocked(pit->first, now) != m_mapEntries.end()) {
                EraseTaskLocked(pit);
                continue;
            }
            // Moved to the back before it is known to be due, so a task that is running or waiting
            // to retry does not hold up those behind it.
            m_listPending.splice(m_listPending.end(), m_listPending, p.m_itOrder);
            if (!p.m_bRunning && p.m_task.m_ulNotBefore <= now) {
                p.m_bRunning = true;
                copy = p.m_task;
                taken = true;
                break;
            }
        }
    }
    if (!taken) {
        return false;
    }

    ContainerMetadata meta;
    ContainerMetadata sandboxMeta;
    // No lock is held here, so a slow answer does not block Enqueue or Read. The state may have
    // changed by the time it returns and is checked again below.
    bool ok = query(copy, meta, sandboxMeta);
    now = hlx::CGetTickClock::GetOsClock();

    hlx::CMutexLockUtil guard(m_mtxCache);
    if (!m_bEnabled || m_ulGeneration != copy.m_ulGeneration) {
        return true;
    }
    auto pit = m_mapPending.find(copy.m_strId);
    // The same id may have been dropped and queued again during the query; the sequence number
    // keeps this answer from closing the newer task.
    if (pit == m_mapPending.end() || pit->second.m_task.m_ulSeq != copy.m_ulSeq) {
        return true;
    }
    if (now >= copy.m_ulDeadline) {
        EraseTaskLocked(pit);
    } else if (!ok) {
        Pending& p = pit->second;
        // The kind flags are written back for the retry. The deadline is not extended, so repeated
        // failures end when the task expires.
        p.m_bRunning = false;
        p.m_task.m_bSandbox = copy.m_bSandbox;
        p.m_task.m_bKindKnown = copy.m_bKindKnown;
        p.m_task.m_ulNotBefore = now + kRetryDelayMs;
    } else {
        // The sandbox record is stored only after the container's was accepted. The task is closed
        // even when storing is refused, so such an answer is not retried.
        if (meta.m_strId == copy.m_strId && StoreLocked(meta, now) && sandboxMeta.HasPod()) {
            StoreLocked(sandboxMeta, now);
        }
        EraseTaskLocked(pit);
    }
    return true;
}

CContainerMetadataCache::Counters CContainerMetadataCache::GetCounters()
{
    // One lock covers all four numbers, so they belong to the same moment; expired items not yet
    // swept are still counted.
    hlx::CMutexLockUtil guard(m_mtxCache);
    Counters c;
    c.m_nPending = static_cast<uint32_t>(m_mapPending.size());
    c.m_nEntries = static_cast<uint32_t>(m_mapEntries.size());
    c.m_nTaskBytes = static_cast<uint32_t>(m_ulPendingBytes);
    c.m_nMetadataBytes = static_cast<uint32_t>(m_ulEntryBytes);
    return c;
}

bool CContainerMetadataCache::FillContainerMetadata(const std::map<std::string, std::string>& answer,
                                                    const std::string& id, int32_t kind,
                                                    ContainerMetadata& out)
{
    // An answer for another id is refused before out is touched; the size check at the end can
    // fail with out already filled.
    auto cid = answer.find("container_id");
    if (cid == answer.end() || cid->second != id) {
        return false;
    }
    out = ContainerMetadata();
    out.m_nKind = kind;
    out.m_strId = id;
    out.m_strName = AnswerValue(answer, "container_name");
    out.m_strImageId = AnswerValue(answer, "image_id");
    out.m_strImage = AnswerValue(answer, "image_name");
    out.m_strIp = AnswerValue(answer, "ip");
    out.m_strPodName = AnswerValue(answer, "podName");
    out.m_strNamespace = AnswerValue(answer, "podNamespace");
    out.m_strPodUid = AnswerValue(answer, "podUid");
    // A sandbox is its own sandbox, so its id is used whatever the answer says.
    out.m_strSandboxId = kind == 1 ? id : AnswerValue(answer, "sandboxID");
    // The info text is a second source for a container's sandbox id. If it is oversized, malformed
    // or no object, the id stays empty and the record can still succeed.
    if (kind == 0 && out.m_strSandboxId.empty()) {
        const std::string& info = AnswerValue(answer, "info");
        if (!info.empty() && info.size() <= kMaxInfoJson) {
            rapidjson::Document doc;
            if (dcp::ParseJsonBounded(doc, info.c_str(), info.size()) && doc.IsObject()) {
                dcp::GetString(doc, "sandboxID", out.m_strSandboxId);
            }
        }
    }
    return out.Size() <= kMaxRecordBytes;
}

// Copies without checking; the id, pod and size rules are applied when the record is stored.
ContainerMetadata CContainerMetadataCache::FromDockerInfo(const DockerInfo& info)
{
    ContainerMetadata m;
    m.m_nKind = info.m_bSandbox ? 1 : 0;
    m.m_strId = info.m_strId;
    m.m_strName = info.m_strName;
    m.m_strImageId = info.m_strImageId;
    m.m_strImage = info.m_strImage;
    m.m_strIp = info.m_strIp;
    m.m_strPodName = info.m_strPodName;
    m.m_strPodUid = info.m_strPodUid;
    m.m_strSandboxId = info.m_strSandboxId;
    m.m_strNamespace = info.m_strNamespace;
    m.m_strClusterId = info.m_strClusterId;
    m.m_strNodeId = info.m_strNodeId;
    m.m_strNodeName = info.m_strNodeName;
    return m;
}
