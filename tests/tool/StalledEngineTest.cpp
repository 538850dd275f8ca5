// An engine that answers /info but never an inspection: the interactive
// commands end within their --engine-wait and say what they skipped, and
// watch reads the kernel's events from the start, however long the container
// side's start-up waits on the engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "support/CgroupDir.h"
#include "support/ChildProcess.h"
#include "support/FakeEngine.h"

using namespace tooltest;

namespace {

class ToolStalledEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0 || CgroupDir::V1Mount("devices").empty()) {
            GTEST_SKIP() << "needs root and a v1 devices hierarchy for container-named cgroups";
        }
        std::string error;
        ASSERT_TRUE(m_engine.Start(error)) << error;
        m_engine.SetVersion("20.10.24");
        // Each container the host scan finds costs the library's full
        // inspection time-out (10 s): two of them hold a start-up for 20 s,
        // and every lookup of their processes another 10 s each.
        for (int i = 0; i < 2; ++i) {
            std::string id = CgroupDir::NewId();
            m_cgroups.emplace_back(
                new CgroupDir(CgroupDir::V1Mount("devices"), "procmng-tool-stall", "/docker/" + id));
            ASSERT_TRUE(m_cgroups.back()->Ok());
            m_children.emplace_back(new ChildProcess({"sleep", "3629.5"}));
            ASSERT_TRUE(m_children.back()->WaitExec());
            ASSERT_TRUE(m_cgroups.back()->AddPid(m_children.back()->Pid()));
            FakeEngine::Answer never;
            never.stall = true;
            m_engine.Set("/containers/" + id + "/json", never);
        }
    }
    void TearDown() override
    {
        m_children.clear();  // killed before their cgroups go
        m_cgroups.clear();
        m_engine.Stop();
    }

    std::vector<std::string> With(std::vector<std::string> args)
    {
        args.push_back("--docker-socket=" + m_engine.Socket());
        return args;
    }

    FakeEngine m_engine{"tool-stall"};
    std::vector<std::unique_ptr<CgroupDir>> m_cgroups;
    std::vector<std::unique_ptr<ChildProcess>> m_children;
};

TEST_F(ToolStalledEngine, PsAndContainersEndWithinTheirWaitAndSaySo)
{
    // The limit is far below the 40 s the start-up and the lookups would
    // take: a tool that waited them out is killed and fails the case.
    struct Case {
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {{"ps", "--json", "--engine-wait=2"}},
        {{"containers", "--json", "--engine-wait", "2"}},
        {{"show", std::to_string(getpid()), "--json", "--engine-wait=2"}},
    };
    for (const Case& c : cases) {
        ToolRun r = RunTool(With(c.args), {}, {}, 15000);
        ASSERT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("did not answer within 2 s: container side switched off"),
                  std::string::npos)
            << r.err;
        std::vector<Json::Value> objs = JsonLines(r.out);
        ASSERT_FALSE(objs.empty()) << c.args[0];
        if (c.args[0] == "containers") {
            EXPECT_EQ(objs[0]["kind"].asString(), "runtime");
            EXPECT_EQ(objs[0]["work_mode"].asInt(), 1) << objs[0];
            EXPECT_FALSE(objs[0]["complete"].asBool()) << objs[0];
        } else {
            EXPECT_NE(FindPid(objs, getpid()), nullptr) << c.args[0];
        }
    }
    // The engine was asked: the start-up really was held up by it.
    EXPECT_GT(m_engine.Requests("/info"), 0);
}

TEST_F(ToolStalledEngine, WatchReportsExecsFromTheStartWhileTheEngineStalls)
{
    ToolProcess tool(With({"watch", "--json"}));
    // Subscribed at once, not after the 20 s start-up: the bound only guards
    // against waiting that out.
    ASSERT_TRUE(tool.WaitSubscribed(10000)) << tool.Stderr();
    // Started while the start-up waits on the engine and before the tool's
    // snapshot (which waits on it too, for the containers' processes).
    const std::string marker = "procmng-tool-stall-" + std::to_string(getpid());
    std::vector<std::unique_ptr<ChildProcess>> execs;
    for (int i = 0; i < 20; ++i) {
        execs.emplace_back(
            // Stops itself: it stays a shell (no exec of a last command) and
            // leaves no child behind.
            new ChildProcess({"/bin/sh", "-c", "kill -STOP $$; true", marker + "-" + std::to_string(i)}));
    }
    std::vector<bool> seen(execs.size(), false);
    size_t count = 0;
    bool dropped = false;
    Json::Value ev;
    bool all = tool.WaitForJson(
        [&](const Json::Value& e) {
            dropped = dropped || e["kind"].asString() == "dropped";
            if (e["kind"].asString() != "exec") {
                return false;
            }
            for (size_t i = 0; i < execs.size(); ++i) {
                if (!seen[i] && e["pid"].asInt() == execs[i]->Pid()) {
                    EXPECT_EQ(e["cmdline"].asString(),
                              "/bin/sh -c kill -STOP $$; true " + marker + "-" + std::to_string(i));
                    seen[i] = true;
                    ++count;
                }
            }
            return count == execs.size();
        },
        ev, 10000000, 120000);
    EXPECT_TRUE(all) << count << " of " << execs.size() << " execs reported";
    EXPECT_FALSE(dropped) << "the kernel dropped events while the engine stalled";
    execs.clear();
    EXPECT_EQ(tool.Interrupt(), 0) << tool.Stderr();
    EXPECT_NE(tool.Stderr().find("kernel drops 0"), std::string::npos) << tool.Stderr();
}

}  // namespace
