// Real and effective ids of a child, and the cached user and group names.
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>

#include "host/HlxTickClock.h"
#include "host/standin/Standin.h"
#include "proc/Proc_linux.h"
#include "support/ChildProcess.h"

namespace {

// An id with neither a passwd nor a group entry.
int UnusedId(int from)
{
    for (int id = from;; ++id) {
        if (getpwuid(static_cast<uid_t>(id)) == nullptr && getgrgid(static_cast<gid_t>(id)) == nullptr) {
            return id;
        }
    }
}

std::string PwName(int uid)
{
    struct passwd* pw = getpwuid(static_cast<uid_t>(uid));
    return pw != nullptr ? pw->pw_name : "";
}

std::string GrName(int gid)
{
    struct group* gr = getgrgid(static_cast<gid_t>(gid));
    return gr != nullptr ? gr->gr_name : "";
}

TEST(ProcIds, RealAndEffectiveIdsDiffer)
{
    // Real ids 1 (with entries), effective ids without any entry.
    const int ruid = 1, rgid = 1;
    const int euid = UnusedId(54321), egid = UnusedId(euid + 1);
    ASSERT_NE(PwName(ruid), "");
    ASSERT_NE(GrName(rgid), "");
    ChildProcess child({"sleep", "1000"}, [&] {
        return setresgid(static_cast<gid_t>(rgid), static_cast<gid_t>(egid), static_cast<gid_t>(egid)) == 0 &&
               setresuid(static_cast<uid_t>(ruid), static_cast<uid_t>(euid), static_cast<uid_t>(euid)) == 0;
    });
    ASSERT_TRUE(child.WaitExec());
    uint32_t pid = static_cast<uint32_t>(child.Pid());

    int uid = -1, eu = -1, gid = -1, eg = -1;
    ASSERT_TRUE(CProcOs::GetProcIds(pid, uid, eu, gid, eg));
    EXPECT_EQ(uid, ruid);
    EXPECT_EQ(eu, euid);
    EXPECT_EQ(gid, rgid);
    EXPECT_EQ(eg, egid);

    std::string user = "untouched";
    ASSERT_TRUE(CProcOs::GetProcUser(pid, user));
    EXPECT_EQ(user, PwName(ruid));

    CProcExtInfo ext;
    std::string ignored;
    ASSERT_TRUE(CProcOs::GetProcExtInfo(pid, ignored, &ext));
    EXPECT_EQ(ext.m_nUid, ruid);
    EXPECT_EQ(ext.m_nEuid, euid);
    EXPECT_EQ(ext.m_nGid, rgid);
    EXPECT_EQ(ext.m_nEgid, egid);
    EXPECT_EQ(ext.m_strTty, "");
    std::string exe;
    ASSERT_TRUE(CProcOs::GetProcPath(pid, exe));
    ASSERT_EQ(CProcOs::GetFileStat(exe, &ext), 0);

    CProcStrInfo str;
    str.m_strEUser = str.m_strEGroup = "untouched";
    str.m_strFileMode = "mode:";
    EXPECT_TRUE(CProcOs::GetProcStrInfo(&ext, str));
    EXPECT_EQ(str.m_strUser, PwName(ruid));
    EXPECT_EQ(str.m_strGroup, GrName(rgid));
    EXPECT_EQ(str.m_strEUser, "untouched");  // no entry: the field stays
    EXPECT_EQ(str.m_strEGroup, "untouched");
    EXPECT_EQ(str.m_strFileMode, "mode:rwxr-xr-x");  // appended
    EXPECT_EQ(str.m_strFileUser, "root");
    EXPECT_EQ(str.m_strFileGroup, "root");

    std::string name = "untouched";
    EXPECT_FALSE(CProcOs::UserName(-1, name));
    EXPECT_FALSE(CProcOs::GroupName(-3, name));
    EXPECT_EQ(name, "untouched");
}

// The cache is observed through the system's own answer changing under it: a
// child in a mount namespace of its own bind-mounts a passwd and a group file
// with entries for ids that had none. Results come back as the exit code.
std::atomic<uint64_t> g_fakeNow{0};

int CacheScenario(bool user, int target, int fillFrom, const std::string& fakeFile)
{
    auto lookup = [user](int id, std::string& name) {
        return user ? CProcOs::UserName(id, name) : CProcOs::GroupName(id, name);
    };
    const char* real = user ? "/etc/passwd" : "/etc/group";
    standin::SetOsClockOverride([] { return g_fakeNow.load(); });
    // Far beyond every expiry the fork inherited: the first lookup purges all.
    g_fakeNow = hlx::CGetTickClock::GetOsClock() + 1000000000ull;
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return 10;
    }
    std::string name;
    if (lookup(target, name)) {
        return 11;
    }
    // target plus 1023 other misses fill the cache to its bound.
    for (int i = 0; i < 1023; ++i) {
        lookup(fillFrom + i, name);
    }
    if (mount(fakeFile.c_str(), real, nullptr, MS_BIND, nullptr) != 0) {
        return 12;
    }
    bool systemSees = user ? getpwuid(static_cast<uid_t>(target)) != nullptr
                           : getgrgid(static_cast<gid_t>(target)) != nullptr;
    if (!systemSees) {
        return 13;
    }
    g_fakeNow += 59999;
    if (lookup(target, name)) {
        return 14;  // a cached miss must not ask the system again within 60 s
    }
    // One more id while the cache is full: it is emptied, and target is asked anew.
    lookup(fillFrom + 2000, name);
    if (!lookup(target, name) || name != "procos_cache_probe") {
        return 15;
    }
    // A found name is cached too: gone from the system, still answered...
    if (umount(real) != 0) {
        return 16;
    }
    name.clear();
    if (!lookup(target, name) || name != "procos_cache_probe") {
        return 17;
    }
    // ...until it expires 60 s after the lookup.
    g_fakeNow += 60000;
    name = "untouched";
    if (lookup(target, name) || name != "untouched") {
        return 18;
    }
    return 0;
}

TEST(ProcIds, NameCacheHoldsAnswersForAMinuteAndIsBounded)
{
    const int target = UnusedId(70000);
    const int fillFrom = UnusedId(200000);  // far away from real entries
    for (bool user : {true, false}) {
        char path[] = "/tmp/procos_names_XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        std::ifstream in(user ? "/etc/passwd" : "/etc/group");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!text.empty() && text.back() != '\n') {
            text += '\n';
        }
        text += user ? "procos_cache_probe:x:" + std::to_string(target) + ":" + std::to_string(target) +
                           "::/:/bin/false\n"
                     : "procos_cache_probe:x:" + std::to_string(target) + ":\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);

        std::string pathStr = path;
        ChildProcess child([&] { _exit(CacheScenario(user, target, fillFrom, pathStr)); });
        int status = child.Wait(60000);
        unlink(path);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << (user ? "users" : "groups");
    }
}

}  // namespace
