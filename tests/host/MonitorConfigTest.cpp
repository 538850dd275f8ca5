/*
 * Drives the monitor, the exception reports and the configuration lookups through their own
 * interfaces, and uses the standin functions to set up or inspect what lies behind them. Points
 * and sources are local objects registered by address, so each test takes them out again before
 * they leave scope. Overrides for the machine name, switches, file system types and last week's
 * time also reach beyond one test, so they are put back in the test that sets them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <list>

#include "host/Config.h"
#include "host/Monitor.h"
#include "host/Singleton.h"
#include "host/standin/Standin.h"

namespace {

// Returns a fixed line and counts the polls, which shows both the order of the points and how
// often each was asked.
class Point : public IMonitorInfo {
public:
    explicit Point(std::string l) : m_line(std::move(l)) {}
    std::string GetMonitorInfo() override
    {
        ++m_calls;
        return m_line;
    }
    std::string m_line;
    int m_calls = 0;
};

TEST(HostMonitor, PollCallsEveryPointInOrder)
{
    CMonitor* mon = CSingleton<CMonitor>::m_pInstance;
    ASSERT_NE(mon, nullptr);
    // Other points may already be registered. The test counts from this baseline, so its own two
    // lines are expected at before and before + 1.
    const size_t before = standin::MonitorPointCount();
    Point a("ProcMng==>ProcCacheSize:1");
    Point b("DockerProcessor==>x");
    mon->AddMonitorPoint(&a);
    mon->AddMonitorPoint(&b);
    // If the repeat were accepted, the poll would give before + 3 lines and a would be called
    // twice.
    mon->AddMonitorPoint(&a);  // once only
    std::vector<std::string> lines = standin::PollMonitorLines();
    mon->RemoveMonitorPoint(&a);
    std::vector<std::string> after = standin::PollMonitorLines();
    mon->RemoveMonitorPoint(&b);

    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], a.m_line);
    EXPECT_EQ(lines[before + 1], b.m_line);
    // a was removed between the two polls and so was asked once; b was present for both.
    EXPECT_EQ(a.m_calls, 1);
    EXPECT_EQ(b.m_calls, 2);
    EXPECT_EQ(std::count(after.begin(), after.end(), a.m_line), 0);
    EXPECT_EQ(standin::MonitorPointCount(), before);

    mon->SetWatcherProcess({{1, "init"}, {42, "agent"}});
    mon->SetMonitorIOEnable(true);
    EXPECT_EQ(standin::WatcherProcesses().at(42), "agent");
    EXPECT_TRUE(standin::MonitorIOEnabled());
    mon->SetMonitorIOEnable(false);
    EXPECT_FALSE(standin::MonitorIOEnabled());
}

// Each source adds one key to the map it is handed and leaves the rest alone, so several sources
// can fill the same map.
class Source : public IMtInfo {
public:
    Source(std::string k, std::string v) : m_key(std::move(k)), m_value(std::move(v)) {}
    bool GetExceptionInfo(std::map<std::string, std::string>& info) override
    {
        info[m_key] = m_value;
        return true;
    }
    std::string m_key;
    std::string m_value;
};

TEST(HostExceptions, ReportsAreCountedAndSourcesCollected)
{
    // Reports accumulate over the program, and the exact size of 4 below needs an empty start.
    standin::ClearExceptionReports();
    CMtIntf::AddExceptonInfo("docker_proc_failed", 8, false, true);
    CMtIntf::AddExceptonInfo("docker_proc_failed", 8, false, true);
    CMtIntf::AddExceptonInfo("docker_proc_failed", 10, false, true);
    CMtIntf::AddExceptonInfo("container_info_curlerr", 28, true, false);
    // Of the codes 8, 8 and 10 under this name, two match 8 and none match 19; without a code all
    // three count.
    EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 8), 2);
    EXPECT_EQ(standin::CountExceptions("docker_proc_failed", 19), 0);
    EXPECT_EQ(standin::CountExceptions("docker_proc_failed"), 3);
    std::vector<standin::ExceptionReport> r = standin::ExceptionReports();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[3].name, "container_info_curlerr");
    EXPECT_EQ(r[3].code, 28);
    // The other three reports carry false and true, so these opposite values would reveal swapped
    // flags.
    EXPECT_TRUE(r[3].flag1);
    EXPECT_FALSE(r[3].flag2);
    standin::ClearExceptionReports();
    EXPECT_TRUE(standin::ExceptionReports().empty());

    Source s1("quillmarkmonitor_proc_info_num", "5");
    Source s2("smartqueue_queue_count", "1");
    CMtIntf::RegMtInfoCallback(&s1);
    CMtIntf::RegMtInfoCallback(&s2);
    std::map<std::string, std::string> info = standin::CollectExceptionInfo();
    EXPECT_EQ(info["quillmarkmonitor_proc_info_num"], "5");
    EXPECT_EQ(info["smartqueue_queue_count"], "1");
    CMtIntf::UnRegMtInfoCallback(&s1);
    info = standin::CollectExceptionInfo();
    // count() is used because operator[] would insert the missing key.
    EXPECT_EQ(info.count("quillmarkmonitor_proc_info_num"), 0u);
    CMtIntf::UnRegMtInfoCallback(&s2);
}

TEST(HostConfig, MachineNameSwitchesNfsAndLastWeek)
{
    CConfig* cfg = CSingleton<CConfig>::m_pInstance;
    CBrumeControl* sw = CSingleton<CBrumeControl>::m_pInstance;
    ASSERT_NE(cfg, nullptr);
    ASSERT_NE(sw, nullptr);
    char host[256] = {};
    // One byte less than the buffer is passed, so the zeroed last byte ends the string even if the
    // name is cut.
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    std::string name;
    ASSERT_TRUE(cfg->GetMachineName(name));
    EXPECT_EQ(name, host);
    standin::SetMachineName("node-7");
    ASSERT_TRUE(cfg->GetMachineName(name));
    standin::SetMachineName("");
    EXPECT_EQ(name, "node-7");

    std::string v = "untouched";
    EXPECT_FALSE(sw->GetSwitchByKey("vexd_cri_pod_id", v));
    // A lookup that fails leaves the output alone, so a caller can preset a default.
    EXPECT_EQ(v, "untouched");
    standin::SetSwitch("vexd_cri_pod_id", "io.kubernetes.pod.uid2");
    EXPECT_TRUE(sw->GetSwitchByKey("vexd_cri_pod_id", v));
    EXPECT_EQ(v, "io.kubernetes.pod.uid2");
    standin::ClearSwitch("vexd_cri_pod_id");
    EXPECT_FALSE(sw->GetSwitchByKey("vexd_cri_pod_id", v));

    // The preset entry shows that GetNfs replaces the list instead of appending to it.
    std::list<std::string> nfs{"stale"};
    CMiscUtil::GetNfs(nfs);
    for (const char* t : {"nfs", "nfs4", "cifs", "smbfs", "ceph", "glusterfs"}) {
        EXPECT_NE(std::find(nfs.begin(), nfs.end(), t), nfs.end()) << t;
    }
    EXPECT_EQ(std::find(nfs.begin(), nfs.end(), "stale"), nfs.end());
    standin::SetNfsTypes({"myfs"});
    CMiscUtil::GetNfs(nfs);
    standin::ResetNfsTypes();
    EXPECT_EQ(nfs, std::list<std::string>{"myfs"});

    // The clock is read before and after the call, so the result must lie between the two readings
    // less 604800 seconds (7 * 86400). Comparing with a single reading would fail now and then
    // when the second changes in between.
    const int64_t t0 = time(nullptr);
    const int64_t w = CCheckUtil::GetLastWeekTime();
    const int64_t t1 = time(nullptr);
    EXPECT_GE(w, t0 - 604800);
    EXPECT_LE(w, t1 - 604800);
    standin::SetLastWeekTime(1000);
    EXPECT_EQ(CCheckUtil::GetLastWeekTime(), 1000);
    standin::SetLastWeekTime(0);
}

}  // namespace
