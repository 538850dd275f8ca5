// The tool against a real dockerd of its own: containers, ps, show and watch
// see a `docker run` container, its processes and a `docker exec` in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "support/Dockerd.h"

using namespace tooltest;

namespace {

class ToolDocker : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!Dockerd::Installed() || geteuid() != 0) {
            return;
        }
        s_engine = new Dockerd("tool");
        if (!s_engine->Start(s_error) || !s_engine->ImportBusybox("testbb:latest", s_error)) {
            s_failed = true;
            return;
        }
        s_id = s_engine->Run({"--name", s_engine->Name("web"), "--label", "app=procmng-tool",
                              "testbb", "sleep", "3600"},
                             &s_error);
        s_failed = s_id.empty();
        s_init = s_failed ? 0 : s_engine->InitPid(s_id);
    }
    static void TearDownTestSuite()
    {
        delete s_engine;  // removes its containers, stops the daemon, cleans up
        s_engine = nullptr;
    }
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the engine socket and container /proc entries need root";
        }
        if (!Dockerd::Installed()) {
            GTEST_SKIP() << Dockerd::SkipReason();
        }
        ASSERT_FALSE(s_failed) << s_error;
        ASSERT_GT(s_init, 0);
    }

    static std::vector<std::string> With(std::vector<std::string> args)
    {
        args.push_back("--docker-socket");
        args.push_back(s_engine->Socket());
        return args;
    }
    static void ExpectOurContainer(const Json::Value& c)
    {
        EXPECT_EQ(c["id"].asString(), s_id) << c;
        EXPECT_EQ(c["name"].asString(), s_engine->Name("web")) << c;
        EXPECT_EQ(c["image"].asString().rfind("testbb", 0), 0u) << c;
    }

    static Dockerd* s_engine;
    static bool s_failed;
    static std::string s_error;
    static std::string s_id;
    static pid_t s_init;
};

Dockerd* ToolDocker::s_engine = nullptr;
bool ToolDocker::s_failed = false;
std::string ToolDocker::s_error;
std::string ToolDocker::s_id;
pid_t ToolDocker::s_init = 0;

TEST_F(ToolDocker, ContainersListsTheRunningContainerWithItsEngine)
{
    ToolRun r = RunTool(With({"containers", "--json"}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json::Value> objs = JsonLines(r.out);
    ASSERT_FALSE(objs.empty());
    EXPECT_EQ(objs[0]["work_mode"].asInt(), 1) << objs[0];
    EXPECT_EQ(objs[0]["socket"].asString(), s_engine->Socket()) << objs[0];
    const Json::Value* ours = nullptr;
    for (const Json::Value& o : objs) {
        if (o["id"].asString() == s_id) {
            ours = &o;
        }
    }
    ASSERT_NE(ours, nullptr) << r.out;
    ExpectOurContainer(*ours);
    EXPECT_EQ((*ours)["state"].asString(), "running");
    EXPECT_EQ((*ours)["init_pid"].asInt(), s_init);
    EXPECT_GE((*ours)["process_count"].asInt(), 1);
    EXPECT_FALSE((*ours)["start_time"].asString().empty());

    ToolRun text = RunTool(With({"containers"}));
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find(s_id.substr(0, 12) + " " + s_engine->Name("web")), std::string::npos)
        << text.out;
}

TEST_F(ToolDocker, PsAndShowAttributeTheContainersProcess)
{
    ToolRun ps = RunTool(With({"ps", "--json"}));
    ASSERT_EQ(ps.status, 0) << ps.err;
    std::vector<Json::Value> procs = JsonLines(ps.out);
    const Json::Value* init = FindPid(procs, s_init);
    ASSERT_NE(init, nullptr) << "the container's init process is missing from ps";
    ASSERT_TRUE(init->isMember("container")) << *init;
    ExpectOurContainer((*init)["container"]);
    // The processes around it (the shim, our own) are not in the container.
    const Json::Value* self = FindPid(procs, getpid());
    ASSERT_NE(self, nullptr);
    EXPECT_FALSE(self->isMember("container"));

    ToolRun show = RunTool(With({"show", std::to_string(s_init), "--json"}));
    ASSERT_EQ(show.status, 0) << show.err;
    std::vector<Json::Value> one = JsonLines(show.out);
    ASSERT_EQ(one.size(), 1u);
    const Json::Value& c = one[0]["container"];
    ExpectOurContainer(c);
    EXPECT_EQ(c["pid_in_container"].asUInt(), 1u) << c;  // NStgid inside its pid namespace
    // The executable as the host reaches it, inside the container's root.
    std::string hostPath = c["host_path"].asString();
    EXPECT_EQ(hostPath.rfind("/proc/" + std::to_string(s_init) + "/root/", 0), 0u) << hostPath;
    struct stat st;
    EXPECT_EQ(stat(hostPath.c_str(), &st), 0) << hostPath;

    ToolRun text = RunTool(With({"ps"}));
    ASSERT_EQ(text.status, 0);
    bool found = false;
    for (const std::string& line : Lines(text.out)) {
        std::istringstream in(line);
        long pid = 0;
        if (in >> pid && pid == s_init) {
            found = true;
            // The container column: short id and (the start of) the name.
            EXPECT_NE(line.find(s_id.substr(0, 12) + "/procmng-tool"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(found) << text.out;
}

TEST_F(ToolDocker, DefaultOutputCarriesNoLibraryLogLines)
{
    // The imported image has no registry digests, which the library logs
    // about at warning level: a user sees none of that by default.
    const std::vector<std::vector<std::string>> runs = {
        {"ps"}, {"show", std::to_string(s_init)}, {"containers"}, {"tcp"}, {"ps", "--json"}};
    for (const std::vector<std::string>& args : runs) {
        ToolRun r = RunTool(With(args), {}, {"COLUMNS=200"});
        EXPECT_EQ(r.status, 0) << args[0];
        for (const std::string& line : Lines(r.err)) {
            // The tool's own notes are not the library's log.
            EXPECT_EQ(line.rfind("procmng: ", 0), 0u) << args[0] << ": " << line;
        }
        if (args[0] != "tcp") {  // the container has a network namespace of its own
            EXPECT_NE(r.out.find(s_engine->Name("web")), std::string::npos)
                << args[0] << ":\n" << r.out.substr(0, 3000);
        }
    }
    // -v brings the warnings back: the quiet above is the level, not silence.
    ToolRun v = RunTool(With({"containers", "-v"}));
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.err.find("[WARN"), std::string::npos) << v.err;
}

TEST_F(ToolDocker, WatchAttributesADockerExecAndPrintsTheBusMessages)
{
    // A container of this test alone, so that its metadata message comes
    // after watch started and its stop message when it is removed.
    std::string name = s_engine->Name("exec");
    std::string id = s_engine->Run({"--name", name, "testbb", "sleep", "3600"}, &s_error);
    ASSERT_FALSE(id.empty()) << s_error;
    ToolProcess tool(With({"watch", "--json"}));
    Json::Value ev;
    auto message = [&](const std::string& type) {
        return [&, type](const Json::Value& e) {
            return e["kind"].asString() == "message" && e["type"].asString() == type &&
                   e["body"]["container_id"].asString() == id;
        };
    };
    ASSERT_TRUE(tool.WaitForJson(message("T_MSG_CONTAINER_META"), ev, 100000, 60000))
        << "no metadata message for the container";
    EXPECT_EQ(ev["body"]["container_name"].asString(), name) << ev;

    // The shell stays (two commands), so its command line keeps the marker,
    // and lives long enough for a watcher that lags on a busy machine.
    const std::string marker = "procmng-tool-exec-" + std::to_string(getpid());
    ASSERT_EQ(s_engine->Docker({"exec", "-d", name, "/bin/sh", "-c", "sleep 60; true", marker}), 0);
    std::string near;  // the events around the exec, for a failure message
    ASSERT_TRUE(tool.WaitForJson(
        [&](const Json::Value& e) {
            std::string t = Compact(e);
            if (t.find("runc") != std::string::npos || t.find("exec_gone") != std::string::npos) {
                near += t.substr(0, 300) + "\n";
            }
            return e["kind"].asString() == "exec" &&
                   e["cmdline"].asString() == "/bin/sh -c sleep 60; true " + marker;
        },
        ev, 100000, 60000))
        << "no exec event for the docker exec; events of runc and gone execs:\n" << near;
    ASSERT_TRUE(ev.isMember("container")) << ev;
    EXPECT_EQ(ev["container"]["id"].asString(), id) << ev;
    EXPECT_EQ(ev["container"]["name"].asString(), name) << ev;

    // The container's last process goes: the exit pass sends the stop message.
    ASSERT_TRUE(s_engine->Remove(id));
    ASSERT_TRUE(tool.WaitForJson(message("T_MSG_CONTAINER_STOP"), ev, 1000000, 120000))
        << "no stop message for the removed container";
    EXPECT_EQ(tool.Interrupt(), 0);
    EXPECT_EQ(tool.Stderr().find("threads still running"), std::string::npos) << tool.Stderr();
}

}  // namespace
