// The metadata cache on its own: bounds, expiry, merging and conflicts,
// generations, and the worker pass with time from a clock the test drives.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "container/cri/ContainerMetadataCache.h"
#include "host/standin/Standin.h"

namespace {

using Cache = CContainerMetadataCache;

// Time in milliseconds, moved only by the tests. It is atomic because the concurrent test reads it
// from several threads while the main thread advances it.
std::atomic<uint64_t> g_now{0};

// Kind 0 is a container and kind 1 a sandbox. The default pod and namespace are filled in because
// a store without either is refused.
ContainerMetadata Meta(const std::string& id, int kind = 0, const std::string& pod = "web",
                       const std::string& ns = "shop")
{
    ContainerMetadata m;
    m.m_nKind = kind;
    m.m_strId = id;
    m.m_strPodName = pod;
    m.m_strNamespace = ns;
    return m;
}

// Pads to 64 hex digits, the usual form of a container id: Id(10) is 63 zeros and an "a".
// Different numbers give different ids.
std::string Id(int n)
{
    char buf[80];
    std::snprintf(buf, sizeof buf, "%064x", n);
    return buf;
}

class MetadataCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1000000;
        standin::SetOsClockOverride([] { return g_now.load(); });
        cache.SetEnabled(true);
    }
    void TearDown() override { standin::SetOsClockOverride(nullptr); }

    // StoreLocked expects the caller to hold the mutex. This way in also passes by the generation
    // check that StoreIfCurrent makes, so tests can store at any time they name.
    bool Store(const ContainerMetadata& m, uint64_t now)
    {
        hlx::CMutexLockUtil g(cache.m_mtxCache);
        return cache.StoreLocked(m, now);
    }

    // The sum of the accounted bytes must equal what the entries and tasks hold.
    void ExpectBytesConsistent()
    {
        hlx::CMutexLockUtil g(cache.m_mtxCache);
        uint64_t entries = 0;
        for (const auto& kv : cache.m_mapEntries) {
            entries += kv.second.m_ulBytes;
        }
        uint64_t tasks = 0;
        for (const auto& kv : cache.m_mapPending) {
            tasks += kv.second.m_ulBytes;
        }
        EXPECT_EQ(cache.m_ulEntryBytes, entries);
        EXPECT_EQ(cache.m_ulPendingBytes, tasks);
        // The list and the map describe the same tasks, so a task removed from one but not the
        // other shows up here.
        EXPECT_EQ(cache.m_listPending.size(), cache.m_mapPending.size());
    }

    Cache cache;
};

TEST_F(MetadataCacheTest, InvalidIdsAreRefusedEverywhere)
{
    // The length case is one over the limit of 256. The others are an empty id, a slash, a space,
    // a newline and bytes outside ASCII.
    const std::vector<std::string> bad = {"", std::string(257, 'a'), "abc/def", "abc def",
                                          "abc\ndef", "caf\xc3\xa9"};
    for (const auto& id : bad) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(cache.Enqueue(id, false, g_now));
        DockerInfo info;
        EXPECT_FALSE(cache.Read(id, info, g_now));
        EXPECT_FALSE(Store(Meta(id), g_now));
    }
    EXPECT_EQ(cache.GetCounters().m_nPending, 0u);
    EXPECT_EQ(cache.GetCounters().m_nEntries, 0u);
    // The longest valid id, with every allowed character class.
    std::string longest = "aZ09-_." + std::string(249, 'x');
    ASSERT_EQ(longest.size(), 256u);
    EXPECT_TRUE(cache.Enqueue(longest, false, g_now));
    EXPECT_TRUE(Store(Meta(longest), g_now));
}

// Switching the cache off drops its entries and tasks and raises the generation, so a fetch begun
// earlier cannot store its answer afterwards.
TEST_F(MetadataCacheTest, DisabledCacheQueuesReadsAndStoresNothing)
{
    ASSERT_TRUE(Store(Meta(Id(1)), g_now));
    ASSERT_TRUE(cache.Enqueue(Id(2), false, g_now));
    const uint64_t gen = cache.Generation();
    cache.SetEnabled(false);
    EXPECT_GT(cache.Generation(), gen);
    DockerInfo info;
    EXPECT_FALSE(cache.Read(Id(1), info, g_now));
    EXPECT_FALSE(cache.Enqueue(Id(3), false, g_now));
    // The generation passed is the current one, so the refusal comes from the cache being off and
    // not from an outdated number.
    EXPECT_FALSE(cache.StoreIfCurrent(Meta(Id(4)), cache.Generation(), g_now));
    Cache::Counters c = cache.GetCounters();
    EXPECT_EQ(c.m_nEntries, 0u);
    EXPECT_EQ(c.m_nPending, 0u);
    EXPECT_EQ(c.m_nTaskBytes, 0u);
    EXPECT_EQ(c.m_nMetadataBytes, 0u);
}

// True from Enqueue means the id is taken care of, not that a task was added: an id with a live
// entry gives true and leaves the queue empty.
TEST_F(MetadataCacheTest, EnqueueOfKnownOrQueuedIdQueuesNothing)
{
    ASSERT_TRUE(Store(Meta(Id(1)), g_now));
    EXPECT_TRUE(cache.Enqueue(Id(1), false, g_now));
    EXPECT_EQ(cache.GetCounters().m_nPending, 0u);

    ASSERT_TRUE(cache.Enqueue(Id(2), false, g_now));
    const uint64_t seq = cache.m_mapPending.at(Id(2)).m_task.m_ulSeq;
    // One millisecond before the deadline the old task still stands, so its sequence number stays
    // and the new sandbox flag is ignored.
    EXPECT_TRUE(cache.Enqueue(Id(2), true, g_now + 59999));
    EXPECT_EQ(cache.m_mapPending.at(Id(2)).m_task.m_ulSeq, seq);
    // Past its deadline the old task goes and a new one takes its place.
    EXPECT_TRUE(cache.Enqueue(Id(2), true, g_now + 60000));
    EXPECT_GT(cache.m_mapPending.at(Id(2)).m_task.m_ulSeq, seq);
    EXPECT_TRUE(cache.m_mapPending.at(Id(2)).m_task.m_bSandbox);
    EXPECT_EQ(cache.GetCounters().m_nPending, 1u);
    ExpectBytesConsistent();
}

// The command name decides what is asked for: "pause" queues the id as a sandbox, "nginx" as a
// container, and the shim's name queues nothing and gives false.
TEST_F(MetadataCacheTest, ProcessEventsQueueByCommandName)
{
    EXPECT_FALSE(cache.QueueForProcess(Id(1), "vexd-shim", g_now));
    EXPECT_TRUE(cache.QueueForProcess(Id(2), "pause", g_now));
    EXPECT_TRUE(cache.QueueForProcess(Id(3), "nginx", g_now));
    EXPECT_EQ(cache.m_mapPending.count(Id(1)), 0u);
    EXPECT_TRUE(cache.m_mapPending.at(Id(2)).m_task.m_bSandbox);
    EXPECT_FALSE(cache.m_mapPending.at(Id(3)).m_task.m_bSandbox);
}

// The first value to arrive wins. The second store cannot rename "app", but it fills the address
// and pod uid that were empty, and its own empty image does not erase "img:1".
TEST_F(MetadataCacheTest, StoresMergeEmptyFieldsAndKeepTheOthers)
{
    ContainerMetadata a = Meta(Id(1));
    a.m_strName = "app";
    a.m_strImage = "img:1";
    ASSERT_TRUE(Store(a, g_now));
    ContainerMetadata b = Meta(Id(1));
    b.m_strName = "other";
    b.m_strIp = "10.0.0.7";
    b.m_strPodUid = "uid-1";
    ASSERT_TRUE(Store(b, g_now));

    DockerInfo info;
    ASSERT_TRUE(cache.Read(Id(1), info, g_now));
    EXPECT_EQ(info.m_strName, "app");
    EXPECT_EQ(info.m_strImage, "img:1");
    EXPECT_EQ(info.m_strIp, "10.0.0.7");
    EXPECT_EQ(info.m_strPodUid, "uid-1");
    EXPECT_EQ(cache.GetCounters().m_nEntries, 1u);
    ExpectBytesConsistent();
}

// Each case starts from the same full record and changes one identity field, so a refusal can be
// traced to that field alone.
TEST_F(MetadataCacheTest, ConflictingPodIdentityIsRefusedNotMerged)
{
    struct Case {
        const char* name;
        void (*change)(ContainerMetadata&);
    };
    const Case cases[] = {
        {"pod name", [](ContainerMetadata& m) { m.m_strPodName = "db"; }},
        {"pod uid", [](ContainerMetadata& m) { m.m_strPodUid = "uid-2"; }},
        {"namespace", [](ContainerMetadata& m) { m.m_strNamespace = "kube-system"; }},
        {"sandbox", [](ContainerMetadata& m) { m.m_strSandboxId = Id(99); }},
        {"kind", [](ContainerMetadata& m) { m.m_nKind = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new cache for each case keeps one case's entry from affecting the next.
        Cache fresh;
        fresh.SetEnabled(true);
        ContainerMetadata first = Meta(Id(1));
        first.m_strPodUid = "uid-1";
        first.m_strSandboxId = Id(50);
        {
            // The inner scope gives the mutex back before it is taken again below.
            hlx::CMutexLockUtil g(fresh.m_mtxCache);
            ASSERT_TRUE(fresh.StoreLocked(first, g_now));
        }
        ContainerMetadata second = first;
        // The first record has no name, so a merge would fill it in. Finding it still empty proves
        // that a refused store changes nothing, not even fields that do not conflict.
        second.m_strName = "filled-by-second";
        c.change(second);
        hlx::CMutexLockUtil g(fresh.m_mtxCache);
        EXPECT_FALSE(fresh.StoreLocked(second, g_now));
        auto it = fresh.FindLocked(Id(1), g_now);
        ASSERT_NE(it, fresh.m_mapEntries.end());
        EXPECT_EQ(it->second.m_metadata.m_strName, "");
        EXPECT_EQ(it->second.m_metadata.m_strPodName, "web");
    }

    // A container whose pod differs from its cached sandbox's is refused too.
    ContainerMetadata sandbox = Meta(Id(7), 1, "web", "shop");
    sandbox.m_strSandboxId = Id(7);
    // The sandbox has to be cached first, because the container's pod is compared with the entry
    // its sandbox id points to. With "db" against "web" the store fails, and with "web" on both
    // sides it passes.
    ASSERT_TRUE(Store(sandbox, g_now));
    ContainerMetadata container = Meta(Id(8), 0, "db", "shop");
    container.m_strSandboxId = Id(7);
    EXPECT_FALSE(Store(container, g_now));
    container.m_strPodName = "web";
    EXPECT_TRUE(Store(container, g_now));
}

TEST_F(MetadataCacheTest, StoreNeedsPodNameAndNamespace)
{
    EXPECT_FALSE(Store(Meta(Id(1), 0, "", "shop"), g_now));
    EXPECT_FALSE(Store(Meta(Id(1), 0, "web", ""), g_now));
    EXPECT_EQ(cache.GetCounters().m_nEntries, 0u);
}

// A read fills the empty fields of the caller's record and marks it as belonging to Kubernetes. If
// the record already names another pod, the read fails and leaves the record as it was.
TEST_F(MetadataCacheTest, ReadMergesIntoEmptyFieldsAndRefusesAnotherPod)
{
    ContainerMetadata m = Meta(Id(1));
    m.m_strName = "app";
    m.m_strImageId = "sha256:abc";
    m.m_strImage = "img:1";
    m.m_strIp = "10.1.2.3";
    m.m_strPodUid = "uid-1";
    m.m_strSandboxId = Id(2);
    m.m_strClusterId = "c1";
    m.m_strNodeId = "n1";
    m.m_strNodeName = "node-1";
    ASSERT_TRUE(Store(m, g_now));

    DockerInfo empty;
    ASSERT_TRUE(cache.Read(Id(1), empty, g_now));
    EXPECT_EQ(empty.m_strId, Id(1));
    EXPECT_EQ(empty.m_strName, "app");
    EXPECT_EQ(empty.m_strImageId, "sha256:abc");
    EXPECT_EQ(empty.m_strImage, "img:1");
    EXPECT_EQ(empty.m_strIp, "10.1.2.3");
    EXPECT_EQ(empty.m_strPodName, "web");
    EXPECT_EQ(empty.m_strPodUid, "uid-1");
    EXPECT_EQ(empty.m_strSandboxId, Id(2));
    EXPECT_EQ(empty.m_strNamespace, "shop");
    EXPECT_EQ(empty.m_strClusterId, "c1");
    EXPECT_EQ(empty.m_strNodeId, "n1");
    EXPECT_EQ(empty.m_strNodeName, "node-1");
    EXPECT_TRUE(empty.m_bK8s);

    DockerInfo other;
    other.m_strPodName = "db";
    other.m_strName = "mine";
    EXPECT_FALSE(cache.Read(Id(1), other, g_now));
    EXPECT_EQ(other.m_strName, "mine");
    EXPECT_EQ(other.m_strNamespace, "");
    EXPECT_FALSE(other.m_bK8s);

    // Fields the record already has stay as they are.
    DockerInfo partial;
    partial.m_strName = "kept";
    ASSERT_TRUE(cache.Read(Id(1), partial, g_now));
    EXPECT_EQ(partial.m_strName, "kept");
}

// A store gives 600000 ms of life and a read extends it to at least 300000 ms from that read.
// Id(1) is read at 500000, so it lasts to 800000, and the read at 700000 moves that to 1000000.
// The end itself already counts as expired.
TEST_F(MetadataCacheTest, EntriesExpireUnlessReadsKeepThemAlive)
{
    const uint64_t t0 = g_now;
    ASSERT_TRUE(Store(Meta(Id(1)), t0));
    ASSERT_TRUE(Store(Meta(Id(2)), t0));
    DockerInfo info;
    // A read late in the life moves the end to 300000 after the read.
    ASSERT_TRUE(cache.Read(Id(1), info, t0 + 500000));
    DockerInfo a, b;
    EXPECT_FALSE(cache.Read(Id(2), b, t0 + 600000));
    EXPECT_TRUE(cache.Read(Id(1), a, t0 + 700000));
    DockerInfo c;
    EXPECT_FALSE(cache.Read(Id(1), c, t0 + 700000 + 300000));
    EXPECT_EQ(cache.GetCounters().m_nEntries, 0u);
    EXPECT_EQ(cache.GetCounters().m_nMetadataBytes, 0u);
    // An early read never shortens the entry's life.
    ASSERT_TRUE(Store(Meta(Id(3)), t0));
    DockerInfo d, e;
    // This read alone would give an end at 300001, but the later of the two ends is kept, so the
    // entry still answers at 599999.
    ASSERT_TRUE(cache.Read(Id(3), d, t0 + 1));
    EXPECT_TRUE(cache.Read(Id(3), e, t0 + 599999));
}

// At 4096 entries a new id is refused rather than pushing out a live one. Updates of held ids
// still work, as they need no new slot.
TEST_F(MetadataCacheTest, EntryCountAndBytesAreBounded)
{
    for (int i = 0; i < 4096; ++i) {
        ASSERT_TRUE(Store(Meta(Id(i)), g_now)) << i;
    }
    EXPECT_FALSE(Store(Meta(Id(5000)), g_now));
    // A full cache still updates what it holds.
    ContainerMetadata update = Meta(Id(7));
    update.m_strName = "now-named";
    EXPECT_TRUE(Store(update, g_now));
    EXPECT_EQ(cache.GetCounters().m_nEntries, 4096u);
    ExpectBytesConsistent();

    // Room again only once entries expire and a sweep passes over them.
    const uint64_t later = g_now + 600000;
    int stored = 0;
    // Every old entry has expired by this time, but a store clears only part of them. The loop
    // stops at the first refusal, so reaching 200 shows that each store found room.
    for (int i = 0; i < 200 && Store(Meta(Id(10000 + i)), later); ++i) {
        ++stored;
    }
    EXPECT_EQ(stored, 200);
    EXPECT_LE(cache.GetCounters().m_nEntries, 4096u);
    ExpectBytesConsistent();
}

TEST_F(MetadataCacheTest, EntryBytesFollowStringCapacities)
{
    // About 15 KB a record: the byte bound, not the count, refuses first.
    const std::string big(15000, 'i');
    int stored = 0;
    for (int i = 0; i < 2000; ++i) {
        ContainerMetadata m = Meta(Id(i));
        m.m_strImage = big;
        if (!Store(m, g_now)) {
            break;
        }
        ++stored;
    }
    ContainerMetadata probe = Meta(Id(0));
    probe.m_strImage = big;
    // Capacities are counted, not lengths, so the eight unset strings cost their built-in buffers
    // and the id counts twice. With libstdc++, where a short string has capacity 15, this is 389 +
    // 64 + 15000 + 30 + 120 + 64 = 15667, and 8388608 / 15667 gives 535 entries.
    const uint64_t perEntry = 389 + probe.m_strId.capacity() + probe.m_strImage.capacity() +
                              probe.m_strPodName.capacity() + probe.m_strNamespace.capacity() +
                              8 * std::string().capacity() + std::string(Id(0)).capacity();
    EXPECT_EQ(static_cast<uint64_t>(stored), 8388608 / perEntry);
    EXPECT_LE(cache.m_ulEntryBytes, 8388608u);
    EXPECT_EQ(cache.m_ulEntryBytes, stored * perEntry);
    ExpectBytesConsistent();

    // One record over 16384 is never kept, whatever room there is.
    Cache fresh;
    fresh.SetEnabled(true);
    ContainerMetadata huge = Meta(Id(1));
    // 16200 bytes of image and the fixed 389 already make 16589, over the limit for one record.
    huge.m_strImage = std::string(16200, 'h');
    hlx::CMutexLockUtil g(fresh.m_mtxCache);
    EXPECT_FALSE(fresh.StoreLocked(huge, g_now));
    // A merge that would grow a record past the limit is refused as well.
    ContainerMetadata half = Meta(Id(2));
    half.m_strImage = std::string(8000, 'a');
    ASSERT_TRUE(fresh.StoreLocked(half, g_now));
    ContainerMetadata rest = Meta(Id(2));
    // Each half fits by itself, but merged they hold 8000 + 8200 bytes plus the fixed 389, which
    // is 16589 and over 16384. The size must therefore be checked on the merged record, not on the
    // incoming one.
    rest.m_strName = std::string(8200, 'b');
    EXPECT_FALSE(fresh.StoreLocked(rest, g_now));
}

TEST_F(MetadataCacheTest, TaskCountAndBytesAreBounded)
{
    for (int i = 0; i < 1024; ++i) {
        ASSERT_TRUE(cache.Enqueue(Id(i), false, g_now)) << i;
    }
    EXPECT_FALSE(cache.Enqueue(Id(2000), false, g_now));
    // A sweep frees room once the tasks' 60000 ms have passed.
    EXPECT_TRUE(cache.Enqueue(Id(2000), false, g_now + 60000));
    ExpectBytesConsistent();

    Cache bytes;
    bytes.SetEnabled(true);
    const std::string longId(256, 'x');
    // With a capacity of 256 a task costs 3 * 256 + 203 = 971 bytes, so 524288 bytes hold 539
    // tasks. The byte bound is met well before the count of 1024.
    const uint64_t perTask = 3 * std::string(longId).capacity() + 203;
    int queued = 0;
    for (int i = 0; i < 1024; ++i) {
        std::string id = longId;
        // Puts the last eight hex digits of the number over the first eight letters, which makes
        // the ids distinct while all keep 256 characters and so the same cost.
        id.replace(0, 8, Id(i).substr(56));
        if (!bytes.Enqueue(id, false, g_now)) {
            break;
        }
        ++queued;
    }
    EXPECT_EQ(static_cast<uint64_t>(queued), 524288 / perTask);
    EXPECT_LE(bytes.m_ulPendingBytes, 524288u);
}

// Changing to a different endpoint clears the queue and raises the generation but leaves the cache
// on. An answer that carries the older generation may describe another runtime's container, so it
// is refused.
TEST_F(MetadataCacheTest, ResetMakesOlderStoresVoid)
{
    const uint64_t gen = cache.Generation();
    ASSERT_TRUE(cache.Enqueue(Id(1), false, g_now));
    cache.SetEndpoint("unix:///run/a.sock");
    EXPECT_EQ(cache.Generation(), gen);  // the first endpoint is only recorded
    cache.SetEndpoint("unix:///run/b.sock");
    EXPECT_GT(cache.Generation(), gen);
    EXPECT_TRUE(cache.m_bEnabled);
    EXPECT_EQ(cache.GetCounters().m_nPending, 0u);

    EXPECT_FALSE(cache.StoreIfCurrent(Meta(Id(2)), gen, g_now));
    EXPECT_EQ(cache.GetCounters().m_nEntries, 0u);
    // A current store lands and ends the pending task of its id.
    ASSERT_TRUE(cache.Enqueue(Id(3), false, g_now));
    EXPECT_TRUE(cache.StoreIfCurrent(Meta(Id(3)), cache.Generation(), g_now));
    EXPECT_EQ(cache.GetCounters().m_nPending, 0u);
    ExpectBytesConsistent();
}

// The clock moves in steps of 500 ms and the fetch always fails. The loop runs on past 60000 so
// that a pass after the deadline can drop the task.
TEST_F(MetadataCacheTest, FailedFetchIsRetriedAfter5000AndNeverPastTheTaskLifetime)
{
    const uint64_t t0 = g_now;
    ASSERT_TRUE(cache.Enqueue(Id(1), false, t0));
    std::vector<uint64_t> calls;
    // Returning false reports a failed fetch, which keeps the task queued for a later try.
    auto failing = [&](Cache::Task& t, ContainerMetadata&, ContainerMetadata&) {
        calls.push_back(g_now);
        EXPECT_EQ(t.m_ulDeadline, t0 + 60000);
        // The running task is not handed out twice.
        EXPECT_FALSE(cache.RunWorkerPass([](Cache::Task&, ContainerMetadata&, ContainerMetadata&) {
            ADD_FAILURE() << "second worker got the task";
            return false;
        }));
        return false;
    };
    for (uint64_t t = t0; t <= t0 + 61000; t += 500) {
        g_now = t;
        cache.RunWorkerPass(failing);
    }
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), t0);
    for (size_t i = 1; i < calls.size(); ++i) {
        EXPECT_GE(calls[i] - calls[i - 1], 5000u);
    }
    EXPECT_LT(calls.back(), t0 + 60000);
    // Tries at 0, 5000 and so on up to 55000 make twelve. The next would fall on 60000, where the
    // task has already ended.
    EXPECT_EQ(calls.size(), 12u);  // 0, 5000, ..., 55000
    EXPECT_EQ(cache.GetCounters().m_nPending, 0u);
}

// One fetch may bring back two records, the container asked for and its sandbox. Both are stored
// and the task ends, so a later container of that pod can be checked against the sandbox.
TEST_F(MetadataCacheTest, WorkerPassStoresTheAnswerAndItsSandbox)
{
    ASSERT_TRUE(cache.Enqueue(Id(1), false, g_now));
    bool ran = cache.RunWorkerPass([&](Cache::Task& t, ContainerMetadata& meta,
                                       ContainerMetadata& sandbox) {
        meta = Meta(t.m_strId);
        meta.m_strSandboxId = Id(2);
        sandbox = Meta(Id(2), 1);
        sandbox.m_strSandboxId = Id(2);
        return true;
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(cache.GetCounters().m_nPending, 0u);
    EXPECT_EQ(cache.GetCounters().m_nEntries, 2u);
    hlx::CMutexLockUtil g(cache.m_mtxCache);
    auto sb = cache.FindLocked(Id(2), g_now);
    ASSERT_NE(sb, cache.m_mapEntries.end());
    EXPECT_EQ(sb->second.m_metadata.m_nKind, 1);
}

TEST_F(MetadataCacheTest, WorkerResultIsVoidAfterResetOrNewerEnqueue)
{
    // A reset while the fetch runs.
    ASSERT_TRUE(cache.Enqueue(Id(1), false, g_now));
    cache.RunWorkerPass([&](Cache::Task& t, ContainerMetadata& meta, ContainerMetadata&) {
        // Two calls are needed: the first endpoint is only recorded, and the second, being
        // different, causes the reset.
        cache.SetEndpoint("unix:///a");
        cache.SetEndpoint("unix:///b");
        meta = Meta(t.m_strId);
        return true;
    });
    EXPECT_EQ(cache.GetCounters().m_nEntries, 0u);

    // The task outlived its deadline during the fetch and was queued anew.
    ASSERT_TRUE(cache.Enqueue(Id(2), false, g_now));
    cache.RunWorkerPass([&](Cache::Task& t, ContainerMetadata& meta, ContainerMetadata&) {
        // Moving the clock to the deadline lets Enqueue replace the running task with a new one
        // for the same id. The answer belongs to the old task, so it must neither be stored nor
        // end the new one, which stays queued and not running.
        g_now += 60000;
        EXPECT_TRUE(cache.Enqueue(Id(2), false, g_now));
        meta = Meta(t.m_strId);
        return true;
    });
    EXPECT_EQ(cache.GetCounters().m_nEntries, 0u);
    ASSERT_EQ(cache.m_mapPending.count(Id(2)), 1u);
    EXPECT_FALSE(cache.m_mapPending.at(Id(2)).m_bRunning);

    // An answer about another id is not stored under the task's.
    cache.RunWorkerPass([&](Cache::Task&, ContainerMetadata& meta, ContainerMetadata&) {
        // This pass takes the Id(2) task left from the step above. The mismatched answer is
        // dropped, yet the task ends too instead of being tried again.
        meta = Meta(Id(3));
        return true;
    });
    EXPECT_EQ(cache.GetCounters().m_nEntries, 0u);
    EXPECT_EQ(cache.GetCounters().m_nPending, 0u);
}

// One pass looks at no more than 64 entries, which limits its work however full the cache is. With
// all 200 expired, the passes leave 136, 72, 8 and then 0.
TEST_F(MetadataCacheTest, SweepsAreBoundedAndMoveOn)
{
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(Store(Meta(Id(i)), g_now));
    }
    g_now += 600000;
    // Nothing is queued here, so this fetch only fills the parameter and the passes do nothing but
    // sweep.
    auto none = [](Cache::Task&, ContainerMetadata&, ContainerMetadata&) { return false; };
    cache.RunWorkerPass(none);
    EXPECT_EQ(cache.GetCounters().m_nEntries, 200u - 64u);
    cache.RunWorkerPass(none);
    cache.RunWorkerPass(none);
    EXPECT_EQ(cache.GetCounters().m_nEntries, 200u - 192u);
    cache.RunWorkerPass(none);
    EXPECT_EQ(cache.GetCounters().m_nEntries, 0u);
    EXPECT_EQ(cache.GetCounters().m_nMetadataBytes, 0u);
}

// Event threads queue and read while the worker passes and another writer
// stores and resets: the accounting must come out exact.
TEST_F(MetadataCacheTest, ConcurrentWritersReadersAndWorker)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                // The three threads start at 0, 1919 and 838 and walk the same 3000 ids, so they
                // meet on the same entries. 3000 ids are also more than the 1024 tasks allowed, so
                // the queue can fill up.
                const std::string id = Id((t * 7919 + i) % 3000);
                cache.Enqueue(id, i % 2 == 0, g_now);
                DockerInfo info;
                cache.Read(id, info, g_now);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            cache.StoreIfCurrent(Meta(Id(i % 3000)), cache.Generation(), g_now);
            if (i % 500 == 0) {
                // The two names alternate every 500 rounds, so each call after the first is a real
                // change and resets the cache while the other threads use it.
                cache.SetEndpoint(i % 1000 == 0 ? "unix:///a" : "unix:///b");
            }
        }
    });
    int passes = 0;
    for (; passes < 3000; ++passes) {
        cache.RunWorkerPass([&](Cache::Task& t, ContainerMetadata& meta, ContainerMetadata&) {
            // The kind follows the task's flag, so it can disagree with the kind 0 records of the
            // other writer. Those stores are refused, and the byte counts must still come out
            // right.
            meta = Meta(t.m_strId, t.m_bSandbox ? 1 : 0);
            return passes % 3 != 0;
        });
        // 3000 passes move the clock by 21000 ms, enough for failed tasks to come up again after
        // 5000 ms but short of the 60000 ms at which tasks expire.
        g_now += 7;
    }
    // The threads loop until this is set, so it has to come before the joins. The checks follow
    // the joins, when nothing changes the cache any more.
    stop = true;
    for (auto& th : threads) {
        th.join();
    }
    ExpectBytesConsistent();
    EXPECT_LE(cache.GetCounters().m_nPending, 1024u);
    EXPECT_LE(cache.GetCounters().m_nEntries, 4096u);
}

// The sandbox id has an order of sources: for kind 1 the id itself, else the "sandboxID" key of
// the answer, else the same member inside the "info" JSON.
TEST(MetadataFill, AnswerMapIntoRecord)
{
    const std::string id = Id(1);
    std::map<std::string, std::string> answer = {
        {"container_id", id},       {"container_name", "app"}, {"image_id", "sha256:1"},
        {"image_name", "img:1"},    {"ip", "10.0.0.1"},        {"podName", "web"},
        {"podNamespace", "shop"},   {"podUid", "u1"},
        {"info", R"({"sandboxID":")" + Id(2) + R"(","pid":12})"}};
    ContainerMetadata m;
    ASSERT_TRUE(Cache::FillContainerMetadata(answer, id, 0, m));
    EXPECT_EQ(m.m_strName, "app");
    EXPECT_EQ(m.m_strImageId, "sha256:1");
    EXPECT_EQ(m.m_strImage, "img:1");
    EXPECT_EQ(m.m_strIp, "10.0.0.1");
    EXPECT_EQ(m.m_strPodName, "web");
    EXPECT_EQ(m.m_strNamespace, "shop");
    EXPECT_EQ(m.m_strPodUid, "u1");
    EXPECT_EQ(m.m_strSandboxId, Id(2));  // from the verbose JSON

    answer["sandboxID"] = Id(3);
    // The same record is filled again, so the new sandbox id must replace the old one: unlike a
    // store in the cache, a fill does not keep what was there.
    ASSERT_TRUE(Cache::FillContainerMetadata(answer, id, 0, m));
    EXPECT_EQ(m.m_strSandboxId, Id(3));
    ASSERT_TRUE(Cache::FillContainerMetadata(answer, id, 1, m));
    EXPECT_EQ(m.m_strSandboxId, id);  // a sandbox is its own

    ContainerMetadata untouched;
    untouched.m_strName = "keep";
    // An answer about another container is refused before anything is written to the record.
    answer["container_id"] = Id(9);
    EXPECT_FALSE(Cache::FillContainerMetadata(answer, id, 0, untouched));
    EXPECT_EQ(untouched.m_strName, "keep");
    // An empty, broken or unexpected "info" only costs the sandbox id and does not fail the fill.
    // A number such as 7 is not turned into text. The names are missing here as well, which shows
    // that just the matching id is required.
    for (const char* info : {"", "not json", "[1,2]", R"({"sandboxID":7})"}) {
        std::map<std::string, std::string> a = {{"container_id", id}, {"info", info}};
        ContainerMetadata r;
        EXPECT_TRUE(Cache::FillContainerMetadata(a, id, 0, r)) << info;
        EXPECT_EQ(r.m_strSandboxId, "") << info;
    }
}

}  // namespace
