// watch on the kernel's exec feed (BPF): processes that are gone a moment
// after their exec are still reported whole, in the kernel's order, with drops
// counted, and watch falls back to the connector when the feed cannot load.
#include <gtest/gtest.h>
#include <json/json.h>
#include <limits.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "support/CgroupDir.h"
#include "support/ChildProcess.h"
#include "support/Dockerd.h"
#include "support/FakeEngine.h"

using namespace tooltest;

namespace {

// Where the feed cannot run at all, the tests say so and skip; everywhere
// else a feed that does not load is a failure.
std::string NoFeedHere()
{
    if (geteuid() != 0) {
        return "the exec feed needs root";
    }
    struct stat st;
    if (stat("/sys/kernel/btf/vmlinux", &st) != 0) {
        return "this kernel has no BTF (/sys/kernel/btf/vmlinux): no BPF exec feed";
    }
    return "";
}

#define SKIP_WITHOUT_FEED()                 \
    do {                                    \
        std::string why_ = NoFeedHere();    \
        if (!why_.empty()) {                \
            GTEST_SKIP() << why_;           \
        }                                   \
    } while (0)

std::string RealPath(const char* path)
{
    char buf[PATH_MAX];
    return realpath(path, buf) != nullptr ? buf : path;
}

// A watcher on the feed, ready once it said where its events come from.
class FeedWatch {
public:
    explicit FeedWatch(std::vector<std::string> extra)
        : m_tool([&]() {
              std::vector<std::string> args = {"watch", "--json", "--source=bpf"};
              args.insert(args.end(), extra.begin(), extra.end());
              return args;
          }())
    {
        Json::Value v;
        m_bReady = m_tool.WaitForJson(
            [](const Json::Value& e) { return e["kind"].asString() == "source"; }, v, 10, 60000);
        m_strSource = v["source"].asString();
    }
    bool Ready() const { return m_bReady && m_strSource == "bpf"; }
    ToolProcess& Tool() { return m_tool; }

private:
    ToolProcess m_tool;
    bool m_bReady = false;
    std::string m_strSource;
};

TEST(WatchFeed, ProcessesGoneWithinAMillisecondAreReportedWithPathArgumentsAndParent)
{
    SKIP_WITHOUT_FEED();
    FeedWatch watch({"--no-containers"});
    ASSERT_TRUE(watch.Ready()) << watch.Tool().Stderr();
    // /bin/true exits at once; the shell stays, so it is the parent of each.
    const std::string marker = "procmng-feed-short-" + std::to_string(getpid());
    const int kCount = 40;
    ChildProcess shell({"/bin/sh", "-c",
                        "i=0; while [ $i -lt " + std::to_string(kCount) + " ]; do /bin/true " +
                            marker + "-$i 'two words' ''; i=$((i+1)); done; sleep 30"});
    ASSERT_TRUE(shell.WaitExec());
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    const std::string cwd = here;
    std::map<std::string, Json::Value> seen;
    Json::Value last;
    watch.Tool().WaitForJson(
        [&](const Json::Value& e) {
            std::string cmd = e["cmdline"].asString();
            if (e["kind"].asString() == "exec" && cmd.rfind("/bin/true " + marker + "-", 0) == 0) {
                seen[cmd] = e;
            }
            return seen.size() == static_cast<size_t>(kCount);
        },
        last, 1000000, 60000);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kCount)) << "execs reported of " << kCount;
    const std::string truePath = RealPath("/bin/true");
    for (int i = 0; i < kCount; ++i) {
        // The empty argument is dropped, as the library reads command lines.
        const std::string cmd = "/bin/true " + marker + "-" + std::to_string(i) + " two words";
        ASSERT_EQ(seen.count(cmd), 1u) << cmd;
        const Json::Value& e = seen[cmd];
        EXPECT_EQ(e["path"].asString(), truePath) << e;
        EXPECT_EQ(e["name"].asString(), truePath.substr(truePath.rfind('/') + 1)) << e;
        EXPECT_EQ(e["comm"].asString(), "true") << e;
        EXPECT_EQ(e["ppid"].asInt(), shell.Pid()) << e;
        EXPECT_EQ(e["parent_chain"][0].asInt(), shell.Pid()) << e;
        EXPECT_EQ(e["uid"].asInt(), 0) << e;
        // First and last byte of each argument ("two words" is one).
        size_t m = cmd.find(' ', 10);
        std::string index = "0,8,10," + std::to_string(m - 1) + "," + std::to_string(m + 1) + "," +
                            std::to_string(cmd.size() - 1);
        EXPECT_EQ(Compact(e["cmd_index"]), "[" + index + "]") << e;
        // The working directory only /proc has: the shell's, or marked missing.
        bool cwdMissing = e["missing"].toStyledString().find("\"cwd\"") != std::string::npos;
        EXPECT_EQ(e["cwd"].asString(), cwdMissing ? "" : cwd) << e;
    }
    EXPECT_EQ(watch.Tool().Interrupt(), 0);
    std::string err = watch.Tool().Stderr();
    EXPECT_NE(err.find("events from the kernel's exec feed (BPF)"), std::string::npos) << err;
    EXPECT_NE(err.find("gone before read 0,"), std::string::npos) << err;
}

TEST(WatchFeed, ArgumentsAreCutAtTheLibrarysCommandLineBound)
{
    SKIP_WITHOUT_FEED();
    FeedWatch watch({"--no-containers"});
    ASSERT_TRUE(watch.Ready()) << watch.Tool().Stderr();
    const std::string marker = "procmng-feed-long-" + std::to_string(getpid());
    // 8191 bytes of "/bin/true", the marker and NULs are kept, not more.
    const std::string filler(12000, 'x');
    ChildProcess p({"/bin/true", marker, filler});
    Json::Value e;
    ASSERT_TRUE(watch.Tool().WaitForJson(
        [&](const Json::Value& v) {
            return v["kind"].asString() == "exec" &&
                   v["cmdline"].asString().rfind("/bin/true " + marker + " ", 0) == 0;
        },
        e, 1000000, 60000));
    const std::string kept = "/bin/true " + marker + " " +
                             filler.substr(0, 8191 - 10 - marker.size() - 1);
    EXPECT_EQ(e["cmdline"].asString(), kept);
    EXPECT_EQ(Compact(e["cmd_index"]),
              "[0,8,10," + std::to_string(9 + marker.size()) + "," +
                  std::to_string(11 + marker.size()) + "," + std::to_string(kept.size() - 1) + "]");
    EXPECT_EQ(watch.Tool().Interrupt(), 0);
}

// A stop signal takes effect in each thread on its way back to user space:
// only when every thread shows "T" can nothing of the process run.
bool AllThreadsStopped(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return false;
    }
    bool all = true;
    int seen = 0;
    while (struct dirent* ent = readdir(d)) {
        if (ent->d_name[0] == '.') {
            continue;
        }
        std::ifstream in(dir + "/" + ent->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size()) {
            continue;  // the thread went meanwhile
        }
        ++seen;
        all = all && text[close + 2] == 'T';
    }
    closedir(d);
    return all && seen > 0;
}

TEST(WatchFeed, AProcessGoneBeforeTheToolLooksKeepsTheCgroupItRanIn)
{
    SKIP_WITHOUT_FEED();
    std::string v2 = CgroupDir::V2Mount();
    if (v2.empty()) {
        GTEST_SKIP() << "no cgroup v2 hierarchy";
    }
    CgroupDir cg(v2, "procmng-feed", "/docker/" + CgroupDir::NewId());
    ASSERT_TRUE(cg.Ok());
    FeedWatch watch({"--no-containers"});
    ASSERT_TRUE(watch.Ready()) << watch.Tool().Stderr();
    // The tool is stopped while the child moves into its own cgroup, execs,
    // exits and is reaped: only the kernel's record is left to tell.
    const std::string procs = cg.Dir() + "/cgroup.procs";
    const std::string marker = "procmng-feed-gone-" + std::to_string(getpid());
    ASSERT_EQ(kill(watch.Tool().Pid(), SIGSTOP), 0);
    ASSERT_TRUE(ChildProcess::WaitFor([&]() { return AllThreadsStopped(watch.Tool().Pid()); }))
        << "the tool did not stop";
    {
        ChildProcess child({"/bin/true", marker}, [&procs]() {
            int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
            bool ok = fd >= 0 && write(fd, "0", 1) == 1;
            if (fd >= 0) {
                close(fd);
            }
            return ok;
        });
        EXPECT_EQ(child.Wait(), 0);
    }
    ASSERT_EQ(kill(watch.Tool().Pid(), SIGCONT), 0);
    Json::Value e;
    ASSERT_TRUE(watch.Tool().WaitForJson(
        [&](const Json::Value& v) {
            return v["kind"].asString() == "exec" && v["cmdline"].asString() == "/bin/true " + marker;
        },
        e, 1000000, 60000));
    EXPECT_EQ(e["cgroup"].asString(), cg.CgroupPath()) << e;
    EXPECT_EQ(e["ppid"].asInt(), getpid()) << e;
    EXPECT_EQ(e["path"].asString(), RealPath("/bin/true")) << e;
    Json::Value missing(Json::arrayValue);
    missing.append("cwd");
    EXPECT_EQ(e["missing"], missing) << e;
    EXPECT_FALSE(e.isMember("cwd") && !e["cwd"].asString().empty()) << e;
    EXPECT_EQ(watch.Tool().Interrupt(), 0);
}

// A container whose only process is gone by the time the library asks the
// engine about it, for each state the engine may then be in. The engine
// stand-in holds each state as long as the test needs (a real engine moves
// on within milliseconds); the process is real, in a real cgroup named like
// the container, and gone before the tool looks.
TEST(WatchFeed, AGoneProcessIsAttributedOnlyWhenTheEngineSaysItsContainerEnded)
{
    SKIP_WITHOUT_FEED();
    std::string v2 = CgroupDir::V2Mount();
    if (v2.empty()) {
        GTEST_SKIP() << "no cgroup v2 hierarchy";
    }
    struct Case {
        const char* status;
        bool pidOfTheProcess;  // the engine names the gone process; else pid 0
        bool attributed;
    };
    const std::vector<Case> cases = {
        {"removing", false, true},  // --rm: the engine is removing it
        {"exited", false, true},
        {"dead", false, true},
        {"running", true, true},    // the engine has not yet seen the exit
        {"created", false, false},  // not started as far as the engine knows
        {"running", false, false},  // no process named: not known to have ended
    };
    FakeEngine engine("tool-feed-ended");
    std::string error;
    ASSERT_TRUE(engine.Start(error)) << error;
    engine.SetVersion("20.10.24");
    engine.Set("/images/json", "[]");
    std::vector<std::unique_ptr<CgroupDir>> cgroups;
    std::vector<std::string> ids;
    for (size_t i = 0; i < cases.size(); ++i) {
        ids.push_back(CgroupDir::NewId());
        cgroups.emplace_back(new CgroupDir(v2, "procmng-feed-ended", "/docker/" + ids.back()));
        ASSERT_TRUE(cgroups.back()->Ok());
    }
    FeedWatch watch({"--docker-socket", engine.Socket()});
    ASSERT_TRUE(watch.Ready()) << watch.Tool().Stderr();
    // The start-up's host scan finds the container-named cgroups too: it has
    // asked about each (and heard "no such container") before the processes
    // run, so that only their own execs lead to the answers below.
    ASSERT_TRUE(ChildProcess::WaitFor(
        [&]() {
            for (const std::string& id : ids) {
                if (engine.Requests("/containers/" + id + "/json") == 0) {
                    return false;
                }
            }
            return true;
        },
        60000))
        << "the start-up did not look at the containers";
    const std::string marker = "procmng-feed-ended-" + std::to_string(getpid());
    ASSERT_EQ(kill(watch.Tool().Pid(), SIGSTOP), 0);
    ASSERT_TRUE(ChildProcess::WaitFor([&]() { return AllThreadsStopped(watch.Tool().Pid()); }))
        << "the tool did not stop";
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string procs = cgroups[i]->Dir() + "/cgroup.procs";
        ChildProcess child({"/bin/true", marker + "-" + std::to_string(i)}, [&procs]() {
            int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
            bool ok = fd >= 0 && write(fd, "0", 1) == 1;
            if (fd >= 0) {
                close(fd);
            }
            return ok;
        });
        EXPECT_EQ(child.Wait(), 0);
        const Case& c = cases[i];
        engine.Set("/containers/" + ids[i] + "/json",
                   "{\"Id\":\"" + ids[i] + "\",\"Name\":\"/ended-" + std::to_string(i) +
                       "\",\"State\":{\"Status\":\"" + c.status + "\",\"Pid\":" +
                       std::to_string(c.pidOfTheProcess ? child.Pid() : 0) +
                       ",\"StartedAt\":\"2026-01-01T00:00:01Z\"},\"Image\":\"sha256:" +
                       std::string(64, '1') +
                       "\",\"Config\":{\"Hostname\":\"h\",\"Env\":[],\"Image\":\"testbb\","
                       "\"Labels\":{}},\"HostConfig\":{},\"GraphDriver\":{\"Data\":{},"
                       "\"Name\":\"overlay2\"},\"Mounts\":[],"
                       "\"NetworkSettings\":{\"IPAddress\":\"\",\"Networks\":{}}}");
    }
    ASSERT_EQ(kill(watch.Tool().Pid(), SIGCONT), 0);
    std::map<std::string, Json::Value> seen;
    Json::Value last;
    watch.Tool().WaitForJson(
        [&](const Json::Value& v) {
            std::string cmd = v["cmdline"].asString();
            if (v["kind"].asString() == "exec" && cmd.rfind("/bin/true " + marker + "-", 0) == 0) {
                seen[cmd] = v;
            }
            return seen.size() == cases.size();
        },
        last, 1000000, 60000);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string what = std::string(c.status) + (c.pidOfTheProcess ? ", its pid" : ", pid 0");
        const std::string cmd = "/bin/true " + marker + "-" + std::to_string(i);
        ASSERT_EQ(seen.count(cmd), 1u) << what << ": no exec line";
        const Json::Value& e = seen[cmd];
        EXPECT_EQ(e["cgroup"].asString(), cgroups[i]->CgroupPath()) << what << ": " << e;
        if (c.attributed) {
            EXPECT_EQ(e["container"]["id"].asString(), ids[i]) << what << ": " << e;
            EXPECT_EQ(e["container"]["name"].asString(), "ended-" + std::to_string(i)) << what;
        } else {
            EXPECT_FALSE(e.isMember("container")) << what << ": " << e;
        }
    }
    EXPECT_EQ(watch.Tool().Interrupt(), 0);
}

// An engine's inspect document of a running container; pid 0 is the engine's
// "not yet" (it has not named the container's process).
std::string RunningInspect(const std::string& id, const std::string& name, pid_t pid)
{
    return "{\"Id\":\"" + id + "\",\"Name\":\"/" + name +
           "\",\"State\":{\"Status\":\"running\",\"Pid\":" + std::to_string(pid) +
           ",\"StartedAt\":\"2026-01-01T00:00:01Z\"},\"Image\":\"sha256:" + std::string(64, '1') +
           "\",\"Config\":{\"Hostname\":\"h\",\"Env\":[],\"Image\":\"testbb\",\"Labels\":{}},"
           "\"HostConfig\":{},\"GraphDriver\":{\"Data\":{},\"Name\":\"overlay2\"},\"Mounts\":[],"
           "\"NetworkSettings\":{\"IPAddress\":\"\",\"Networks\":{}}}";
}

// A process started in a cgroup named like a container (it moves itself in
// before its exec).
std::unique_ptr<ChildProcess> RunIn(const CgroupDir& cg, const std::vector<std::string>& argv)
{
    const std::string procs = cg.Dir() + "/cgroup.procs";
    return std::unique_ptr<ChildProcess>(new ChildProcess(argv, [procs]() {
        int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && write(fd, "0", 1) == 1;
        if (fd >= 0) {
            close(fd);
        }
        return ok;
    }));
}

// The first exec of a container is often met before the engine names the
// container's process: its line waits for the library's quick retries
// instead of going out without the container.
class WatchHeldExec : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_FEED();
        m_v2 = CgroupDir::V2Mount();
        if (m_v2.empty()) {
            GTEST_SKIP() << "no cgroup v2 hierarchy";
        }
        std::string error;
        ASSERT_TRUE(m_engine.Start(error)) << error;
        m_engine.SetVersion("20.10.24");
        m_engine.Set("/images/json", "[]");
        m_marker = "procmng-feed-held-" + std::to_string(getpid());
    }

    // A container-named cgroup whose container the engine has not named a
    // process of yet.
    struct Container {
        std::string id;
        std::unique_ptr<CgroupDir> cg;
        std::string Inspect() const { return "/containers/" + id + "/json"; }
    };
    Container NewContainer(const std::string& name)
    {
        Container c;
        c.id = CgroupDir::NewId();
        c.cg.reset(new CgroupDir(m_v2, "procmng-feed-held", "/docker/" + c.id));
        m_engine.Set(c.Inspect(), RunningInspect(c.id, name, 0));
        return c;
    }

    static bool IsExecOf(const Json::Value& v, pid_t pid)
    {
        return v["kind"].asString() == "exec" && v["pid"].asInt() == pid;
    }

    // Exec lines come only once the start-up (and its look at the host's
    // cgroups) is over.
    bool StartedUp(FeedWatch& watch)
    {
        if (!watch.Ready()) {
            return false;
        }
        ChildProcess probe({"/bin/true", m_marker + "-probe"});
        const pid_t pid = probe.Pid();
        probe.Wait();
        Json::Value e;
        return watch.Tool().WaitForJson([&](const Json::Value& v) { return IsExecOf(v, pid); }, e,
                                        1000000, 60000);
    }

    std::string m_v2;
    FakeEngine m_engine{"tool-feed-held"};
    std::string m_marker;
};

TEST_F(WatchHeldExec, TheLineWaitsForTheEnginesQuickRetriesAndKeepsItsSchema)
{
    struct Case {
        const char* what;
        bool engineLearnsThePid;  // after its first "not yet"
    };
    const Case cases[] = {
        {"named after a first not yet", true},
        {"never named", false},
    };
    FeedWatch watch({"--docker-socket", m_engine.Socket()});
    ASSERT_TRUE(StartedUp(watch)) << watch.Tool().Stderr();
    for (const Case& c : cases) {
        Container k = NewContainer(std::string("held-") + (c.engineLearnsThePid ? "named" : "never"));
        ASSERT_TRUE(k.cg->Ok());
        auto child = RunIn(*k.cg, {"/bin/sleep", "30"});
        ASSERT_TRUE(child->WaitExec()) << c.what;
        // The exec was met and the engine said "not yet".
        ASSERT_TRUE(ChildProcess::WaitFor([&]() { return m_engine.Requests(k.Inspect()) >= 1; },
                                          20000))
            << c.what << ": the engine was not asked";
        if (c.engineLearnsThePid) {
            m_engine.Set(k.Inspect(), RunningInspect(k.id, "held-named", child->Pid()));
        }
        Json::Value e;
        ASSERT_TRUE(watch.Tool().WaitForJson(
            [&](const Json::Value& v) { return IsExecOf(v, child->Pid()); }, e, 1000000, 20000))
            << c.what << ": no exec line";
        EXPECT_EQ(e["cmdline"].asString(), "/bin/sleep 30") << c.what;
        EXPECT_EQ(e["cgroup"].asString(), k.cg->CgroupPath()) << c.what << ": " << e;
        EXPECT_TRUE(e.isMember("time") && e.isMember("cgroup_id")) << c.what << ": " << e;
        if (c.engineLearnsThePid) {
            EXPECT_EQ(e["container"]["id"].asString(), k.id) << c.what << ": " << e;
            EXPECT_EQ(e["container"]["name"].asString(), "held-named") << c.what << ": " << e;
        } else {
            EXPECT_FALSE(e.isMember("container")) << c.what << ": " << e;
            // Printed only once the last quick retry also said "not yet".
            EXPECT_GE(m_engine.Requests(k.Inspect()), 4) << c.what;
        }
    }
    EXPECT_EQ(watch.Tool().Interrupt(), 0);
}

TEST_F(WatchHeldExec, AShellReplacedByItsCommandIsInTheContainerItsCommandIsFoundIn)
{
    FeedWatch watch({"--docker-socket", m_engine.Socket()});
    ASSERT_TRUE(StartedUp(watch)) << watch.Tool().Stderr();
    Container k = NewContainer("held-replaced");
    ASSERT_TRUE(k.cg->Ok());
    auto child = RunIn(*k.cg, {"/bin/sh", "-c", "exec /bin/sleep 30"});
    ASSERT_TRUE(ChildProcess::WaitFor([&]() { return m_engine.Requests(k.Inspect()) >= 1; }, 20000));
    m_engine.Set(k.Inspect(), RunningInspect(k.id, "held-replaced", child->Pid()));
    std::vector<Json::Value> lines;
    Json::Value last;
    watch.Tool().WaitForJson(
        [&](const Json::Value& v) {
            if (IsExecOf(v, child->Pid())) {
                lines.push_back(v);
            }
            return lines.size() == 2;
        },
        last, 1000000, 20000);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["cmdline"].asString(), "/bin/sh -c exec /bin/sleep 30");
    EXPECT_EQ(lines[1]["cmdline"].asString(), "/bin/sleep 30");
    for (const Json::Value& e : lines) {
        EXPECT_EQ(e["container"]["id"].asString(), k.id) << e;
    }
    EXPECT_EQ(watch.Tool().Interrupt(), 0);
}

TEST_F(WatchHeldExec, HostLinesAreNotHeldAndAHeldExecComesBeforeItsExit)
{
    FeedWatch watch({"--docker-socket", m_engine.Socket(), "--events=all"});
    ASSERT_TRUE(StartedUp(watch)) << watch.Tool().Stderr();
    Container stays = NewContainer("held-stays");
    Container ends = NewContainer("held-ends");
    ASSERT_TRUE(stays.cg->Ok() && ends.cg->Ok());
    // One batch for the tool: the container process that stays (held), a
    // host process that stays, and a container process that exits at once.
    ASSERT_EQ(kill(watch.Tool().Pid(), SIGSTOP), 0);
    ASSERT_TRUE(ChildProcess::WaitFor([&]() { return AllThreadsStopped(watch.Tool().Pid()); }))
        << "the tool did not stop";
    auto stay = RunIn(*stays.cg, {"/bin/sleep", "30"});
    ASSERT_TRUE(stay->WaitExec());
    // It lives on: no exit of its own could let a held line of it out early.
    ChildProcess host({"/bin/sleep", "30"});
    ASSERT_TRUE(host.WaitExec());
    const pid_t hostPid = host.Pid();
    auto end = RunIn(*ends.cg, {"/bin/true", m_marker + "-ends"});
    const pid_t endPid = end->Pid();
    EXPECT_EQ(end->Wait(), 0);
    ASSERT_EQ(kill(watch.Tool().Pid(), SIGCONT), 0);
    std::vector<std::string> order;
    Json::Value last;
    watch.Tool().WaitForJson(
        [&](const Json::Value& v) {
            if (IsExecOf(v, stay->Pid())) {
                order.push_back("stays exec");
            } else if (IsExecOf(v, hostPid)) {
                order.push_back("host exec");
            } else if (IsExecOf(v, endPid)) {
                order.push_back("ends exec");
            } else if (v["kind"].asString() == "exit" && v["pid"].asInt() == endPid) {
                order.push_back("ends exit");
            }
            return order.size() == 4;
        },
        last, 1000000, 20000);
    // The host line goes out with its batch; the held exec of the process
    // that ended goes out before its exit; the other waits out its retries.
    EXPECT_EQ(order, (std::vector<std::string>{"host exec", "ends exec", "ends exit", "stays exec"}));
    EXPECT_EQ(watch.Tool().Interrupt(), 0);
}

TEST_F(WatchHeldExec, HeldLinesArePrintedWhenTheWatchEnds)
{
    FeedWatch watch({"--docker-socket", m_engine.Socket()});
    ASSERT_TRUE(StartedUp(watch)) << watch.Tool().Stderr();
    Container k = NewContainer("held-at-end");
    ASSERT_TRUE(k.cg->Ok());
    auto child = RunIn(*k.cg, {"/bin/sleep", "30"});
    ASSERT_TRUE(child->WaitExec());
    ASSERT_TRUE(
        ChildProcess::WaitFor([&]() { return m_engine.Requests(k.Inspect()) >= 1; }, 20000));
    // Ctrl-C while the line is held: it is printed, not lost.
    ASSERT_EQ(kill(watch.Tool().Pid(), SIGINT), 0);
    Json::Value e;
    EXPECT_TRUE(watch.Tool().WaitForJson(
        [&](const Json::Value& v) { return IsExecOf(v, child->Pid()); }, e, 1000000, 20000))
        << watch.Tool().Stderr();
    EXPECT_EQ(e["cmdline"].asString(), "/bin/sleep 30") << e;
    EXPECT_EQ(watch.Tool().Interrupt(), 0);
}

// Calls exec from a second thread: the kernel ends the old leader first, and
// the exec'ing thread takes over the process's pid.
void ExecFromAThread(const char* marker)
{
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void* arg) -> void* {
            const char* argv[] = {"/bin/true", static_cast<const char*>(arg), nullptr};
            execv(argv[0], const_cast<char* const*>(argv));
            _exit(127);
        },
        const_cast<char*>(marker));
    pthread_join(t, nullptr);
}

TEST(WatchFeed, AThreadsExecComesBetweenTheForkAndTheOneExit)
{
    SKIP_WITHOUT_FEED();
    FeedWatch watch({"--no-containers", "--events=all"});
    ASSERT_TRUE(watch.Ready()) << watch.Tool().Stderr();
    const std::string marker = "procmng-feed-thread-" + std::to_string(getpid());
    const char* arg = marker.c_str();
    ChildProcess child([arg]() { ExecFromAThread(arg); });
    const pid_t pid = child.Pid();
    ASSERT_EQ(child.Wait(), 0);
    std::vector<std::string> order;
    Json::Value execLine;
    Json::Value last;
    watch.Tool().WaitForJson(
        [&](const Json::Value& e) {
            if (e["pid"].asInt() != pid) {
                return false;
            }
            order.push_back(e["kind"].asString());
            if (e["kind"].asString() == "exec") {
                execLine = e;
            }
            return e["kind"].asString() == "exit";
        },
        last, 1000000, 60000);
    EXPECT_EQ(order, (std::vector<std::string>{"fork", "exec", "exit"}));
    EXPECT_EQ(execLine["cmdline"].asString(), "/bin/true " + marker) << execLine;
    EXPECT_EQ(execLine["ppid"].asInt(), getpid()) << execLine;
    EXPECT_EQ(watch.Tool().Interrupt(), 0);
}

TEST(WatchFeed, RecordsWithoutRoomInTheRingBufferAreCountedAndReported)
{
    SKIP_WITHOUT_FEED();
    // A 4 KiB ring buffer has no room for an exec record of 6000 argument
    // bytes: each such exec is a drop the kernel side counts.
    FeedWatch watch({"--no-containers", "--ring-buffer-kb=4"});
    ASSERT_TRUE(watch.Ready()) << watch.Tool().Stderr();
    const std::string big = "procmng-feed-big-" + std::to_string(getpid());
    const std::string small = "procmng-feed-small-" + std::to_string(getpid());
    const int kBig = 5;
    ChildProcess shell({"/bin/sh", "-c",
                        "for i in 1 2 3 4 5; do /bin/true " + big + " " +
                            std::string(6000, 'y') + "; done; /bin/true " + small +
                            "; sleep 30"});
    ASSERT_TRUE(shell.WaitExec());
    uint64_t dropped = 0;
    bool bigSeen = false;
    Json::Value e;
    ASSERT_TRUE(watch.Tool().WaitForJson(
        [&](const Json::Value& v) {
            if (v["kind"].asString() == "dropped") {
                EXPECT_GE(v["count"].asUInt64(), dropped) << "the count only grows";
                dropped = v["count"].asUInt64();
            }
            if (v["cmdline"].asString().find(big) != std::string::npos) {
                bigSeen = true;
            }
            return v["kind"].asString() == "exec" && v["cmdline"].asString() == "/bin/true " + small;
        },
        e, 1000000, 60000))
        << "the exec after the drops is missing";
    // The drop line may follow the next exec's line in the same batch.
    Json::Value d;
    if (dropped < static_cast<uint64_t>(kBig)) {
        watch.Tool().WaitForJson(
            [&](const Json::Value& v) {
                if (v["kind"].asString() == "dropped") {
                    dropped = v["count"].asUInt64();
                }
                return dropped >= static_cast<uint64_t>(kBig);
            },
            d, 1000000, 20000);
    }
    EXPECT_GE(dropped, static_cast<uint64_t>(kBig));
    EXPECT_FALSE(bigSeen);
    EXPECT_EQ(watch.Tool().Interrupt(), 0);
    std::string err = watch.Tool().Stderr();
    size_t at = err.find("kernel drops ");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_GE(std::stoull(err.substr(at + 13)), dropped) << err;
}

TEST(WatchFeed, FallsBackToTheConnectorWhenTheFeedCannotLoadAndSaysWhy)
{
    SKIP_WITHOUT_FEED();
    if (system("setpriv --bounding-set -bpf,-perfmon,-sys_admin true 2>/dev/null") != 0) {
        GTEST_SKIP() << "needs setpriv that knows the bpf and perfmon capabilities";
    }
    // Root without the capabilities that loading BPF programs takes: the
    // connector (CAP_NET_ADMIN) still works.
    const std::vector<std::string> noBpf = {"setpriv", "--bounding-set", "-bpf,-perfmon,-sys_admin"};
    const std::string marker = "procmng-feed-fallback-" + std::to_string(getpid());
    ChildProcess load({"/bin/sh", "-c",
                       "while :; do /bin/echo " + marker + " >/dev/null; sleep 0.1; done"});
    ASSERT_TRUE(load.WaitExec());
    struct Case {
        std::string name;
        std::vector<std::string> prefix;
        std::string sourceOption;
        int status;
        std::string source;  // of the "source" line; empty: none
        std::string said;    // on stderr
    };
    const std::vector<Case> cases = {
        {"auto, feed refused", noBpf, "", 0, "connector", "the BPF exec feed did not load"},
        {"bpf asked, refused", noBpf, "--source=bpf", 1, "", "the BPF exec feed did not load"},
        {"connector asked", {}, "--source=connector", 0, "connector", "(asked for)"},
        {"auto", {}, "", 0, "bpf", "events from the kernel's exec feed (BPF)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"watch", "--json", "--no-containers", "--count", "1"};
        if (!c.sourceOption.empty()) {
            args.push_back(c.sourceOption);
        }
        ToolRun r = RunTool(args, c.prefix);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.name << ": " << r.err;
        std::vector<Json::Value> lines = JsonLines(r.out);
        if (c.source.empty()) {
            EXPECT_TRUE(lines.empty()) << c.name << ": " << r.out;
            continue;
        }
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_EQ(lines[0]["kind"].asString(), "source") << c.name;
        EXPECT_EQ(lines[0]["source"].asString(), c.source) << c.name;
        EXPECT_EQ(lines[0].isMember("fallback_reason"), c.prefix == noBpf) << c.name << lines[0];
        bool exec = false;
        for (const Json::Value& v : lines) {
            exec = exec || v["kind"].asString() == "exec";
        }
        EXPECT_TRUE(exec) << c.name << ": " << r.out;
    }
}

// A container whose only process is gone within milliseconds: the feed's
// record still carries its cgroup, so it is attributed to its container.
class WatchFeedDocker : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!NoFeedHere().empty() || !Dockerd::Installed()) {
            return;
        }
        s_engine = new Dockerd("feed");
        s_failed = !s_engine->Start(s_error) || !s_engine->ImportBusybox("testbb:latest", s_error);
    }
    static void TearDownTestSuite()
    {
        delete s_engine;
        s_engine = nullptr;
    }
    void SetUp() override
    {
        SKIP_WITHOUT_FEED();
        if (!Dockerd::Installed()) {
            GTEST_SKIP() << Dockerd::SkipReason();
        }
        ASSERT_FALSE(s_failed) << s_error;
    }
    static Dockerd* s_engine;
    static bool s_failed;
    static std::string s_error;
};

Dockerd* WatchFeedDocker::s_engine = nullptr;
bool WatchFeedDocker::s_failed = false;
std::string WatchFeedDocker::s_error;

TEST_F(WatchFeedDocker, AContainersShortLivedProcessesAreReportedWithTheirContainer)
{
    FeedWatch watch({"--docker-socket", s_engine->Socket()});
    ASSERT_TRUE(watch.Ready()) << watch.Tool().Stderr();
    const std::string inner = "procmng-feed-docker-inner-" + std::to_string(getpid());
    const std::string only = "procmng-feed-docker-only-" + std::to_string(getpid());
    // A marker gone within a millisecond while its container lives on (the
    // shell's builtin true would not exec), then
    // a container whose only process is such a marker.
    std::string shellId =
        s_engine->Run({"--rm", "testbb", "sh", "-c", "/bin/true " + inner + "; sleep 2"}, &s_error);
    ASSERT_EQ(shellId.size(), 64u) << s_error;
    std::string onlyId = s_engine->Run({"--rm", "testbb", "true", only}, &s_error);
    ASSERT_EQ(onlyId.size(), 64u) << s_error;
    std::map<std::string, Json::Value> seen;
    Json::Value last;
    watch.Tool().WaitForJson(
        [&](const Json::Value& v) {
            std::string cmd = v["cmdline"].asString();
            if (v["kind"].asString() == "exec" && (cmd == "/bin/true " + inner || cmd == "true " + only ||
                                                    cmd == "sh -c /bin/true " + inner + "; sleep 2")) {
                seen[cmd] = v;
            }
            return seen.size() == 3;
        },
        last, 1000000, 60000);
    const Json::Value& sh = seen["sh -c /bin/true " + inner + "; sleep 2"];
    const Json::Value& e = seen["/bin/true " + inner];
    ASSERT_TRUE(e.isObject()) << "no exec of the marker in the container";
    EXPECT_EQ(e["path"].asString(), "/bin/busybox") << e;
    EXPECT_EQ(e["comm"].asString(), "true") << e;
    EXPECT_EQ(e["ppid"].asInt(), sh["pid"].asInt()) << e;
    EXPECT_EQ(e["cgroup"].asString().substr(e["cgroup"].asString().rfind('/') + 1), shellId) << e;
    ASSERT_TRUE(e.isMember("container")) << e;
    EXPECT_EQ(e["container"]["id"].asString(), shellId) << e;
    EXPECT_EQ(e["container"]["image"].asString().rfind("testbb", 0), 0u) << e;

    // Its only process is gone before the engine can name it: the record
    // still has the container's cgroup from the kernel, and the library
    // attributes it to no other container.
    const Json::Value& o = seen["true " + only];
    ASSERT_TRUE(o.isObject()) << "no exec of the container's only process";
    EXPECT_EQ(o["path"].asString(), "/bin/busybox") << o;
    EXPECT_GT(o["ppid"].asInt(), 1) << o;
    EXPECT_EQ(o["cgroup"].asString().substr(o["cgroup"].asString().rfind('/') + 1), onlyId) << o;
    if (o.isMember("container")) {
        EXPECT_EQ(o["container"]["id"].asString(), onlyId) << o;
    }
    EXPECT_EQ(watch.Tool().Interrupt(), 0);
}

}  // namespace
