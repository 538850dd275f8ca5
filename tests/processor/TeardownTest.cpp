// UnInit does not wait out the sleeps of the threads it stops: with every
// host sleep stretched to an hour, the processor, the pod worker and the
// heartbeat still stop at once.
#include <unistd.h>

#include <cstdio>
#include <future>

#include "tests/processor/ProcessorFixture.h"

namespace {

using ptest::WaitUntil;

class TeardownTest : public FakeEngineFixture<ptest::ProcessorTest> {
protected:
    TeardownTest() : FakeEngineFixture("teardowntest") {}
};

TEST_F(TeardownTest, UnInitReturnsWhileItsThreadsSleep)
{
    CDockerProcessor& proc = StartProcessor();
    ASSERT_TRUE(proc.IsThreadRunning());
    ASSERT_NE(proc.m_pPodWorker, nullptr);
    proc.SetRunCContainerHeartbeatEnable(true);
    DockerMng* mng = Registry();
    ASSERT_NE(mng, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return mng->IsThreadRunning(); }));
    // Processing off: the processor's thread takes its long wait.
    proc.SetEnableProc(false);
    standin::SetSleepScalePercent(360000);  // 1 ms of the host's becomes 1 h

    auto stopped = std::async(std::launch::async, [&] { proc.UnInit(); });
    if (stopped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // The threads sleep for hours: nothing left to clean up after.
        fprintf(stderr, "FAILED: UnInit waited for its threads' sleeps\n");
        _exit(1);
    }
    standin::SetSleepScalePercent(1);
    EXPECT_FALSE(proc.IsThreadRunning());
    EXPECT_FALSE(mng->IsThreadRunning());
    EXPECT_EQ(proc.m_pPodWorker, nullptr);
}

}  // namespace
