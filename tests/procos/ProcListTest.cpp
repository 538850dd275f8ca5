// Whole processes, the process list and the boot clock, checked against the
// live host and against procps.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/standin/Standin.h"
#include "proc/Proc_linux.h"
#include "support/ChildProcess.h"

namespace {

// Runs CProcOs against the live /proc and judges its answers by sources that do not pass through
// it: /proc/stat, sysconf, children with known arguments and the output of ps. The fixture calls
// Init before a test so that the boot clock is loaded when start times are asked for. It also sets
// the sleep scale to 0, and the pauses of a scan are checked by the time requested; TearDown puts
// the scale back to 100 for later tests. The comparison with ps places the ps run and the single
// reads between two list scans and uses the processes that both scans show alike.
class ProcList : public ::testing::Test {
protected:
    void SetUp() override
    {
        CProcOs::Init();
        standin::SetSleepScalePercent(0);
    }
    void TearDown() override { standin::SetSleepScalePercent(100); }

    static std::list<CProcItem> ListAll(bool withCmdLine = true)
    {
        std::list<CProcItem> list;
        // The second argument caps how many processes are added; a million is meant to be out of
        // reach, so that the scan runs to the end of /proc.
        CProcOs::GetProcList(list, 1000000, withCmdLine, false);
        return list;
    }
};

// A file's bytes, NULs included.
std::string RawText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Standard output of a shell command, read until the command closes it. A failed popen gives an
// empty string and the exit status is dropped, so a caller sees a failure as missing text.
std::string RunCapture(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// Goes through /proc/stat word by word up to btime and returns the number after it, the boot time
// in seconds since the epoch. Gives 0 when there is no such pair.
uint64_t BtimeLine()
{
    std::ifstream in("/proc/stat");
    std::string key;
    uint64_t v = 0;
    while (in >> key) {
        if (key == "btime" && (in >> v)) {
            return v;
        }
    }
    return 0;
}

TEST_F(ProcList, BootClockFromProcStat)
{
    // SetUp has already run Init; it runs again here with the capture in place, so that the log
    // lines checked below can be caught.
    standin::LogCapture logs;
    EXPECT_TRUE(CProcOs::Init());
    EXPECT_EQ(CProcOs::m_ulBootTime.load(), BtimeLine());
    EXPECT_EQ(CProcOs::m_ulClockRate.load(), static_cast<uint64_t>(sysconf(_SC_CLK_TCK)));
    EXPECT_TRUE(logs.Contains("get boot time:" + std::to_string(BtimeLine())));
    EXPECT_EQ(logs.Count("curr: "), 1);
    // This host: a 64-bit kernel well past 3.8.
    EXPECT_TRUE(CProcOs::IsSysSupportDocker());
    EXPECT_NE(CProcOs::m_utsbuf.release[0], '\0');
}

TEST_F(ProcList, GetProcReadsAChild)
{
    ChildProcess child({"sleep", "1000", "0"});
    ASSERT_TRUE(child.WaitExec());
    uint32_t pid = static_cast<uint32_t>(child.Pid());
    CProcItem item(pid, 0);
    ASSERT_TRUE(CProcOs::GetProc(item));
    EXPECT_EQ(item.m_strCmdLine, "sleep 1000 0");
    // Pairs of first and last byte offsets into the joined command line, both inclusive: sleep is
    // 0 to 4, 1000 is 6 to 9 and the lone 0 is 11 to 11.
    EXPECT_EQ(item.m_strCmdIndex, "0,4,6,9,11,11");
    EXPECT_EQ(item.m_strName, "sleep");
    EXPECT_EQ(item.m_strComm, "sleep");
    EXPECT_EQ(item.m_nPPid, static_cast<uint32_t>(getpid()));
    EXPECT_NE(item.m_strCgroup, "");
    // The item holds the start twice, as clock ticks since boot and converted by GetStartTime. The
    // single reader must give the same two values, chosen by its flag.
    EXPECT_EQ(item.m_ulStartTicks, CProcOs::GetProcStartTime(pid, true));
    EXPECT_EQ(item.m_ulStartTime, CProcOs::GetStartTime(item.m_ulStartTicks));
    EXPECT_EQ(item.m_ulStartTime, CProcOs::GetProcStartTime(pid, false));
    // The child started a moment ago.
    EXPECT_LE(item.m_ulStartTime, static_cast<uint64_t>(time(nullptr)));
    // The allowance of 60 seconds is added to the start because the values are unsigned and a
    // subtraction could wrap.
    EXPECT_GE(item.m_ulStartTime + 60, static_cast<uint64_t>(time(nullptr)));

    CProcItem given(pid, 4242);  // the caller's parent pid is kept
    ASSERT_TRUE(CProcOs::GetProc(given));
    EXPECT_EQ(given.m_nPPid, 4242u);

    // A kernel thread has no executable, so path and name stay empty while GetProc still succeeds
    // and fills the comm.
    CProcItem kthread(2, 0);
    ASSERT_TRUE(CProcOs::GetProc(kthread));
    EXPECT_EQ(kthread.m_strComm, "kthreadd");
    EXPECT_EQ(kthread.m_strPath, "");
    EXPECT_EQ(kthread.m_strName, "");

    child.Kill();
    CProcItem gone(pid, 0);
    EXPECT_FALSE(CProcOs::GetProc(gone));
}

TEST_F(ProcList, ListAppendsAndStopsAtTheMaximum)
{
    std::list<CProcItem> list;
    // An entry the caller already had, with a pid above any that Linux hands out. With a maximum
    // of 1 the list grows to 2, so the maximum limits what the call adds, not the length of the
    // list.
    list.emplace_back(999999999u, 0);
    CProcOs::GetProcList(list, 1, true, false);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front().m_nPid, 999999999u);
    EXPECT_EQ(list.back().m_nPid, 1u);  // readdir gives pid 1 first

    list = ListAll(false);
    bool kthreadd = false;
    for (const CProcItem& it : list) {
        EXPECT_EQ(it.m_strCmdLine, "");
        if (it.m_nPid == 2) {
            kthreadd = true;
            EXPECT_EQ(it.m_strComm, "kthreadd");
            EXPECT_EQ(it.m_strPath, "");
        }
    }
    EXPECT_TRUE(kthreadd);
}

// Counts the names in /proc that do not begin with a dot, so entries such as stat count as well as
// the pids. The comparison adds 0 or 1 per name; if /proc cannot be opened the loop ends at once
// and the result is 0.
size_t ProcEntries()
{
    size_t n = 0;
    DIR* d = opendir("/proc");
    while (struct dirent* e = d != nullptr ? readdir(d) : nullptr) {
        n += e->d_name[0] != '.';
    }
    if (d != nullptr) {
        closedir(d);
    }
    return n;
}

TEST_F(ProcList, YieldsEvery64Entries)
{
    std::vector<std::unique_ptr<ChildProcess>> children;
    // 150 children put at least 150 entries into /proc, so a scan has to pause at least twice (150
    // / 64 = 2).
    for (int i = 0; i < 150; ++i) {
        children.emplace_back(new ChildProcess({"sleep", "1000"}));
    }
    for (auto& c : children) {
        ASSERT_TRUE(c->WaitExec());
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        size_t before = ProcEntries();
        // The counter runs on across scans, so this scan's share is the difference between two
        // readings.
        uint64_t slept = standin::RequestedSleepMs();
        std::list<CProcItem> list = ListAll();
        slept = standin::RequestedSleepMs() - slept;
        size_t after = ProcEntries();
        if (before != after) {
            continue;  // the host changed under the scan; counts are not comparable
        }
        // Integer division: 200 entries give 200 / 64 = 3 pauses, 750 ms requested. Directory
        // entries are what is divided, not processes, which is why ProcEntries counts the other
        // names too.
        EXPECT_EQ(slept, 250 * (before / 64)) << before << " entries";
        EXPECT_GE(list.size(), children.size());
        return;
    }
    GTEST_SKIP() << "the host never held still for one scan";
}

// One process as ps reports it. start is in seconds since the epoch, like m_ulStartTime, so the
// two compare directly; args stays empty if the process is missing from the second ps run.
struct PsRow {
    uint32_t ppid = 0;
    uint64_t start = 0;
    std::string comm;
    std::string args;
};

// "ps -eo pid,ppid,lstart,comm" and "ps -eo pid,args" in the C locale, UTC.
std::map<uint32_t, PsRow> ReadPs()
{
    std::map<uint32_t, PsRow> rows;
    // comm and args may both contain spaces, so a line holding the two could not be split
    // reliably; each is the last column of a run of its own.
    std::istringstream a(RunCapture("LC_ALL=C TZ=UTC ps -e -ww -o pid=,ppid=,lstart=,comm="));
    std::string line;
    while (std::getline(a, line)) {
        std::istringstream ls(line);
        uint32_t pid = 0;
        PsRow r;
        std::string wd, mon, day, hms, year;
        // lstart is five words, such as Tue Mar 5 10:20:30 2024; the weekday is read past and not
        // used.
        if (!(ls >> pid >> r.ppid >> wd >> mon >> day >> hms >> year)) {
            continue;
        }
        // Zeroed because strptime sets just the fields its format names. timegm then takes the
        // result as UTC, which matches the TZ given to ps.
        struct tm tm = {};
        std::string when = mon + " " + day + " " + hms + " " + year;
        if (strptime(when.c_str(), "%b %d %H:%M:%S %Y", &tm) == nullptr) {
            continue;
        }
        r.start = static_cast<uint64_t>(timegm(&tm));
        std::getline(ls, r.comm);
        r.comm.erase(0, r.comm.find_first_not_of(' '));
        rows[pid] = r;
    }
    std::istringstream b(RunCapture("LC_ALL=C ps -e -ww -o pid=,args="));
    while (std::getline(b, line)) {
        std::istringstream ls(line);
        uint32_t pid = 0;
        // A process that started after the first run has no row to complete and is left out.
        if (!(ls >> pid) || rows.count(pid) == 0) {
            continue;
        }
        std::string args;
        std::getline(ls, args);
        args.erase(0, args.find_first_not_of(' '));
        rows[pid].args = args;
    }
    return rows;
}

// Folds runs of spaces into one and drops trailing ones. ps shows an empty argument as an extra
// space where our reader drops it, so both sides are squeezed before they are compared.
std::string Squeezed(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (!(c == ' ' && !out.empty() && out.back() == ' ')) {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

// True for text made of the bytes 0x20 to 0x7e, and for empty text. ps may replace other bytes in
// its output, so they cannot be compared. The unsigned char keeps bytes from 0x80 up from turning
// negative.
bool Printable(const std::string& s)
{
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

TEST_F(ProcList, AgreesWithProcps)
{
    // A few children with known argv so the comparison always covers some.
    std::vector<std::unique_ptr<ChildProcess>> children;
    children.emplace_back(new ChildProcess({"sleep", "1000", "0", "00"}));
    children.emplace_back(new ChildProcess({"tail", "-f", "/dev/null", "x  y"}));
    for (auto& c : children) {
        ASSERT_TRUE(c->WaitExec());
    }
    // A command line of one empty argument, a single NUL byte: ps prints "?".
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    children.emplace_back(new ChildProcess([&in]() {
        char* const argv[] = {const_cast<char*>(""), nullptr};
        char* const envp[] = {nullptr};
        if (dup2(in[0], 0) == 0) {
            execve("/bin/cat", argv, envp);  // reads the pipe until the test ends
        }
    }));
    close(in[0]);
    // Closes the write end on any return from the test, a failed ASSERT included.
    struct CloseAtEnd {
        int fd;
        ~CloseAtEnd() { close(fd); }
    } writeEnd{in[1]};
    const std::string lonePath = "/proc/" + std::to_string(children.back()->Pid()) + "/cmdline";
    // Until execve has run, the forked child still shows the test program's own command line; the
    // single NUL tells that cat is in place.
    ASSERT_TRUE(ChildProcess::WaitFor([&lonePath] { return RawText(lonePath) == std::string(1, '\0'); }));

    // The order of the reads matters: list, ps, single reads, list again. A process that is the
    // same in both lists is taken to have been the same for the reads between them.
    std::map<uint32_t, CProcItem> first, second;
    for (const CProcItem& it : ListAll()) {
        first.emplace(it.m_nPid, it);
    }
    std::map<uint32_t, PsRow> ps = ReadPs();
    std::map<uint32_t, CProcItem> single;
    for (const auto& kv : first) {
        CProcItem item(kv.first, 0);
        if (CProcOs::GetProc(item)) {
            single.emplace(kv.first, item);
        }
    }
    for (const CProcItem& it : ListAll()) {
        second.emplace(it.m_nPid, it);
    }

    size_t compared = 0, ours = 0;
    for (const auto& kv : first) {
        const CProcItem& a = kv.second;
        auto b = second.find(kv.first);
        auto p = ps.find(kv.first);
        auto s = single.find(kv.first);
        // Only processes that lived, unchanged, through every read. A kernel
        // worker's name follows the work it runs, so it changes at any moment.
        if (a.m_strComm.rfind("kworker/", 0) == 0 || b == second.end() || p == ps.end() || s == single.end() ||
            b->second.m_ulStartTicks != a.m_ulStartTicks || b->second.m_nPPid != a.m_nPPid ||
            b->second.m_strComm != a.m_strComm || b->second.m_strCmdLine != a.m_strCmdLine ||
            !Printable(a.m_strComm) || !Printable(a.m_strCmdLine)) {
            continue;
        }
        ++compared;
        const PsRow& r = p->second;
        SCOPED_TRACE("pid " + std::to_string(kv.first) + " " + a.m_strComm);
        EXPECT_EQ(a.m_nPPid, r.ppid);
        EXPECT_EQ(a.m_strComm, r.comm);
        // ps shows seconds; the start ticks give the same second.
        EXPECT_EQ(CProcOs::GetStartTime(a.m_ulStartTicks), r.start);
        EXPECT_EQ(a.m_ulStartTime, r.start);
        if (a.m_strCmdLine.empty()) {
            // No argument text: none at all (a kernel thread or a zombie, ps
            // shows "[comm]") or only empty arguments (ps shows "?").
            const std::string raw = RawText("/proc/" + std::to_string(kv.first) + "/cmdline");
            if (raw.empty()) {
                // A prefix match, because ps adds the word defunct after the bracketed name of a
                // zombie.
                EXPECT_EQ(r.args.rfind("[" + a.m_strComm + "]", 0), 0u) << r.args;
            } else {
                EXPECT_EQ(raw.find_first_not_of('\0'), std::string::npos) << "an argument was lost";
                EXPECT_EQ(r.args, "?");
            }
        } else {
            // Our reader drops empty arguments and cuts at 8191 bytes.
            EXPECT_EQ(Squeezed(r.args).substr(0, a.m_strCmdLine.size()), Squeezed(a.m_strCmdLine));
        }
        const CProcItem& g = s->second;
        EXPECT_EQ(g.m_nPPid, a.m_nPPid);
        EXPECT_EQ(g.m_ulStartTicks, a.m_ulStartTicks);
        EXPECT_EQ(g.m_ulStartTime, a.m_ulStartTime);
        EXPECT_EQ(g.m_strComm, a.m_strComm);
        EXPECT_EQ(g.m_strCmdLine, a.m_strCmdLine);
        EXPECT_EQ(g.m_strCmdIndex, a.m_strCmdIndex);
        EXPECT_EQ(g.m_strPath, a.m_strPath);
        EXPECT_EQ(g.m_strName, a.m_strName);
        for (auto& c : children) {
            ours += kv.first == static_cast<uint32_t>(c->Pid());
        }
    }
    // Without a minimum, a filter that skipped nearly everything would pass with nothing checked.
    // The second count demands that all three children came through the comparison.
    EXPECT_GT(compared, 20u);
    EXPECT_EQ(ours, children.size());
}

}  // namespace
