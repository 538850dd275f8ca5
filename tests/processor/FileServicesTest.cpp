// Container file services against a real child whose root is a directory
// tree the test builds: /proc/<child>/root/... is then that tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "container/processor/DockerProcessor.h"
#include "container/runtime/K8sSettings.h"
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

// A record without a container id: its cgroup text decides, when it is long
// enough to hold a container's path (or is a v2 line on a v2 host), by the
// length of the cgroup path it yields.
TEST(FileEvents, CgroupTextDecidesByTheContainerPathItNames)
{
    CDockerProcessor proc;
    proc.m_bCheckProcFile = true;
    auto v1 = [](const std::string& devicesPath, size_t total) {
        std::string text = "5:devices:" + devicesPath + "\n1:cpu:/";
        text.append(total > text.size() ? total - text.size() : 0, 'x');
        return text;
    };
    const std::string id(64, 'c');
    struct Case {
        const char* what;
        std::string text;
        bool v2Host;
        bool answer;
    } cases[] = {
        {"long text naming a container", v1("/docker/" + id, 449), false, true},
        {"same path, text of 448", v1("/docker/" + id, 448), false, false},
        {"long text, path of 63", v1("/" + std::string(62, 'p'), 449), false, false},
        {"long text, host path", v1("/user.slice", 500), false, false},
        {"v2 line on a v2 host", "0::/docker/" + id, true, true},
        {"v2 line on a v1 host", "0::/docker/" + id, false, false},
        {"short v2 line", "0::/" + std::string(60, 'p'), true, false},
    };
    const bool hostV2 = proc.IsCGroupV2Enable();
    for (const Case& c : cases) {
        DockerContainerParser::m_bCgroupV2Enable = c.v2Host;
        CProcInfo rec(4000001, 1, 1);  // no such pid: only the text can answer
        rec.m_strCgroup = c.text;
        EXPECT_EQ(proc.CheckContainerProcFileEvent(4000001, &rec), c.answer) << c.what;
    }
    DockerContainerParser::m_bCgroupV2Enable = hostV2;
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

// No node id can come while the instance-metadata lookup is off (the
// default): a snapshot lacking only that is complete and shared as it is,
// so file events stop repeating the registry lookups. With the lookup on,
// the node id counts like every other field.
TEST(FileSnapshots, NodeIdIsAwaitedOnlyWhileItsLookupIsOn)
{
    CDockerProcessor proc;
    struct Case {
        const char* what;
        bool lookupOn;
        bool withNodeId;
        bool withNodeName;
        bool complete;
    } cases[] = {
        {"lookup off, no node id", false, false, true, true},
        {"lookup off, no node name", false, true, false, false},
        {"lookup on, no node id", true, false, true, false},
        {"lookup on, every field", true, true, true, true},
    };
    for (const Case& c : cases) {
        stK8sSettings settings;
        if (c.lookupOn) {
            settings.m_strInstanceMetadataAddress = "http://127.0.0.1:9";
        }
        CK8sSettings::Set(settings);
        CBinContainerSnapshot* base = new CBinContainerSnapshot();
        base->m_strContainerId = "c";
        base->m_strPodName = "p";
        base->m_strNamespace = "n";
        base->m_strClusterId = "k";
        base->m_strNodeId = c.withNodeId ? "i" : "";
        base->m_strNodeName = c.withNodeName ? "m" : "";
        EXPECT_EQ(base->IsComplete(), c.complete) << c.what;
        // No registry: an incomplete one is copied, a complete one shared.
        CBinContainerSnapshot* s = proc.CaptureFileContainerSnapshot(nullptr, "", base);
        ASSERT_NE(s, nullptr) << c.what;
        EXPECT_EQ(s == base, c.complete) << c.what;
        EXPECT_EQ(base->m_nRef.load(), c.complete ? 2 : 1) << c.what;
        s->Release();
        base->Release();
    }
    CK8sSettings::Reset();
    EXPECT_FALSE(CK8sSettings::NodeIdLookupEnabled()) << "off by default";
}

}  // namespace
