// The kubelet's client CA path crosses threads: the processor's thread learns
// it while probing for the runtime (from the kubelet's options), the pod
// worker's thread reads it when it looks up the node context for a sandboxed
// pod. Both run here at once over a real "kubelet" process and a certificate
// made for the test; under ThreadSanitizer this must stay silent, and the
// worker's side must end with the cluster named by that certificate.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/processor/ProcessorFixture.h"

namespace {

class K8sCaFileTest : public ptest::ProcessorTest {
protected:
    void SetUp() override
    {
        ProcessorTest::SetUp();
        m_savedCandidates = P::m_vecK8sCaCandidates;
        P::m_vecK8sCaCandidates = {""};  // only the kubelet's own CA file
    }
    void TearDown() override
    {
        P::m_vecK8sCaCandidates = m_savedCandidates;
        m_kubelet.reset();
        ProcessorTest::TearDown();
    }

    // A process whose command name is "kubelet": bash through a link of that
    // name, its options after the script, waiting on builtins only.
    bool StartKubelet(const std::vector<std::string>& options)
    {
        const std::string link = m_strDir + "/kubelet";
        const std::string fifo = m_strDir + "/kubelet.fifo";
        if (symlink("/bin/bash", link.c_str()) != 0 || mkfifo(fifo.c_str(), 0600) != 0) {
            return false;
        }
        std::vector<std::string> argv = {link, "-c", "exec 3<>'" + fifo + "'; read -t 600 -u 3 x; true"};
        argv.insert(argv.end(), options.begin(), options.end());
        m_kubelet.reset(new ChildProcess(argv));
        if (!m_kubelet->WaitExec()) {
            return false;
        }
        m_util.Allow(static_cast<uint32_t>(m_kubelet->Pid()));
        return true;
    }

    std::vector<std::string> m_savedCandidates;
    std::unique_ptr<ChildProcess> m_kubelet;
};

TEST_F(K8sCaFileTest, ProbeWritesAndPodWorkerReadsUnderOneLock)
{
    const std::string ca = m_strDir + "/client-ca.crt";
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                            " -keyout '" + ca + ".key' -out '" + ca + "' -subj '/CN=cluster-ca-race' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(StartKubelet({"--client-ca-file=" + ca}));
    CDockerProcessor& proc = MakeProcessor(true);
    DockerContainerParser& parser = proc.m_parser;
    parser.m_nKernelVersion = 0;  // the probe ends after the kubelet and the engine sockets

    std::atomic<bool> probing{true};
    std::atomic<int> probes{0};
    // The processor's side: the runtime probe, again and again (each walks
    // /proc twice, which is slow on a busy host under a sanitizer: few turns).
    std::thread processorSide([&] {
        for (int i = 0; i < 20; ++i) {
            parser.m_tLastRuntimeCheck = 0;
            std::string socket;
            EXPECT_FALSE(parser.CheckDockerWork(socket));
            probes.fetch_add(1);
        }
        probing = false;
    });
    // The pod worker's side: a sandbox's record starts with the node context.
    bool clusterFound = false;
    std::thread workerSide([&] {
        int seen = -1;
        while (probing.load() || !clusterFound) {
            // One turn per probe: each turn holds the lock through a walk of /proc, and
            // back-to-back turns starved the probe on a host with many processes.
            while (probing.load() && probes.load() == seen) {
                std::this_thread::yield();
            }
            seen = probes.load();
            {
                hlx::CMutexLockUtil lock(parser.m_mtxK8sInfo);
                parser.m_bK8sInited = false;
                parser.m_tLastK8sInit = 0;
            }
            DockerInfo info;
            std::string podKey;
            parser.CreateVexdPodInfo(std::string(64, 'a'), info, podKey, nullptr);
            hlx::CMutexLockUtil lock(parser.m_mtxK8sInfo);
            clusterFound = parser.m_strK8sClusterId == "cluster-ca-race";
            if (!probing.load() && !clusterFound) {
                break;  // the probe is over: one more try cannot change the answer
            }
        }
    });
    processorSide.join();
    workerSide.join();
    EXPECT_EQ(probes.load(), 20);
    EXPECT_TRUE(clusterFound) << "the worker's side took the CA file the probe learned";
    hlx::CMutexLockUtil lock(parser.m_mtxK8sInfo);
    EXPECT_EQ(parser.m_strK8sCaFile, ca);
}

}  // namespace
