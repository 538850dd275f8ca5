// The real-path walk against a container whose processes chose hostile links.
// The container is a child chrooted into a directory tree; the host reaches it
// through /proc/<child>/root. Whatever the walk answers must, when the host
// opens it, open a file of that tree and never one of the host (its
// /etc/shadow first of all).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "container/processor/DockerProcessor.h"
#include "support/ChildProcess.h"

namespace {

class HostileLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/procmng-hostile20-links-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        for (const char* d : {"/etc", "/e", "/app", "/usr", "/usr/lib"}) {
            ASSERT_EQ(mkdir((m_dir + d).c_str(), 0755), 0) << d;
        }
        std::ofstream(m_dir + "/etc/shadow") << "container";
        std::ofstream(m_dir + "/usr/lib/libx.so") << "container";
        const char* links[][2] = {
            {"/e", "/d"},                 // a directory link, absolute
            {"/etc/shadow", "/e/f"},      // then an absolute link at the end
            {"/etc/shadow", "/app/final"},
            {"final", "/app/chain"},
            {"/d/f", "/app/deep"},
            {"../../../../../etc/shadow", "/app/up"},
            {"/", "/app/top"},
            {"/usr/lib", "/lib"},
            {"/proc/1/root/etc/shadow", "/app/proc-root"},
            {"/nowhere/../etc/shadow", "/app/missing-up"},
            {"self", "/app/self"},
            {"/app/loop-b", "/app/loop-a"},
            {"/app/loop-a", "/app/loop-b"},
        };
        for (const auto& l : links) {
            ASSERT_EQ(symlink(l[0], (m_dir + l[1]).c_str()), 0) << l[1];
        }
        m_child = StartChrooted(m_dir);
        ASSERT_NE(m_child, nullptr);
        m_root = "/proc/" + std::to_string(m_child->Pid()) + "/root";
    }
    void TearDown() override
    {
        m_child.reset();
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Where a host open of path lands, as the host names it; "" when it opens nothing.
    static std::string OpenedBy(const std::string& path)
    {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return std::string();
        }
        char buf[4096];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof(buf));
        close(fd);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
    }

    std::string m_dir;
    std::string m_root;
    std::unique_ptr<ChildProcess> m_child;
    CDockerProcessor m_proc;
};

TEST_F(HostileLinks, EveryAnswerOpensInsideTheContainerRoot)
{
    struct Case {
        const char* path;      // inside the container
        const char* expected;  // inside the container; nullptr = false
    } cases[] = {
        {"/d/f", "/etc/shadow"},            // directory link, then an absolute final link
        {"/app/final", "/etc/shadow"},      // final link
        {"/app/chain", "/etc/shadow"},      // final link to a link
        {"/app/deep", "/etc/shadow"},       // a link through both of the above
        {"/app/up", "/etc/shadow"},         // relative ".." past the root
        {"/app/top/etc/shadow", "/etc/shadow"},
        {"/../../../etc/shadow", "/etc/shadow"},  // ".." past the root in the path itself
        {"/lib/libx.so", "/usr/lib/libx.so"},
        {"/lib/../etc/shadow", "/usr/etc/shadow"},  // ".." after a link climbs from its target
        {"/app/proc-root", "/proc/1/root/etc/shadow"},
        {"/app/none", "/app/none"},
        {"/app/missing-up", nullptr},
        {"/app/self", nullptr},
        {"/app/loop-a", nullptr},
        {"/app/loop-a/x/y", nullptr},
        {"/etc/shadow/x", nullptr},       // a file used as a directory
        {"/etc/shadow", nullptr},         // a plain file: nothing to resolve
    };
    for (const Case& c : cases) {
        std::string out = "untouched";
        const bool ok = m_proc.GetContainerSymlinkRealPath(m_root + c.path, out);
        if (c.expected == nullptr) {
            EXPECT_FALSE(ok) << c.path;
            EXPECT_EQ(out, "") << c.path;
            continue;
        }
        ASSERT_TRUE(ok) << c.path;
        EXPECT_EQ(out, m_root + c.expected) << c.path;
        const std::string opened = OpenedBy(out);
        if (!opened.empty()) {
            EXPECT_EQ(opened.compare(0, m_dir.size() + 1, m_dir + "/"), 0)
                << c.path << " opens " << opened;
        }
    }
}

TEST_F(HostileLinks, AWalkFollowsAtMostSixteenLinks)
{
    // /chain/0 -> 1 -> ... -> 16 -> /etc/shadow: 17 links from /chain/0, 16 from /chain/1.
    ASSERT_EQ(mkdir((m_dir + "/chain").c_str(), 0755), 0);
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(symlink(std::to_string(i + 1).c_str(), (m_dir + "/chain/" + std::to_string(i)).c_str()), 0);
    }
    ASSERT_EQ(symlink("/etc/shadow", (m_dir + "/chain/16").c_str()), 0);
    std::string out;
    ASSERT_TRUE(m_proc.GetContainerSymlinkRealPath(m_root + "/chain/1", out));
    EXPECT_EQ(out, m_root + "/etc/shadow");
    EXPECT_FALSE(m_proc.GetContainerSymlinkRealPath(m_root + "/chain/0", out));
    EXPECT_EQ(out, "");
}

}  // namespace
