// Single-field readers against real children and real kernel files.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/standin/Standin.h"
#include "proc/Proc_linux.h"
#include "support/ChildProcess.h"

namespace {

// Checks the CProcOs readers that fetch one thing about a process, using children whose arguments,
// directory, mounts or mappings the test has chosen, or the kernel's own text read directly. Many
// outputs are preset to junk or untouched, which shows whether a reader replaces, clears or keeps
// them. Several tests turn on a bound: 8191 bytes for command lines, cgroup text and mount tables,
// 2097152 bytes for maps. Where a child is to exec a program, WaitExec has to succeed before the
// readers are asked about it.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Setup step for a child: sends its standard output and error to /dev/null, so that what tail
// writes about its odd arguments stays out of the test's output. False if the redirection fails.
bool QuietOutput()
{
    int fd = open("/dev/null", O_WRONLY);
    return fd >= 0 && dup2(fd, 1) == 1 && dup2(fd, 2) == 2;
}

// The joined text with empty arguments dropped, and its index pairs.
void Expected(const std::vector<std::string>& argv, std::string& cmd, std::string& index)
{
    cmd.clear();
    index.clear();
    for (const std::string& a : argv) {
        if (a.empty()) {
            continue;
        }
        if (!cmd.empty()) {
            cmd += ' ';
            index += ',';
        }
        // Offsets of the argument's first and last byte, taken before it is appended. For sleep
        // 1000, sleep at size 0 gives 0,4; the space makes the size 6, so 1000 gives 6,9 and the
        // index reads 0,4,6,9.
        index += std::to_string(cmd.size()) + "," + std::to_string(cmd.size() + a.size() - 1);
        cmd += a;
    }
}

TEST(ProcReaders, CommandLinesOfRealChildren)
{
    struct Case {
        const char* name;
        std::vector<std::string> argv;
    };
    // tail keeps following /dev/null whatever else it was given.
    const Case cases[] = {
        {"plain", {"sleep", "1000"}},
        {"empty arguments", {"tail", "", "-f", "", "/dev/null", "", ""}},
        {"spaces inside one", {"tail", "-f", "/dev/null", "a b  c"}},
    };
    for (const Case& c : cases) {
        ChildProcess child(c.argv, QuietOutput);
        ASSERT_TRUE(child.WaitExec()) << c.name;
        std::string cmd = "junk", index = "junk", wantCmd, wantIndex;
        Expected(c.argv, wantCmd, wantIndex);
        // In the case with empty arguments this must give tail -f /dev/null and 0,3,5,6,8,16.
        ASSERT_TRUE(CProcOs::GetCmdAndIndex(child.Pid(), cmd, index)) << c.name;
        EXPECT_EQ(cmd, wantCmd) << c.name;
        EXPECT_EQ(index, wantIndex) << c.name;

        // The plain reader keeps empty arguments as spaces and cuts one trailing space.
        std::string plain = "junk", want;
        for (const std::string& a : c.argv) {
            want += a + " ";
        }
        // In the case with empty arguments three spaces now follow /dev/null, its own and one for
        // each empty argument after it; two remain after the cut.
        want.pop_back();
        ASSERT_TRUE(CProcOs::GetCmdLine(child.Pid(), plain, false)) << c.name;
        EXPECT_EQ(plain, want) << c.name;
    }
}

TEST(ProcReaders, LongCommandLineIsCutAt8191Bytes)
{
    // sleep adds up its operands, and 300 zeros are a valid 0.
    std::vector<std::string> argv = {"sleep", "1000"};
    // 40 arguments of 300 zeros with their spaces are 12040 bytes, which with the 10 of sleep 1000
    // makes 12050, well over the bound.
    for (int i = 0; i < 40; ++i) {
        argv.push_back(std::string(300, '0'));
    }
    ChildProcess child(argv);
    ASSERT_TRUE(child.WaitExec());
    std::string full, fullIndex;
    Expected(argv, full, fullIndex);
    ASSERT_GT(full.size(), 8191u);

    std::string cmd, index;
    ASSERT_TRUE(CProcOs::GetCmdAndIndex(child.Pid(), cmd, index));
    EXPECT_EQ(cmd, full.substr(0, 8191));
    // Every argument begun within the cut has its pair; the last ends at the cut.
    size_t begun = 2 + (8191 - 11 + 300) / 301;
    size_t commas = std::count(index.begin(), index.end(), ',');
    EXPECT_EQ(commas + 1, 2 * begun);
    EXPECT_EQ(index.substr(index.rfind(',') + 1), "8190");
    // Apart from the final number the index matches the uncut one: the last argument begins at 11
    // + 27 * 301 = 8138 in both, but ends at 8190 instead of 8437.
    EXPECT_EQ(fullIndex.substr(0, index.rfind(',')), index.substr(0, index.rfind(',')));

    std::string plain;
    ASSERT_TRUE(CProcOs::GetCmdLine(child.Pid(), plain, false));
    EXPECT_EQ(plain, full.substr(0, 8191));
}

TEST(ProcReaders, KernelThread)
{
    // pid 2 is the kernel's thread creator on every Linux host.
    std::string cmd = "junk", index = "junk", path = "untouched", comm;
    // An empty command line is a success with empty outputs, while the missing executable is a
    // failure that leaves the caller's path alone.
    ASSERT_TRUE(CProcOs::GetCmdAndIndex(2, cmd, index));
    EXPECT_EQ(cmd, "");
    EXPECT_EQ(index, "");
    EXPECT_FALSE(CProcOs::GetProcPath(2, path));
    EXPECT_EQ(path, "untouched");
    ASSERT_TRUE(CProcOs::GetProcComm(2, comm));
    EXPECT_EQ(comm, "kthreadd");
}

TEST(ProcReaders, PathCommAndCwdOfAChild)
{
    ChildProcess child({"sleep", "1000"}, [] { return chdir("/tmp") == 0; });
    ASSERT_TRUE(child.WaitExec());
    std::string path, comm, cwd = "junk";
    ASSERT_TRUE(CProcOs::GetProcPath(child.Pid(), path));
    EXPECT_EQ(CProcOs::FileNameOf(path), "sleep");
    // Equal inode numbers show that the reported path leads to the file the child is running.
    struct stat a, b;
    ASSERT_EQ(stat(path.c_str(), &a), 0);
    ASSERT_EQ(stat(("/proc/" + std::to_string(child.Pid()) + "/exe").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    ASSERT_TRUE(CProcOs::GetProcComm(child.Pid(), comm));
    EXPECT_EQ(comm, "sleep");
    ASSERT_TRUE(CProcOs::GetProcCwd(child.Pid(), cwd));
    EXPECT_EQ(cwd, "/tmp");

    // Gone: the clearing readers leave empty outputs, the path reader leaves its own.
    uint32_t pid = child.Pid();
    child.Kill();
    path = "untouched";
    comm = "junk";
    cwd = "junk";
    std::string cmd = "junk", index = "junk", cg = "untouched";
    EXPECT_FALSE(CProcOs::GetProcPath(pid, path));
    EXPECT_EQ(path, "untouched");
    EXPECT_FALSE(CProcOs::GetProcComm(pid, comm));
    EXPECT_EQ(comm, "");
    EXPECT_FALSE(CProcOs::GetProcCwd(pid, cwd));
    EXPECT_EQ(cwd, "");
    EXPECT_FALSE(CProcOs::GetCmdAndIndex(pid, cmd, index));
    EXPECT_EQ(cmd, "");
    EXPECT_EQ(index, "");
    EXPECT_FALSE(CProcOs::GetCgroup(pid, cg));
    // This reader has no success flag; 0 stands for a process that is gone.
    EXPECT_EQ(CProcOs::GetProcStartTime(pid, true), 0u);
    int sid = -7;
    EXPECT_FALSE(CProcOs::GetProcSid(pid, sid));
    EXPECT_EQ(sid, -7);
}

TEST(ProcReaders, CgroupAsTheKernelWritesIt)
{
    uint32_t self = static_cast<uint32_t>(getpid());
    std::string cg;
    ASSERT_TRUE(CProcOs::GetCgroup(self, cg));
    // The text comes through unparsed, newlines included, up to the bound.
    EXPECT_EQ(cg, ReadAll("/proc/self/cgroup").substr(0, 8191));
}

namespace {

// Size of a /proc text read to its end with plain system calls (usable in a
// forked child).
size_t TextSize(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char buf[4096];
    size_t total = 0;
    ssize_t n;
    // One read may return less than the whole text, so reading goes on until it gives 0; an error
    // ends it too.
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        total += static_cast<size_t>(n);
    }
    close(fd);
    return total;
}

}  // namespace

// In a private mount namespace: detaches every mount the host's table
// brought along except the root, /proc and those holding a path of keep,
// deepest first, so the table starts small however many mounts the host has.
void DetachInheritedMounts(const std::vector<std::string>& keep)
{
    std::vector<std::string> points;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // The mount point is the fifth field, between the fourth and fifth space. In "25 1 8:1 /
        // /tmp rw" a ends at 10 and b is 15, which gives /tmp. Once a space is not found, npos is
        // carried through and the line is skipped.
        size_t a = line.find(' ');
        a = a == std::string::npos ? a : line.find(' ', a + 1);
        a = a == std::string::npos ? a : line.find(' ', a + 1);
        a = a == std::string::npos ? a : line.find(' ', a + 1);
        const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (b != std::string::npos) {
            points.push_back(line.substr(a + 1, b - a - 1));
        }
    }
    // A mount below another has the longer path, so sorting by length puts it before its parent.
    std::sort(points.begin(), points.end(), [](const std::string& x, const std::string& y) {
        return x.size() > y.size();
    });
    auto holds = [](const std::string& mp, const std::string& path) {
        // True if path is mp itself or lies below it. The slash check stops /usr/li from holding
        // /usr/lib. It also fails for the root, which is why / is excluded by name below.
        return path.compare(0, mp.size(), mp) == 0 && (path.size() == mp.size() || path[mp.size()] == '/');
    };
    for (const std::string& mp : points) {
        const bool needed = std::any_of(keep.begin(), keep.end(), [&](const std::string& k) { return holds(mp, k); });
        if (mp != "/" && mp != "/proc" && !needed) {
            // MNT_DETACH takes a mount out of the tree even while it is in use. The result is not
            // looked at; the caller checks the size of the table instead.
            umount2(mp.c_str(), MNT_DETACH);
        }
    }
}

// The kernel hands mountinfo out a page per read. A child in a private mount
// namespace drops the mounts it inherited and mounts tmpfs until its table
// reaches the size wanted (nothing else changes that table); the reader must see all of a table within its
// bound, and cut a longer one at the last whole line that fits.
TEST(ProcReaders, MountInfoOfMoreThanOneRead)
{
    char base[] = "/tmp/procmng_procos_mounts_XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    std::vector<std::string> dirs;
    // Removes the directories on any return from the test, a failed ASSERT included. It refers to
    // dirs, so those added later are covered, and base goes last because rmdir needs it empty.
    struct RemoveDirs {
        const std::vector<std::string>& dirs;
        const char* base;
        ~RemoveDirs()
        {
            for (const std::string& d : dirs) {
                rmdir(d.c_str());
            }
            rmdir(base);
        }
    } cleanup{dirs, base};
    for (int i = 0; i < 120; ++i) {
        // Long names make the table grow fast: a path has at least 125 bytes, so 120 mounts bring
        // 15000 bytes or more, past the 12000 of the larger case.
        dirs.push_back(std::string(base) + "/" + std::string(90, 'm') + std::to_string(i));
        ASSERT_EQ(mkdir(dirs.back().c_str(), 0700), 0);
    }
    struct Case {
        size_t atLeast;  // table size the child grows to
        bool cut;
    };
    // One size on each side of the 8191-byte bound; stopping at 6000 leaves room for the last
    // mount to overshoot.
    for (const Case& c : {Case{6000, false}, Case{12000, true}}) {
        ChildProcess child({"sleep", "600"}, [&dirs, &c]() {
            // A new namespace alone still shares propagation with the host's shared mounts. Making
            // the whole tree private keeps the unmounts and mounts below inside the child.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                return false;
            }
            // What the child's exec of sleep and the mounts below need stays.
            DetachInheritedMounts({dirs.front(), "/usr/bin/sleep", "/usr/lib", "/lib", "/lib64", "/etc/ld.so.cache"});
            for (const std::string& d : dirs) {
                // Measured before a mount is added, so the table stops growing at the first size
                // that reaches the goal.
                if (TextSize("/proc/self/mountinfo") >= c.atLeast) {
                    return true;
                }
                if (mount("none", d.c_str(), "tmpfs", 0, "size=4k") != 0) {
                    return false;
                }
            }
            return false;
        });
        ASSERT_TRUE(child.WaitExec()) << c.atLeast;
        const uint32_t pid = static_cast<uint32_t>(child.Pid());
        const std::string full = ReadAll("/proc/" + std::to_string(pid) + "/mountinfo");
        ASSERT_GE(full.size(), c.atLeast);
        ASSERT_EQ(full.size() > 8191, c.cut) << full.size();
        std::string mi;
        ASSERT_TRUE(CProcOs::GetMountInfo(pid, mi));
        if (!c.cut) {
            EXPECT_EQ(mi, full) << "read " << mi.size() << " of " << full.size() << " bytes";
            continue;
        }
        ASSERT_LE(mi.size(), 8191u);
        EXPECT_EQ(full.compare(0, mi.size(), mi), 0) << "not a prefix of the table";
        ASSERT_FALSE(mi.empty());
        EXPECT_EQ(mi.back(), '\n');
        // mi ends with a newline, so the search begins at the line that was left out, and nextEnd
        // + 1 is the length with that line included. With 8100 bytes kept and a next line of 180
        // that is 8280, over the bound, so the cut was right.
        const size_t nextEnd = full.find('\n', mi.size());
        ASSERT_NE(nextEnd, std::string::npos);
        EXPECT_GT(nextEnd + 1, 8191u) << "cut at " << mi.size() << ": the next line fits too";
    }
}

TEST(ProcReaders, NamespaceIds)
{
    uint32_t self = static_cast<uint32_t>(getpid());
    for (const char* ns : {"net", "mnt", "pid", "uts"}) {
        char link[64];
        ssize_t n = readlink((std::string("/proc/self/ns/") + ns).c_str(), link, sizeof(link) - 1);
        ASSERT_GT(n, 0);
        std::string text(link, static_cast<size_t>(n));  // e.g. net:[4026531840]
        // Takes what follows the opening bracket; pop_back then drops the closing one.
        std::string want = text.substr(text.find('[') + 1);
        want.pop_back();
        std::string id = "junk";
        EXPECT_TRUE(CProcOs::GetNsId(self, ns, id)) << ns;
        EXPECT_EQ(id, want) << ns;
    }
    std::string id = "junk";
    // A failed lookup clears the id instead of keeping the caller's, as with an unknown namespace
    // or pid 0.
    EXPECT_FALSE(CProcOs::GetNsId(self, "nosuchns", id));
    EXPECT_EQ(id, "");
    id = "junk";
    EXPECT_FALSE(CProcOs::GetNsId(0, "net", id));
    EXPECT_EQ(id, "");
    id = "junk";
    EXPECT_FALSE(CProcOs::GetNsId(self, "", id));
    EXPECT_EQ(id, "");
}

TEST(ProcReaders, MapsUpToTheLimit)
{
    std::string text;
    ASSERT_TRUE(CProcOs::GetProcMaps(static_cast<uint32_t>(getpid()), text));
    EXPECT_NE(text.find("[stack]"), std::string::npos);

    // A child with 60000 separate mappings has a maps file of several MiB.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    ChildProcess child([&] {
        const size_t page = 4096, pages = 60000;
        char* base = static_cast<char*>(mmap(nullptr, pages * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base != MAP_FAILED) {
            // Making alternate pages readable leaves neighbours with different protection, so the
            // kernel cannot merge them: 60000 pages stay 60000 mappings, under the usual limit of
            // 65530 per process.
            for (size_t i = 0; i < pages; i += 2) {
                mprotect(base + i * page, page, PROT_READ);
            }
        }
        char c = 1;
        // Tells the parent that the mappings are in place; without it the maps file could be read
        // half grown.
        ssize_t w = write(ready[1], &c, 1);
        (void)w;
        pause();
    });
    // With its own write end closed the parent meets an end of file, instead of waiting forever,
    // if the child dies before writing.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // The file must really pass the limit for the check below to mean anything; with 60000 lines,
    // 35 bytes a line are enough.
    ASSERT_GE(ReadAll("/proc/" + std::to_string(child.Pid()) + "/maps").size(), 2097152u);

    standin::LogCapture logs;
    text = "junk";
    // Over the limit the reader hands back false and an emptied text, not the first 2 MiB.
    EXPECT_FALSE(CProcOs::GetProcMaps(child.Pid(), text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(logs.Contains("proc maps too large, pid=" + std::to_string(child.Pid()) +
                              " size_limit=2097152"));
}

TEST(ProcReaders, FileStatOnlyForRegularFiles)
{
    char dir[] = "/tmp/procos_filestat_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/f";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0640);
    ASSERT_GE(fd, 0);
    close(fd);
    // The owner is set before the mode because chown can clear the setuid bit.
    ASSERT_EQ(chown(file.c_str(), 1, 2), 0);
    ASSERT_EQ(chmod(file.c_str(), 04750), 0);
    std::string link = std::string(dir) + "/l";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

    CProcExtInfo ext;
    ext.m_nFileUid = ext.m_nFileGid = -5;
    ext.m_nFileMode = 7;
    std::string d = dir;
    // A directory is no error, yet the fields keep their preset values, so a result of 0 alone
    // does not tell that ext was filled. A missing file returns the errno value and leaves them
    // alone too.
    EXPECT_EQ(CProcOs::GetFileStat(d, &ext), 0);
    EXPECT_EQ(ext.m_nFileUid, -5);
    EXPECT_EQ(ext.m_nFileMode, 7u);
    std::string missing = d + "/missing";
    EXPECT_EQ(CProcOs::GetFileStat(missing, &ext), ENOENT);
    EXPECT_EQ(ext.m_nFileGid, -5);

    EXPECT_EQ(CProcOs::GetFileStat(link, &ext), 0);  // links are followed
    EXPECT_EQ(ext.m_nFileUid, 1);
    EXPECT_EQ(ext.m_nFileGid, 2);
    // The whole st_mode is stored, file type bits included.
    EXPECT_EQ(ext.m_nFileMode, static_cast<uint32_t>(S_IFREG | 04750));
    // setuid shows as an s of its own before the nine permission letters, where ls would put it in
    // the owner's x place: 4750 gives s, then rwx, r-x and three dashes.
    EXPECT_EQ(CProcOs::PermText(ext.m_nFileMode), "srwxr-x---");

    unlink(link.c_str());
    unlink(file.c_str());
    rmdir(dir);
}

}  // namespace
