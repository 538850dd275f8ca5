// The overlay upper directory comes only from the overlay mounted at "/" of
// the init process's mount namespace, never from another overlay it can see.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "container/runtime/DockerContainerParser.h"
#include "support/ChildProcess.h"

namespace {

TEST(GraphDriverRoot, AnOverlayBelowTheRootIsNotTheContainersLayer)
{
    char tmpl[] = "/tmp/procmng-lead-ovl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    for (const char* sub : {"/lower", "/upper", "/work", "/merged"}) {
        ASSERT_EQ(mkdir((dir + sub).c_str(), 0755), 0);
    }
    const std::string opts =
        "lowerdir=" + dir + "/lower,upperdir=" + dir + "/upper,workdir=" + dir + "/work";
    const std::string target = dir + "/merged";
    {
        // The overlay lives only in the child's private mount namespace.
        ChildProcess child({"sleep", "600"}, [&]() {
            return unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("overlay", target.c_str(), "overlay", 0, opts.c_str()) == 0;
        });
        ASSERT_TRUE(child.WaitExec());
        DockerContainerParser parser;
        DockerInfo info;
        info.m_nInitPid = static_cast<uint32_t>(child.Pid());
        EXPECT_FALSE(parser.ParseContainerdGraphDriverInfo(std::string(64, 'a'), info));
        EXPECT_EQ(info.m_strUpperDir, "");
    }
    std::string rm = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(rm.c_str()), 0);
}

}  // namespace
