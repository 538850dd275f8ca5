/*
 * Starts the procmng binary with fork and exec and hands its output to the tests, either whole
 * after it ends or line by line while it runs. Both ways build a Command before forking, send
 * stdout through a pipe and measure their time limits with NowMs. Parsed JSON goes through
 * ExpectDocumented, which compares each object with the tables in docs/json.md, so reading output
 * also checks the documentation. Those tables are loaded on first use and then shared. A
 * ToolProcess owns its child, pipe and stderr file until it is destroyed.
 */
#include "ToolRunner.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

extern char** environ;

namespace tooltest {

namespace {

// Monotonic, so a change of the wall clock cannot stretch or cut a deadline.
uint64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// argv and envp of prefix + tool + args, built before fork: the child of a
// threaded test may only make plain system calls.
struct Command {
    // All strings are collected before the first address is taken: argv and envp point into the
    // elements, and a later push_back could move them. The vector must therefore stay unchanged
    // until Exec.
    Command(const std::vector<std::string>& args, const std::vector<std::string>& prefix,
            const std::vector<std::string>& env)
    {
        strings = prefix;
        strings.push_back(ToolPath());
        strings.insert(strings.end(), args.begin(), args.end());
        size_t argc = strings.size();
        // The extra entries first: lookups take the first of a name.
        strings.insert(strings.end(), env.begin(), env.end());
        for (char** e = environ; *e != nullptr; ++e) {
            strings.push_back(*e);
        }
        // The first argc entries go to argv and the rest to envp, each list closed by the null
        // pointer exec needs. For the arguments tcp and --json without a prefix, argc is 3 and
        // argv gets 4 entries.
        for (size_t i = 0; i < strings.size(); ++i) {
            (i < argc ? argv : envp).push_back(&strings[i][0]);
            if (i + 1 == argc) {
                argv.push_back(nullptr);
            }
        }
        envp.push_back(nullptr);
    }
    [[noreturn]] void Exec() const
    {
        // execvpe returns only on failure. _exit then skips the exit handlers and stdio flushing
        // inherited from the test process; 127 is the shell's status for a command not found.
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    std::vector<std::string> strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// Death by a signal becomes -1, the value ToolRun starts with, so a crash cannot pass for an exit
// status.
int Status(int st)
{
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

std::string ToolPath()
{
    const char* dir = getenv("PROCMNG_BINARY_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/tool/procmng";
}

// The run counts as finished when both pipes reach their end; the exit status is collected after
// that. On a time-out the child is killed, the test fails and status is -1, but the output read so
// far is kept. If a pipe cannot be made, no process is started and status stays -1.
ToolRun RunTool(const std::vector<std::string>& args, const std::vector<std::string>& prefix,
                const std::vector<std::string>& env, int timeoutMs)
{
    ToolRun r;
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        return r;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return r;
    }
    Command cmd(args, prefix, env);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        cmd.Exec();
    }
    // The parent must drop its write ends: while it held one, read would not report the end of the
    // output.
    close(outPipe[1]);
    close(errPipe[1]);
    // Both pipes are watched together, since a tool blocked on a full stderr pipe would stall a
    // parent that reads only stdout.
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs);
    while (open > 0 && NowMs() < deadline) {
        // The one-second limit lets a silent tool be checked against the deadline, so a 15000 ms
        // limit is noticed within about a second.
        if (poll(fds, 2, 1000) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buf[65536];
                ssize_t n = read(fds[i].fd, buf, sizeof(buf));
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                } else {
                    close(fds[i].fd);
                    // poll ignores negative descriptors, so the finished pipe can stay in the
                    // array while the other one is read.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    for (struct pollfd& f : fds) {
        if (f.fd >= 0) {
            close(f.fd);
        }
    }
    int st = 0;
    if (open > 0) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << "procmng did not finish in " << timeoutMs << " ms";
    }
    waitpid(pid, &st, 0);
    r.status = open > 0 ? -1 : Status(st);
    return r;
}

std::vector<std::string> AsNobody()
{
    if (geteuid() != 0 || getpwnam("nobody") == nullptr) {
        return {};
    }
    for (const char* dir : {"/usr/bin/setpriv", "/bin/setpriv"}) {
        if (access(dir, X_OK) == 0) {
            return {dir, "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        }
    }
    return {};
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

// A line that does not parse is left out, so indexes count parsed objects only. A parsed object is
// kept even when its documentation check fails.
std::vector<Json::Value> JsonLines(const std::string& text)
{
    std::vector<Json::Value> out;
    Json::CharReaderBuilder b;
    for (const std::string& line : Lines(text)) {
        if (line.empty()) {
            continue;
        }
        Json::Value v;
        std::string err;
        std::istringstream ls(line);
        if (Json::parseFromStream(b, ls, &v, &err)) {
            ExpectDocumented(v, line.substr(0, 80));
            out.push_back(v);
        } else {
            ADD_FAILURE() << "not JSON: " << line;
        }
    }
    return out;
}

const Json::Value* FindPid(const std::vector<Json::Value>& objs, pid_t pid)
{
    for (const Json::Value& v : objs) {
        if (v.isMember("pid") && v["pid"].asInt() == pid) {
            return &v;
        }
    }
    return nullptr;
}

ToolProcess::ToolProcess(const std::vector<std::string>& args)
{
    // The pid separates test processes and the counter separates tools within one, so their stderr
    // files do not collide.
    static int serial = 0;
    m_errPath = "/tmp/procmng-tool-" + std::to_string(getpid()) + "-" + std::to_string(++serial) +
                ".err";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    // With a file instead of a second pipe, stderr needs no draining while stdout is read, and
    // Stderr() can look at it at any time.
    int err = open(m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Command cmd(args, {}, {});
    m_pid = fork();
    if (m_pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        if (err >= 0) {
            dup2(err, STDERR_FILENO);
        }
        cmd.Exec();
    }
    if (err >= 0) {
        close(err);
    }
    close(fds[1]);
    m_fd = fds[0];
}

ToolProcess::~ToolProcess()
{
    // m_pid is -1 once Interrupt has reaped the child, so a later process that got the same number
    // is not killed here.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_fd >= 0) {
        close(m_fd);
    }
    unlink(m_errPath.c_str());
}

// One read may bring several lines or part of one; the surplus stays in m_buf and is served first
// by the next call, before the clock is looked at. Text after the last newline is not returned
// when the output ends.
bool ToolProcess::ReadLine(std::string& line, int timeoutMs)
{
    uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        size_t nl = m_buf.find('\n');
        if (nl != std::string::npos) {
            line = m_buf.substr(0, nl);
            m_buf.erase(0, nl + 1);
            return true;
        }
        uint64_t now = NowMs();
        if (m_fd < 0 || now >= deadline) {
            return false;
        }
        struct pollfd pfd = {m_fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(deadline - now)) <= 0) {
            return false;
        }
        char buf[65536];
        ssize_t n = read(m_fd, buf, sizeof(buf));
        if (n <= 0) {
            return false;
        }
        m_buf.append(buf, static_cast<size_t>(n));
    }
}

// One deadline covers all lines: with a limit of 10000 ms and 4000 used, the next ReadLine gets
// 6000. Lines that pred turns down are consumed, and found is written only on success.
bool ToolProcess::WaitForJson(const std::function<bool(const Json::Value&)>& pred,
                              Json::Value& found, int maxLines, int timeoutMs)
{
    uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs);
    Json::CharReaderBuilder b;
    std::string line;
    for (int i = 0; i < maxLines; ++i) {
        uint64_t now = NowMs();
        if (now >= deadline || !ReadLine(line, static_cast<int>(deadline - now))) {
            return false;
        }
        Json::Value v;
        std::string err;
        std::istringstream ls(line);
        if (!Json::parseFromStream(b, ls, &v, &err)) {
            ADD_FAILURE() << "not JSON: " << line;
            return false;
        }
        ExpectDocumented(v, line.substr(0, 80));
        if (pred(v)) {
            found = v;
            return true;
        }
    }
    return false;
}

int ToolProcess::Interrupt()
{
    if (m_pid <= 0) {
        return -1;
    }
    kill(m_pid, SIGINT);
    // Keep reading so a full pipe cannot hold the tool up on its way out.
    uint64_t deadline = NowMs() + 60000;
    int st = 0;
    pid_t done = 0;
    while ((done = waitpid(m_pid, &st, WNOHANG)) == 0 && NowMs() < deadline) {
        std::string line;
        // ReadLine fails at once when the output has ended, so the pause keeps the loop from
        // spinning until the child can be reaped.
        if (!ReadLine(line, 100)) {
            m_buf.clear();
            usleep(10000);
        }
    }
    if (done != m_pid) {
        return -1;  // the destructor kills it
    }
    m_pid = -1;
    return Status(st);
}

std::string ToolProcess::Stderr() const
{
    std::ifstream in(m_errPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

namespace {

bool TypeMatches(const std::string& type, const Json::Value& v)
{
    if (type == "string") {
        return v.isString();
    }
    if (type == "number") {
        return v.isNumeric() && !v.isBool();
    }
    if (type == "boolean") {
        return v.isBool();
    }
    if (type == "array") {
        return v.isArray();
    }
    if (type == "object") {
        return v.isObject();
    }
    if (type == "object/string") {
        return v.isObject() || v.isArray() || v.isString();
    }
    return false;
}

// In a sorted map the first key not below the prefix starts with it if any key does: among a and
// a.b, the prefix "a." finds a.b.
bool HasChildren(const std::map<std::string, DocMember>& doc, const std::string& prefix)
{
    auto it = doc.lower_bound(prefix);
    return it != doc.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// Works in two passes: members that are present must be documented with a matching type, then
// members marked always must be present. prefix is the path of obj within its kind: empty at the
// top, ending in "." for a nested object and in "[]." for an array element, so id inside container
// is looked up as container.id.
void CheckObject(const Json::Value& obj, const std::map<std::string, DocMember>& doc,
                 const std::string& prefix, const std::string& what)
{
    for (const std::string& name : obj.getMemberNames()) {
        const std::string path = prefix + name;
        auto it = doc.find(path);
        if (it == doc.end()) {
            ADD_FAILURE() << what << ": member " << path << " is not in docs/json.md: "
                          << Compact(obj);
            continue;
        }
        const Json::Value& v = obj[name];
        EXPECT_TRUE(TypeMatches(it->second.type, v))
            << what << ": " << path << " should be " << it->second.type << ": " << Compact(v);
        if (v.isObject() && HasChildren(doc, path + ".")) {
            CheckObject(v, doc, path + ".", what);
        } else if (v.isArray()) {
            for (const Json::Value& e : v) {
                if (e.isObject()) {
                    CheckObject(e, doc, path + "[].", what);
                } else {
                    auto el = doc.find(path + "[]");
                    ASSERT_NE(el, doc.end()) << what << ": elements of " << path << " undocumented";
                    EXPECT_TRUE(TypeMatches(el->second.type, e))
                        << what << ": " << path << "[] should be " << el->second.type;
                }
            }
        }
    }
    for (const auto& m : doc) {
        const std::string& path = m.first;
        if (!m.second.always || path.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // Deeper paths are skipped because they are due only when their parent exists:
        // container.id is asked for in the nested call for container, which is not made when
        // container is absent.
        std::string rest = path.substr(prefix.size());
        if (rest.find('.') != std::string::npos || rest.find("[]") != std::string::npos) {
            continue;
        }
        EXPECT_TRUE(obj.isMember(rest)) << what << ": " << path << " is always there by docs/json.md: "
                                        << Compact(obj);
    }
}

}  // namespace

// If the document cannot be opened the map stays empty, and ExpectDocumented then fails for any
// kind.
const JsonDoc& TheJsonDoc()
{
    static JsonDoc doc = [] {
        JsonDoc d;
        const char* src = getenv("PROCMNG_SOURCE_DIR");
        std::ifstream in(std::string(src != nullptr ? src : PROCMNG_SOURCE_DIR_BUILT) + "/docs/json.md");
        std::string line, kind;
        while (std::getline(in, line)) {
            if (line.rfind("### `", 0) == 0) {
                kind = line.substr(5, line.find('`', 5) - 5);
                continue;
            }
            size_t from = line.find("every member of `");
            if (!kind.empty() && from != std::string::npos) {
                from += 17;
                std::string base = line.substr(from, line.find('`', from) - from);
                std::string but;
                size_t b = line.find("but `", from);
                if (b != std::string::npos) {
                    but = line.substr(b + 5, line.find('`', b + 5) - b - 5);
                }
                // Copies only the rows read so far, so the base kind has to come earlier in the
                // document. The member named after "but" is left out.
                for (const auto& m : d[base]) {
                    if (m.first != but) {
                        d[kind][m.first] = m.second;
                    }
                }
                continue;
            }
            // | `member` | type | when | meaning |
            if (kind.empty() || line.rfind("| `", 0) != 0) {
                continue;
            }
            std::vector<std::string> cells;
            size_t at = 1;
            while (at < line.size()) {
                size_t bar = line.find(" | ", at);
                std::string cell = line.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
                size_t a = cell.find_first_not_of(' ');
                size_t z = cell.find_last_not_of(" |");
                cells.push_back(a == std::string::npos ? "" : cell.substr(a, z - a + 1));
                if (bar == std::string::npos) {
                    break;
                }
                // Moves by 2 and not 3, so the space before the next cell remains and can open the
                // next separator; a cell holding a single space is then still found as an empty
                // one instead of being merged with its neighbour.
                at = bar + 2;
            }
            if (cells.size() < 3 || cells[0].size() < 2) {
                continue;
            }
            DocMember m;
            m.type = cells[1];
            m.always = cells[2] == "always";
            d[kind][cells[0].substr(1, cells[0].size() - 2)] = m;
        }
        return d;
    }();
    return doc;
}

// The order of the checks matters: a value has to be an object before its kind can be looked up by
// name. A failed ASSERT leaves only this function, so the caller carries on with the object.
void ExpectDocumented(const Json::Value& obj, const std::string& what)
{
    ASSERT_TRUE(obj.isObject()) << what;
    ASSERT_TRUE(obj["kind"].isString()) << what << ": no kind: " << Compact(obj);
    const JsonDoc& doc = TheJsonDoc();
    auto it = doc.find(obj["kind"].asString());
    ASSERT_NE(it, doc.end()) << what << ": kind " << obj["kind"] << " is not in docs/json.md";
    CheckObject(obj, it->second, "", what);
}

bool ToolProcess::WaitSubscribed(int timeoutMs)
{
    uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs);
    const std::string fdDir = "/proc/" + std::to_string(m_pid) + "/fd";
    while (NowMs() < deadline) {
        // The tool's socket inodes, then a connector socket among them.
        std::vector<std::string> inodes;
        // Collected anew in each round, because the tool opens its socket some time after it
        // starts. Entries that are not links make readlink return -1 and are passed over.
        if (DIR* d = opendir(fdDir.c_str())) {
            while (struct dirent* e = readdir(d)) {
                char link[64];
                ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), link, sizeof(link) - 1);
                // readlink adds no terminating zero, so the lengths are explicit: socket:[12345]
                // has 14 characters, and 14 - 9 leaves the 5 digits between the brackets.
                if (n > 8 && std::string(link, 8) == "socket:[") {
                    inodes.push_back(std::string(link + 8, static_cast<size_t>(n) - 9));
                }
            }
            closedir(d);
        }
        std::ifstream in("/proc/net/netlink");
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::vector<std::string> cols;
            std::string c;
            while (f >> c) {
                cols.push_back(c);
            }
            // sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode; Eth 11: NETLINK_CONNECTOR
            if (cols.size() >= 10 && cols[1] == "11" &&
                std::find(inodes.begin(), inodes.end(), cols.back()) != inodes.end()) {
                // The inode ties the row to this tool; the same table also lists connector sockets
                // of other processes.
                return true;
            }
        }
        // The exec feed has no socket: its attach is done once the source is named.
        if (Stderr().find("procmng: watch: events from the kernel's exec feed") !=
            std::string::npos) {
            return true;
        }
        usleep(5000);
    }
    return false;
}

}  // namespace tooltest
