// The text parsers behind the readers, on byte layouts the kernel produces and
// on ones it may produce for hostile or unusual processes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "proc/Proc_linux.h"

namespace {

// Calls the CProcOs parsers directly on literal text, with no process or file behind it. Most
// tests walk a table of inputs and expected outputs, and preset the outputs to marker values so
// that it shows whether a failed parse touched them. TtyNr builds the packed terminal numbers that
// the two terminal number tests take apart again. Only the last test changes shared CProcOs state,
// and it restores it. CmdCase keeps its input as std::string because the bytes contain NULs, which
// would end a plain C string early.
struct CmdCase {
    const char* name;
    std::string bytes;
    const char* cmdline;
    const char* index;
};

TEST(ProcText, CmdLineLayouts)
{
    using namespace std::string_literals;
    // index lists the first and last position, both inclusive, of each argument in the joined
    // line. In "sh -c echo a b" the third argument is eight characters long and covers 6 to 13,
    // spaces included, which is how it stays one argument. Empty arguments get neither a pair nor
    // an extra space.
    const CmdCase cases[] = {
        {"two args", "ls\0-l\0"s, "ls -l", "0,1,3,4"},
        {"no final NUL", "ls\0-l"s, "ls -l", "0,1,3,4"},
        {"empty arg between", "a\0\0b\0"s, "a b", "0,0,2,2"},
        {"ends with two NULs", "a\0\0"s, "a", "0,0"},
        {"empty argv0", "\0b\0"s, "b", "0,0"},
        {"only NULs", "\0\0"s, "", ""},
        {"spaces inside an arg", "sh\0-c\0echo a b\0"s, "sh -c echo a b", "0,1,3,4,6,13"},
        {"one arg", "init\0"s, "init", "0,3"},
        {"one char args", "a\0b\0c\0"s, "a b c", "0,0,2,2,4,4"},
    };
    for (const CmdCase& c : cases) {
        std::string cmd = "junk", index = "junk";
        CProcOs::ParseCmdAndIndex(c.bytes.data(), c.bytes.size(), cmd, index);
        EXPECT_EQ(cmd, c.cmdline) << c.name;
        EXPECT_EQ(index, c.index) << c.name;
    }
    std::string cmd = "junk", index = "junk";
    // Empty input must clear both outputs, not leave the junk in place.
    CProcOs::ParseCmdAndIndex("", 0, cmd, index);
    EXPECT_EQ(cmd, "");
    EXPECT_EQ(index, "");
}

TEST(ProcText, StatFieldsStartAfterTheLastParen)
{
    struct Case {
        const char* name;
        const char* line;
        const char* fields;  // nullptr: no fields
    };
    // The result starts at the state letter and runs to the end of the line. A line cut before
    // that letter gives nullptr, not an empty string, so a caller has one failure to test for.
    const Case cases[] = {
        {"plain", "42 (bash) S 1 42 42 34816", "S 1 42 42 34816"},
        {"paren and spaces in comm", "42 (x) S 1 1 1) S 7 42 42 0", "S 7 42 42 0"},
        {"paren at end of comm", "42 (a)) R 9 9 9 0", "R 9 9 9 0"},
        {"no paren", "42 bash S 1", nullptr},
        {"cut right after paren", "42 (bash)", nullptr},
        {"cut after paren and space", "42 (bash) ", nullptr},
    };
    for (const Case& c : cases) {
        const char* got = CProcOs::StatFieldsAfterComm(c.line, strlen(c.line));
        if (c.fields == nullptr) {
            EXPECT_EQ(got, nullptr) << c.name;
        } else {
            ASSERT_NE(got, nullptr) << c.name;
            EXPECT_STREQ(got, c.fields) << c.name;
        }
    }
}

TEST(ProcText, StatusIds)
{
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        int uid, euid, gid, egid;
    };
    // A tab must follow the label, so "Uid: 1" is refused. In the last row the process is itself
    // named "Uid:", and the numbers still come from the real line below it.
    const Case cases[] = {
        {"usual", "Name:\tsleep\nUid:\t1\t54321\t54321\t54321\nGid:\t2\t3\t3\t3\n", true, 1, 54321, 2, 3},
        {"no Gid line", "Name:\tsleep\nUid:\t1\t2\t2\t2\nGroups:\t\n", false, -1, -1, -1, -1},
        {"no Uid line", "Name:\tsleep\nGid:\t1\t2\t2\t2\n", false, -1, -1, -1, -1},
        {"Gid before Uid is not used", "Gid:\t5\t5\t5\t5\nUid:\t1\t2\t2\t2\n", false, -1, -1, -1, -1},
        {"space instead of tab", "Uid: 1 2 2 2\nGid: 1 2 2 2\n", false, -1, -1, -1, -1},
        {"garbage numbers", "Uid:\tx\ty\nGid:\t1\t2\n", false, -1, -1, -1, -1},
        {"name with Uid in it", "Name:\tUid:\nUid:\t7\t8\t8\t8\nGid:\t9\t10\t10\t10\n", true, 7, 8, 9, 10},
    };
    for (const Case& c : cases) {
        int uid = -1, euid = -1, gid = -1, egid = -1;
        EXPECT_EQ(CProcOs::ParseStatusIds(c.text, uid, euid, gid, egid), c.ok) << c.name;
        EXPECT_EQ(uid, c.uid) << c.name;
        EXPECT_EQ(euid, c.euid) << c.name;
        EXPECT_EQ(gid, c.gid) << c.name;
        EXPECT_EQ(egid, c.egid) << c.name;
    }
}

TEST(ProcText, TtyDriverLines)
{
    struct Case {
        const char* line;
        bool ok;
        const char* name;
        unsigned major, first, last;
    };
    // The columns are driver, device path, major, minor or minor range, and type. The name is the
    // path without "/dev/", so "/dev/vc/0" gives "vc/0", and a single minor is stored as a range
    // with equal ends. Paths outside /dev, paths with a %d pattern and a major of 70000 are
    // refused.
    const Case cases[] = {
        {"/dev/tty             /dev/tty        5       0 system:/dev/tty", true, "tty", 5, 0, 0},
        {"serial               /dev/ttyS       4 64-111 serial", true, "ttyS", 4, 64, 111},
        {"serial               /dev/ttyS       4      64 serial", true, "ttyS", 4, 64, 64},
        {"pty_slave            /dev/pts      136 0-1048575 pty:slave", true, "pts", 136, 0, 1048575},
        {"/dev/vc/0            /dev/vc/0       4       0 system:vtmaster", true, "vc/0", 4, 0, 0},
        {"usbserial            /dev/ttyUSB%d 188 0-511 serial", false, "", 0, 0, 0},
        {"", false, "", 0, 0, 0},
        {"nodev                tty 4 1-63 console", false, "", 0, 0, 0},
        {"short                /dev/ttyX", false, "", 0, 0, 0},
        {"nomajor              /dev/ttyX  x 1-2 console", false, "", 0, 0, 0},
        {"nominor              /dev/ttyX  7 console", false, "", 0, 0, 0},
        {"bigmajor             /dev/ttyX  70000 1 console", false, "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        tty_info info;
        EXPECT_EQ(CProcOs::ParseTTyDriverLine(c.line, info), c.ok) << c.line;
        // For refused lines only the return value is checked; the zeros in those rows are fillers.
        if (c.ok) {
            EXPECT_EQ(info.name, c.name) << c.line;
            EXPECT_EQ(info.major, c.major) << c.line;
            EXPECT_EQ(info.minorFirst, c.first) << c.line;
            EXPECT_EQ(info.minorLast, c.last) << c.line;
        }
    }
}

// Packs the numbers as the tty field of stat does: the low 8 bits of the minor at bit 0, the major
// at bit 8, the rest of the minor from bit 20. For 136 and 70000 (0x11170) that is 0x70, 0x8800
// and 0x11100000, together 0x11108870. The major must not exceed 4095, or it would run into the
// high minor bits.
int TtyNr(unsigned major, unsigned minor)
{
    return static_cast<int>((minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12));
}

TEST(ProcText, TtyNumberEncoding)
{
    EXPECT_EQ(CProcOs::TtyMajor(TtyNr(136, 3)), 136u);
    EXPECT_EQ(CProcOs::TtyMinor(TtyNr(136, 3)), 3u);
    EXPECT_EQ(CProcOs::TtyMajor(TtyNr(136, 70000)), 136u);
    EXPECT_EQ(CProcOs::TtyMinor(TtyNr(136, 70000)), 70000u);
    // 4095 fills all 12 major bits, so a mask that is too narrow would show here.
    EXPECT_EQ(CProcOs::TtyMajor(TtyNr(4095, 1)), 4095u);
}

TEST(ProcText, WellKnownMajors)
{
    struct Case {
        unsigned major, minor;
        const char* path;  // nullptr: no name
    };
    // Some names need arithmetic. Majors 136 to 143 continue one count of 256 each, so 137:2 is
    // 256 + 2 = 258 and 143:0 is 7 * 256 = 1792. Under major 3 the high four bits of the minor
    // pick a letter counted from p and the low four are a hex digit: 0x2A is r and a. Major 204 is
    // split into ranges that mostly restart at 0, but ttyIOC keeps the minor itself as its number.
    // Two majors may share a name, as 22 and 23 do.
    const Case cases[] = {
        {4, 64, "/dev/ttyS0"},      {4, 1, "/dev/tty1"},          {4, 63, "/dev/tty63"},
        {4, 70, "/dev/ttyS6"},      {3, 0x2A, "/dev/ttyra"},      {3, 0, "/dev/ttyp0"},
        {3, 0xFF, "/dev/ttyef"},    {3, 256, nullptr},            {136, 3, "/dev/pts/3"},
        {136, 300, "/dev/pts/300"}, {137, 2, "/dev/pts/258"},     {143, 0, "/dev/pts/1792"},
        {156, 1, "/dev/ttySR257"},  {154, 1, "/dev/ttySR1"},      {188, 5, "/dev/ttyUSB5"},
        {204, 0, "/dev/ttyLU0"},    {204, 4, "/dev/ttyFB0"},      {204, 84, "/dev/ttyIOC84"},
        {204, 115, "/dev/ttyIOC115"}, {204, 116, "/dev/ttySIOC0"}, {204, 191, "/dev/ttyxvc0"},
        {204, 205, "/dev/ttySC1"},  {204, 211, "/dev/ttyMAX3"},   {204, 212, nullptr},
        {22, 2, "/dev/ttyD2"},      {23, 2, "/dev/ttyD2"},        {78, 1, "/dev/ttyM1"},
        {112, 1, "/dev/ttyM1"},     {227, 4, "/dev/3270/tty4"},   {229, 4, "/dev/iseries/vtty4"},
        {256, 9, "/dev/ttyEQ9"},    {5, 0, nullptr},              {1, 3, nullptr},
    };
    for (const Case& c : cases) {
        std::string path = "untouched";
        bool ok = CProcOs::WellKnownTtyName(TtyNr(c.major, c.minor), path);
        if (c.path == nullptr) {
            EXPECT_FALSE(ok) << c.major << ":" << c.minor;
            // A number without a name must leave the caller's path alone.
            EXPECT_EQ(path, "untouched");
        } else {
            EXPECT_TRUE(ok) << c.major << ":" << c.minor;
            EXPECT_EQ(path, c.path) << c.major << ":" << c.minor;
        }
    }
}

TEST(ProcText, KernelReleases)
{
    struct Case {
        const char* release;
        const char* machine;
        bool ok;
    };
    // Versions compare as numbers, not text: 3.10.0 passes although "10" sorts before "8". Three
    // numeric parts are required, which is why "6.1" fails while "6.1.0-13-amd64" passes, and a
    // 32-bit machine fails whatever its release.
    const Case cases[] = {
        {"3.8.0", "x86_64", true},          {"3.7.10", "x86_64", false},
        {"6.1", "x86_64", false},           {"6.1.0-13-amd64", "x86_64", true},
        {"3.10.0-1160.el7", "aarch64", true}, {"5.10.0", "i686", false},
        {"4.x.1", "x86_64", false},         {"", "x86_64", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CProcOs::KernelSupportsDocker(c.release, c.machine), c.ok) << c.release << " " << c.machine;
    }
}

TEST(ProcText, PermissionText)
{
    EXPECT_EQ(CProcOs::PermText(0755), "rwxr-xr-x");
    EXPECT_EQ(CProcOs::PermText(0644), "rw-r--r--");
    // The setuid bit shows as s in the first character, in place of the owner's r.
    EXPECT_EQ(CProcOs::PermText(04755), "srwxr-xr-x");
    // The file type bits above the permissions are ignored, so a raw st_mode can be passed.
    EXPECT_EQ(CProcOs::PermText(0100600), "rw-------");
    EXPECT_EQ(CProcOs::PermText(0), "---------");
}

TEST(ProcText, FileNameOf)
{
    EXPECT_EQ(CProcOs::FileNameOf("/usr/bin/sleep"), "sleep");
    EXPECT_EQ(CProcOs::FileNameOf("sleep"), "sleep");
    // The name is what follows the last slash, so a trailing slash leaves nothing.
    EXPECT_EQ(CProcOs::FileNameOf("/usr/bin/"), "");
    EXPECT_EQ(CProcOs::FileNameOf(""), "");
}

TEST(ProcText, StartTimeFromTicks)
{
    // These are the live values other tests in this program may rely on. The checks below use
    // EXPECT, not ASSERT, so a failure still reaches the lines that restore them.
    uint64_t boot = CProcOs::m_ulBootTime, rate = CProcOs::m_ulClockRate;
    CProcOs::m_ulBootTime = 1000000;
    CProcOs::m_ulClockRate = 100;
    // 250 ticks at 100 a second are 2.5 seconds, and the half is dropped.
    EXPECT_EQ(CProcOs::GetStartTime(250), 1000002u);
    EXPECT_EQ(CProcOs::GetStartTime(0), 1000000u);
    CProcOs::m_ulClockRate = 0;  // never initialised: unknown, not a crash
    EXPECT_EQ(CProcOs::GetStartTime(250), 0u);
    CProcOs::m_ulBootTime = boot;
    CProcOs::m_ulClockRate = rate;
}

}  // namespace
