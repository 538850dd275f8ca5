// Host rescan pieces on the real kernel: the agent's controllers and their
// mount points, the walk for container directories (real cgroups named like
// containers, and plain directory trees), the slow-engine cut-off, and a
// container's mount table read from a real private mount namespace.
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <list>
#include <memory>
#include <sstream>

#include "container/runtime/DockerContainerParser_Scan.h"
#include "host/Config.h"
#include "support/CgroupDir.h"
#include "support/ChildProcess.h"
#include "support/FakeEngine.h"
#include "tests/runtime/RuntimeFixture.h"

namespace {

class HostScan : public rtest::RuntimeTest {};

std::string Id(char c)
{
    return std::string(64, c);
}

// With -p, missing parents are created and an existing directory is accepted, so several calls can
// build branches of the same tree in any order.
void MakeDirs(const std::string& path)
{
    enginetest::RunCommand({"mkdir", "-p", path});
}

TEST_F(HostScan, WalkRecordsContainerDirectoriesOnly)
{
    const std::string root = m_dir + "/tree";
    MakeDirs(root + "/a/b/" + Id('1'));
    std::ofstream(root + "/a/b/" + Id('1') + "/cgroup.procs") << "123\n456\n";
    MakeDirs(root + "/a/docker-" + Id('2') + ".scope");  // no cgroup.procs: pid 0
    MakeDirs(root + "/" + Id('3') + "/inner/" + Id('4'));   // not below a container
    // There is no newline after the pid here, so this also covers a first line that ends with the
    // file.
    std::ofstream(root + "/" + Id('3') + "/cgroup.procs") << "77";
    MakeDirs(root + "/.hidden/" + Id('5'));
    MakeDirs(root + "/x/" + Id('6') + ".mount/" + Id('7'));  // a .mount unit is no id, its child is
    std::ofstream(root + "/x/" + Id('7') + ".conf") << "regular file";
    MakeDirs(m_dir + "/elsewhere/" + Id('8'));
    // Id 8 can be reached from root only through this link, so its absence from the result shows
    // that the walk does not follow symlinks.
    symlink((m_dir + "/elsewhere").c_str(), (root + "/link").c_str());

    DockerContainerParser p;
    std::map<std::string, uint32_t> ids;
    std::string dir = root, sep = "/";
    ASSERT_TRUE(p.ListDirectories(dir, sep, ids));
    // The value is the pid on the first line of cgroup.procs, or 0 where there is none; a
    // directory counts as a container either way. Ids 4, 5, 6 and 8 are missing: one is inside a
    // container, one under a dot directory, one is a mount unit and one is behind the symlink.
    std::map<std::string, uint32_t> expected = {{Id('1'), 123}, {Id('2'), 0}, {Id('3'), 77}, {Id('7'), 0}};
    EXPECT_EQ(ids, expected);

    // A second tree: a pid replaces 0, a known pid stays.
    const std::string second = m_dir + "/second";
    // The map is carried over from the first tree, where id 1 already has 123 and id 2 has 0. So
    // 999 must be ignored and 555 taken.
    MakeDirs(second + "/" + Id('1'));
    std::ofstream(second + "/" + Id('1') + "/cgroup.procs") << "999\n";
    MakeDirs(second + "/p/libpod-" + Id('2'));
    std::ofstream(second + "/p/libpod-" + Id('2') + "/cgroup.procs") << "555\n";
    // The path steps back out of the id 1 directory, so the file lands directly in the second
    // tree, beside the container directories.
    std::ofstream(second + "/" + Id('1') + "/../" + Id('9')) << "file, not a dir";
    dir = second;
    ASSERT_TRUE(p.ListDirectories(dir, sep, ids));
    EXPECT_EQ(ids[Id('1')], 123u);
    EXPECT_EQ(ids[Id('2')], 555u);
    // Looked up with count, since operator[] would insert the very key that must be absent.
    EXPECT_EQ(ids.count(Id('9')), 0u);

    standin::LogCapture log;
    std::string missing = m_dir + "/missing";
    EXPECT_FALSE(p.ListDirectories(missing, sep, ids));
    EXPECT_TRUE(log.Contains("DockerContainerParser invalid dir path:" + missing));
    std::string empty;
    EXPECT_FALSE(p.ListDirectories(empty, sep, ids));
}

// The walk's reading of what it meets, on names and texts no real tree needs
// to hold: entry types, dot names, mount units, and cgroup.procs first lines.
TEST_F(HostScan, EntryRulesAndProcsTexts)
{
    using K = dcp::ScanEntryKind;
    // The id column matters only in the kContainer rows. The name made with substr(1) has 63
    // characters, one short of an id, so it is an ordinary directory to descend into. DT_UNKNOWN
    // is treated like a directory here, because some file systems do not report entry types.
    const struct {
        std::string name;
        unsigned char type;
        K kind;
        std::string id;
    } entries[] = {
        {Id('a'), DT_DIR, K::kContainer, Id('a')},
        {Id('a'), DT_UNKNOWN, K::kContainer, Id('a')},
        {"docker-" + Id('b') + ".scope", DT_DIR, K::kContainer, Id('b')},
        {"cri-containerd-" + Id('c') + ".scope", DT_DIR, K::kContainer, Id('c')},
        {"kubepods.slice", DT_DIR, K::kDescend, ""},
        {Id('a').substr(1), DT_DIR, K::kDescend, ""},
        {Id('d') + ".mount", DT_DIR, K::kDescend, ""},
        {"." + Id('a'), DT_DIR, K::kSkip, ""},
        {"..", DT_DIR, K::kSkip, ""},
        {Id('a'), DT_REG, K::kSkip, ""},
        {Id('a'), DT_LNK, K::kSkip, ""},
        {Id('a'), DT_SOCK, K::kSkip, ""},
        {Id('a'), DT_FIFO, K::kSkip, ""},
        {Id('a'), DT_CHR, K::kSkip, ""},
        {Id('a'), DT_BLK, K::kSkip, ""},
    };
    for (const auto& e : entries) {
        // Preset to a value no row expects, so a container row fails if the call leaves the id
        // untouched.
        std::string id = "unset";
        // The type is printed through int because an unsigned char would be streamed as a
        // character.
        EXPECT_EQ(dcp::ClassifyScanEntry(e.name.c_str(), e.type, id), e.kind) << e.name << " " << int(e.type);
        if (e.kind == K::kContainer) {
            EXPECT_EQ(id, e.id) << e.name;
        }
    }

    // Only the first line counts, and it must be one decimal number, with spaces around it
    // allowed. "\n5\n" gives 0 because its first line is empty, and "12 13" gives 0 instead of 12.
    // 4294967295 is the largest pid that fits in uint32_t.
    const struct {
        std::string text;
        uint32_t pid;
    } procs[] = {
        {"123\n456\n", 123}, {"  77  \n", 77},     {"4294967295", 4294967295u}, {"4294967296\n", 0},
        {"-1\n", 0},         {"\n5\n", 0},         {"0x10", 0},                {"12 13\n", 0},
        {"", 0},             {"abc", 0},           {"9\n", 9},
    };
    for (const auto& c : procs) {
        EXPECT_EQ(dcp::FirstProcsPid(c.text), c.pid) << c.text;
    }

    // A pid once found stays; a second directory may only fill in a 0.
    std::map<std::string, uint32_t> ids;
    // An id not yet in the map needs a pid just as one recorded with 0 does. Recording 5 ends
    // that, and the later 6 changes nothing.
    EXPECT_TRUE(dcp::ScanNeedsPid(ids, "x"));
    dcp::RecordScanPid(ids, "x", 0);
    EXPECT_TRUE(dcp::ScanNeedsPid(ids, "x"));
    dcp::RecordScanPid(ids, "x", 5);
    EXPECT_FALSE(dcp::ScanNeedsPid(ids, "x"));
    dcp::RecordScanPid(ids, "x", 6);
    // A pid of 0 still creates an entry, so a container without processes is known by its id.
    dcp::RecordScanPid(ids, "y", 0);
    EXPECT_EQ(ids, (std::map<std::string, uint32_t>{{"x", 5}, {"y", 0}}));
}

TEST_F(HostScan, ControllersAndMountPointsOfTheAgent)
{
    // This process's cgroup file and mount table, read here on their own.
    std::set<std::string> controllers;
    std::ifstream cg("/proc/self/cgroup");
    std::string line;
    while (std::getline(cg, line)) {
        // Each line has the form number:controllers:path. From "4:cpu,cpuacct:/a" the first cut
        // leaves "cpu,cpuacct:/a" and the second "cpu,cpuacct", which is then split at the comma.
        // The cgroup v2 line "0::/a" leaves an empty list and adds nothing.
        std::string names = line.substr(line.find(':') + 1);
        names = names.substr(0, names.find(':'));
        std::stringstream ss(names);
        std::string n;
        while (std::getline(ss, n, ',')) {
            if (!n.empty()) {
                controllers.insert(n);
            }
        }
    }
    DockerContainerParser p;
    // The stale entry must be gone afterwards: the call replaces the set and does not add to it.
    // The mounts map below is preset for the same reason.
    std::set<std::string> got = {"stale"};
    ASSERT_TRUE(p.RefreshCurCgroup(got));
    EXPECT_EQ(got, controllers);

    std::map<std::string, std::string> expected;
    // A controller is expected only if this process is listed under it and its v1 hierarchy is
    // mounted; one of the two is not enough.
    for (const char* c : {"cpu", "cpuacct", "memory", "cpuset", "blkio", "devices"}) {
        if (controllers.count(c) != 0 && !CgroupDir::V1Mount(c).empty()) {
            expected[c] = CgroupDir::V1Mount(c);
        }
    }
    if (P::IsCGroupV2Enable()) {
        expected["cgroup2"] = P::m_strCgroupV2Root;
    }
    std::map<std::string, std::string> mounts = {{"stale", "/x"}};
    // The return value says whether at least one mount point was found.
    EXPECT_EQ(p.RefreshCurMountPoints(mounts), !expected.empty());
    EXPECT_EQ(mounts, expected);
}

// Real cgroup directories named like containers in several hierarchies: key
// order visits blkio before memory, so an empty blkio directory (pid 0) is
// completed by the memory one.
TEST_F(HostScan, ContainerIdsAcrossHierarchies)
{
    const std::string blkio = CgroupDir::V1Mount("blkio");
    const std::string memory = CgroupDir::V1Mount("memory");
    const std::string cpu = CgroupDir::V1Mount("cpu");
    if (blkio.empty() || memory.empty() || cpu.empty()) {
        GTEST_SKIP() << "needs the cgroup v1 blkio, memory and cpu hierarchies";
    }
    const std::string x = CgroupDir::NewId(), y = CgroupDir::NewId();
    CgroupDir emptyX(blkio, "procmng-runtime", "/docker/" + x);
    CgroupDir fullX(memory, "procmng-runtime", "/docker/" + x);
    CgroupDir onlyY(cpu, "procmng-runtime", "/kubepods/pod1/" + y);
    // Declared after the cgroup directories, so these are destroyed first: the kernel refuses to
    // remove a cgroup that still has a process in it.
    ChildProcess a({"sleep", "600"}), b({"sleep", "600"});
    ASSERT_TRUE(a.WaitExec() && b.WaitExec());
    ASSERT_TRUE(emptyX.Ok() && fullX.Ok() && onlyY.Ok());
    ASSERT_TRUE(fullX.AddPid(a.Pid()));
    ASSERT_TRUE(onlyY.AddPid(b.Pid()));

    DockerContainerParser p;
    std::map<std::string, uint32_t> ids;
    ASSERT_TRUE(p.RefreshDockerIDs(ids));
    // Other containers on the host may be in the map as well, so only these two ids are looked at
    // and the whole map is not compared.
    EXPECT_EQ(ids[x], static_cast<uint32_t>(a.Pid()));
    EXPECT_EQ(ids[y], static_cast<uint32_t>(b.Pid()));
}

// The values passed to the enable hook, in call order. It lives at namespace scope so that the
// hook's lambda can reach it without a capture.
std::vector<bool> g_enableCalls;

// Slow engine answers during a rescan switch container processing off after
// the sixth within five minutes, and the rescan stops there.
TEST_F(HostScan, SlowEngineStopsTheRescan)
{
    const std::string devices = CgroupDir::V1Mount("devices");
    ASSERT_FALSE(devices.empty());
    FakeEngine engine("runtime");
    std::string err;
    ASSERT_TRUE(engine.Start(err)) << err;
    P::dockerAPISocket = engine.Socket();
    // The rescan asks for the image list before the containers, so that request needs a usable
    // answer.
    engine.Set("/images/json", "[{\"RepoTags\":[\"a:1\"],\"Id\":\"x\"}]");

    // Five slow answers stay below the limit; eight go past it and leave two containers that must
    // not be asked.
    for (int slowCount : {5, 8}) {
        SCOPED_TRACE(slowCount);
        std::vector<std::unique_ptr<CgroupDir>> dirs;
        std::vector<std::string> ids;
        for (int i = 0; i < slowCount; ++i) {
            ids.push_back(CgroupDir::NewId());
            dirs.emplace_back(new CgroupDir(devices, "procmng-runtime", "/docker/" + ids.back()));
            ASSERT_TRUE(dirs.back()->Ok());
            // The error status with an empty object yields no container, so the output list stays
            // empty in both rounds.
            engine.Set("/containers/" + ids.back() + "/json", FakeEngine::Answer{500, "{}", 9001});
        }
        // The rescan asks in key order, so sorting makes index i the i-th container asked. The
        // last loop relies on this: indexes 0 to 5 get one request each, 6 and 7 none.
        std::sort(ids.begin(), ids.end());
        // The engine outlives both rounds, so its request counts have to start again from zero;
        // the parser is new in each round.
        engine.ClearCounts();
        g_enableCalls.clear();
        P::m_pfnSetEnableProc = [](bool enable) { g_enableCalls.push_back(enable); };
        DockerContainerParser p;
        p.m_nWorkMode = 1;
        standin::ClearExceptionReports();
        standin::LogCapture log;
        std::vector<DockerInfo> out;
        // The call returns true even when it stops early, so the cut-off shows only in the hook,
        // the report, the log and the request counts.
        EXPECT_TRUE(p.RefreshSysCurDockers(out));
        // The hook is static and would otherwise stay installed for the next round and for later
        // tests.
        P::m_pfnSetEnableProc = nullptr;
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(log.Contains("refresh sys cur docker get image info"));
        EXPECT_EQ(engine.Requests("/images/json"), 1);
        if (slowCount <= 5) {
            EXPECT_TRUE(g_enableCalls.empty());
            EXPECT_EQ(standin::CountExceptions("docker_unix_timeout", 1), 0);
            for (const std::string& id : ids) {
                EXPECT_EQ(engine.Requests("/containers/" + id + "/json"), 1);
            }
            continue;
        }
        // One call with false and one report, although two more containers were still waiting.
        EXPECT_EQ(g_enableCalls, std::vector<bool>{false});
        EXPECT_EQ(standin::CountExceptions("docker_unix_timeout", 1), 1);
        EXPECT_TRUE(log.Contains("RefreshSysCurDockers unix socket timeout, count: 6, total > 5min"));
        // Ids after the sixth slow one are not asked.
        for (size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(engine.Requests("/containers/" + ids[i] + "/json"), i < 6 ? 1 : 0) << i;
        }
    }
}

// A child in a private mount namespace with mounts of chosen types; its
// /proc/<pid>/mounts is the table the library reads.
class MountNamespace {
public:
    struct Mount {
        std::string target;
        std::string type;  // "tmpfs", "bind", "overlay"
    };
    // The directories and all strings are prepared in the parent, because the child may not
    // allocate memory between fork and exec. Results of mkdir are not checked: a second object
    // with the same dir finds the overlay and bind directories already there.
    MountNamespace(const std::string& dir, const std::vector<Mount>& mounts) : m_mounts(mounts)
    {
        for (size_t i = 0; i < m_mounts.size(); ++i) {
            mkdir(m_mounts[i].target.c_str(), 0755);
        }
        m_lower = dir + "/ovl-lower";
        m_upper = dir + "/ovl-upper";
        m_work = dir + "/ovl-work";
        m_bindSource = dir + "/bind-source";
        for (const std::string* d : {&m_lower, &m_upper, &m_work, &m_bindSource}) {
            mkdir(d->c_str(), 0755);
        }
        m_overlayOpts = "lowerdir=" + m_lower + ",upperdir=" + m_upper + ",workdir=" + m_work;
        // Only system calls between fork and exec.
        m_child.reset(new ChildProcess({"sleep", "600"}, [this] {
            // A new namespace starts with the propagation settings of the old one. Making every
            // mount private, recursively from the root, keeps the mounts below from spreading back
            // to the host.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                return false;
            }
            for (const Mount& m : m_mounts) {
                // Stays -1 for a type that is not one of the three, so an unknown type fails the
                // set-up.
                int rc = -1;
                if (m.type == "tmpfs") {
                    rc = mount("tmpfs", m.target.c_str(), "tmpfs", 0, "size=64k");
                } else if (m.type == "bind") {
                    rc = mount(m_bindSource.c_str(), m.target.c_str(), nullptr, MS_BIND, nullptr);
                } else if (m.type == "overlay") {
                    rc = mount("overlay", m.target.c_str(), "overlay", 0, m_overlayOpts.c_str());
                }
                if (rc != 0) {
                    return false;
                }
            }
            return true;
        }));
        // The mounts are made before exec, so once the exec is confirmed the table is complete and
        // can be read.
        m_ok = m_child->WaitExec();
    }
    bool Ok() const { return m_ok; }
    uint32_t Pid() const { return static_cast<uint32_t>(m_child->Pid()); }
    // Reads the table through the child's pid, since this process is in another namespace and does
    // not see those mounts.
    std::vector<std::string> MountLines() const
    {
        std::ifstream in("/proc/" + std::to_string(m_child->Pid()) + "/mounts");
        std::vector<std::string> lines;
        std::string l;
        while (std::getline(in, l)) {
            lines.push_back(l);
        }
        return lines;
    }

private:
    std::vector<Mount> m_mounts;
    std::string m_lower, m_upper, m_work, m_bindSource, m_overlayOpts;
    // Keeps the namespace alive. When the child ends, its private mounts go with it, so nothing is
    // unmounted by hand.
    std::unique_ptr<ChildProcess> m_child;
    bool m_ok = false;
};

// Compares plain text, not path components: the prefix "/t/m" counts "/t/m0" and "/t/m12" alike. A
// caller that means the contents of a directory ends the prefix with a slash.
size_t UnderDir(const std::set<std::string>& dirs, const std::string& prefix)
{
    size_t n = 0;
    for (const std::string& d : dirs) {
        n += d.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    return n;
}

class MountTable : public rtest::RuntimeTest {
protected:
    void SetUp() override
    {
        RuntimeTest::SetUp();
        // The type list is shared by the whole process, so it is saved here and put back in
        // TearDown.
        std::list<std::string> saved;
        CMiscUtil::GetNfs(saved);
        m_savedNfs.assign(saved.begin(), saved.end());
        // Any list of type names serves; tmpfs can be mounted here, NFS cannot.
        standin::SetNfsTypes({"nfs", "nfs4", "tmpfs"});
        // At 0 percent the pauses take no real time, while the requested milliseconds are still
        // added up for the test to read.
        standin::SetSleepScalePercent(0);
    }
    void TearDown() override
    {
        standin::SetNfsTypes(m_savedNfs);
        standin::SetSleepScalePercent(100);
        RuntimeTest::TearDown();
    }
    std::vector<std::string> m_savedNfs;
};

TEST_F(MountTable, TypesSortedIntoTheTwoSets)
{
    MountNamespace ns(m_dir, {{m_dir + "/nfs-like", "tmpfs"}, {m_dir + "/bound", "bind"},
                              {m_dir + "/layered", "overlay"}});
    ASSERT_TRUE(ns.Ok());
    DockerContainerParser p;
    DockerInfo info;
    info.m_nInitPid = ns.Pid();
    info.m_setMntDirs = {"/kept-from-before"};
    info.m_setNfsDirs = {"/dropped"};
    p.InitNFSMountDirs(info);
    EXPECT_TRUE(info.m_bNfsScanned);
    EXPECT_EQ(info.m_setNfsDirs.count(m_dir + "/nfs-like"), 1u);
    EXPECT_EQ(info.m_setNfsDirs.count("/dropped"), 0u) << "rebuilt at each call";
    // The expected set comes from the table itself, because the namespace also inherits the host's
    // own tmpfs mounts, and those count too.
    std::set<std::string> tmpfs;
    for (const std::string& l : ns.MountLines()) {
        std::istringstream f(l);
        std::string dev, mp, type;
        f >> dev >> mp >> type;
        if (type == "tmpfs") {
            tmpfs.insert(mp);
        }
    }
    EXPECT_EQ(info.m_setNfsDirs, tmpfs) << "exactly the mounts of a listed type";
    EXPECT_EQ(info.m_setMntDirs.count("/kept-from-before"), 1u) << "only ever added to";
    EXPECT_EQ(info.m_setMntDirs.count(m_dir + "/nfs-like"), 1u) << "an NFS mount is a mount dir too";
    EXPECT_EQ(info.m_setMntDirs.count(m_dir + "/layered"), 0u) << "overlay is excluded";
    EXPECT_EQ(info.m_setMntDirs.count("/proc"), 1u);
    // The bind mount has the type of its source's file system.
    std::string bindType;
    for (const std::string& l : ns.MountLines()) {
        std::istringstream f(l);
        std::string dev, mp, type;
        f >> dev >> mp >> type;
        if (mp == m_dir + "/bound") {
            bindType = type;
        }
    }
    ASSERT_FALSE(bindType.empty());
    // The result depends on where the test directory lives: on ext4 the bind mount is left out, on
    // tmpfs or xfs it is recorded.
    bool excluded = bindType == "ext4" || bindType == "ext3" || bindType == "overlay";
    EXPECT_EQ(info.m_setMntDirs.count(m_dir + "/bound"), excluded ? 0u : 1u) << bindType;

    // A process that is gone: nothing read, not complete.
    DockerInfo gone;
    // Far above the highest pid Linux hands out, so no /proc entry can exist for it.
    gone.m_nInitPid = 999999999;
    p.InitNFSMountDirs(gone);
    EXPECT_FALSE(gone.m_bNfsScanned);
    EXPECT_TRUE(gone.m_setMntDirs.empty());
}

TEST_F(MountTable, PausesEvery256LinesAndStopsAt64KiB)
{
    std::vector<MountNamespace::Mount> many;
    // 300 mounts guarantee at least one full block of 256 lines, whatever the host adds.
    for (int i = 0; i < 300; ++i) {
        many.push_back({m_dir + "/m" + std::to_string(i), "tmpfs"});
    }
    MountNamespace ns(m_dir, many);
    ASSERT_TRUE(ns.Ok());
    const size_t lines = ns.MountLines().size();
    ASSERT_GE(lines, 300u);
    DockerContainerParser p;
    DockerInfo info;
    info.m_nInitPid = ns.Pid();
    uint64_t before = standin::RequestedSleepMs();
    p.InitNFSMountDirs(info);
    // One pause of 200 ms for each full block: 310 lines give 310 / 256 = 1 pause, 520 lines give
    // 2 and thus 400 ms. The counter is cumulative, hence the difference.
    EXPECT_EQ(standin::RequestedSleepMs() - before, 200u * (lines / 256));
    EXPECT_TRUE(info.m_bNfsScanned);
    EXPECT_EQ(UnderDir(info.m_setNfsDirs, m_dir + "/m"), 300u);

    // Long mount points push the table past 65536 bytes: what follows is not read.
    std::vector<MountNamespace::Mount> big;
    const std::string longDir = m_dir + "/" + std::string(120, 'd');
    // MountNamespace creates only the last level of each target, so the common parent has to exist
    // first.
    mkdir(longDir.c_str(), 0755);
    for (int i = 0; i < 500; ++i) {
        big.push_back({longDir + "/" + std::to_string(i), "tmpfs"});
    }
    MountNamespace bigNs(m_dir, big);
    ASSERT_TRUE(bigNs.Ok());
    size_t bytes = 0, within = 0;
    for (const std::string& l : bigNs.MountLines()) {
        // The added 1 is the newline that getline removed. A line counts as read only if it ends
        // within the first 65536 bytes; a mount whose line is cut by the limit is not expected.
        bytes += l.size() + 1;
        if (bytes <= 65536 && l.find(longDir + "/") != std::string::npos) {
            ++within;
        }
    }
    ASSERT_GT(bytes, 65536u);
    DockerInfo capped;
    capped.m_nInitPid = bigNs.Pid();
    p.InitNFSMountDirs(capped);
    EXPECT_FALSE(capped.m_bNfsScanned);
    EXPECT_EQ(UnderDir(capped.m_setNfsDirs, longDir + "/"), within);
    // Makes sure the limit fell among the mounts created here, so the comparison above did cover a
    // shortened table.
    EXPECT_LT(within, 500u);
}

}  // namespace
