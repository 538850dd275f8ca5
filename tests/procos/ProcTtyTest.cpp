// Terminal names of real pseudo-terminals.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "proc/Proc_linux.h"
#include "support/ChildProcess.h"

namespace {

struct Pty {
    int master = -1;
    int slave = -1;
    std::string name;
    int ttyNr = 0;

    bool Open()
    {
        char buf[64];
        if (openpty(&master, &slave, buf, nullptr, nullptr) != 0) {
            return false;
        }
        name = buf;
        struct stat st;
        if (fstat(slave, &st) != 0) {
            return false;
        }
        unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
        ttyNr = static_cast<int>((min & 0xFF) | (maj << 8) | ((min & ~0xFFu) << 12));
        return true;
    }
    void CloseSlave()
    {
        if (slave >= 0) {
            close(slave);
            slave = -1;
        }
    }
    ~Pty()
    {
        CloseSlave();
        if (master >= 0) {
            close(master);
        }
    }
};

// A child in a session of its own with the pty as controlling terminal.
ChildProcess* SessionChild(Pty& pty, bool stderrOnPty)
{
    int slave = pty.slave;
    return new ChildProcess({"sleep", "1000"}, [slave, stderrOnPty] {
        if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) {
            return false;
        }
        int devnull = open("/dev/null", O_WRONLY);
        return dup2(slave, 0) == 0 && dup2(slave, 1) == 1 && dup2(stderrOnPty ? slave : devnull, 2) == 2;
    });
}

TEST(ProcTty, ChildOwningAPtyInItsOwnSession)
{
    CProcOs::Init();
    // Standard error on the pty (found through fd/2), or elsewhere (the table).
    // Two ptys open at once: distinct numbers, so the second is not a cache hit.
    Pty ptys[2];
    for (bool stderrOnPty : {true, false}) {
        Pty& pty = ptys[stderrOnPty ? 0 : 1];
        ASSERT_TRUE(pty.Open());
        std::unique_ptr<ChildProcess> child(SessionChild(pty, stderrOnPty));
        ASSERT_TRUE(child->WaitExec());
        uint32_t pid = static_cast<uint32_t>(child->Pid());

        int sid = -1;
        std::string tty = "junk";
        ASSERT_TRUE(CProcOs::GetProcSidAndTty(pid, sid, tty));
        EXPECT_EQ(sid, child->Pid());
        EXPECT_EQ(tty, pty.name);

        CProcExtInfo ext;
        std::string ignored;
        ASSERT_TRUE(CProcOs::GetProcExtInfo(pid, ignored, &ext));
        EXPECT_EQ(ext.m_nSid, child->Pid());
        EXPECT_EQ(ext.m_strTty, pty.name);
    }
}

TEST(ProcTty, UnconfirmedNumbersLeaveTheOutput)
{
    uint32_t self = static_cast<uint32_t>(getpid());
    std::string out = "untouched";
    CProcOs::GetTty(0, self, out);
    EXPECT_EQ(out, "untouched");
    CProcOs::GetTty(-5, self, out);
    EXPECT_EQ(out, "untouched");
    // major 204 minor 212 has no name anywhere; major 3 names no device here.
    CProcOs::GetTty((204 << 8) | 212, self, out);
    EXPECT_EQ(out, "untouched");
    CProcOs::GetTty((3 << 8) | 0x2A, self, out);
    EXPECT_EQ(out, "untouched");

    // A pty minor far beyond any open pty.
    int nr = (136 << 8) | (100 << 20);
    size_t before = CProcOs::GetTtyCacheSize();
    CProcOs::GetTty(nr, self, out);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(CProcOs::GetTtyCacheSize(), before);
}

TEST(ProcTty, KernelDriverListIsLoaded)
{
    CProcOs::Init();
    bool pts = false;
    for (const tty_info& d : CProcOs::m_listTtyDriver) {
        pts = pts || (d.name == "pts" && d.major == 136 && d.minorFirst == 0 && d.minorLast >= 1048575);
    }
    EXPECT_TRUE(pts);
    // The console device is a driver with one minor and a fixed path.
    std::string path;
    struct stat st;
    if (stat("/dev/console", &st) == 0 && major(st.st_rdev) == 5 && minor(st.st_rdev) == 1) {
        EXPECT_TRUE(CProcOs::ParseTTyDriverName((5 << 8) | 1, path));
        EXPECT_EQ(path, "/dev/console");
    }
    EXPECT_FALSE(CProcOs::ParseTTyDriverName((204 << 8) | 3, path));
}

TEST(ProcTty, CacheIsBoundedAt257Entries)
{
    uint32_t self = static_cast<uint32_t>(getpid());
    std::vector<std::unique_ptr<Pty>> ptys;
    auto open = [&] {
        ptys.emplace_back(new Pty);
        EXPECT_TRUE(ptys.back()->Open());
        ptys.back()->CloseSlave();  // the node lives while the master is open
        return ptys.back().get();
    };
    auto resolve = [&](const Pty* p) {
        std::string out = "untouched";
        CProcOs::GetTty(p->ttyNr, self, out);
        return out;
    };
    // Fill to the bound whatever earlier tests left in the cache.
    while (CProcOs::GetTtyCacheSize() < 257) {
        Pty* p = open();
        ASSERT_EQ(resolve(p), p->name);
        ASSERT_LT(ptys.size(), 600u);
    }
    Pty* next = open();  // opened first, so it cannot take the number freed below
    int goneNr = ptys[ptys.size() - 2]->ttyNr;
    std::string goneName = ptys[ptys.size() - 2]->name;
    ptys.erase(ptys.end() - 2);
    ASSERT_NE(access(goneName.c_str(), F_OK), 0);

    // A cached answer is not checked again.
    std::string out = "untouched";
    CProcOs::GetTty(goneNr, self, out);
    EXPECT_EQ(out, goneName);
    // The 258th entry empties the cache before it is stored.
    EXPECT_EQ(resolve(next), next->name);
    EXPECT_EQ(CProcOs::GetTtyCacheSize(), 1u);
    out = "untouched";
    CProcOs::GetTty(goneNr, self, out);
    EXPECT_EQ(out, "untouched");
}

}  // namespace
