// The thread-id cache: lookups, its bound and the eviction by last access.
#include <gtest/gtest.h>

#include "ProcCacheFixture.h"

using proctest::ProcCacheTest;

namespace {

class TidCacheTest : public ProcCacheTest {
protected:
    void SetUp() override
    {
        ProcCacheTest::SetUp();
        m_pPri->SetWallClockForTest([this] { return m_tNow; });
    }
    void TearDown() override
    {
        m_pPri->SetWallClockForTest(nullptr);
        ProcCacheTest::TearDown();
    }
    bool Has(uint32_t tid)
    {
        uint32_t tgid = 0;
        uint64_t start = 0;
        return m_pMng->GetTgidByTid(tid, tgid, start);
    }
    time_t m_tNow = 1700000000;
};

TEST_F(TidCacheTest, AddFindDeleteClear)
{
    m_pMng->AddTidCache(101, 100, 5550000);
    uint32_t tgid = 7;
    uint64_t start = 9;
    ASSERT_TRUE(m_pMng->GetTgidByTid(101, tgid, start));
    EXPECT_EQ(tgid, 100u);
    EXPECT_EQ(start, 5550000u);

    uint32_t untouchedTgid = 7;
    uint64_t untouchedStart = 9;
    EXPECT_FALSE(m_pMng->GetTgidByTid(102, untouchedTgid, untouchedStart));
    EXPECT_EQ(untouchedTgid, 7u);
    EXPECT_EQ(untouchedStart, 9u);

    m_pMng->AddTidCache(101, 200, 1);
    ASSERT_TRUE(m_pMng->GetTgidByTid(101, tgid, start));
    EXPECT_EQ(tgid, 200u) << "a known tid is overwritten";

    m_pMng->DelTgidByTid(101);
    EXPECT_FALSE(Has(101));
    m_pMng->AddTidCache(103, 100, 0);
    standin::LogCapture log;
    m_pMng->ClearTidCache();
    EXPECT_TRUE(log.Contains("on clear tid cache."));
    EXPECT_FALSE(Has(103));
}

// At 50000 entries a new tid first drops the 15000 least recently used; a
// lookup counts as use, and updating a known tid never evicts.
TEST_F(TidCacheTest, FullCacheDropsTheLeastRecentlyUsedThirty)
{
    const uint32_t n = 50000;
    for (uint32_t tid = 1; tid <= n; ++tid) {
        m_tNow = 1700000000 + tid;  // tid 1 is the oldest
        m_pMng->AddTidCache(tid, tid, 0);
    }
    m_tNow += 10;
    EXPECT_TRUE(Has(2)) << "looked up: now among the newest";

    m_pMng->AddTidCache(3, 3, 42);  // known tid: no eviction even when full
    EXPECT_TRUE(Has(4)) << "the second oldest is still there";

    standin::LogCapture log;
    m_pMng->AddTidCache(n + 1, 1, 0);
    EXPECT_TRUE(log.Contains("on clear tid cache..."));
    size_t kept = 0;
    for (uint32_t tid = 1; tid <= n + 1; ++tid) {
        // Probe without refreshing the order that matters: count only.
        kept += Has(tid) ? 1 : 0;
    }
    EXPECT_EQ(kept, 35001u);
    // The 15000 oldest went: 1 and 5..15003 (2, 3 and 4 were used since).
    EXPECT_FALSE(Has(1));
    EXPECT_FALSE(Has(5));
    EXPECT_FALSE(Has(15003));
    EXPECT_TRUE(Has(2));
    EXPECT_TRUE(Has(3));
    EXPECT_TRUE(Has(4));
    EXPECT_TRUE(Has(15004));
    EXPECT_TRUE(Has(n + 1));
}

}  // namespace
