// procmng: shows what the library knows about the live host. The tool is a
// small host of the library: it brings up our stand-in for the agent's
// facilities, starts the process manager and the container side, and answers.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool/Commands.h"
#include "tool/Report.h"

#ifndef PROCMNG_VERSION
// Stands in when the build defines no version.
#define PROCMNG_VERSION "unknown"
#endif

namespace {

const char* const kUsage =
    "usage: procmng [COMMAND] [options]\n"
    "commands (ps when none is given):\n"
    "  ps | tree        every process as a tree under its service processes\n"
    "  show PID...      everything the library knows about each pid\n"
    "  containers       the detected runtime and the registered containers\n"
    "  tcp              TCP sockets with their owning processes\n"
    "  watch            live process events and the messages the library publishes\n"
    "'procmng COMMAND --help' gives the options of a command.\n"
    "  -h, --help       this text\n"
    "  -V, --version    the version\n";

const char* const kCommon =
    "  -j, --json               one JSON object per line (docs/json.md, procmng(1))\n"
    "  -v, --verbose            more of the library's log on stderr (repeat for more)\n"
    "      --log-level=N        the library's log: 2 error (default), 3 warning, 4 info,\n"
    "                           5 detail\n"
    "      --log-file=PATH      append the log to PATH instead of stderr\n"
    "      --docker-socket=PATH engine API socket (default /var/run/docker.sock)\n"
    "      --podman-socket=PATH engine API socket of the second engine\n"
    "                           (default /var/run/tarnd.sock)\n"
    "      --containerd-socket=PATH\n"
    "                           containerd's socket for the CRI client\n"
    "                           (default /var/run/containerd/containerd.sock)\n"
    "      --cri-dir=DIR        where libcri.so and libcri_api.so are loaded from\n"
    "                           (default: the directory of the procmng binary)\n"
    "      --no-containers      leave the container side off\n";

// Kept apart from kCommon because watch refuses this option: PrintCommandHelp leaves the text out
// for watch, matching the check in Parse.
const char* const kEngineWait =
    "      --engine-wait=SECONDS\n"
    "                           how long to wait for the container engine's answers at\n"
    "                           start (default 10)\n";

struct CommandHelp {
    const char* name;
    const char* synopsis;
    const char* what;
};

// Holds the names as they stand after Parse has settled them: "tree" has become "ps" by then, so
// "procmng tree --help" prints the ps entry. Each description ends in a newline because "options:"
// is appended straight after it.
const CommandHelp kCommands[] = {
    {"ps", "procmng ps [options]",
     "Every process as a tree under its service processes, cut to the terminal's width.\n"},
    {"show", "procmng show [options] PID... | procmng show -p PID[,PID...]",
     "Everything the library knows about each pid.\n"
     "  -p, --pid=PID[,PID...]   the pids to show (beside or instead of positional ones)\n"},
    {"containers", "procmng containers [options]",
     "The detected runtime, its socket, the containers and the recently exited ones.\n"},
    {"tcp", "procmng tcp [options]",
     "The host's TCP sockets with their owning processes and containers.\n"},
    {"watch", "procmng watch [options]",
     "Live process events and the messages the library publishes (needs root).\n"
     "  -c, --count=N            stop after N exec events\n"
     "  -s, --seconds=N          stop after N seconds\n"
     "      --source=bpf|connector\n"
     "                           the kernel's exec feed (BPF; the default when it loads)\n"
     "                           or the process events connector\n"
     "      --ring-buffer-kb=N   the exec feed's ring buffer in KiB, a power of two from\n"
     "                           4 to 1048576 (default 16384)\n"
     "      --events=exec|all    execs only (default), or forks and exits too\n"},
};

void PrintCommandHelp(const std::string& command)
{
    // Parse has checked the command against the accepted names, each of which has an entry here; a
    // name without one would print nothing.
    for (const CommandHelp& c : kCommands) {
        if (command == c.name) {
            std::string text = std::string("usage: ") + c.synopsis + "\n" + c.what + "options:\n" +
                               kCommon + (command != "watch" ? kEngineWait : "") +
                               "  -h, --help               this text\n";
            // The text is built with a newline at its end, which is cut off before printing, as
            // Parse does with kUsage.
            report::Print(text.substr(0, text.size() - 1));
        }
    }
}

int UsageError(const std::string& what)
{
    // The message can carry raw argument text, so it passes through report::Printable before it
    // reaches the terminal. The fixed result 2 lets Parse return this call directly as the exit
    // status.
    std::fprintf(stderr, "procmng: %s (see procmng --help)\n", report::Printable(what).c_str());
    return 2;
}

bool TakeNumber(const char* text, long long& out)
{
    // Empty text needs its own test: strtoll would give 0 and leave end at the terminating NUL,
    // which looks like success.
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be taken for one of this number. "12" passes; "12x" fails because end stops at the
    // x. out is written even when the result is false, so callers must test the result first.
    errno = 0;
    out = std::strtoll(text, &end, 10);
    return errno == 0 && end != nullptr && *end == '\0';
}

bool TakePid(const std::string& text, std::vector<uint32_t>& pids)
{
    long long n = 0;
    // The range check comes before the cast, so the value fits uint32_t. A rejected text leaves
    // pids as it was, and a pid given twice is stored twice.
    if (!TakeNumber(text.c_str(), n) || n < 1 || n > 4194304) {
        return false;
    }
    pids.push_back(static_cast<uint32_t>(n));
    return true;
}

// After the command ends: the exit status with what stdout's writes said.
int WithWriteStatus(int rc)
{
    // Flushing comes first so that an error in writing the last buffered output is known when
    // WriteErrno is asked.
    report::Flush();
    int err = report::WriteErrno();
    if (err == 0 || err == EPIPE) {  // a reader that went away wanted no more
        return rc;
    }
    std::fprintf(stderr, "procmng: write error: %s\n", std::strerror(err));
    // A write error replaces whatever status the command had, since its output is incomplete.
    return 1;
}

// Codes for options without a short letter. They start at 256, above every character value,
// because getopt_long returns letters and these codes through the same int.
enum LongOnly {
    kLogLevel = 256,
    kLogFile,
    kDockerSocket,
    kPodmanSocket,
    kContainerdSocket,
    kCriDir,
    kNoContainers,
    kEngineWaitOpt,
    kSource,
    kRingBufferKb,
    kEvents,
};

// A null third field makes getopt_long return the fourth, which Parse switches on. All commands
// share this table, so an option that suits only some of them is refused in Parse, not here. The
// all-zero entry ends the table for getopt_long; OptionName skips it by its null name.
const struct option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"json", no_argument, nullptr, 'j'},
    {"verbose", no_argument, nullptr, 'v'},
    {"pid", required_argument, nullptr, 'p'},
    {"count", required_argument, nullptr, 'c'},
    {"seconds", required_argument, nullptr, 's'},
    {"log-level", required_argument, nullptr, kLogLevel},
    {"log-file", required_argument, nullptr, kLogFile},
    {"docker-socket", required_argument, nullptr, kDockerSocket},
    {"podman-socket", required_argument, nullptr, kPodmanSocket},
    {"containerd-socket", required_argument, nullptr, kContainerdSocket},
    {"cri-dir", required_argument, nullptr, kCriDir},
    {"no-containers", no_argument, nullptr, kNoContainers},
    {"engine-wait", required_argument, nullptr, kEngineWaitOpt},
    {"source", required_argument, nullptr, kSource},
    {"ring-buffer-kb", required_argument, nullptr, kRingBufferKb},
    {"events", required_argument, nullptr, kEvents},
    {nullptr, 0, nullptr, 0},
};

// The option as the user wrote it, for an error line.
std::string OptionName(int c, const char* written)
{
    // An option in the table is reported by its long name even when its letter was typed: "-c 0"
    // gives "--count takes a positive number".
    for (const struct option& o : kOptions) {
        if (o.name != nullptr && o.val == c) {
            return std::string("--") + o.name;
        }
    }
    return written != nullptr ? written : std::string(1, static_cast<char>(c));
}

// Parses argv into opt; -1 to go on, else the exit status.
int Parse(int argc, char** argv, ToolOptions& opt)
{
    std::vector<char*> args(argv, argv + argc);
    size_t first = 1;
    // A command is recognised in first place only. "procmng -j" therefore runs ps, and in "procmng
    // -j show 5" the word show is later refused as an unexpected argument of ps.
    if (argc > 1 && argv[1][0] != '-') {
        opt.command = argv[1];
        first = 2;
    } else {
        opt.command = "ps";
        // Global help and version: before any command.
        for (int i = 1; i < argc; ++i) {
            // This scan runs ahead of getopt, so "procmng --bogus -h" prints the general usage
            // with status 0 instead of complaining about the unknown option.
            std::string a = argv[i];
            if (a == "-h" || a == "--help") {
                report::Print(std::string(kUsage).substr(0, std::strlen(kUsage) - 1));
                return 0;
            }
            if (a == "-V" || a == "--version") {
                report::Print(std::string("procmng ") + PROCMNG_VERSION);
                return 0;
            }
        }
    }
    if (opt.command == "help") {
        report::Print(std::string(kUsage).substr(0, std::strlen(kUsage) - 1));
        return 0;
    }
    if (opt.command == "tree") {
        opt.command = "ps";
    }
    if (opt.command != "ps" && opt.command != "show" && opt.command != "containers" &&
        opt.command != "tcp" && opt.command != "watch") {
        return UsageError("unknown command '" + opt.command + "'");
    }
    // getopt sees the command as its argv[0].
    std::vector<char*> sub;
    // For "procmng show -p 5" first is 2 and sub becomes "show", "-p", "5" and a null pointer,
    // with subc 3. Without a command first is 1 and the program's own name fills the slot. The
    // null ends the array as getopt expects and is not counted.
    sub.push_back(argv[first - 1]);
    for (int i = static_cast<int>(first); i < argc; ++i) {
        sub.push_back(argv[i]);
    }
    sub.push_back(nullptr);
    int subc = static_cast<int>(sub.size()) - 1;
    // Silences getopt's own messages; UsageError words them instead.
    opterr = 0;
    optind = 1;
    // -1 means that no --log-level was given; accepted levels start at 2, so the test at the end
    // cannot confuse the two.
    int level = -1;
    int verbose = 0;
    for (;;) {
        // The leading colon makes a missing value come back as ':' instead of '?', which gives it
        // a case of its own. glibc moves positional arguments behind the options while it scans,
        // so "show 12 -j 34" works; it reorders sub and leaves argv alone.
        int c = getopt_long(subc, sub.data(), ":hVjvp:c:s:", kOptions, nullptr);
        if (c == -1) {
            break;
        }
        // The element getopt has just passed, used for error lines. In "-s 5" that is the value
        // "5" and not the option, so OptionName looks in the table before it falls back to this
        // text.
        const char* written = optind >= 1 && optind - 1 < subc ? sub[optind - 1] : nullptr;
        long long n = 0;
        switch (c) {
        case 'h':
            PrintCommandHelp(opt.command);
            return 0;
        case 'V':
            report::Print(std::string("procmng ") + PROCMNG_VERSION);
            return 0;
        case 'j':
            opt.json = true;
            break;
        case 'v':
            ++verbose;
            break;
        case 'p': {
            if (opt.command != "show") {
                return UsageError("-p is an option of show");
            }
            std::string list = optarg;
            size_t at = 0;
            // For "12,34" the first pass takes "12" up to the comma at 2, and the second takes
            // everything from 3 on. An empty item, as in "12," or "1,,2", reaches TakePid as an
            // empty string and is refused.
            for (;;) {
                size_t comma = list.find(',', at);
                std::string one = list.substr(at, comma == std::string::npos ? comma : comma - at);
                if (!TakePid(one, opt.pids)) {
                    return UsageError("'" + one + "' is not a pid");
                }
                if (comma == std::string::npos) {
                    break;
                }
                at = comma + 1;
            }
            break;
        }
        case 'c':
        case 's':
            if (opt.command != "watch") {
                return UsageError(OptionName(c, written) + " is an option of watch");
            }
            // The lower bound also makes the cast to an unsigned type sound, as no negative number
            // gets past it.
            if (!TakeNumber(optarg, n) || n < 1) {
                return UsageError(OptionName(c, written) + " takes a positive number");
            }
            (c == 'c' ? opt.maxExecs : opt.seconds) = static_cast<uint64_t>(n);
            break;
        case kLogLevel:
            if (!TakeNumber(optarg, n) || n < 2 || n > 5) {
                return UsageError("--log-level takes a number from 2 to 5");
            }
            level = static_cast<int>(n);
            break;
        case kLogFile: {
            opt.logFile = optarg;
            if (opt.logFile.empty()) {
                return UsageError("--log-file takes a path");
            }
            // Opened and closed at once as a trial, so that an unusable path is reported as a
            // usage error before anything starts. Append mode creates a missing file and leaves
            // existing content untouched.
            FILE* f = std::fopen(opt.logFile.c_str(), "a");
            if (f == nullptr) {
                return UsageError("--log-file " + opt.logFile + ": " + std::strerror(errno));
            }
            std::fclose(f);
            break;
        }
        case kDockerSocket:
            opt.dockerSocket = optarg;
            break;
        case kPodmanSocket:
            opt.podmanSocket = optarg;
            break;
        case kContainerdSocket:
            opt.containerdSocket = optarg;
            break;
        case kCriDir: {
            opt.criDir = optarg;
            struct stat st;
            // The directory is checked while parsing, so a wrong one ends the program with status
            // 2 before a ToolHost exists.
            if (opt.criDir.empty() || stat(opt.criDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                return UsageError("--cri-dir " + opt.criDir + " is not a directory");
            }
            if (stat((opt.criDir + "/libcri.so").c_str(), &st) != 0) {
                return UsageError("--cri-dir " + opt.criDir + " holds no libcri.so");
            }
            break;
        }
        case kNoContainers:
            opt.containers = false;
            break;
        case kEngineWaitOpt:
            // main does not call WaitContainers for watch, so a waiting time would have no effect
            // there.
            if (opt.command == "watch") {
                return UsageError("--engine-wait is not an option of watch (it never waits)");
            }
            if (!TakeNumber(optarg, n) || n < 1 || n > 3600) {
                return UsageError("--engine-wait takes a number of seconds from 1 to 3600");
            }
            opt.engineWaitSeconds = static_cast<int>(n);
            break;
        case kSource:
        case kRingBufferKb:
        case kEvents:
            if (opt.command != "watch") {
                return UsageError(OptionName(c, written) + " is an option of watch");
            }
            if (c == kSource) {
                opt.source = optarg;
                if (opt.source != "bpf" && opt.source != "connector") {
                    return UsageError("--source takes bpf or connector");
                }
            } else if (c == kRingBufferKb) {
                // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6
                // & 5 is 4 and is refused.
                if (!TakeNumber(optarg, n) || n < 4 || n > (1 << 20) || (n & (n - 1)) != 0) {
                    return UsageError("--ring-buffer-kb takes a power of two from 4 to 1048576");
                }
                // The largest accepted value, 1048576 KiB, is 2 to the power of 30 bytes and still
                // fits 32 bits. ExecFeed::Open tests a size against the real page size, so 4 KiB
                // can still fail on a host with larger pages.
                opt.ringBytes = static_cast<uint32_t>(n) * 1024u;
            } else {
                std::string v = optarg;
                if (v != "exec" && v != "all") {
                    return UsageError("--events takes exec or all");
                }
                opt.allEvents = v == "all";
            }
            break;
        case ':':
            // optopt holds the code of the option that lacks its value, so "watch -c" is reported
            // as "--count takes a value".
            return UsageError(OptionName(optopt, written) + " takes a value");
        default:
            if (written != nullptr && std::strncmp(written, "--", 2) == 0) {
                std::string w = written;
                std::string name = w.substr(2, w.find('='));
                for (const struct option& o : kOptions) {
                    if (o.name != nullptr && name == o.name && w.find('=') != std::string::npos) {
                        return UsageError("option '--" + name + "' takes no value");
                    }
                }
                return UsageError("unknown option '" + w + "'");
            }
            if (optopt != 0) {
                return UsageError("unknown option '-" + std::string(1, static_cast<char>(optopt)) +
                                  "'");
            }
            return UsageError("unknown option '" + std::string(written ? written : "?") + "'");
        }
    }
    // What getopt left over is positional. These pids join the vector after those from -p, so
    // "show 12 -p 34" yields 34, then 12.
    for (int i = optind; i < subc; ++i) {
        if (opt.command != "show") {
            return UsageError("unexpected argument '" + std::string(sub[i]) + "'");
        }
        if (!TakePid(sub[i], opt.pids)) {
            return UsageError("'" + std::string(sub[i]) + "' is not a pid");
        }
    }
    if (opt.command == "show" && opt.pids.empty()) {
        return UsageError("show needs at least one pid");
    }
    // An explicit level wins over any number of -v, wherever each stands on the line. Otherwise
    // each -v adds one up to 5: from a start of 2, "-vv" gives 4 and five of them give 5.
    opt.logLevel = level > 0 ? level : std::min(5, opt.logLevel + verbose);
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    // Only character handling follows the environment; number formatting stays that of the C
    // locale.
    std::setlocale(LC_CTYPE, "");  // terminal columns of the command lines
    // A closed pipe is an error of the write, seen where it happens.
    signal(SIGPIPE, SIG_IGN);
    ToolOptions opt;
    int parsed = Parse(argc, argv, opt);
    // Parse has answered by itself: 0 after help or version, 2 after a usage error. The status
    // still passes through WithWriteStatus, because printing the help can fail too.
    if (parsed >= 0) {
        return WithWriteStatus(parsed);
    }

    ToolHost host(opt);
    host.Start();
    // watch subscribes to the kernel's events before it starts the container side.
    if (opt.command != "watch") {
        host.StartContainers();
        host.WaitContainers();
    }
    // From here on every path ends through host.Stop(), which joins the threads.
    int rc = 0;
    if (opt.command == "ps") {
        rc = RunPs(host);
    } else if (opt.command == "show") {
        rc = RunShow(host);
    } else if (opt.command == "containers") {
        rc = RunContainers(host);
    } else if (opt.command == "tcp") {
        rc = RunTcp(host);
    } else {
        // Parse lets five command names through, so watch is what remains here.
        rc = RunWatch(host);
    }
    // Output is flushed and the status settled before the shutdown, since the early exit below
    // runs no further output code.
    rc = WithWriteStatus(rc);
    if (!host.ContainersReady()) {
        // The engine still has not answered the start-up; its thread cannot be
        // joined without waiting out the library's time-outs, which the user
        // was told about. Everything is printed: leave now.
        std::fflush(stderr);
        // _exit runs no destructors or exit handlers and flushes no stdio buffers, so neither
        // host.Stop() nor the ToolHost destructor runs on this path, and stderr had to be flushed
        // by hand.
        _exit(rc);
    }
    // Stop is the left operand, so it runs whatever rc is. Its failure turns a success into 1 but
    // does not hide a status the command has already set.
    if (!host.Stop() && rc == 0) {
        rc = 1;
    }
    return rc;
}
