// Container file services against a real child whose root is a directory
// tree the test builds: /proc/<child>/root/... is then that tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "container/processor/DockerProcessor.h"
#include "host/standin/Standin.h"
#include "support/ChildProcess.h"

namespace {

class ChrootedChild : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/procmng-lead-root-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        Mkdir("/usr");
        Mkdir("/usr/bin");
        Mkdir("/usr/lib");
        Mkdir("/app");
        Mkdir("/etc");
        Write("/usr/bin/gawk");
        Write("/usr/lib/libx.so");
        Write("/etc/shadow");
        Link("/usr/bin/gawk", "/usr/bin/awk-abs");
        Link("gawk", "/usr/bin/awk-rel");
        Link("../../../../../../etc/shadow", "/app/escape-rel");
        Link("/../../../etc/shadow", "/app/escape-abs");
        Link("/usr/lib", "/lib");  // a directory link in the middle of a path
        Link("/app/loop-b", "/app/loop-a");
        Link("/app/loop-a", "/app/loop-b");
        std::string root = m_dir;
        m_child.reset(new ChildProcess([root]() {
            if (chroot(root.c_str()) != 0) {
                _exit(1);
            }
            pause();
        }));
        ASSERT_TRUE(ChildProcess::WaitFor([this]() {
            char buf[4096];
            std::string link = "/proc/" + std::to_string(m_child->Pid()) + "/root";
            ssize_t n = readlink(link.c_str(), buf, sizeof(buf));
            return n > 0 && std::string(buf, n) == m_dir;
        }));
        m_root = "/proc/" + std::to_string(m_child->Pid()) + "/root";
    }
    void TearDown() override
    {
        m_child.reset();
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void Mkdir(const std::string& p) { ASSERT_EQ(mkdir((m_dir + p).c_str(), 0755), 0); }
    void Write(const std::string& p) { std::ofstream(m_dir + p) << "x"; }
    void Link(const std::string& target, const std::string& p)
    {
        ASSERT_EQ(symlink(target.c_str(), (m_dir + p).c_str()), 0);
    }

    std::string m_dir;
    std::string m_root;
    std::unique_ptr<ChildProcess> m_child;
    CDockerProcessor m_proc;
};

TEST_F(ChrootedChild, ReadSymlinkFileResolvesInsideTheContainerRoot)
{
    struct Case {
        const char* link;
        const char* expected;  // relative to the container root; "" = false
    } cases[] = {
        {"/usr/bin/awk-abs", "/usr/bin/gawk"},
        {"/usr/bin/awk-rel", "/usr/bin/gawk"},
        // ".." never climbs above the container's root.
        {"/app/escape-rel", "/etc/shadow"},
        {"/app/escape-abs", "/etc/shadow"},
        {"/usr/bin/gawk", ""},   // not a link
        {"/usr/bin/none", ""},   // missing
    };
    for (const Case& c : cases) {
        std::string out = "untouched";
        bool ok = m_proc.ReadSymlinkFile(m_root + c.link, out);
        if (*c.expected == '\0') {
            EXPECT_FALSE(ok) << c.link;
        } else {
            ASSERT_TRUE(ok) << c.link;
            EXPECT_EQ(out, m_root + c.expected) << c.link;
        }
    }
    std::string out;
    EXPECT_FALSE(m_proc.ReadSymlinkFile("", out));
}

TEST_F(ChrootedChild, RealPathWalksDirectoryLinksAgainstTheContainerRoot)
{
    std::string out = "untouched";
    // The host would follow /lib -> /usr/lib on its own root; we follow it inside.
    ASSERT_TRUE(m_proc.GetContainerSymlinkRealPath(m_root + "/lib/libx.so", out));
    EXPECT_EQ(out, m_root + "/usr/lib/libx.so");

    // A link at the end is read one level.
    ASSERT_TRUE(m_proc.GetContainerSymlinkRealPath(m_root + "/app/escape-rel", out));
    EXPECT_EQ(out, m_root + "/etc/shadow");

    // ".." in the rest of the path after a link stays inside the root too.
    ASSERT_TRUE(m_proc.GetContainerSymlinkRealPath(m_root + "/lib/../../../../etc/none", out));
    EXPECT_EQ(out, m_root + "/etc/none");
    // The host's own resolution of this path ends on its /etc/shadow: the
    // answer is the container's file instead.
    ASSERT_TRUE(m_proc.GetContainerSymlinkRealPath(m_root + "/lib/../../../../etc/shadow", out));
    EXPECT_EQ(out, m_root + "/etc/shadow");

    // A regular file: false with out emptied; outside /proc/: false, out untouched.
    out = "untouched";
    EXPECT_FALSE(m_proc.GetContainerSymlinkRealPath(m_root + "/usr/bin/gawk", out));
    EXPECT_EQ(out, "");
    out = "untouched";
    EXPECT_FALSE(m_proc.GetContainerSymlinkRealPath("/etc/passwd", out));
    EXPECT_EQ(out, "untouched");
}

TEST_F(ChrootedChild, LinkLoopsEndWithinTheStepBound)
{
    std::string out = "untouched";
    // At the end of the path or as a directory: the walk gives up without hanging.
    EXPECT_FALSE(m_proc.GetContainerSymlinkRealPath(m_root + "/app/loop-a", out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(m_proc.GetContainerSymlinkRealPath(m_root + "/app/loop-a/x/y", out));
    EXPECT_EQ(out, "");
}

TEST(PathTranslation, InnerAndAbsolutePaths)
{
    struct Case {
        uint32_t pid;
        const char* host;
        const char* inner;
    } cases[] = {
        {42, "/proc/42/root/etc/passwd", "/etc/passwd"},
        {42, "/proc/42/root", ""},
        {42, "/proc/43/root/etc/passwd", ""},
        {42, "/proc/42/rootfs/x", "fs/x"},
        {0, "/proc/0/root/x", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CDockerProcessor::SwitchToDockerInnerPath(c.pid, c.host), c.inner) << c.host;
    }
    std::string empty;
    EXPECT_EQ(CDockerProcessor::SwitchToDockerAbosultePath(7, empty), "");
    std::string inner = "/bin/sh";
    EXPECT_EQ(CDockerProcessor::SwitchToDockerAbosultePath(7, inner), "/proc/7/root/bin/sh");
}

TEST(KilledPaths, BoundKeysAndSwitch)
{
    CDockerProcessor proc;
    EXPECT_FALSE(proc.InsertKilledProcPath("/bin/x"));  // switched off
    proc.SetEnableProcKill(true);
    for (int i = 0; i <= 200; ++i) {
        ASSERT_TRUE(proc.InsertKilledProcPath("/bin/p" + std::to_string(i)));
    }
    EXPECT_FALSE(proc.IsKilledProcPath("/bin/p0"));  // the oldest fell out
    EXPECT_TRUE(proc.IsKilledProcPath("/bin/p1"));
    ASSERT_TRUE(proc.InsertKilledProcPath("/bin/p1"));  // moves to the front
    EXPECT_EQ(proc.m_listKilledPaths.size(), 200u);
    EXPECT_EQ(proc.m_listKilledPaths.front(), "/bin/p1");

    std::string long1 = "/" + std::string(256, 'a');          // 257 characters: digest key
    std::string same256a = "/" + std::string(255, 'b');       // 256: compared whole
    std::string same256b = "/" + std::string(254, 'b') + "c";
    ASSERT_TRUE(proc.InsertKilledProcPath(long1));
    EXPECT_TRUE(proc.IsKilledProcPath(long1));
    EXPECT_FALSE(proc.IsKilledProcPath("/" + std::string(255, 'a') + "b"));
    EXPECT_EQ(proc.m_listKilledPaths.front().size(), 6u + 1u + 32u);
    ASSERT_TRUE(proc.InsertKilledProcPath(same256a));
    EXPECT_FALSE(proc.IsKilledProcPath(same256b));

    proc.SetEnableProcKill(false);
    EXPECT_FALSE(proc.IsKilledProcPath(same256a));
}

TEST(KilledPaths, ListIsDroppedOnAMissAfterItsExpiry)
{
    CDockerProcessor proc;
    proc.SetEnableProcKill(true);
    ASSERT_TRUE(proc.InsertKilledProcPath("/bin/a"));
    proc.m_llKilledPathTime -= 28801;
    EXPECT_TRUE(proc.IsKilledProcPath("/bin/a"));  // a hit keeps it
    EXPECT_FALSE(proc.IsKilledProcPath("/bin/b"));
    EXPECT_TRUE(proc.m_listKilledPaths.empty());
}

TEST(FileEvents, ProcessRecordAnswersWithoutReadingAnything)
{
    CDockerProcessor proc;
    CProcInfo rec(1234, 1, 1);
    EXPECT_FALSE(proc.CheckContainerProcFileEvent(1234, &rec));  // switched off
    proc.m_bCheckProcFile = true;
    rec.m_strCgroup = std::string(100, 'x');
    EXPECT_FALSE(proc.CheckContainerProcFileEvent(1234, &rec));
    rec.m_strContainerId = std::string(64, 'a');
    EXPECT_TRUE(proc.CheckContainerProcFileEvent(1234, &rec));
    EXPECT_FALSE(proc.CheckContainerProcFileEvent(1234, nullptr));
}

TEST(FileSnapshots, CompleteSnapshotIsSharedAndPlainHostPathsGiveNone)
{
    CDockerProcessor proc;
    CBinContainerSnapshot* none = proc.CaptureFileContainerSnapshot(nullptr, "/var/log/x", nullptr);
    EXPECT_EQ(none, nullptr);

    CBinContainerSnapshot* full = new CBinContainerSnapshot();
    full->m_strContainerId = "c";
    full->m_strPodName = "p";
    full->m_strNamespace = "n";
    full->m_strClusterId = "k";
    full->m_strNodeId = "i";
    full->m_strNodeName = "m";
    CBinContainerSnapshot* again = proc.CaptureFileContainerSnapshot(nullptr, "", full);
    EXPECT_EQ(again, full);
    EXPECT_EQ(full->m_nRef.load(), 2);
    again->Release();
    full->Release();

    CProcInfo rec(77, 1, 1);
    rec.m_strContainerId = "abc";
    rec.m_strPodName = "pod";
    CBinContainerSnapshot* fromRec = proc.CaptureFileContainerSnapshot(&rec, "", nullptr);
    ASSERT_NE(fromRec, nullptr);
    EXPECT_EQ(fromRec->m_strContainerId, "abc");
    EXPECT_TRUE(fromRec->m_bK8s);
    fromRec->Release();
}

}  // namespace
