// The command line as procps and util-linux users expect it, and what every
// command does when stdout cannot be written.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "support/ChildProcess.h"

using namespace tooltest;

namespace {

// The names the general help, the man page and the completion must each mention. tree is left out
// because it answers with the help of ps, as the first test checks.
const std::vector<std::string> kCommands = {"ps", "show", "containers", "tcp", "watch"};

TEST(ToolOptions, EveryCommandHasItsOwnHelp)
{
    struct Case {
        std::string command;
        std::vector<std::string> has;     // options of this command
        std::vector<std::string> hasNot;  // options of others
    };
    // The hasNot lists catch a help text shared by all commands: it would have every option in
    // has, but also those the command does not take.
    const std::vector<Case> cases = {
        {"ps", {"--json", "--engine-wait"}, {"--count", "--pid"}},
        {"tree", {"--json"}, {"--count"}},
        {"show", {"--pid", "--json"}, {"--count", "--seconds"}},
        {"containers", {"--docker-socket", "--engine-wait"}, {"--pid", "--count"}},
        {"tcp", {"--json"}, {"--pid", "--count"}},
        {"watch", {"--count", "--seconds"}, {"--pid", "--engine-wait"}},
    };
    for (const Case& c : cases) {
        for (const char* flag : {"-h", "--help"}) {
            ToolRun r = RunTool({c.command, flag});
            std::string what = c.command + " " + flag;
            EXPECT_EQ(r.status, 0) << what << r.err;
            EXPECT_TRUE(r.err.empty()) << what << ": " << r.err;
            std::string name = c.command == "tree" ? "ps" : c.command;
            // rfind with position 0 can match only at the start, so the usage line must come
            // first. For tree it reads "usage: procmng ps".
            EXPECT_EQ(r.out.rfind("usage: procmng " + name, 0), 0u) << what << ":\n" << r.out;
            for (const std::string& o : c.has) {
                EXPECT_NE(r.out.find(o), std::string::npos) << what << " lacks " << o;
            }
            for (const std::string& o : c.hasNot) {
                EXPECT_EQ(r.out.find(o), std::string::npos) << what << " shows " << o;
            }
        }
    }
    // Before a command: the overview, naming every command.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
        ToolRun r = RunTool(args);
        EXPECT_EQ(r.status, 0);
        for (const std::string& c : kCommands) {
            // The two leading spaces look for the command's entry in the indented list; a short
            // name like ps could otherwise match inside some other word.
            EXPECT_NE(r.out.find("  " + c), std::string::npos) << args[0] << " lacks " << c;
        }
    }
}

TEST(ToolOptions, VersionIsTheProjectVersion)
{
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"-V"}, {"ps", "--version"}, {"watch", "-V"}}) {
        ToolRun r = RunTool(args);
        EXPECT_EQ(r.status, 0) << args[0];
        // The whole output is compared, so a banner or a missing newline fails as well. After a
        // command the version still wins over running it, which for watch would mean waiting for
        // events.
        EXPECT_EQ(r.out, std::string("procmng ") + PROCMNG_PROJECT_VERSION + "\n") << args[0];
    }
}

TEST(ToolOptions, ValuesGoWithEqualsOrAsTheNextArgumentAndShortFormsWork)
{
    // Two processes that exist while the tool runs: this test and its parent. Having two lets the
    // cases check the order of the output as well as its content.
    const std::string self = std::to_string(getpid());
    const std::string parent = std::to_string(getppid());
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> pids;  // the pids shown, in order
    };
    // A short option takes its value glued on or as the next argument, also at the end of a
    // cluster such as -jp. Pids come from a comma list, from bare arguments or from both, and are
    // shown in the order given: "--pid parent self" gives parent first.
    const std::vector<Case> cases = {
        {{"show", "--json", "--no-containers", self}, {self}},
        {{"show", "-j", "--no-containers", "-p", self}, {self}},
        {{"show", "-j", "--no-containers", "-p" + self}, {self}},
        {{"show", "-j", "--no-containers", "--pid=" + self + "," + parent}, {self, parent}},
        {{"show", "-j", "--no-containers", "--pid", parent, self}, {parent, self}},
        {{"show", "-jp", self, "--no-containers", "--log-level=2"}, {self}},
        {{"show", "-j", self, "--no-containers", "--engine-wait=3"}, {self}},
    };
    for (const Case& c : cases) {
        ToolRun r = RunTool(c.args);
        std::string what = Compact(Json::Value(c.args.back()));
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        std::vector<Json::Value> objs = JsonLines(r.out);
        // The counts must agree before the loop indexes c.pids by the position in the output.
        ASSERT_EQ(objs.size(), c.pids.size()) << r.out;
        for (size_t i = 0; i < objs.size(); ++i) {
            EXPECT_EQ(std::to_string(objs[i]["pid"].asInt()), c.pids[i]) << what;
        }
    }

    // The log level and file as --opt=value, and -v raising the default.
    const std::string log = "/tmp/procmng-tool-opt-" + std::to_string(getpid()) + ".log";
    // The ASSERTs below return from the test at once, so the log file is removed by a destructor
    // and not by a last statement.
    struct Unlink {
        std::string path;
        ~Unlink() { unlink(path.c_str()); }
    } cleanup{log};
    struct LevelCase {
        std::vector<std::string> args;
        bool info;  // level 4 lines expected
    };
    // Two v reach level 4 and one does not; with one level for each v, that puts the default at 2.
    // Repeating the option must add up just as -vv does.
    const std::vector<LevelCase> levels = {
        {{"--log-level=4"}, true}, {{"--log-level", "4"}, true}, {{"-vv"}, true},
        {{"-v", "-v"}, true},      {{"-v"}, false},              {{}, false},
    };
    for (const LevelCase& l : levels) {
        // Start without a file, so that level 4 lines of an earlier run cannot be taken for this
        // one's, whether the tool appends or truncates.
        unlink(log.c_str());
        std::vector<std::string> args = {"ps", "-j", "--no-containers", "--log-file=" + log};
        args.insert(args.end(), l.args.begin(), l.args.end());
        ToolRun r = RunTool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string text;
        FILE* f = fopen(log.c_str(), "r");
        // The log must exist even for the runs that expect no level 4 line; an absent file would
        // otherwise look like a quiet one.
        ASSERT_NE(f, nullptr);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
            text.append(buf, n);
        }
        fclose(f);
        std::string what = l.args.empty() ? "default" : l.args[0];
        // This line is logged when a process snapshot starts, which ps does on each of these runs,
        // so its presence depends on the level alone.
        EXPECT_EQ(text.find("on start init proc snap.") != std::string::npos, l.info)
            << what << ":\n" << text.substr(0, 2000);
    }
}

TEST(ToolOptions, MoreUsageErrorsExitTwoWithOneLine)
{
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    // named is what the one line must contain. An option that belongs to another command is
    // answered with that command (ps -p points to show), a missing value with the long name even
    // when the short form was typed, and a bad list element with that element in quotes, so "1,x"
    // names 'x'.
    const std::vector<Case> cases = {
        {{"ps", "-x"}, "-x"},
        {{"ps", "--json=1"}, "--json"},
        {{"ps", "--bogus=1"}, "--bogus"},
        {{"ps", "-p", "1"}, "show"},
        {{"show", "-p"}, "--pid"},
        {{"show", "--pid=1,x"}, "'x'"},
        {{"show", "-p", "0"}, "'0'"},
        {{"ps", "--log-level=1"}, "--log-level"},
        {{"ps", "--log-level=four"}, "--log-level"},
        {{"watch", "-c", "0"}, "--count"},
        {{"watch", "--engine-wait=3"}, "--engine-wait"},
        {{"ps", "--engine-wait=0"}, "--engine-wait"},
        {{"tcp", "-s", "3"}, "watch"},
        {{"watch", "--source=kernel"}, "--source"},
        {{"watch", "--source"}, "--source"},
        {{"ps", "--source=bpf"}, "watch"},
        {{"watch", "--ring-buffer-kb=3"}, "--ring-buffer-kb"},
        {{"watch", "--ring-buffer-kb", "24"}, "--ring-buffer-kb"},
        {{"watch", "--ring-buffer-kb=2097152"}, "--ring-buffer-kb"},
        {{"show", "--ring-buffer-kb=64", "1"}, "watch"},
        {{"watch", "--events=fork"}, "--events"},
        {{"containers", "--events", "all"}, "watch"},
    };
    for (const Case& c : cases) {
        ToolRun r = RunTool(c.args);
        // Each case has at least two arguments; a new one with only a command would index past the
        // end here.
        std::string what = c.args[0] + " " + c.args[1];
        // Status 2 marks a wrong command line, apart from the 1 of a failed write below. Standard
        // output stays empty, so a script reading it never takes the message for data.
        EXPECT_EQ(r.status, 2) << what;
        EXPECT_TRUE(r.out.empty()) << what;
        EXPECT_EQ(Lines(r.err).size(), 1u) << what << ": " << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << what << ": " << r.err;
    }
}

// Runs the tool with stdout on /dev/full (shell redirection, so the tool sees
// a real descriptor that fails with ENOSPC).
ToolRun ToFullDisk(const std::vector<std::string>& args)
{
    // RunTool puts these words before the tool's own command line. The last "sh" becomes $0, so
    // "$@" is exactly the tool and its arguments. exec replaces the shell, and the status is then
    // the tool's own.
    return RunTool(args, {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"});
}

TEST(ToolOptions, AWriteErrorOnStdoutExitsOneOnEveryCommand)
{
    const std::string self = std::to_string(getpid());
    std::vector<std::vector<std::string>> runs = {
        {"ps"},           {"ps", "--json"},   {"show", self},       {"show", self, "--json"},
        {"containers"},   {"tcp"},            {"tcp", "--json"},    {"ps", "--help"},
        {"--version"},
    };
    // watch runs only as root. --seconds bounds the run: if it never noticed the write error it
    // would end after 20 seconds and fail the status check instead of hanging the test.
    if (geteuid() == 0) {
        // A steady source of exec events for watch to print.
        runs.push_back({"watch", "--no-containers", "--seconds", "20"});
        runs.push_back({"watch", "--json", "--no-containers", "--seconds", "20"});
    }
    // watch writes only when something happens, so this loop keeps starting programs, about ten
    // rounds a second. It has to be running before the first watch run.
    ChildProcess load({"/bin/sh", "-c", "while :; do /bin/true; sleep 0.1; done"});
    ASSERT_TRUE(load.WaitExec());
    for (const std::vector<std::string>& args : runs) {
        std::string what = args[0] + (args.size() > 1 ? " " + args[1] : "");
        ToolRun r = ToFullDisk(args);
        EXPECT_EQ(r.status, 1) << what << ": " << r.err;
        // The text after the prefix is the system's message for ENOSPC, so the errno of the failed
        // write must survive until it is reported.
        EXPECT_NE(r.err.find("procmng: write error: No space left on device"), std::string::npos)
            << what << ": " << r.err;
        // Leaving early because of the error must still end the worker threads in order, without
        // this complaint on the way out.
        EXPECT_EQ(r.err.find("threads still running"), std::string::npos) << what << ": " << r.err;
    }
}

TEST(ToolOptions, AReaderThatGoesAwayIsNoError)
{
    // The reader closes its end at once; the tool's first flush meets EPIPE.
    ToolRun r = RunTool({"ps", "--no-containers"},
                        {"/bin/bash", "-c", "set -o pipefail; \"$@\" | (exec 0<&-; sleep 0.2)", "sh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("write error"), std::string::npos) << r.err;
}

TEST(ToolOptions, TheJsonDocumentIsReadAndItsCheckBites)
{
    const JsonDoc& doc = TheJsonDoc();
    for (const char* kind :
         {"process", "exec", "exec_gone", "message", "dropped", "runtime", "container", "socket"}) {
        // This assertion guards the at() calls that follow, which throw when a kind is not
        // documented.
        ASSERT_EQ(doc.count(kind), 1u) << kind;
        EXPECT_TRUE(doc.at(kind).at("kind").always) << kind;
    }
    // A path names nested fields, with [] for the elements of an array. The checks here make sure
    // the document was really parsed: an empty table would leave the other tests nothing to
    // compare with.
    EXPECT_EQ(doc.at("process").at("cmd_chain[].pid").type, "number");
    EXPECT_EQ(doc.at("exec").count("snapshot"), 0u);
    EXPECT_TRUE(doc.at("exec").at("time").always);
    EXPECT_TRUE(doc.at("exec").at("pid").always);

    // A minimal message that meets the document. It must pass by itself first; each copy below
    // then breaks one rule, so the failure that follows can have no other cause.
    Json::Value ok(Json::objectValue);
    ok["kind"] = "dropped";
    ok["time"] = "2026-12-25T00:00:00.000000000Z";
    ok["count"] = 3;
    ExpectDocumented(ok);
    Json::Value extra = ok;
    extra["surprise"] = 1;
    // The macro passes only if the statement yields exactly one nonfatal failure containing the
    // given text, so the check must name the offending field and must not complain twice.
    EXPECT_NONFATAL_FAILURE(ExpectDocumented(extra), "surprise");
    Json::Value wrongType = ok;
    // The same digits as a string: the JSON type is compared, not the printed value.
    wrongType["count"] = "3";
    EXPECT_NONFATAL_FAILURE(ExpectDocumented(wrongType), "count should be number");
    Json::Value missing = ok;
    missing.removeMember("time");
    EXPECT_NONFATAL_FAILURE(ExpectDocumented(missing), "time is always there");
}

}  // namespace

namespace {

std::string ReadSource(const std::string& path)
{
    // The environment variable takes precedence over the directory fixed at build time, so a test
    // program can run away from where it was built. A file that cannot be opened gives an empty
    // string, which the caller has to check.
    const char* src = getenv("PROCMNG_SOURCE_DIR");
    std::ifstream in(std::string(src != nullptr ? src : PROCMNG_SOURCE_DIR_BUILT) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The long options a command's --help names.
std::vector<std::string> LongOptions(const std::string& help)
{
    std::vector<std::string> out;
    for (size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
        // A name ends at the first character that is not a lower-case letter or a dash, so
        // "--count=N" gives "--count". At the end of the text end is npos, and substr then takes
        // what is left.
        size_t end = help.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
        std::string o = help.substr(at, end - at);
        // A bare "--" has size 2 and is dropped. An option mentioned again in the text is kept
        // once, in the order of first mention.
        if (o.size() > 2 && std::find(out.begin(), out.end(), o) == out.end()) {
            out.push_back(o);
        }
    }
    return out;
}

TEST(ToolOptions, ManPageAndCompletionKeepInStepWithTheOptions)
{
    const std::string man = ReadSource("tool/procmng.1");
    const std::string completion = ReadSource("tool/procmng.bash-completion");
    ASSERT_FALSE(man.empty());
    ASSERT_FALSE(completion.empty());
    for (const std::string& c : kCommands) {
        ToolRun r = RunTool({c, "--help"});
        ASSERT_EQ(r.status, 0);
        std::vector<std::string> options = LongOptions(r.out);
        // If the help changed its form and LongOptions found nothing, the loop below would pass
        // without checking anything; the lower bound prevents that.
        EXPECT_GE(options.size(), 8u) << c;
        for (const std::string& o : options) {
            // roff writes a dash as \-.
            std::string roff;
            for (char ch : o) {
                // "--json" becomes "\-\-json", the only spelling looked for in the page.
                roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
            }
            EXPECT_NE(man.find(roff), std::string::npos) << c << ": " << o << " not in procmng.1";
            EXPECT_NE(completion.find(o), std::string::npos)
                << c << ": " << o << " not in the completion";
        }
        // The man page shows a command either alone on a bold line or with more text after it,
        // which .BR sets in roman; both count as an entry.
        EXPECT_TRUE(man.find(".B " + c + "\n") != std::string::npos ||
                    man.find(".BR " + c + " ") != std::string::npos)
            << c;
        EXPECT_NE(completion.find(c), std::string::npos) << c;
    }
}

}  // namespace
