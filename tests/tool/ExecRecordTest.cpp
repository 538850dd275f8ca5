// The exec record read from /proc, as watch and an agent without an exec
// driver of its own hand it to the library: a real child with a known
// program, arguments, parent, ids, directory and terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "proc/ExecRecord.h"
#include "proc/Proc_linux.h"
#include "support/ChildProcess.h"

namespace {

uint64_t BootTicks()
{
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    long hz = sysconf(_SC_CLK_TCK);
    return static_cast<uint64_t>(ts.tv_sec) * hz + static_cast<uint64_t>(ts.tv_nsec) / (1000000000 / hz);
}

class ExecRecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/procmng-execrecord-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // The child runs as other ids: the directory and program must let it.
        ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
        // A name past comm's 15 bytes, so the two differ.
        m_program = m_dir + "/exec-record-probe";
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::ofstream out(m_program, std::ios::binary);
        out << in.rdbuf();
        out.close();
        ASSERT_EQ(chmod(m_program.c_str(), 0755), 0);
        CProcOs::Init();
    }
    void TearDown() override
    {
        unlink(m_program.c_str());
        rmdir(m_dir.c_str());
    }

    std::string m_dir;
    std::string m_program;
};

TEST_F(ExecRecordTest, EveryFieldFromTheRunningProgram)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the child's ids are set with root's rights";
    }
    int master = -1;
    int slave = -1;
    char ptyName[64];
    ASSERT_EQ(openpty(&master, &slave, ptyName, nullptr, nullptr), 0);
    const std::string dir = m_dir;
    uint64_t before = BootTicks();
    // A session of its own with the pty as terminal, four distinct ids, a
    // working directory of its own; sleep adds up its arguments.
    ChildProcess child({m_program, "300", "7"}, [slave, dir] {
        return setsid() >= 0 && ioctl(slave, TIOCSCTTY, 0) == 0 && chdir(dir.c_str()) == 0 &&
               setresgid(4301, 4302, 4302) == 0 && setresuid(4201, 4202, 4202) == 0;
    });
    close(slave);
    ASSERT_TRUE(child.WaitExec());
    uint64_t after = BootTicks();
    const uint32_t pid = static_cast<uint32_t>(child.Pid());

    stSimpleExecInfo e;
    ASSERT_TRUE(ReadExecRecord(pid, e));
    EXPECT_EQ(e.m_nPid, pid);
    EXPECT_EQ(e.m_nPPid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(e.m_strPath, m_program);
    EXPECT_EQ(e.m_strName, "exec-record-probe");
    EXPECT_EQ(e.m_strComm, "exec-record-pro");  // the kernel keeps 15 bytes
    EXPECT_EQ(e.m_strCmdLine, m_program + " 300 7");
    // The first and last byte of each argument in the command line.
    const size_t n = m_program.size();
    EXPECT_EQ(e.m_strCmdIndex, "0," + std::to_string(n - 1) + "," + std::to_string(n + 1) + "," +
                                   std::to_string(n + 3) + "," + std::to_string(n + 5) + "," +
                                   std::to_string(n + 5));
    EXPECT_EQ(e.m_nSid, static_cast<int32_t>(pid));
    EXPECT_EQ(e.m_nUid, 4201);
    EXPECT_EQ(e.m_nEuid, 4202);
    EXPECT_EQ(e.m_nGid, 4301);
    EXPECT_EQ(e.m_nEgid, 4302);
    EXPECT_EQ(e.m_strCwd, m_dir);
    EXPECT_EQ(e.m_strTty, ptyName);
    std::ifstream cgroup("/proc/" + std::to_string(pid) + "/cgroup");
    std::string cgroupText((std::istreambuf_iterator<char>(cgroup)), std::istreambuf_iterator<char>());
    EXPECT_EQ(e.m_strCgroup, cgroupText);
    // Started between the two readings of the boot clock (a tick of rounding).
    EXPECT_GE(e.m_ulStartTicks + 1, before);
    EXPECT_LE(e.m_ulStartTicks, after + 1);
    EXPECT_EQ(e.m_ulTimeStamp, e.m_ulStartTicks * 10000);
    EXPECT_EQ(e.m_ulStartTime, CProcOs::GetStartTime(e.m_ulStartTicks));
    EXPECT_LE(static_cast<int64_t>(e.m_ulStartTime) - time(nullptr), 2);
    EXPECT_GE(static_cast<int64_t>(e.m_ulStartTime) - time(nullptr), -60);

    child.Kill();
    close(master);
    // Gone: false, and the record is left as it was.
    stSimpleExecInfo gone;
    gone.m_strPath = "kept";
    EXPECT_FALSE(ReadExecRecord(pid, gone));
    EXPECT_EQ(gone.m_strPath, "kept");
    EXPECT_EQ(gone.m_nPid, 0u);
}

}  // namespace
