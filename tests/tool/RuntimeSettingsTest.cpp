// The runtime sockets an embedding program moves, set once before start-up.
#include <gtest/gtest.h>

#include <string>

#include "container/processor/DockerProcessor.h"
#include "container/runtime/DockerContainerParser.h"
#include "container/runtime/RuntimeSettings.h"

namespace {

// Puts the process-wide paths back as they were.
struct SavedSockets {
    // The current paths are copied when the object is made, so it has to exist before the first
    // ApplyRuntimeSettings call; made later, it would restore the test's own paths.
    std::string docker = DockerContainerParser::dockerAPISocket;
    std::string tarn = DockerContainerParser::tarnAPISocket;
    std::string containerd = DockerContainerParser::m_strCriContainerdSocket;
    std::string endpoint = DockerContainerParser::m_strDefaultK8sRuntimeEndpoint;
    // Runs on the early return of a failed ASSERT too, so the test paths do not leak into later
    // tests of the same process.
    ~SavedSockets()
    {
        DockerContainerParser::dockerAPISocket = docker;
        DockerContainerParser::tarnAPISocket = tarn;
        DockerContainerParser::m_strCriContainerdSocket = containerd;
        DockerContainerParser::m_strDefaultK8sRuntimeEndpoint = endpoint;
    }
};

TEST(RuntimeSettings, SocketsMovedBeforeStartUpOnly)
{
    // Declared first and so destroyed last, after the processor below is gone.
    SavedSockets saved;
    {
        DockerContainerParser before;
        // A parser made at this point has no CRI endpoint yet; the inner block ends its life
        // before any settings are applied.
        EXPECT_TRUE(before.m_strK8sRuntimeEndpoint.empty());
    }
    RuntimeSettings s;
    s.m_strDockerSocket = "/run/settings-test/docker.sock";
    s.m_strContainerdSocket = "/run/settings-test/containerd.sock";
    ASSERT_TRUE(ApplyRuntimeSettings(s));
    EXPECT_EQ(DockerContainerParser::dockerAPISocket, "/run/settings-test/docker.sock");
    EXPECT_EQ(DockerContainerParser::tarnAPISocket, saved.tarn);  // empty: the default stays
    EXPECT_EQ(DockerContainerParser::m_strCriContainerdSocket, "/run/settings-test/containerd.sock");

    // An empty field keeps the path in force now, not the built-in one: the docker path set by the
    // first call must survive this second call, which moves only tarn.
    s.m_strDockerSocket.clear();
    s.m_strTarnSocket = "/run/settings-test/tarnd.sock";
    ASSERT_TRUE(ApplyRuntimeSettings(s));
    EXPECT_EQ(DockerContainerParser::dockerAPISocket, "/run/settings-test/docker.sock");
    EXPECT_EQ(DockerContainerParser::tarnAPISocket, "/run/settings-test/tarnd.sock");

    // The containerd socket is the CRI endpoint of every processor made later,
    // until a kubelet names another; once one exists nothing changes.
    CDockerProcessor processor;
    EXPECT_EQ(processor.m_parser.m_strK8sRuntimeEndpoint, "/run/settings-test/containerd.sock");
    RuntimeSettings late;
    late.m_strDockerSocket = "/run/settings-test/late.sock";
    late.m_strContainerdSocket = "/run/settings-test/late.sock";
    // Refused as a whole while the processor exists: neither of the two late paths may reach the
    // statics or the live parser.
    EXPECT_FALSE(ApplyRuntimeSettings(late));
    EXPECT_EQ(DockerContainerParser::dockerAPISocket, "/run/settings-test/docker.sock");
    EXPECT_EQ(DockerContainerParser::m_strCriContainerdSocket, "/run/settings-test/containerd.sock");
    EXPECT_EQ(processor.m_parser.m_strK8sRuntimeEndpoint, "/run/settings-test/containerd.sock");
}

}  // namespace
