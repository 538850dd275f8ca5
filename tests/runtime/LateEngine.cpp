// An agent that starts before the engine (common at boot): once the late
// probe finds a private dockerd, the containers it already runs join the
// registry and are announced once each, as the start-up scan would have
// found them; none of them needs a process event of its own.
#include <unistd.h>

#include <ctime>

#include "support/Dockerd.h"
#include "tests/processor/ProcessorFixture.h"

namespace {

using ptest::WaitUntil;

// Container inits named in the bus's metadata messages, in bus order.
std::vector<uint32_t> AnnouncedInits(const standin::BusCapture& bus, const std::string& id)
{
    std::vector<uint32_t> inits;
    for (const standin::SentMessage& m : bus.OfType("T_MSG_CONTAINER_META")) {
        const std::string key = "\"container_initpid\":";
        size_t at = m.body.find(key);
        if (m.body.find("\"container_id\":\"" + id + "\"") != std::string::npos && at != std::string::npos) {
            inits.push_back(static_cast<uint32_t>(strtoul(m.body.c_str() + at + key.size(), nullptr, 10)));
        }
    }
    return inits;
}

class LateEngine : public ptest::ProcessorTest {
protected:
    void SetUp() override
    {
        if (!Dockerd::Installed()) {
            GTEST_SKIP() << Dockerd::SkipReason();
        }
        ProcessorTest::SetUp();
    }
    void TearDown() override
    {
        StopContainerSide();  // before the engine goes
        m_engine.reset();
        ProcessorTest::TearDown();
    }

    static void SecondsSinceProbe(CDockerProcessor& proc, int64_t s)
    {
        proc.m_parser.m_tLastRuntimeCheck = static_cast<int64_t>(time(nullptr)) - s;
    }

    std::unique_ptr<Dockerd> m_engine;
};

TEST_F(LateEngine, RunningContainersAreFoundOnceTheEngineIs)
{
    // A process in a container-named cgroup meets no engine: the agent's
    // start-up before the engine's.
    ptest::KernelContainer before;
    ASSERT_TRUE(before.Ok());

    struct Case {
        const char* what;
        bool viaEvent;  // a process of one container finds the engine, or the loop's own probe
    } cases[] = {
        {"a process of one of them finds the engine", true},
        {"no event comes: the loop probes when the minute is up", false},
    };
    std::vector<std::string> ids;
    std::vector<uint32_t> inits;
    int row = 0;
    for (const Case& k : cases) {
        const std::string link = m_strDir + "/late-" + std::to_string(row++) + ".sock";
        P::dockerAPISocket = link;
        CDockerProcessor& proc = MakeProcessor(true);
        proc.SetEnableProc(true);
        standin::BusCapture bus;
        EXPECT_FALSE(proc.ProcessPidIfNotExist(before.InitPid(), "", "", "")) << k.what;
        ASSERT_EQ(proc.m_parser.GetWorkMode(), 0u) << k.what;

        if (!m_engine) {
            // The engine starts after the agent, and runs idle containers.
            m_engine.reset(new Dockerd("runtime"));
            std::string err;
            ASSERT_TRUE(m_engine->Start(err)) << err;
            ASSERT_TRUE(m_engine->ImportBusybox("procmng-late:1", err)) << err;
            for (const char* name : {"a", "b", "c"}) {
                ids.push_back(
                    m_engine->Run({"--name", m_engine->Name(name), "procmng-late:1", "sleep", "3600"}, &err));
                ASSERT_FALSE(ids.back().empty()) << err;
                inits.push_back(static_cast<uint32_t>(m_engine->InitPid(ids.back())));
                ASSERT_NE(inits.back(), 0u);
            }
        }
        ASSERT_EQ(symlink(m_engine->Socket().c_str(), link.c_str()), 0) << k.what;

        if (k.viaEvent) {
            MakeSender();
            SecondsSinceProbe(proc, 30);
            EXPECT_FALSE(proc.ProcessPidIfNotExist(inits[0], "", "", "")) << k.what << ": within the minute";
            proc.ScanLateEngine();
            EXPECT_EQ(proc.m_parser.GetWorkMode(), 0u) << k.what;
            SecondsSinceProbe(proc, 61);
            EXPECT_TRUE(proc.ProcessPidIfNotExist(inits[0], "", "", "")) << k.what;
            proc.ScanLateEngine();  // the thread's next turn
        } else {
            // Past the minute before the thread's first turn: nothing else
            // writes the probe time meanwhile.
            SecondsSinceProbe(proc, 61);
            ASSERT_TRUE(proc.Init()) << k.what;
            EXPECT_TRUE(WaitUntil([&] { return Registered(inits[2]); })) << k.what;
        }
        EXPECT_EQ(proc.m_parser.GetWorkMode(), 1u) << k.what;
        EXPECT_FALSE(proc.m_parser.LateEngineScanWanted()) << k.what << ": scanned once, not on every turn";
        for (size_t i = 0; i < ids.size(); ++i) {
            uint32_t mapped = 0;
            EXPECT_TRUE(Registered(inits[i], &mapped)) << k.what << ": container " << i;
            EXPECT_EQ(mapped, inits[i]) << k.what << ": container " << i;
        }
        if (k.viaEvent) {
            proc.ScanLateEngine();  // nothing more to scan: no second announcement
        }
        standin::FireTimersNow();
        standin::FireTimersNow();
        for (size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(AnnouncedInits(bus, ids[i]), std::vector<uint32_t>{inits[i]})
                << k.what << ": container " << i;
        }
        StopContainerSide();
    }
}

}  // namespace
