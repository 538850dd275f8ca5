// What reaches a terminal: hostile bytes in command lines, columns that fit
// their content, and no work the answer does not need.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "support/ChildProcess.h"

using namespace tooltest;

namespace {

// One hostile or harmless byte sequence and what must become of it on the two ways out. The raw
// bytes go into a real process's command line, so the kernel and the tool's own reading are part
// of each check.
struct Bytes {
    const char* what;
    std::string raw;
    std::string text;  // as ps, show and watch print it
    std::string json;  // the string JSON decodes to (U+FFFD for what is not UTF-8)
};

// U+FFFD, the replacement character, in UTF-8.
const std::string kBad = "\xEF\xBF\xBD";

// A shell that stays with its command line and starts nothing that could
// outlive it: it stops itself (SIGKILL still ends it).
const char* const kStopped = "kill -STOP $$; true";

// Every case goes into one argument as "<N[bytes]>", N its index.
const std::vector<Bytes>& Cases()
{
    static const std::vector<Bytes> cases = {
        {"ESC", "\x1b", "?", "\x1b"},
        {"DEL", "\x7f", "?", "\x7f"},
        {"C1 CSI", "\xc2\x9b", "?", "\xc2\x9b"},
        {"C1 OSC", "\xc2\x9d", "?", "\xc2\x9d"},
        {"C1 NEL", "\xc2\x85", "?", "\xc2\x85"},
        {"C1 last", "\xc2\x9f", "?", "\xc2\x9f"},
        {"overlong ESC", "\xc0\x9b", "??", kBad + kBad},
        {"overlong 3-byte CSI", "\xe0\x82\x9b", "???", kBad + kBad + kBad},
        {"overlong 4-byte", "\xf0\x80\x80\xaf", "????", kBad + kBad + kBad + kBad},
        {"surrogate", "\xed\xa0\x80", "???", kBad + kBad + kBad},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "????", kBad + kBad + kBad + kBad},
        {"5-byte form", "\xf8\x88\x80\x80\x80", "?????", kBad + kBad + kBad + kBad + kBad},
        {"stray continuation", "\x80", "?", kBad},
        {"invalid lead", "\xff", "?", kBad},
        {"cut sequence", "\xe2\x82", "??", kBad + kBad},
        {"NBSP stays", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
        {"e acute stays", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
        {"euro stays", "\xe2\x82\xac", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"U+10FFFF stays", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    };
    return cases;
}

std::string Argument(bool text)
{
    std::string a;
    for (size_t i = 0; i < Cases().size(); ++i) {
        const Bytes& b = Cases()[i];
        a += "<" + std::to_string(i) + "[" + (text ? b.text : b.raw) + "]>";
    }
    return a;
}

std::string JsonArgument()
{
    std::string a;
    for (size_t i = 0; i < Cases().size(); ++i) {
        a += "<" + std::to_string(i) + "[" + Cases()[i].json + "]>";
    }
    return a;
}

// Which cases a printed line gets wrong (all when the argument is not there).
void ExpectCases(const std::string& line, const std::string& where)
{
    for (size_t i = 0; i < Cases().size(); ++i) {
        const Bytes& b = Cases()[i];
        // Cases are looked for one by one rather than as one long string, so a failure names the
        // sequence that went wrong.
        std::string want = "<" + std::to_string(i) + "[" + b.text + "]>";
        EXPECT_NE(line.find(want), std::string::npos) << where << ": " << b.what;
    }
    // unsigned, because bytes from 0x80 up would be negative as a signed char and fail the range
    // test. C1 controls cannot be caught here: 0x82, for one, is also a legitimate byte inside the
    // euro sign. The case texts above cover them.
    for (unsigned char c : line) {
        EXPECT_TRUE(c >= 0x20 && c != 0x7f) << where << ": a control byte went out";
        // One report for a line is enough; the rest of the bytes would only repeat it.
        if (c < 0x20 || c == 0x7f) {
            break;
        }
    }
}

// Finds the output line that has this pid as its first field after the prefix, or returns an empty
// string, on which the callers' checks then fail.
std::string LineOf(const std::string& out, pid_t pid, const std::string& prefix = "")
{
    for (const std::string& line : Lines(out)) {
        std::istringstream in(line.substr(prefix.size()));
        long p = 0;
        // The pid is compared as a number, so 123 does not match a row for 1234, and leading
        // spaces do not matter. A header line does not parse as a number and is passed over.
        if (line.compare(0, prefix.size(), prefix) == 0 && in >> p && p == pid) {
            return line;
        }
    }
    return "";
}

TEST(ToolOutput, HostileBytesPrintAsQuestionMarksInPsShowAndWatch)
{
    // A shell that stops itself (no child to outlive it), the bytes in its $0.
    ChildProcess sh({"/bin/sh", "-c", kStopped, Argument(false)});
    // Until the exec has happened the child still has this program's command line, and ps or show
    // would read that instead.
    ASSERT_TRUE(sh.WaitExec());
    const std::string pid = std::to_string(sh.Pid());

    // ps cuts its lines at COLUMNS; a very wide one keeps the last cases in the row.
    ToolRun ps = RunTool({"ps", "--no-containers"}, {}, {"COLUMNS=100000"});
    ASSERT_EQ(ps.status, 0) << ps.err;
    ExpectCases(LineOf(ps.out, sh.Pid()), "ps");

    ToolRun show = RunTool({"show", pid, "--no-containers"});
    ASSERT_EQ(show.status, 0) << show.err;
    std::string cmdline;
    for (const std::string& line : Lines(show.out)) {
        if (line.rfind("  cmdline:", 0) == 0) {
            cmdline = line;
        }
    }
    ExpectCases(cmdline, "show");

    // JSON carries the code points (escaped: the line is ASCII), and U+FFFD
    // for what was not UTF-8.
    ToolRun json = RunTool({"show", pid, "--json", "--no-containers"});
    ASSERT_EQ(json.status, 0) << json.err;
    // With escapes, everything but the line end must be printable ASCII, so no byte of the
    // argument reaches a terminal raw in this form either.
    for (unsigned char c : json.out) {
        ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "not ASCII: " << static_cast<int>(c);
    }
    std::vector<Json::Value> one = JsonLines(json.out);
    ASSERT_EQ(one.size(), 1u);
    // The decoded string is compared whole: the arguments joined by single spaces, with nothing
    // dropped or cut.
    EXPECT_EQ(one[0]["cmdline"].asString(), std::string("/bin/sh -c ") + kStopped + " " + JsonArgument());
}

TEST(ToolOutput, WatchPrintsHostileBytesAsQuestionMarks)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "watch needs root";
    }
    ToolProcess tool({"watch", "--no-containers"});
    // The shell may start only once watch is listening; an exec before that would never be
    // printed.
    ASSERT_TRUE(tool.WaitSubscribed(20000)) << tool.Stderr();
    ChildProcess sh({"/bin/sh", "-c", kStopped, Argument(false)});
    ASSERT_TRUE(sh.WaitExec());
    std::string line;
    std::string mine;
    // Other processes' events come in between, so lines are read until ours turns up, ReadLine
    // gives up, or the count runs out on a busy host.
    for (int i = 0; i < 100000 && mine.empty() && tool.ReadLine(line, 30000); ++i) {
        // LineOf serves as a test of a single line here: it returns the line itself when the pid
        // fits. The argument's first case must be there as well, so no other line for this pid is
        // taken.
        if (LineOf(line, sh.Pid(), "exec ") == line && line.find("<0[") != std::string::npos) {
            mine = line;
        }
    }
    ASSERT_FALSE(mine.empty()) << "no exec line for the shell";
    ExpectCases(mine, "watch");
    // An interrupt is the normal way to end watch, so it must exit with 0.
    EXPECT_EQ(tool.Interrupt(), 0);
}

TEST(ToolOutput, ColumnsFitTheirContentAndTheHeaderIsCutLikeTheRows)
{
    // A process with a known command line, so that one row can be checked for where its command
    // starts.
    ChildProcess sh({"/bin/sh", "-c", kStopped, "procmng-tool-columns"});
    ASSERT_TRUE(sh.WaitExec());
    ToolRun wide = RunTool({"ps", "--no-containers"}, {}, {"COLUMNS=100000"});
    ASSERT_EQ(wide.status, 0) << wide.err;
    std::vector<std::string> lines = Lines(wide.out);
    ASSERT_GT(lines.size(), 2u);
    const std::string& header = lines[0];
    // Column positions are taken from the header, and the rows are then held against them.
    const size_t user = header.find("USER");
    const size_t tty = header.find("TTY");
    const size_t command = header.find("COMMAND");
    ASSERT_NE(user, std::string::npos) << header;
    size_t widestPid = 0;
    size_t widestUser = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        std::string pid, name;
        in >> pid >> name;
        widestPid = std::max(widestPid, pid.size());
        widestUser = std::max(widestUser, name.size());
        // Each row's cells start under their headers.
        EXPECT_EQ(lines[i].compare(user, name.size(), name), 0) << header << "\n" << lines[i];
        // Even the widest pid must leave a blank before the user name.
        EXPECT_EQ(lines[i][user - 1], ' ') << lines[i];
    }
    // As wide as the widest cell, not wider: one space between columns.
    EXPECT_EQ(user, std::max<size_t>(widestPid, 3) + 1) << header;
    EXPECT_EQ(tty, user + std::max<size_t>(widestUser, 4) + 1) << header;
    std::string ours = LineOf(wide.out, sh.Pid());
    // The command (below its tree indent) starts in the COMMAND column.
    EXPECT_NE(ours.find("/bin/sh -c kill", command), std::string::npos) << header << "\n" << ours;
    // Between the column's start and the command only spaces, backslashes and underscores may
    // stand, the characters the tree is drawn with. Anything else there would be a neighbouring
    // cell running over.
    EXPECT_EQ(ours.find_first_not_of(" \\_", command), ours.find("/bin/sh -c kill"))
        << header << "\n" << ours;

    ToolRun narrow = RunTool({"ps", "--no-containers"}, {}, {"COLUMNS=12"});
    ASSERT_EQ(narrow.status, 0) << narrow.err;
    std::vector<std::string> cut = Lines(narrow.out);
    ASSERT_FALSE(cut.empty());
    // The narrow header must be the wide one's first 12 characters: a smaller terminal cuts the
    // line and does not lay the columns out anew.
    EXPECT_EQ(cut[0], header.substr(0, 12));
    for (const std::string& l : cut) {
        EXPECT_LE(l.size(), 12u) << l;
    }
}

TEST(ToolOutput, ContainersWithoutARuntimeTakesNoSnapshot)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the container side needs root";
    }
    if (system("pgrep -x kubelet >/dev/null") == 0) {
        GTEST_SKIP() << "a kubelet names a runtime on this host";
    }
    const std::string log = "/tmp/procmng-tool-nosnap-" + std::to_string(getpid()) + ".log";
    struct Unlink {
        std::string path;
        ~Unlink() { unlink(path.c_str()); }
    } cleanup{log};
    const std::string none = "/nonexistent-procmng-tool/sock";
    for (const char* command : {"containers", "ps"}) {
        // containers runs first and ps second; with a fresh file each time, the marker can only
        // come from the run being checked.
        unlink(log.c_str());
        // Every engine is pointed at a path that does not exist, so engines running on this host
        // cannot answer and give containers a reason to take a snapshot.
        ToolRun r = RunTool({command, "--json", "--log-level=4", "--log-file=" + log,
                             "--docker-socket=" + none, "--podman-socket=" + none,
                             "--containerd-socket=" + none});
        ASSERT_EQ(r.status, 0) << r.err;
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        // ps is the control: the same line is there when a snapshot is taken.
        bool snapshot = text.str().find("on start init proc snap.") != std::string::npos;
        EXPECT_EQ(snapshot, std::string(command) == "ps") << command;
        // Each socket asked for and unusable is named once, on one line.
        for (const char* option : {"--docker-socket", "--podman-socket", "--containerd-socket"}) {
            std::string said = std::string("procmng: ") + option + " " + none +
                               ": No such file or directory\n";
            EXPECT_NE(r.err.find(said), std::string::npos) << command << ": " << r.err;
        }
    }
}

TEST(ToolOutput, AnUnusableSocketIsSaidInOneLine)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the container side needs root";
    }
    // A socket nobody listens on, and a file that is not a socket.
    const std::string dir = "/tmp/procmng-tool-sock-" + std::to_string(getpid());
    // bind creates the socket file and it stays when python exits. As nothing listens on it,
    // connecting is refused, which differs from a path that is absent or names a plain file.
    ASSERT_EQ(system(("mkdir -p " + dir + " && python3 -c \"import socket; s=socket.socket(socket.AF_UNIX); s.bind('" +
                      dir + "/dead.sock')\" && touch " + dir + "/plain")
                         .c_str()),
              0);
    struct Remove {
        std::string d;
        // The negation uses the result of system, which a cast to void alone does not always do
        // for the compiler's warning.
        ~Remove() { (void)!system(("rm -rf " + d).c_str()); }
    } cleanup{dir};
    struct Case {
        std::string option;
        std::string path;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"--docker-socket", dir + "/dead.sock", "cannot connect: Connection refused"},
        {"--podman-socket", dir + "/plain", "not a socket"},
        {"--containerd-socket", dir + "/missing", "No such file or directory"},
    };
    for (const Case& c : cases) {
        ToolRun r = RunTool({"containers", c.option + "=" + c.path});
        // A socket that cannot be used is reported but does not make the command fail.
        EXPECT_EQ(r.status, 0) << r.err;
        std::string said = "procmng: " + c.option + " " + c.path + ": " + c.why;
        size_t lines = 0;
        for (const std::string& l : Lines(r.err)) {
            // Only lines naming this option count, since the other engines may have something to
            // say too. The one that does must match to the last character, so nothing may follow
            // the reason.
            lines += l.find(c.option) != std::string::npos ? 1 : 0;
            if (l.find(c.option) != std::string::npos) {
                EXPECT_EQ(l, said);
            }
        }
        EXPECT_EQ(lines, 1u) << r.err;
    }
}

// Children that only wait to be killed. They share this program's memory
// (CLONE_VM): a fork would copy its page tables thousands of times.
__attribute__((no_sanitize("address", "undefined"))) int PauseForever(void*)
{
    for (;;) {
        // pause returns after a handled signal, so the loop goes back to waiting; leaving the
        // function would end the child.
        syscall(SYS_pause);
    }
    return 0;
}

// Holds n child processes for its lifetime. Each runs on its own slice of m_stacks in the shared
// memory, so that buffer must neither move nor be freed while a child lives.
class Sleepers {
public:
    explicit Sleepers(size_t n) : m_stacks(n * kStack)
    {
        for (size_t i = 0; i < n; ++i) {
            // Stacks grow downwards, so a child is given the end of its slice: child 0 starts at
            // offset 16384 and uses the bytes below it.
            char* top = m_stacks.data() + (i + 1) * kStack;
            // Without CLONE_THREAD each child is a process of its own with this one as parent, and
            // SIGCHLD as its exit signal lets plain waitpid collect it.
            pid_t pid = clone(PauseForever, top, CLONE_VM | SIGCHLD, nullptr);
            if (pid < 0) {
                // At a process limit the object keeps what it has; the user compares the number of
                // pids with what was asked for.
                break;
            }
            m_pids.push_back(pid);
        }
    }
    ~Sleepers()
    {
        // All are killed before any is waited for, so they can die side by side. The waiting has
        // to finish here, because the members are destroyed right after this body and a living
        // child would lose its stack.
        for (pid_t p : m_pids) {
            kill(p, SIGKILL);
        }
        for (pid_t p : m_pids) {
            waitpid(p, nullptr, 0);
        }
    }
    const std::vector<pid_t>& Pids() const { return m_pids; }

private:
    static constexpr size_t kStack = 16384;
    // Sized once in the constructor. For the 4296 children below it takes about 67 MiB.
    std::vector<char> m_stacks;
    std::vector<pid_t> m_pids;
};

TEST(ToolOutput, PsListsEveryProcessBeyondTheSnapshotsBound)
{
    const size_t kKeeps = 4096;  // the snapshot's bound
    // The children alone exceed the bound by 200, so at least that many processes fall outside the
    // snapshot, whatever else runs on the host.
    Sleepers many(kKeeps + 200);
    ASSERT_EQ(many.Pids().size(), kKeeps + 200) << "could not fork enough children";
    ToolRun r = RunTool({"ps", "--json", "--no-containers"});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    std::vector<Json::Value> procs = JsonLines(r.out);
    std::set<pid_t> listed;
    size_t beyond = 0;
    for (const Json::Value& p : procs) {
        listed.insert(p["pid"].asInt());
        // A process with snapshot false was read without the snapshot. A member that is absent
        // reads as null and counts the same way.
        beyond += p["snapshot"].asBool() ? 0 : 1;
    }
    size_t missing = 0;
    for (pid_t p : many.Pids()) {
        missing += listed.count(p) == 0 ? 1 : 0;
    }
    EXPECT_EQ(missing, 0u) << "of " << many.Pids().size() << " children";
    // A lower bound only, since the host's other processes take up room in the snapshot too.
    EXPECT_GE(beyond, 200u);
    // The stderr note gives the count it read that way.
    EXPECT_NE(r.err.find("procmng: " + std::to_string(beyond) + " processes beyond the snapshot's"),
              std::string::npos)
        << r.err << " (" << beyond << " lines with snapshot false)";
    // A process read that way still carries what the /proc readers give.
    for (const Json::Value& p : procs) {
        // The child started last is the one looked at, and its fields are checked only if it was
        // left out of the snapshot.
        if (!p["snapshot"].asBool() && p["pid"].asInt() == many.Pids().back()) {
            EXPECT_EQ(p["ppid"].asInt(), getpid()) << Compact(p);
            EXPECT_EQ(p["uid"].asInt(), static_cast<int>(getuid())) << Compact(p);
            // The children share this program's memory, arguments included, so their command line
            // is that of the test program.
            EXPECT_NE(p["cmdline"].asString().find("test_tool"), std::string::npos) << Compact(p);
        }
    }

    ToolRun text = RunTool({"ps", "--no-containers"}, {}, {"COLUMNS=300"});
    ASSERT_EQ(text.status, 0);
    // The text form must reach beyond the bound as well, not just the JSON one.
    EXPECT_FALSE(LineOf(text.out, many.Pids().back()).empty()) << "text ps lacks the last child";
}

}  // namespace
