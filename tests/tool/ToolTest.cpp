// End-to-end tests of the procmng binary against the live host.
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace {

std::string ToolPath()
{
    const char* dir = getenv("PROCMNG_BINARY_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/tool/procmng";
}

struct ToolRun {
    int status = -1;
    std::string out;
};

// Runs the tool with args; stdout is captured, stderr goes to the test log.
ToolRun RunTool(const std::vector<std::string>& args)
{
    std::string cmd = "'" + ToolPath() + "'";
    for (const std::string& a : args) {
        cmd += " '" + a + "'";
    }
    ToolRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        r.out.append(buf, n);
    }
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::vector<Json::Value> JsonLines(const std::string& text)
{
    std::vector<Json::Value> out;
    std::istringstream in(text);
    std::string line;
    Json::CharReaderBuilder b;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        Json::Value v;
        std::string err;
        std::istringstream ls(line);
        if (Json::parseFromStream(b, ls, &v, &err)) {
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

TEST(Tool, UsageErrorsExitTwo)
{
    const std::vector<std::vector<std::string>> bad = {
        {"frobnicate"}, {"ps", "--bogus"}, {"show"}, {"show", "abc"},
        {"ps", "--log-level", "9"}, {"watch", "--count"}, {"ps", "extra"},
    };
    for (const auto& args : bad) {
        ToolRun r = RunTool(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_TRUE(r.out.empty()) << "usage errors print on stderr only";
    }
}

TEST(Tool, ShowOfAMissingPidExitsOne)
{
    ToolRun r = RunTool({"show", "4194303", "--no-containers"});
    EXPECT_EQ(r.status, 1);
}

TEST(Tool, PsAndShowKnowAChildWithItsParentAndChain)
{
    // A shell parent whose child is a sleep with a command line we choose.
    ChildProcess parent({"/bin/sh", "-c", "sleep 3617.25 & wait"});
    ASSERT_TRUE(parent.WaitExec());
    pid_t child = 0;
    struct KillOnExit {
        pid_t& pid;
        ~KillOnExit()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
            }
        }
    } guard{child};
    ASSERT_TRUE(ChildProcess::WaitFor([&]() {
        std::string cmd = "pgrep -P " + std::to_string(parent.Pid()) + " sleep";
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr) {
            return false;
        }
        int v = 0;
        bool ok = fscanf(p, "%d", &v) == 1;
        pclose(p);
        child = v;
        return ok && v > 0;
    }));

    ToolRun ps = RunTool({"ps", "--json", "--no-containers"});
    ASSERT_EQ(ps.status, 0);
    std::vector<Json::Value> procs = JsonLines(ps.out);
    const Json::Value* c = FindPid(procs, child);
    ASSERT_NE(c, nullptr) << "the child is missing from ps --json";
    EXPECT_EQ((*c)["ppid"].asInt(), parent.Pid());
    EXPECT_EQ((*c)["cmdline"].asString(), "sleep 3617.25");
    EXPECT_NE(FindPid(procs, 1), nullptr);

    ToolRun show = RunTool({"show", std::to_string(child), "--json", "--no-containers"});
    ASSERT_EQ(show.status, 0);
    std::vector<Json::Value> one = JsonLines(show.out);
    ASSERT_EQ(one.size(), 1u);
    const Json::Value& s = one[0];
    EXPECT_EQ(s["pid"].asInt(), child);
    EXPECT_EQ(s["path"].asString().find("sleep") != std::string::npos, true) << s["path"];
    // The chain: the child first, then its shell parent, up to the service process.
    std::string chain = s["cmd_chain"].asString();
    std::string self = "{\"" + std::to_string(child) + "\":\"sleep 3617.25\"}";
    EXPECT_EQ(chain.rfind("[" + self, 0), 0u) << chain;
    EXPECT_NE(chain.find("\"" + std::to_string(parent.Pid()) + "\":\"/bin/sh -c"),
              std::string::npos)
        << chain;
    EXPECT_EQ(s["parent_chain"][0].asInt(), parent.Pid());
    EXPECT_EQ(s["uid"].asInt(), static_cast<int>(getuid()));
    EXPECT_FALSE(s["user"].asString().empty());
    EXPECT_FALSE(s["start_time"].asString().empty());
}

// The tool as a child whose stdout the test reads line by line.
class ToolProcess {
public:
    explicit ToolProcess(const std::vector<std::string>& args)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<std::string> all = {ToolPath()};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all) {
                argv.push_back(&a[0]);
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        m_fd = fds[0];
    }
    ~ToolProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    // Next line of output; false on end of output or after timeoutMs without one.
    bool ReadLine(std::string& line, int timeoutMs)
    {
        for (;;) {
            size_t nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                line = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return true;
            }
            struct pollfd pfd = {m_fd, POLLIN, 0};
            if (poll(&pfd, 1, timeoutMs) <= 0) {
                return false;
            }
            char buf[8192];
            ssize_t n = read(m_fd, buf, sizeof(buf));
            if (n <= 0) {
                return false;
            }
            m_buf.append(buf, static_cast<size_t>(n));
        }
    }
    // Ctrl-C, then the exit status.
    int Interrupt()
    {
        kill(m_pid, SIGINT);
        // Read on to the end: a tool blocked on a full pipe never sees its Ctrl-C.
        char buf[8192];
        while (m_fd >= 0 && read(m_fd, buf, sizeof(buf)) > 0) {
        }
        int st = 0;
        waitpid(m_pid, &st, 0);
        m_pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_buf;
};

TEST(Tool, WatchReportsAnExecWithinABoundedNumberOfEventsAndStopsOnCtrlC)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "watch needs root";
    }
    ToolProcess tool({"watch", "--json", "--no-containers"});
    // The snapshot line-up ends before events are reported; start the load
    // and look at a bounded number of reported events for its marker.
    ChildProcess load({"/bin/sh", "-c",
                       "while :; do /bin/echo procmng-watch-marker >/dev/null; sleep 0.2; done"});
    ASSERT_TRUE(load.WaitExec());
    bool seen = false;
    std::string line;
    Json::CharReaderBuilder b;
    for (int events = 0; events < 20000 && tool.ReadLine(line, 60000); ++events) {
        Json::Value v;
        std::string err;
        std::istringstream ls(line);
        ASSERT_TRUE(Json::parseFromStream(b, ls, &v, &err)) << line;
        if (v["event"].asString() == "exec" &&
            v["cmdline"].asString() == "/bin/echo procmng-watch-marker") {
            seen = true;
            std::string chain = v["cmd_chain"].asString();
            EXPECT_NE(chain.find("/bin/echo procmng-watch-marker"), std::string::npos) << chain;
            EXPECT_NE(chain.find("\"" + std::to_string(load.Pid()) + "\":\"/bin/sh -c"),
                      std::string::npos)
                << chain;
            break;
        }
    }
    EXPECT_TRUE(seen) << "no exec of the marker among the reported events";
    EXPECT_EQ(tool.Interrupt(), 0);
}

}  // namespace
