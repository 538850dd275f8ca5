// containerd answers a created container and an exited one alike, without a
// process; only the status's state tells them apart. Against a real
// containerd through our libcri.so: a process of a container that has exited
// gets that container's record and the container is announced once, then
// stopped; a process met before its container was started is asked about
// again soon, as before.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "tests/processor/ContainerdProcessorFixture.h"

namespace {

using ptest::WaitUntil;

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Gone(uint32_t pid)
{
    return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

size_t CountOf(const standin::BusCapture& bus, const std::string& type, const std::string& id)
{
    size_t n = 0;
    for (const standin::SentMessage& m : bus.OfType(type)) {
        n += m.body.find("\"container_id\":\"" + id + "\"") != std::string::npos ? 1 : 0;
    }
    return n;
}

class CriEnded : public ptest::ContainerdProcessorTest {
protected:
    CriEnded() : ContainerdProcessorTest("cri") {}
};

TEST_F(CriEnded, ExitedIsEndedCreatedIsNotYet)
{
    CDockerProcessor& proc = MakeCriProcessor();
    ASSERT_FALSE(HasFailure());
    MakeSender();
    standin::BusCapture bus;

    std::string err;
    fixture::CriPod pod;
    fixture::CriPodSpec ps;
    ps.name = "ended";
    ASSERT_TRUE(m_containerd->RunPod(ps, pod, err)) << err;
    fixture::CriContainerSpec cs;
    cs.name = "exits";
    std::string exited;
    ASSERT_TRUE(m_containerd->RunContainer(pod, cs, exited, err)) << err;
    cs.name = "waits";
    std::string created;
    ASSERT_TRUE(m_containerd->RunContainer(pod, cs, created, err, false)) << err;

    // The exited container's process: its cgroup text as its exec carried it.
    const uint32_t init = m_containerd->PidOf(exited);
    ASSERT_NE(init, 0u);
    const std::string text = ReadText("/proc/" + std::to_string(init) + "/cgroup");
    ASSERT_NE(text.find(exited), std::string::npos) << text;
    ASSERT_EQ(kill(static_cast<pid_t>(init), SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return Gone(init) && m_containerd->PidOf(exited) == 0; }));
    // A process met before the runtime started its container (gone since):
    // the same cgroup layout, in the created container's directory.
    ChildProcess early({"true"});
    ASSERT_EQ(early.Wait(), 0);
    const uint32_t earlyPid = static_cast<uint32_t>(early.Pid());

    struct Case {
        const char* what;
        std::string id;
        uint32_t pid;
        std::string text;
        bool ended;  // answered from the ended container's record, or a "not yet"
    } cases[] = {
        {"exited", exited, init, text, true},
        {"created, not started", created, earlyPid, Replaced(text, exited, created), false},
    };
    for (const Case& k : cases) {
        standin::LogCapture log;
        EXPECT_EQ(proc.ProcessPidIfNotExist(k.pid, k.text, "", "sleep"), k.ended) << k.what;
        DockerInfo info;
        EXPECT_EQ(proc.GetEndedContainerByPid(k.pid, k.text, "", info), k.ended) << k.what;
        EXPECT_EQ(info.m_strId, k.ended ? k.id : "") << k.what;
        EXPECT_FALSE(Registered(k.pid)) << k.what << ": a gone pid is never mapped";
        EXPECT_TRUE(log.Contains("suc InspectContainer by container id " + k.id)) << k.what;
        EXPECT_EQ(log.Contains("container has ended, id: " + k.id), k.ended) << k.what;
        // A "not yet" is asked about again after 100 ms of the tick clock.
        standin::AdvanceTickClock(100);
        log.Clear();
        proc.RetryNotYetPids();
        EXPECT_EQ(log.Contains("suc InspectContainer by container id " + k.id), !k.ended) << k.what;
    }
    standin::FireTimersNow();
    standin::FireTimersNow();
    EXPECT_EQ(CountOf(bus, "T_MSG_CONTAINER_META", exited), 1u);
    EXPECT_EQ(CountOf(bus, "T_MSG_CONTAINER_STOP", exited), 1u);
    std::vector<standin::SentMessage> all = bus.Messages();
    size_t meta = all.size();
    size_t stop = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].body.find("\"container_id\":\"" + exited + "\"") != std::string::npos) {
            (all[i].type == "T_MSG_CONTAINER_META" ? meta : stop) = i;
        }
    }
    EXPECT_LT(meta, stop) << "announced before its stop";
    EXPECT_EQ(CountOf(bus, "T_MSG_CONTAINER_META", created), 0u);
    m_containerd->RemovePod(pod.id);
}

}  // namespace
