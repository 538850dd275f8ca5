// Host paths of container files: the init-root translation, the layer a file
// comes from, the cached mounts and the NFS dirs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestContainer.h"

namespace {

// Owns a directory under /tmp for the lifetime of the object, so whatever a test puts in it goes
// away when the test ends.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the six X characters in place, so the template has
        // to be a writable array.
        char tmpl[] = "/tmp/procmng-registry-XXXXXX";
        // A failed mkdtemp leaves the path empty, which a test can assert on and which the
        // destructor takes as nothing to remove.
        m_strPath = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir()
    {
        if (!m_strPath.empty()) {
            std::string cmd = "rm -rf '" + m_strPath + "'";
            (void)system(cmd.c_str());
        }
    }
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

class Paths : public ::testing::Test {
protected:
    DockerMng mng;
    // Starts a container, lets edit change its record and registers the result. Null means that
    // the start failed or that the registry refused the record, so callers assert the pointer
    // before using it.
    std::unique_ptr<TestContainer> Add(const std::function<void(DockerInfo&)>& edit)
    {
        auto c = StartContainer();
        if (c) {
            edit(c->record);
            // The registry works on a copy, so c->record keeps the edited values whatever the call
            // does to its argument.
            DockerInfo r = c->record;
            if (!mng.TryAddContainer(c->InitPid(), r)) {
                return nullptr;
            }
        }
        return c;
    }
};

TEST_F(Paths, FilePathType)
{
    TempDir upper;
    ASSERT_FALSE(upper.Path().empty());
    ASSERT_EQ(0, mkdir((upper.Path() + "/etc").c_str(), 0755));
    ASSERT_EQ(0, mkdir((upper.Path() + "/var").c_str(), 0755));
    ASSERT_EQ(0, mkdir((upper.Path() + "/var/dir").c_str(), 0755));
    int fd = open((upper.Path() + "/etc/hosts").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);

    // A regular file next to the upper directory, reachable from it with "..".
    TempDir outsideDir;
    // Just the last path component, for example procmng-registry-AbC123. Both directories are
    // siblings under /tmp, so the upper directory followed by "/../procmng-registry-AbC123/secret"
    // names a file that really exists, and a plain existence check on the joined path would find
    // it.
    const std::string outside = outsideDir.Path().substr(outsideDir.Path().rfind('/') + 1);
    fd = open((outsideDir.Path() + "/secret").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);

    auto overlay = Add([&](DockerInfo& r) {
        r.m_strFsType = "overlay2";
        r.m_strUpperDir = upper.Path();
        r.m_vecVolumes = {{"/srv/data", "/data"}, {"/srv/logs", "/var/log"}};
    });
    auto mapper = Add([](DockerInfo& r) { r.m_strFsType = "devicemapper"; });
    // The right file system type but no upper directory, which leaves no layer to look in.
    auto noUpper = Add([](DockerInfo& r) { r.m_strFsType = "overlay2"; });
    ASSERT_TRUE(overlay && mapper && noUpper);

    struct Case {
        std::string id;
        std::string path;
        bool result;
        std::string type;
    };
    // A false result still reports the container's file system type, or an empty string when the
    // id is unknown. For the binds, /datafile has the directory / and that does not begin with
    // /data, so it stays a lowerdir file. A path with ".." in it is lowerdir even where, like
    // /etc/../etc/hosts, it leads back to a file in the upper layer.
    const std::vector<Case> cases = {
        {overlay->id, "/etc/hosts", true, "upperdir"},
        {overlay->id, "/var/dir", true, "lowerdir"},  // a directory is not an upper-layer file
        {overlay->id, "/bin/sh", true, "lowerdir"},
        {overlay->id, "/data", true, "bind"},
        {overlay->id, "/data/x/y", true, "bind"},
        {overlay->id, "/database/x", true, "bind"},  // its directory /database/ begins with /data
        {overlay->id, "/datafile", true, "lowerdir"},
        {overlay->id, "/var/log/app.log", true, "bind"},
        // Never a host file outside the upper layer, however the path is written.
        {overlay->id, "/../" + outside + "/secret", true, "lowerdir"},
        {overlay->id, "/etc/../etc/hosts", true, "lowerdir"},
        {overlay->id, "/etc/..hosts", true, "lowerdir"},
        {mapper->id, "/etc/hosts", false, "devicemapper"},
        {noUpper->id, "/etc/hosts", false, "overlay2"},
        {CgroupDir::NewId(), "/etc/hosts", false, ""},
    };
    for (const Case& c : cases) {
        // The marker shows whether the call wrote to type: the unknown id has to turn it into an
        // empty string.
        std::string type = "before";
        EXPECT_EQ(c.result, mng.GetProcFilePathType(c.id, c.path, type)) << c.path;
        EXPECT_EQ(c.type, type) << c.path;
    }
    std::string type = "before";
    // An empty id or path is refused before type is touched, unlike an unknown id, which clears
    // it.
    EXPECT_FALSE(mng.GetProcFilePathType("", "/etc/hosts", type));
    EXPECT_FALSE(mng.GetProcFilePathType(overlay->id, "", type));
    EXPECT_EQ("before", type);
}

TEST_F(Paths, CachedMounts)
{
    // Numbers both sides of each mount, so an entry's text tells its position: index 30 is
    // /host/30 on /in/30.
    auto mounts = [](size_t n) {
        std::vector<DockerMapVolume> v;
        for (size_t i = 0; i < n; ++i) {
            v.push_back({"/host/" + std::to_string(i), "/in/" + std::to_string(i)});
        }
        return v;
    };
    // 31 and 32 mounts sit on the two sides of the limit: the first list comes back whole, the
    // second is refused with an empty result.
    auto c31 = Add([&](DockerInfo& r) { r.m_vecVolumes = mounts(31); });
    auto c32 = Add([&](DockerInfo& r) { r.m_vecVolumes = mounts(32); });
    auto c0 = Add([](DockerInfo&) {});
    auto longSource = Add([&](DockerInfo& r) {
        r.m_vecVolumes = mounts(4);
        // With the leading slash the source is 4097 characters long. At index 2 it has two good
        // mounts before it, and these are what remains in the output after the failure.
        r.m_vecVolumes[2].m_strSource = "/" + std::string(4096, 'a');
    });
    ASSERT_TRUE(c31 && c32 && c0 && longSource);

    // The stale entry has to be gone afterwards: 31 mounts give a size of 31, not 32.
    std::vector<std::pair<std::string, std::string>> out = {{"stale", "stale"}};
    ASSERT_TRUE(mng.GetCachedContainerMounts(c31->id, out));
    ASSERT_EQ(31u, out.size());
    EXPECT_EQ(std::make_pair(std::string("/host/30"), std::string("/in/30")), out[30]);
    EXPECT_FALSE(mng.GetCachedContainerMounts(c32->id, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(mng.GetCachedContainerMounts(c0->id, out));
    EXPECT_FALSE(mng.GetCachedContainerMounts(CgroupDir::NewId(), out));
    EXPECT_FALSE(mng.GetCachedContainerMounts(longSource->id, out));
    EXPECT_EQ(2u, out.size());  // what came before the over-long mount
}

TEST_F(Paths, NfsDirsAndHostPaths)
{
    auto c = Add([](DockerInfo& r) { r.m_setMntDirs = {"/mnt/nfs"}; });
    ASSERT_TRUE(c);
    // The paths below name this second process, while the expected results name the init process.
    // That shows the pid being mapped to its container first.
    auto exec = ExecIn(*c->cgroup);
    ASSERT_TRUE(exec);
    const uint32_t e = static_cast<uint32_t>(exec->Pid());
    ASSERT_TRUE(mng.TryAddContainerProc(c->id, e));
    const std::string init = std::to_string(c->InitPid());
    const std::string ep = std::to_string(e);

    struct Case {
        std::string hostPath;
        bool absolute;
        std::set<std::string> added;
    };
    // A path counts when its fields are proc, the pid of a registered process and root. An
    // absolute result is prefixed with /proc/<init pid>/root, otherwise the directory stays as the
    // container sees it. 99999999999 does not fit in 32 bits, whose largest value is 4294967295,
    // so it must not wrap round to some other pid.
    const std::vector<Case> cases = {
        {"/proc/" + ep + "/root/x", true, {"/proc/" + init + "/root/mnt/nfs"}},
        {"/proc/" + ep + "/root/x", false, {"/mnt/nfs"}},
        {"proc//" + init + "//root", false, {"/mnt/nfs"}},  // empty fields are dropped
        {"/proc/abc/root/x", true, {}},
        {"/proc/0/root/x", true, {}},
        {"/sys/" + ep + "/root/x", true, {}},
        {"/proc/" + ep, true, {}},
        {"/proc/" + ep + "/cwd/x", true, {}},
        {"/proc/99999999999/root/x", true, {}},
    };
    for (const Case& k : cases) {
        // Directories are added to the caller's set, so the entry that is already there has to
        // survive both matches and misses.
        std::set<std::string> out = {"/already"};
        mng.GetNfsDirs(out, k.hostPath, k.absolute);
        std::set<std::string> want = k.added;
        want.insert("/already");
        EXPECT_EQ(want, out) << k.hostPath;
    }

    // Any process of the container will do as the key: the directory is given for the exec'd pid
    // and read back through the init pid. The second pid is not registered, so its directory must
    // not turn up here.
    mng.UpdateNfsDirs(e, {"/mnt/nfs2"});
    mng.UpdateNfsDirs(12345678, {"/mnt/lost"});
    std::set<std::string> out;
    mng.GetNfsDirs(out, c->InitPid(), false);
    EXPECT_EQ((std::set<std::string>{"/mnt/nfs", "/mnt/nfs2"}), out);
    std::set<std::string> normal = {"/keep"};
    // This container has no normal mount directories, so the caller's set comes back as it was.
    mng.GetNormalMntDirs(normal, c->InitPid(), true);
    EXPECT_EQ(std::set<std::string>{"/keep"}, normal);

    std::string path = "/etc/passwd";
    EXPECT_TRUE(mng.SwitchToDockerAbosultePath(e, path, ""));
    EXPECT_EQ("/proc/" + init + "/root/etc/passwd", path);
    path = "/etc/passwd";
    // Pid 1 belongs to no registered container, so the call fails and leaves the path unchanged.
    EXPECT_FALSE(mng.SwitchToDockerAbosultePath(1, path, ""));
    EXPECT_EQ("/etc/passwd", path);
    path = "/x";
    // The forced form is static and has no registry to ask: it puts the given pid in front of the
    // path, even 0.
    DockerMng::SwitchToDockerAbosultePathForce(0, path);
    EXPECT_EQ("/proc/0/root/x", path);
}

}  // namespace
