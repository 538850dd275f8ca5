// The tool on a CRI node: a real containerd of its own with a pod; the CRI
// client is loaded from the tool's application directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ToolRunner.h"
#include "support/Containerd.h"

using namespace tooltest;

namespace {

TEST(ToolContainerd, ContainersAndPsShowAContainerThroughTheCriClient)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "containerd and its socket need root";
    }
    std::string why = fixture::Containerd::Unavailable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    fixture::Containerd cd;
    std::string error;
    ASSERT_TRUE(cd.Start(error)) << error;
    fixture::CriPodSpec podSpec;
    podSpec.name = "procmng-tool-" + std::to_string(getpid());
    podSpec.ns = "tool-ns";
    fixture::CriPod pod;
    ASSERT_TRUE(cd.RunPod(podSpec, pod, error)) << error;
    fixture::CriContainerSpec cs;
    cs.name = "app";
    std::string id;
    ASSERT_TRUE(cd.RunContainer(pod, cs, id, error)) << error;
    pid_t pid = static_cast<pid_t>(cd.PidOf(id));
    ASSERT_GT(pid, 0);

    // No engine socket: the detection falls through to containerd's.
    const std::vector<std::string> at = {"--docker-socket", "/nonexistent-procmng-tool/docker.sock",
                                         "--podman-socket", "/nonexistent-procmng-tool/podman.sock",
                                         "--containerd-socket", cd.Socket()};
    std::vector<std::string> args = {"containers", "--json"};
    args.insert(args.end(), at.begin(), at.end());
    ToolRun c = RunTool(args);
    ASSERT_EQ(c.status, 0) << c.err;
    std::vector<Json::Value> objs = JsonLines(c.out);
    ASSERT_FALSE(objs.empty());
    EXPECT_EQ(objs[0]["work_mode"].asInt(), 3) << objs[0];
    EXPECT_EQ(objs[0]["socket"].asString(), cd.Socket()) << objs[0];
    const Json::Value* ours = nullptr;
    for (const Json::Value& o : objs) {
        if (o["id"].asString() == id) {
            ours = &o;
        }
    }
    ASSERT_NE(ours, nullptr) << c.out << c.err;
    // Pod fields come with a Kubernetes node (a kubelet); this node has none.
    EXPECT_EQ((*ours)["name"].asString(), "app") << *ours;
    EXPECT_EQ((*ours)["init_pid"].asInt(), pid) << *ours;
    // The library's and the host's threads are gone by the time the tool exits.
    EXPECT_EQ(c.err.find("threads still running"), std::string::npos) << c.err;

    args[0] = "ps";
    ToolRun ps = RunTool(args);
    ASSERT_EQ(ps.status, 0) << ps.err;
    std::vector<Json::Value> procs = JsonLines(ps.out);
    const Json::Value* p = FindPid(procs, pid);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->isMember("container")) << *p;
    EXPECT_EQ((*p)["container"]["id"].asString(), id);
    EXPECT_EQ((*p)["container"]["name"].asString(), "app");
}

}  // namespace
