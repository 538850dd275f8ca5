// End-to-end tests of the procmng binary against the live host.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "support/ChildProcess.h"

using namespace tooltest;

namespace {

// Code points of a line (what a terminal shows, for the text we print).
size_t Columns(const std::string& s)
{
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a character counts once,
    // at its first byte. For the bytes C3 A9, C3 & C0 is C0 and counts, while A9 & C0 is 80 and
    // does not, which gives 1.
    size_t n = 0;
    for (unsigned char c : s) {
        n += (c & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

// A shell parent (with a command line we choose) whose child is a sleep.
struct ShellWithChild {
    // Construction does not throw or assert on failure; it leaves ready false, so a test has to
    // check ready before it uses child.
    explicit ShellWithChild(const std::vector<std::string>& argv) : shell(argv)
    {
        // pgrep is polled after the shell's own exec, and it matches on the process name. A forked
        // child still named sh is therefore not taken: once child is set, the sleep has really
        // been exec'd and its command line can be compared.
        ready = shell.WaitExec() && ChildProcess::WaitFor([&]() {
            std::string cmd = "pgrep -P " + std::to_string(shell.Pid()) + " sleep";
            FILE* p = popen(cmd.c_str(), "r");
            if (p == nullptr) {
                return false;
            }
            int v = 0;
            // When pgrep prints nothing, fscanf returns EOF and v stays 0. That round counts as
            // "not yet" and the wait goes on.
            bool ok = fscanf(p, "%d", &v) == 1;
            pclose(p);
            child = v;
            return ok && v > 0;
        });
    }
    ~ShellWithChild()
    {
        // The guard matters because child stays 0 when no sleep was found, and kill(0, SIGKILL)
        // would hit the test's whole process group.
        if (child > 0) {
            kill(child, SIGKILL);  // no orphan keeps a test's output open
        }
    }
    ChildProcess shell;
    pid_t child = 0;
    bool ready = false;
};

// Runs the tool once per bad command line and holds it to one contract: status 2, nothing on
// stdout, and a single stderr line that contains the expected text.
TEST(Tool, UsageErrorsExitTwoWithOneLineNamingTheMistake)
{
    struct Case {
        std::vector<std::string> args;
        // Text the error line has to contain. It need not be an argument that was given: a missing
        // pid expects "pid", --count on ps expects "watch", and a --cri-dir that is a directory
        // without the library expects "libcri.so".
        std::string named;
    };
    const std::vector<Case> cases = {
        {{"frobnicate"}, "frobnicate"},
        {{"ps", "--bogus"}, "--bogus"},
        {{"show"}, "pid"},
        {{"show", "abc"}, "abc"},
        {{"show", "0"}, "'0'"},
        {{"ps", "--log-level", "9"}, "--log-level"},
        {{"ps", "--log-level"}, "--log-level"},
        {{"watch", "--count"}, "--count"},
        {{"watch", "--seconds", "-1"}, "--seconds"},
        {{"ps", "--count", "3"}, "watch"},
        {{"ps", "extra"}, "extra"},
        {{"ps", "--cri-dir", "/nonexistent-procmng-tool"}, "not a directory"},
        {{"ps", "--cri-dir", "/proc/self"}, "libcri.so"},
        {{"ps", "--log-file", "/nonexistent-procmng-tool/x.log"}, "--log-file"},
        {{"ps", "--docker-socket"}, "--docker-socket"},
    };
    for (const Case& c : cases) {
        ToolRun r = RunTool(c.args);
        // Label for failure messages. A row may hold a single word, as "frobnicate" does, so
        // args[1] is read only when it exists.
        std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(r.status, 2) << what;
        EXPECT_TRUE(r.out.empty()) << what << ": usage errors print on stderr only";
        EXPECT_EQ(Lines(r.err).size(), 1u) << what << ": " << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << what << ": " << r.err;
    }
}

// A pid that does not exist turns the status into 1, not the 2 of a usage error, and the remaining
// pids are still printed.
TEST(Tool, ShowSaysWhichPidDoesNotExistAndStillShowsTheOthers)
{
    ToolRun r = RunTool({"show", "4194303", std::to_string(getpid()), "--json", "--no-containers"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no process 4194303"), std::string::npos) << r.err;
    std::vector<Json::Value> one = JsonLines(r.out);
    // The missing pid must add no JSON object of its own. The assertion also guards the one[0]
    // below.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["pid"].asInt(), getpid());
}

TEST(Tool, PsAndShowKnowAChildWithItsParentAndChain)
{
    // The "& wait" keeps the shell alive as the parent. Given sleep as its sole command, a shell
    // may exec it in its own place, and there would be no parent and child to look at. The odd
    // duration makes the command line easy to tell from other sleeps.
    ShellWithChild p({"/bin/sh", "-c", "sleep 3617.25 & wait"});
    ASSERT_TRUE(p.ready);

    ToolRun ps = RunTool({"ps", "--json", "--no-containers"});
    ASSERT_EQ(ps.status, 0) << ps.err;
    std::vector<Json::Value> procs = JsonLines(ps.out);
    const Json::Value* c = FindPid(procs, p.child);
    ASSERT_NE(c, nullptr) << "the child is missing from ps --json";
    EXPECT_EQ((*c)["ppid"].asInt(), p.shell.Pid());
    EXPECT_EQ((*c)["cmdline"].asString(), "sleep 3617.25");
    // Pid 1 must be listed too, so the snapshot covers the host and not just the test's own
    // processes.
    EXPECT_NE(FindPid(procs, 1), nullptr);

    ToolRun show = RunTool({"show", std::to_string(p.child), "--json", "--no-containers"});
    ASSERT_EQ(show.status, 0) << show.err;
    std::vector<Json::Value> one = JsonLines(show.out);
    ASSERT_EQ(one.size(), 1u);
    // In "sleep 3617.25" the word sleep takes bytes 0 to 4, the space is byte 5 and the number
    // takes bytes 6 to 12, hence the cmd_index expected below.
    const Json::Value& s = one[0];
    EXPECT_EQ(s["pid"].asInt(), p.child);
    EXPECT_NE(s["path"].asString().find("sleep"), std::string::npos) << s["path"];
    // First and last byte of each argument, as numbers.
    EXPECT_EQ(Compact(s["cmd_index"]), "[0,4,6,12]");
    // The chain: the child first, then its shell parent, up to the service process.
    ASSERT_TRUE(s["cmd_chain"].isArray() && s["cmd_chain"].size() >= 2) << s["cmd_chain"];
    EXPECT_EQ(s["cmd_chain"][0]["pid"].asInt(), p.child);
    EXPECT_EQ(s["cmd_chain"][0]["cmdline"].asString(), "sleep 3617.25");
    EXPECT_EQ(s["cmd_chain"][1]["pid"].asInt(), p.shell.Pid());
    // The library's own text of the chain, byte for byte.
    std::string chain = s["cmd_chain_text"].asString();
    std::string self = "{\"" + std::to_string(p.child) + "\":\"sleep 3617.25\"}";
    // rfind with position 0 is a prefix test. For a child with pid 812 the text has to begin with
    // [{"812":"sleep 3617.25"}.
    EXPECT_EQ(chain.rfind("[" + self, 0), 0u) << chain;
    EXPECT_NE(chain.find("\"" + std::to_string(p.shell.Pid()) + "\":\"/bin/sh -c"),
              std::string::npos)
        << chain;
    // parent_chain starts at the parent, unlike cmd_chain, whose entry 0 is the process itself.
    EXPECT_EQ(s["parent_chain"][0].asInt(), p.shell.Pid());
    EXPECT_EQ(s["uid"].asInt(), static_cast<int>(getuid()));
    EXPECT_FALSE(s["user"].asString().empty());
    EXPECT_FALSE(s["start_time"].asString().empty());
    EXPECT_FALSE(s["file_mode"].asString().empty());
}

// Runs the tree twice, first with no COLUMNS setting added and then with 60. The width is checked
// in the second pass, the names and the indentation in the first.
TEST(Tool, PsTextIsATreeWithOneLinePerProcessCutToTheWidth)
{
    // The shell's own name ($0) holds a newline and an escape: one line still.
    ShellWithChild p({"/bin/sh", "-c", "sleep 3619.75 & wait", "procmng\ntool\x1b[2Jname"});
    ASSERT_TRUE(p.ready);
    for (const std::string columns : {"", "60"}) {
        // The second argument is a command prefix, empty here, and the third holds environment
        // settings for the tool.
        ToolRun r = RunTool({"tree", "--no-containers"}, {},
                            columns.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{"COLUMNS=" + columns});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = Lines(r.out);
        int shellLine = -1;
        int childLine = -1;
        for (size_t i = 0; i < lines.size(); ++i) {
            std::istringstream in(lines[i]);
            long pid = 0;
            // Lines that do not start with a number, such as a heading, are passed over. The tail
            // of a name broken at its newline would be passed over as well, but then the search
            // for the full name further down fails.
            if (!(in >> pid)) {
                continue;
            }
            if (pid == p.shell.Pid()) {
                EXPECT_EQ(shellLine, -1) << "two lines for the shell";
                shellLine = static_cast<int>(i);
            } else if (pid == p.child) {
                childLine = static_cast<int>(i);
            }
            if (!columns.empty()) {
                // Counted in code points, because a byte count would overstate a line that holds
                // multi-byte characters.
                EXPECT_LE(Columns(lines[i]), 60u) << lines[i];
            }
        }
        ASSERT_GE(shellLine, 0) << r.out;
        // Also fails when the child was not found, since childLine is then still -1.
        ASSERT_GT(childLine, shellLine) << "the child comes below its parent";
        // Cut to 60 columns, a line may lose the text searched for here, so these checks are kept
        // to the pass without a set width.
        if (columns.empty()) {
            const std::string& sh = lines[shellLine];
            // The newline and the escape byte each become one question mark, while the printable
            // "[2J" after the escape stays.
            EXPECT_NE(sh.find("procmng?tool?[2Jname"), std::string::npos) << sh;
            // The child sits one level deeper than its parent.
            size_t shAt = sh.find("/bin/sh");
            size_t childAt = lines[childLine].find("sleep 3619.75");
            ASSERT_NE(shAt, std::string::npos);
            ASSERT_NE(childAt, std::string::npos);
            EXPECT_GT(childAt, shAt);
            EXPECT_NE(lines[childLine].find("\\_ sleep"), std::string::npos) << lines[childLine];
        }
    }
}

TEST(Tool, ShowTextGivesTheFieldsInReadingOrder)
{
    ToolRun r = RunTool({"show", std::to_string(getpid()), "--no-containers"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> order = {
        "path:", "name:", "comm:", "cmdline:", "arg offsets:", "ppid:", "parent chain:",
        "cmd chain:", "service:", "session:", "uid:", "euid:", "gid:", "egid:", "tty:",
        "cwd:", "start:", "exe owner:", "exe mode:", "container:"};
    size_t at = 0;
    for (const std::string& label : order) {
        // Searching from the previous hit is what proves the order. The two leading spaces keep
        // "uid:" from matching inside "euid:", and "gid:" inside "egid:".
        size_t next = r.out.find("  " + label, at);
        ASSERT_NE(next, std::string::npos) << label << " missing or out of order:\n" << r.out;
        at = next;
    }
    EXPECT_NE(r.out.find("process " + std::to_string(getpid())), std::string::npos);
}

TEST(Tool, LogGoesToTheLogFileAtTheLevelAskedAndCriDirIsTaken)
{
    const std::string log = "/tmp/procmng-tool-" + std::to_string(getpid()) + ".log";
    // A file left by an earlier run with the same pid could otherwise satisfy the search for the
    // log line.
    unlink(log.c_str());
    // Removes the log even when an ASSERT returns early. It holds a reference, so it has to be
    // declared after log, which then outlives it.
    struct Unlink {
        const std::string& path;
        ~Unlink() { unlink(path.c_str()); }
    } cleanup{log};
    // The tool's own directory serves as --cri-dir. A directory without libcri.so is a usage error
    // with status 2, so status 0 below shows that this one was accepted.
    const std::string appDir = ToolPath().substr(0, ToolPath().rfind('/'));
    ToolRun r = RunTool({"ps", "--json", "--no-containers", "--log-level", "4", "--log-file", log,
                         "--cri-dir", appDir});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text;
    FILE* f = fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, n);
    }
    fclose(f);
    // Level 4 lines of the snapshot land in the file, none on stderr.
    EXPECT_NE(text.find("on start init proc snap."), std::string::npos) << text;
    EXPECT_EQ(r.err.find("init proc snap"), std::string::npos) << r.err;
    // No --log-file this time, so stderr is the place to look: at level 2 no [INFO] line may show
    // up there.
    ToolRun quiet = RunTool({"ps", "--json", "--no-containers", "--log-level", "2"});
    EXPECT_EQ(quiet.err.find("[INFO]"), std::string::npos) << quiet.err;
}

TEST(Tool, WorksWithNoContainerRuntime)
{
    // Sockets where nothing listens: as on a fresh machine without a runtime.
    const std::string none = "/nonexistent-procmng-tool/sock";
    const std::vector<std::string> sockets = {"--docker-socket", none, "--podman-socket", none,
                                              "--containerd-socket", none};
    std::vector<std::string> args = {"containers", "--json"};
    args.insert(args.end(), sockets.begin(), sockets.end());
    ToolRun c = RunTool(args);
    // The containers command exits with 1 when run as nobody, so this status needs a test run as
    // root.
    ASSERT_EQ(c.status, 0) << c.err;
    std::vector<Json::Value> objs = JsonLines(c.out);
    ASSERT_FALSE(objs.empty());
    // The socket asked for is reported even though nothing answers on it.
    EXPECT_EQ(objs[0]["engine_socket"].asString(), none);
    // A kubelet of another test may name a runtime; without one there is none.
    if (system("pgrep -x kubelet >/dev/null") != 0) {
        EXPECT_EQ(objs[0]["work_mode"].asInt(), 0) << c.out;
        EXPECT_EQ(objs[0]["runtime"].asString(), "none");
    }
    // Reuses the same socket options for ps. Without --no-containers the container side stays on,
    // and the process list must still come out.
    args[0] = "ps";
    ToolRun ps = RunTool(args);
    ASSERT_EQ(ps.status, 0) << ps.err;
    EXPECT_NE(FindPid(JsonLines(ps.out), getpid()), nullptr);
}

TEST(Tool, WithoutRootShowsWhatItCanReadAndSaysWhatItSkipped)
{
    std::vector<std::string> nobody = AsNobody();
    if (nobody.empty()) {
        GTEST_SKIP() << "needs root and setpriv to run the tool as nobody";
    }
    // Another user's process: nobody cannot read its cwd or exe, but its ids
    // and their names are in /proc/<pid>/status for everyone.
    ChildProcess other({"setpriv", "--reuid=daemon", "--regid=nogroup", "--clear-groups", "sleep",
                        "3623.5"});
    // setpriv execs sleep in the same process: wait for sleep's argv.
    ASSERT_TRUE(ChildProcess::WaitFor([&]() {
        std::string cmd;
        FILE* f = fopen(("/proc/" + std::to_string(other.Pid()) + "/cmdline").c_str(), "r");
        if (f == nullptr) {
            return false;
        }
        char buf[64] = "";
        size_t n = fread(buf, 1, sizeof(buf) - 1, f);
        fclose(f);
        // Arguments in /proc/<pid>/cmdline are separated by NUL bytes, so the first five bytes are
        // compared. Until the second exec they read "setpr"; waiting for the first exec alone
        // would not be enough.
        return n >= 5 && std::string(buf, 5) == "sleep";
    }));
    ToolRun ps = RunTool({"ps", "--json"}, nobody);
    ASSERT_EQ(ps.status, 0) << ps.err;
    std::vector<Json::Value> procs = JsonLines(ps.out);
    const Json::Value* o = FindPid(procs, other.Pid());
    ASSERT_NE(o, nullptr);
    EXPECT_EQ((*o)["cmdline"].asString(), "sleep 3623.5");
    // These values rest on the host's user database: daemon has to be uid 1 and nogroup gid 65534.
    EXPECT_EQ((*o)["uid"].asInt(), 1) << *o;
    EXPECT_EQ((*o)["user"].asString(), "daemon") << *o;
    EXPECT_EQ((*o)["gid"].asInt(), 65534) << *o;
    EXPECT_EQ((*o)["group"].asString(), "nogroup") << *o;
    EXPECT_FALSE(o->isMember("cwd")) << *o;
    EXPECT_NE(ps.err.find("not root: container side off"), std::string::npos) << ps.err;
    EXPECT_NE(ps.err.find("need root"), std::string::npos) << ps.err;

    ToolRun text = RunTool({"ps"}, nobody, {"COLUMNS=400"});
    ASSERT_EQ(text.status, 0) << text.err;
    bool named = false;
    for (const std::string& line : Lines(text.out)) {
        std::istringstream in(line);
        long pid = 0;
        std::string user;
        // A heading fails the number extraction and is skipped. If the process has no row at all,
        // named stays false and the check after the loop reports it.
        if (in >> pid >> user && pid == other.Pid()) {
            named = user == "daemon";
            EXPECT_TRUE(named) << line;
        }
    }
    EXPECT_TRUE(named) << text.out;

    ToolRun show = RunTool({"show", std::to_string(other.Pid())}, nobody);
    EXPECT_EQ(show.status, 0) << show.err;
    std::map<std::string, std::string> rows;
    for (const std::string& line : Lines(show.out)) {
        size_t colon = line.find(':');
        if (line.rfind("  ", 0) == 0 && colon != std::string::npos) {
            size_t at = line.find_first_not_of(' ', colon + 1);
            // Takes a row apart at its first colon, so a value may contain colons itself. In "
            // uid:   1 (daemon)" the colon is at 5, the key is the 3 characters from 2, and the
            // value starts at 9. A label with nothing after it gives an empty value.
            rows[line.substr(2, colon - 2)] = at == std::string::npos ? "" : line.substr(at);
        }
    }
    EXPECT_EQ(rows["uid"], "1 (daemon)") << show.out;
    EXPECT_EQ(rows["euid"], "1 (daemon)") << show.out;
    EXPECT_EQ(rows["gid"], "65534 (nogroup)") << show.out;
    EXPECT_EQ(rows["cwd"], "not readable") << show.out;
    EXPECT_NE(show.err.find("need root"), std::string::npos) << show.err;

    // Where ps and show give partial output with status 0, containers and watch refuse to run and
    // exit with 1.
    ToolRun containers = RunTool({"containers"}, nobody);
    EXPECT_EQ(containers.status, 1);
    EXPECT_NE(containers.err.find("needs root"), std::string::npos) << containers.err;

    ToolRun watch = RunTool({"watch"}, nobody);
    EXPECT_EQ(watch.status, 1);
    EXPECT_NE(watch.err.find("watch needs root"), std::string::npos) << watch.err;
}

TEST(Tool, WatchReportsAnExecWithinABoundedNumberOfEventsAndStopsOnCtrlC)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "watch needs root";
    }
    ToolProcess tool({"watch", "--json", "--no-containers"});
    // The marker is ours alone: other tests on the machine run the same loop.
    const std::string marker = "procmng-tool-watch-" + std::to_string(getpid());
    // The loop repeats, so an exec missed while the tool is still starting comes round again. The
    // full path /bin/echo is needed because the shell's builtin echo would cause no exec.
    ChildProcess load({"/bin/sh", "-c", "while :; do /bin/echo " + marker +
                                            " >/dev/null; sleep 0.2; done"});
    ASSERT_TRUE(load.WaitExec());
    Json::Value v;
    bool seen = tool.WaitForJson(
        [&](const Json::Value& e) {
            return e["kind"].asString() == "exec" && e["cmdline"].asString() == "/bin/echo " + marker;
        },
        v, 20000, 60000);
    ASSERT_TRUE(seen) << "no exec of the marker among the reported events";
    std::string chain = v["cmd_chain_text"].asString();
    EXPECT_NE(chain.find("/bin/echo " + marker), std::string::npos) << chain;
    EXPECT_NE(chain.find("\"" + std::to_string(load.Pid()) + "\":\"/bin/sh -c"), std::string::npos)
        << chain;
    EXPECT_EQ(v["ppid"].asInt(), load.Pid());
    EXPECT_EQ(v["uid"].asInt(), 0);
    // An interrupt is a normal end with status 0. Stderr is read after it so that what the tool
    // prints while stopping is included.
    EXPECT_EQ(tool.Interrupt(), 0);
    std::string err = tool.Stderr();
    EXPECT_NE(err.find("kernel drops"), std::string::npos) << err;
    EXPECT_EQ(err.find("threads still running"), std::string::npos) << err;
}

TEST(Tool, WatchOutsideTheInitialNetworkNamespaceSaysWhy)
{
    // Tries unshare on a harmless command first, so a host that forbids new network namespaces
    // skips instead of failing.
    if (geteuid() != 0 || system("unshare -n true 2>/dev/null") != 0) {
        GTEST_SKIP() << "needs root and unshare";
    }
    // The connector's events; the exec feed works in any namespace.
    ToolRun r = RunTool({"watch", "--no-containers", "--source=connector"}, {"unshare", "-n"});
    // The tool itself runs under "unshare -n", and the connector is named explicitly because the
    // automatic choice could settle on the exec feed, which would not fail here.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("initial network namespace"), std::string::npos) << r.err;
}

}  // namespace
