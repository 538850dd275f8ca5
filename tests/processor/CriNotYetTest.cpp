// A CRI container's first exec is often met before the runtime knows the
// container's process: containerd answers the status of a container it has
// created but not started without a pid. Against a real containerd, the pid
// that led there is asked about again after 100 ms of the tick clock, a few
// times, and then only after the 5 s back-off. The exec is stood in for by a
// process placed in the cgroup the runtime will give the container.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/processor/ContainerdProcessorFixture.h"

namespace {

using ptest::WaitUntil;

// The container's cgroup directory, made ahead of the runtime, in the
// hierarchies a container process is judged by; removed when the object goes.
class AheadCgroup {
public:
    explicit AheadCgroup(const std::string& path)
    {
        std::vector<std::string> mounts;
        for (const char* c : {"devices", "pids", "blkio", "freezer", "cpu", "cpuacct"}) {
            mounts.push_back(CgroupDir::V1Mount(c));
        }
        mounts.push_back(CgroupDir::V2Mount());
        for (const std::string& m : mounts) {
            if (m.empty()) {
                continue;
            }
            enginetest::RunCommand({"mkdir", "-p", m + path});
            m_dirs.push_back(m + path);
        }
    }
    ~AheadCgroup()
    {
        for (const std::string& d : m_dirs) {
            rmdir(d.c_str());
        }
    }
    bool Add(pid_t pid) const
    {
        for (const std::string& d : m_dirs) {
            std::ofstream out(d + "/cgroup.procs");
            out << pid << std::flush;
            if (!out) {
                return false;
            }
        }
        return !m_dirs.empty();
    }

private:
    std::vector<std::string> m_dirs;
};

class CriNotYet : public ptest::ContainerdProcessorTest {
protected:
    CriNotYet() : ContainerdProcessorTest("processor") {}
};

TEST_F(CriNotYet, FirstExecBeforeTheRuntimeHasItsProcess)
{
    CDockerProcessor& proc = MakeCriProcessor();
    ASSERT_FALSE(HasFailure());

    struct Case {
        const char* what;
        int startAfter;    // the runtime starts the container after this many quick retries
        bool quick;        // registered by a quick retry, or only after the back-off
    } cases[] = {
        {"started before the first quick retry", 0, true},
        {"started before the third", 2, true},
        {"started after the quick retries", 3, false},
    };
    for (const Case& k : cases) {
        std::string err;
        fixture::CriPod pod;
        fixture::CriPodSpec ps;
        ps.name = std::string("notyet-") + std::to_string(k.startAfter);
        ASSERT_TRUE(m_containerd->RunPod(ps, pod, err)) << err;
        fixture::CriContainerSpec cs;
        std::string id;
        ASSERT_TRUE(m_containerd->RunContainer(pod, cs, id, err, false)) << err;
        AheadCgroup cg(pod.cgroupParent + "/" + id);
        ChildProcess first({"sleep", "100000"});
        ASSERT_TRUE(first.WaitExec());
        ASSERT_TRUE(cg.Add(first.Pid())) << k.what;
        const uint32_t pid = static_cast<uint32_t>(first.Pid());

        standin::LogCapture log;
        EXPECT_FALSE(proc.ProcessPidIfNotExist(pid, "", "", "")) << k.what << ": nothing to register yet";
        int retries = 0;
        for (; retries < 3 && !Registered(pid); ++retries) {
            if (retries == k.startAfter) {
                ASSERT_TRUE(m_containerd->StartContainer(id, err)) << err;
            }
            standin::AdvanceTickClock(99);
            proc.RetryNotYetPids();
            EXPECT_FALSE(Registered(pid)) << k.what << ": not before 100 ms";
            standin::AdvanceTickClock(1);
            proc.RetryNotYetPids();
        }
        EXPECT_EQ(Registered(pid), k.quick) << k.what << " after " << retries << " quick retries";
        EXPECT_EQ(log.Contains("container not ready, id: " + id + ", retry after 5s"), !k.quick) << k.what;
        if (!k.quick) {
            ASSERT_TRUE(m_containerd->StartContainer(id, err)) << err;
            standin::AdvanceTickClock(200);
            proc.RetryNotYetPids();
            EXPECT_FALSE(proc.ProcessPidIfNotExist(pid, "", "", "")) << k.what << ": held for 5 s";
            standin::AdvanceTickClock(5000);
            EXPECT_TRUE(proc.ProcessPidIfNotExist(pid, "", "", "")) << k.what;
        }
        const uint32_t init = m_containerd->PidOf(id);
        ASSERT_NE(init, 0u) << k.what;
        uint32_t mapped = 0;
        EXPECT_TRUE(Registered(pid, &mapped)) << k.what;
        EXPECT_EQ(mapped, init) << k.what;
        DockerInfo info;
        EXPECT_TRUE(Registry()->GetDockerInfoByPid(pid, info, false, "", "")) << k.what;
        EXPECT_EQ(info.m_strId, id) << k.what;
        first.Kill();
        m_containerd->RemovePod(pod.id);
        Registry()->ClearCache();
    }
}

}  // namespace
