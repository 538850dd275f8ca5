// The slow-engine back-off: every inspection of a new container that the
// engine answers too slowly counts; at the sixth, processing is switched off
// only when the six came within the window count*10-10 < elapsed <
// count*10+60 seconds of the first; in every case the count starts again.
// The engine is a stand-in on a unix socket whose answers move the host's
// tick clock past the slow mark; the wall clock of the back-off is the test's.
#include "container/sandbox/VexdPodWorker.h"
#include "support/FakeEngine.h"
#include "tests/processor/ProcessorFixture.h"

namespace {

using ptest::kFakePidBase;

class SlowEngineTest : public FakeEngineFixture<ptest::ProcessorTest> {
protected:
    // A new processor (the registry stays), switched on, with its metadata
    // cache on and the wall clock of the back-off at m_tNow.
    CDockerProcessor& Fresh()
    {
        CDockerProcessor& p = MakeProcessor(true);
        p.SetEnableProc(true);
        p.SetWallClockForTest([this] { return m_tNow; });
        Registry()->m_metadataCache.SetEnabled(true);
        return p;
    }

    bool CacheEnabled()
    {
        hlx::CMutexLockUtil lock(Registry()->m_metadataCache.m_mtxCache);
        return Registry()->m_metadataCache.m_bEnabled;
    }

    // An id whose inspection is slow (status 1) or whose image list is slow
    // (status 2); either way the inspection yields nothing.
    std::string SlowId(int status)
    {
        std::string id = CgroupDir::NewId();
        if (status == 1) {
            m_engine.Set("/containers/" + id + "/json",
                         FakeEngine::Answer{500, "{\"message\":\"context deadline exceeded\"}", 9500});
        } else {
            m_engine.Set("/containers/" + id + "/json", FakeEngine::Answer{200, "{}", 0});
            m_engine.Set("/images/json", FakeEngine::Answer{200, "[]", 9500});
        }
        return id;
    }

    time_t m_tNow = 1000000;
};

TEST_F(SlowEngineTest, SixthSlowInspectionSwitchesOffOnlyInsideTheWindow)
{
    struct Case {
        int status;
        time_t elapsed;  // seconds from the first slow answer to the sixth
        bool off;
    } cases[] = {
        {1, 0, false}, {1, 50, false}, {1, 51, true}, {1, 119, true}, {1, 120, false}, {2, 60, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status) + ", elapsed " + std::to_string(c.elapsed));
        CDockerProcessor& proc = Fresh();
        standin::ClearExceptionReports();
        standin::LogCapture log;
        const time_t first = m_tNow;
        for (uint32_t n = 1; n <= 6; ++n) {
            if (n == 6) {
                m_tNow = first + c.elapsed;
            }
            const int before = m_engine.TotalRequests();
            EXPECT_FALSE(proc.ProcessPidIfNotExist(kFakePidBase + n, "", SlowId(c.status), ""));
            EXPECT_GT(m_engine.TotalRequests(), before) << "inspection " << n << " reached the engine";
            if (n < 6) {
                EXPECT_EQ(proc.m_nTimeoutCount, n);
                EXPECT_EQ(proc.m_tFirstTimeout, first);
                EXPECT_TRUE(proc.IsDockerEnable());
            }
        }
        EXPECT_EQ(proc.m_nTimeoutCount, 0u);
        EXPECT_EQ(proc.m_tFirstTimeout, 0);
        EXPECT_EQ(proc.IsDockerEnable(), !c.off);
        EXPECT_EQ(CacheEnabled(), !c.off);
        EXPECT_EQ(standin::CountExceptions("docker_unix_timeout", 1), c.off ? 1 : 0);
        EXPECT_EQ(log.Count("ProcessNewPid unix socket timeout frequently, count: 6, time: " +
                                std::to_string(c.elapsed),
                            3),
                  c.off ? 1 : 0);
        m_tNow += 1000;
    }
}

TEST_F(SlowEngineTest, OnceSwitchedOffNothingIsInspectedUntilTheHostSwitchesOn)
{
    CDockerProcessor& proc = Fresh();
    const time_t first = m_tNow;
    for (uint32_t n = 1; n <= 6; ++n) {
        m_tNow = first + (n == 6 ? 70 : 0);
        proc.ProcessPidIfNotExist(kFakePidBase + n, "", SlowId(1), "");
    }
    ASSERT_FALSE(proc.IsDockerEnable());
    m_engine.ClearCounts();
    EXPECT_FALSE(proc.ProcessPidIfNotExist(kFakePidBase + 7, "", SlowId(1), ""));
    EXPECT_EQ(m_engine.TotalRequests(), 0);
    EXPECT_EQ(proc.m_nTimeoutCount, 0u);

    proc.SetEnableProc(true);
    EXPECT_FALSE(proc.ProcessPidIfNotExist(kFakePidBase + 8, "", SlowId(1), ""));
    EXPECT_GT(m_engine.TotalRequests(), 0);
    EXPECT_EQ(proc.m_nTimeoutCount, 1u);
}

// Switched on while running, the host is rescanned; when that rescan meets a
// slow engine and itself switches processing off, the call ends switched off:
// nothing the rescan found refills the registry or the metadata cache, and
// the pod worker stays off.
TEST_F(SlowEngineTest, SwitchOnWhoseOwnRescanSwitchesOffAddsNothing)
{
    CDockerProcessor& proc = StartProcessor();
    proc.SetEnableProc(false);
    ptest::KernelContainer good;
    ASSERT_TRUE(good.Ok());
    ptest::ServeContainer(m_engine, good);
    // Six slow containers that the rescan meets after the good one (ids sort
    // after it): the sixth switches processing off.
    const std::string devices = CgroupDir::V1Mount("devices");
    ASSERT_FALSE(devices.empty());
    std::vector<std::unique_ptr<CgroupDir>> slow;
    for (int i = 0; i < 6; ++i) {
        const std::string id = "ffffffff" + CgroupDir::NewId().substr(8);
        ASSERT_LT(good.Id(), id);
        slow.emplace_back(new CgroupDir(devices, "proctest", "/docker/" + id));
        ASSERT_TRUE(slow.back()->Ok());
        m_engine.Set("/containers/" + id + "/json", FakeEngine::Answer{500, "{}", 9001});
    }
    standin::ClearExceptionReports();
    standin::LogCapture log;

    proc.SetEnableProc(true);
    ASSERT_EQ(m_engine.Requests("/containers/" + good.Id() + "/json"), 1) << "the good one was inspected";
    EXPECT_EQ(standin::CountExceptions("docker_unix_timeout", 1), 1);
    EXPECT_FALSE(proc.IsDockerEnable());
    EXPECT_EQ(ContainerCount(), 0u);
    EXPECT_FALSE(Registered(good.InitPid()));
    CContainerMetadataCache::Counters c = Registry()->m_metadataCache.GetCounters();
    EXPECT_EQ(c.m_nPending + c.m_nEntries, 0u);
    EXPECT_FALSE(CacheEnabled());
    {
        hlx::CMutexLockUtil lock(proc.m_lockPodWorker);
        ASSERT_NE(proc.m_pPodWorker, nullptr);
        EXPECT_EQ(proc.m_pPodWorker->m_nEnableFlag.load(), 0);
    }
    EXPECT_EQ(log.Count("end of refresh sys docker"), 1);
}

// An engine that knows the container but not yet its process (State.Pid 0,
// as a container's first exec often meets it) is asked again after 100 ms,
// a few times, then at the 5 s pace; a short-lived container would be gone
// after 5 s. Not an answer a real engine gives on request, hence the stand-in.
TEST_F(SlowEngineTest, NotYetAnswersAreAskedAgainSoon)
{
    struct Case {
        const char* what;
        int notYet;          // answers with pid 0 before the real one (-1: always)
        int rounds;          // 100 ms steps taken
        int requests;        // inspections the engine saw
        bool registered;
    } cases[] = {
        {"pid known at the second answer", 1, 1, 2, true},
        {"pid known at the fourth answer", 3, 3, 4, true},
        {"never known: three quick retries, then 5 s", -1, 6, 4, false},
    };
    for (const Case& k : cases) {
        CDockerProcessor& proc = Fresh();
        ptest::KernelContainer c;
        ASSERT_TRUE(c.Ok());
        const std::string path = "/containers/" + c.Id() + "/json";
        const std::string notYet = "{\"Id\":\"" + c.Id() + "\",\"Name\":\"/n\",\"Image\":\"sha256:" +
                                   std::string(64, '1') + "\",\"Config\":{\"Image\":\"a:1\"},\"State\":{\"Pid\":0}}";
        m_engine.Set(path, notYet);
        m_engine.Set("/images/json", "[]");
        m_engine.ClearCounts();
        EXPECT_FALSE(proc.ProcessPidIfNotExist(c.InitPid(), "", "", "")) << k.what;
        for (int r = 1; r <= k.rounds; ++r) {
            if (r == k.notYet) {
                ptest::ServeContainer(m_engine, c);
            }
            standin::AdvanceTickClock(100);
            proc.RetryNotYetPids();
        }
        EXPECT_EQ(m_engine.Requests(path), k.requests) << k.what;
        EXPECT_EQ(Registered(c.InitPid()), k.registered) << k.what;
        if (Registry() != nullptr) {
            Registry()->ClearCache();
        }
    }
}

}  // namespace
