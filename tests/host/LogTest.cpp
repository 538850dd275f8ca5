/*
 * Checks which log lines reach the file and the sink and which reach a LogCapture. The level
 * filter stands in front of the file and the sink, while a capture also records lines the filter
 * drops. Level, sink and target are settings of the whole program, so the fixture sets a fresh
 * file before each test and resets all three afterwards. The tests log first and then read the
 * file back through Written.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "host/HlxLog.h"
#include "host/HlxUtil.h"
#include "host/standin/Standin.h"

namespace {

class HostLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = "/tmp/procmng_host_log_" + std::to_string(getpid()) + ".txt";
        unlink(m_path.c_str());
        ASSERT_TRUE(standin::SetLogFile(m_path));
    }
    void TearDown() override
    {
        standin::SetLogFile("");
        standin::SetLogLevel(hlx::HLX_LOG_INFO);
        // The sink set by a test refers to that test's local variables, so it must not stay in
        // place for lines logged by later tests.
        standin::SetLogSink(nullptr);
        unlink(m_path.c_str());
    }
    std::string Written()
    {
        std::string s;
        hlx::CFileUtil::ReadFullFile(m_path, s, 0);
        return s;
    }
    std::string m_path;
};

TEST_F(HostLog, FilterKeepsInformationAndMoreSevereByDefault)
{
    EXPECT_EQ(standin::GetLogLevel(), hlx::HLX_LOG_INFO);
    HLX_LOG(hlx::HLX_LOG_ERROR, "error line %d", 2);
    HLX_LOG(hlx::HLX_LOG_WARN, "warn line %s", "w");
    // Must stay directly above the log call: the expected line number is this line plus one, and a
    // line put between them breaks the check.
    const int infoLine = __LINE__ + 1;
    HLX_LOG(hlx::HLX_LOG_INFO, "info line");
    HLX_LOG(hlx::HLX_LOG_DETAIL, "detail line");
    const std::string out = Written();
    EXPECT_NE(out.find("error line 2"), std::string::npos);
    EXPECT_NE(out.find("warn line w"), std::string::npos);
    EXPECT_NE(out.find("LogTest.cpp:" + std::to_string(infoLine) + " info line\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("detail line"), std::string::npos);

    standin::SetLogLevel(hlx::HLX_LOG_DETAIL);
    HLX_LOG(hlx::HLX_LOG_DETAIL, "detail now");
    // With the level at ERROR the warning is dropped, while the ready text passes because it is
    // written as an error.
    standin::SetLogLevel(hlx::HLX_LOG_ERROR);
    HLX_LOG(hlx::HLX_LOG_WARN, "warn filtered");
    hlx::CLogMessage::GetInstance()->WriteLogMessage("ready text", hlx::HLX_LOG_ERROR);
    const std::string out2 = Written();
    EXPECT_NE(out2.find("detail now"), std::string::npos);
    EXPECT_EQ(out2.find("warn filtered"), std::string::npos);
    EXPECT_NE(out2.find("ready text\n"), std::string::npos);
}

TEST_F(HostLog, CaptureSeesEveryLevelWithSourceAndSinkOnlyWhatPasses)
{
    std::vector<int> sinkLevels;
    std::mutex m;
    standin::SetLogSink([&](int level, const std::string&, int, const std::string&) {
        // Locked because a sink may be called from whichever thread logs; the test reads the
        // vector under the same mutex.
        std::lock_guard<std::mutex> lk(m);
        sinkLevels.push_back(level);
    });
    standin::LogCapture cap;
    {
        // The line logged in this block goes to both captures, so the outer one still holds it as
        // its first entry after the inner one is gone.
        standin::LogCapture inner;  // captures nest
        HLX_LOG(hlx::HLX_LOG_DETAIL, "only captured %u", 7u);
        EXPECT_EQ(inner.Count("only captured 7"), 1);
    }
    const int line = __LINE__ + 1;
    HLX_LOG(hlx::HLX_LOG_WARN, "captured and written %s", std::string(3000, 'x').c_str());

    std::vector<standin::LogEntry> e = cap.Entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].level, hlx::HLX_LOG_DETAIL);
    EXPECT_EQ(e[1].file, "LogTest.cpp");
    EXPECT_EQ(e[1].line, line);
    // 21 + 3000 = 3021 characters.
    EXPECT_EQ(e[1].text.size(), std::string("captured and written ").size() + 3000);  // long lines are whole
    EXPECT_EQ(cap.Count("captured", hlx::HLX_LOG_WARN), 1);
    EXPECT_TRUE(cap.Contains("only captured 7"));
    EXPECT_EQ(cap.Lines().size(), 2u);
    {
        std::lock_guard<std::mutex> lk(m);
        EXPECT_EQ(sinkLevels, std::vector<int>{hlx::HLX_LOG_WARN});
    }
    EXPECT_EQ(Written().find("only captured"), std::string::npos);
    cap.Clear();
    EXPECT_TRUE(cap.Lines().empty());
}

TEST_F(HostLog, UnwritableFileKeepsTheCurrentTarget)
{
    // The directory does not exist, so opening fails; the next line must still land in the file
    // chosen by SetUp.
    EXPECT_FALSE(standin::SetLogFile("/nonexistent-dir/x/log.txt"));
    HLX_LOG(hlx::HLX_LOG_ERROR, "still here");
    EXPECT_NE(Written().find("still here"), std::string::npos);
}

}  // namespace
