// procmng: shows what the library knows about the live host. The tool is a
// small host of the library: it brings up our stand-in for the agent's
// facilities, starts the process manager and the container side, and answers.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool/Commands.h"

namespace {

const char* const kUsage =
    "usage: procmng COMMAND [options]\n"
    "commands:\n"
    "  ps | tree        every process as a tree under its service processes\n"
    "  show PID...      everything the library knows about each pid\n"
    "  containers       the detected runtime and the registered containers\n"
    "  tcp              TCP sockets with their owning processes\n"
    "  watch            live process events and the messages the library publishes\n"
    "options:\n"
    "  --json                 one JSON object per line\n"
    "  --log-level N          the library's log: 2 error, 3 warning (default), 4 info, 5 detail\n"
    "  --log-file PATH        append the log to PATH instead of stderr\n"
    "  --docker-socket PATH   engine API socket (default /var/run/docker.sock)\n"
    "  --podman-socket PATH   engine API socket of the second engine (default /var/run/tarnd.sock)\n"
    "  --containerd-socket P  containerd's socket for the CRI client\n"
    "                         (default /var/run/containerd/containerd.sock)\n"
    "  --cri-dir DIR          application directory: libcri.so and libcri_api.so are loaded\n"
    "                         from DIR (default: the directory of the procmng binary)\n"
    "  --no-containers        leave the container side off\n"
    "  --count N              watch: stop after N exec events\n"
    "  --seconds N            watch: stop after N seconds\n"
    "  --source=bpf|connector watch: the kernel's exec feed (BPF; the default when it\n"
    "                         loads) or the process events connector\n"
    "  --ring-buffer-kb N     watch: the exec feed's ring buffer, a power of two (default 16384)\n"
    "  --events=exec|all      watch: execs only (default), or forks and exits too\n"
    "Without root the tool shows what it can read and says what it skipped; watch needs root.\n";

int UsageError(const std::string& what)
{
    std::fprintf(stderr, "procmng: %s (see procmng --help)\n", what.c_str());
    return 2;
}

bool TakeNumber(const std::string& text, long long& out)
{
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end != nullptr && *end == '\0';
}

}  // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, "");  // terminal columns of the command lines
    ToolOptions opt;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        args.push_back("ps");
    }
    if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    opt.command = args[0];
    if (opt.command == "tree") {
        opt.command = "ps";
    }
    if (opt.command != "ps" && opt.command != "show" && opt.command != "containers" &&
        opt.command != "tcp" && opt.command != "watch") {
        return UsageError("unknown command '" + opt.command + "'");
    }
    // "--name=value" is taken as "--name value".
    for (size_t i = 1; i < args.size(); ++i) {
        size_t eq = args[i].find('=');
        if (args[i].rfind("--", 0) == 0 && eq != std::string::npos) {
            std::string value = args[i].substr(eq + 1);
            args[i].resize(eq);
            args.insert(args.begin() + static_cast<long>(i) + 1, value);
            ++i;
        }
    }
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) -> bool {
            if (i + 1 >= args.size()) {
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        long long n = 0;
        if (a == "--json") {
            opt.json = true;
        } else if (a == "--no-containers") {
            opt.containers = false;
        } else if (a == "--log-level") {
            if (!value(v) || !TakeNumber(v, n) || n < 2 || n > 5) {
                return UsageError("--log-level takes a number from 2 to 5");
            }
            opt.logLevel = static_cast<int>(n);
        } else if (a == "--log-file") {
            if (!value(opt.logFile) || opt.logFile.empty()) {
                return UsageError("--log-file takes a path");
            }
            FILE* f = std::fopen(opt.logFile.c_str(), "a");
            if (f == nullptr) {
                return UsageError("--log-file " + opt.logFile + ": " + std::strerror(errno));
            }
            std::fclose(f);
        } else if (a == "--docker-socket") {
            if (!value(opt.dockerSocket)) {
                return UsageError("--docker-socket takes a path");
            }
        } else if (a == "--podman-socket") {
            if (!value(opt.podmanSocket)) {
                return UsageError("--podman-socket takes a path");
            }
        } else if (a == "--containerd-socket") {
            if (!value(opt.containerdSocket)) {
                return UsageError("--containerd-socket takes a path");
            }
        } else if (a == "--cri-dir") {
            if (!value(opt.criDir) || opt.criDir.empty()) {
                return UsageError("--cri-dir takes a directory");
            }
            struct stat st;
            if (stat(opt.criDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                return UsageError("--cri-dir " + opt.criDir + " is not a directory");
            }
            if (stat((opt.criDir + "/libcri.so").c_str(), &st) != 0) {
                return UsageError("--cri-dir " + opt.criDir + " holds no libcri.so");
            }
        } else if ((a == "--count" || a == "--seconds" || a == "--source" ||
                    a == "--ring-buffer-kb" || a == "--events") &&
                   opt.command != "watch") {
            return UsageError(a + " is an option of watch");
        } else if (a == "--count") {
            if (!value(v) || !TakeNumber(v, n) || n < 1) {
                return UsageError("--count takes a positive number");
            }
            opt.maxExecs = static_cast<uint64_t>(n);
        } else if (a == "--seconds") {
            if (!value(v) || !TakeNumber(v, n) || n < 1) {
                return UsageError("--seconds takes a positive number");
            }
            opt.seconds = static_cast<uint64_t>(n);
        } else if (a == "--source") {
            if (!value(opt.source) || (opt.source != "bpf" && opt.source != "connector")) {
                return UsageError("--source takes bpf or connector");
            }
        } else if (a == "--ring-buffer-kb") {
            if (!value(v) || !TakeNumber(v, n) || n < 4 || n > (1 << 20) || (n & (n - 1)) != 0) {
                return UsageError("--ring-buffer-kb takes a power of two from 4 to 1048576");
            }
            opt.ringBytes = static_cast<uint32_t>(n) * 1024u;
        } else if (a == "--events") {
            if (!value(v) || (v != "exec" && v != "all")) {
                return UsageError("--events takes exec or all");
            }
            opt.allEvents = v == "all";
        } else if (!a.empty() && a[0] == '-') {
            return UsageError("unknown option '" + a + "'");
        } else if (opt.command == "show") {
            if (!TakeNumber(a, n) || n < 1 || n > 4194304) {
                return UsageError("'" + a + "' is not a pid");
            }
            opt.pids.push_back(static_cast<uint32_t>(n));
        } else {
            return UsageError("unexpected argument '" + a + "'");
        }
    }
    if (opt.command == "show" && opt.pids.empty()) {
        return UsageError("show needs at least one pid");
    }

    ToolHost host(opt);
    host.Start();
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
        rc = RunWatch(host);
    }
    if (!host.Stop() && rc == 0) {
        rc = 1;
    }
    return rc;
}
