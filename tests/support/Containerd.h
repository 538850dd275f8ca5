#pragma once
// A real containerd with its CRI plugin, private to one test process: its own
// config, root, state and sockets under a fresh /tmp/procmng-cri-<pid>-* dir,
// a pause image built from static C, and a busybox image for the workloads.
// Pods run on the host network (no CNI needed) with cgroup parents
// /kubepods/cri<pid>-pod<n>, created through our CRI proto definitions the
// way the kubelet creates them (with the kubelet's io.kubernetes.* labels).
//
// Cleanup happens whatever becomes of the test: Stop() (and the destructor)
// removes pods through the CRI and stops the daemon by its pid; a watchdog
// shell, started in its own session, runs the same cleanup script when the
// test process dies without calling Stop().
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

struct CriPodSpec {
    std::string name;
    std::string ns = "default";
    std::map<std::string, std::string> labels;
    std::map<std::string, std::string> annotations;
    // Set the kubelet's io.kubernetes.pod.* labels (on by default).
    bool kubeletLabels = true;
};

struct CriPod {
    std::string id;
    std::string name;
    std::string ns;
    std::string uid;
    std::string cgroupParent;
    std::map<std::string, std::string> labels;  // as sent
};

struct CriContainerSpec {
    std::string name = "app";
    std::vector<std::string> command = {"/bin/sleep", "3600"};
    std::vector<std::pair<std::string, std::string>> envs;
    std::map<std::string, std::string> labels;
    std::map<std::string, std::string> annotations;
    // The kubelet's io.kubernetes.pod.* and container-name labels.
    bool kubeletLabels = true;
    bool privileged = false;
    std::vector<std::string> addCapabilities;
    std::vector<std::pair<std::string, std::string>> mounts;  // host path, container path
    std::string workingDir;
};

class Containerd {
public:
    Containerd();
    ~Containerd();
    Containerd(const Containerd&) = delete;
    Containerd& operator=(const Containerd&) = delete;

    // Empty when this machine can run the fixture, else the reason it cannot.
    static std::string Unavailable();

    bool Start(std::string& error);
    // Removes pods, stops the daemon and removes everything it left; idempotent.
    void Stop();
    bool Running() const { return m_daemonPid > 0; }

    const std::string& Dir() const { return m_dir; }
    std::string Socket() const { return m_dir + "/containerd.sock"; }
    std::string Endpoint() const { return "unix://" + Socket(); }
    static const char* Namespace() { return "k8s.io"; }
    const std::string& PauseImage() const { return m_pauseImage; }
    const std::string& ToolsImage() const { return m_toolsImage; }
    pid_t DaemonPid() const { return m_daemonPid; }

    bool RunPod(const CriPodSpec& spec, CriPod& pod, std::string& error);
    // Creates and (unless start is false) starts a container in the pod; id
    // receives its id.
    bool RunContainer(const CriPod& pod, const CriContainerSpec& spec, std::string& id,
                      std::string& error, bool start = true);
    bool StartContainer(const std::string& id, std::string& error);
    bool StopContainer(const std::string& id);
    bool RemovePod(const std::string& podId);
    // The host pid of a container's or sandbox's init process (0 when unknown).
    uint32_t PidOf(const std::string& id);

private:
    struct Rpc;

    bool BuildImages(std::string& error);
    bool ImportImage(const std::string& tar, const std::string& ref, std::string& error);
    bool WaitReady(std::string& error);
    void WriteCleanupScript();
    void StartWatchdog();
    void RunCleanupScript();

    std::string m_dir;
    std::string m_pauseImage;
    std::string m_toolsImage;
    pid_t m_daemonPid = 0;
    int m_watchdogFd = -1;
    int m_podSerial = 0;
    std::vector<std::string> m_pods;
    std::map<std::string, CriPod> m_podConfigs;
    std::unique_ptr<Rpc> m_pRpc;
};

}  // namespace fixture
