// A processor in the CRI work mode against the suite's real containerd,
// reached through our libcri.so. Skips where containerd cannot run.
#pragma once

#include <string>

#include "support/ContainerdEnv.h"
#include "tests/processor/ProcessorFixture.h"

namespace ptest {

class ContainerdProcessorTest : public ProcessorTest {
protected:
    // area names the scratch directory the client library is copied into.
    explicit ContainerdProcessorTest(const char* area) : m_area(area) {}

    void SetUp() override
    {
        std::string why = fixture::Containerd::Unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        ProcessorTest::SetUp();
        m_containerd = fixture::SharedContainerd(why);
        ASSERT_NE(m_containerd, nullptr) << why;
        standin::SetApplicationDirPath(fixture::AppDirWithClient(m_area, PROCMNG_LIBCRI_PATH));
        P::m_strCriContainerdSocket = m_containerd->Socket();
    }
    void TearDown() override
    {
        standin::SetApplicationDirPath("");
        ProcessorTest::TearDown();
    }

    // The processor switched on, in the CRI mode, its endpoint the one the
    // kubelet's flags would name.
    CDockerProcessor& MakeCriProcessor()
    {
        CDockerProcessor& proc = MakeProcessor(true);
        proc.SetEnableProc(true);
        proc.m_parser.m_nKernelVersion = 5 * 256 + 10;  // as Init reads it
        std::string socket;
        EXPECT_TRUE(proc.m_parser.CheckDockerWork(socket, true));
        EXPECT_EQ(proc.m_parser.GetWorkMode(), 3u);
        proc.m_parser.m_strK8sRuntimeEndpoint = m_containerd->Socket();
        return proc;
    }

    fixture::Containerd* m_containerd = nullptr;

private:
    const char* m_area;
};

}  // namespace ptest
