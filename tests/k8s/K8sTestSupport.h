#pragma once
// Real resources for the Kubernetes tests: a scratch directory, certificates
// made with the openssl tool, "kubelet" processes, a metadata HTTP server on
// loopback, and a process utility that sees only this test's kubelets.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/HlxProcessUtil.h"
#include "tests/support/ChildProcess.h"

namespace k8stest {

// A directory under /tmp named after the test's pid; removed with its content.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string& Path() const { return m_strPath; }
    std::string File(const std::string& rel) const { return m_strPath + "/" + rel; }
    // Writes text to rel (creating parent directories); returns the full path.
    std::string Write(const std::string& rel, const std::string& text) const;

private:
    std::string m_strPath;
};

// A self-signed certificate with the given subject ("/CN=c1/OU=x"), written
// as PEM to path. False when the openssl tool failed.
bool MakeCertificate(const std::string& path, const std::string& subject);

// Other tests on this machine may run kubelets of their own: pid lookups by
// name answer only the pids this test allowed. Everything else is the
// stand-in's real /proc utility.
class OwnPidsProcessUtil : public hlx::IProcessUtil {
public:
    OwnPidsProcessUtil();
    ~OwnPidsProcessUtil() override;
    void Allow(pid_t pid);
    void Forget(pid_t pid);

    long GetClockTicks() override;
    uint32_t GetCurrentPid() override;
    std::string GetProcessPath(uint32_t pid, bool resolveLink, bool stripDeleted) override;
    bool GetThreadIds(uint32_t pid, std::vector<uint64_t>& tids) override;
    std::string GetProcessCmdLine(uint32_t pid) override;
    bool IsCommNameMode() override;
    bool GetPidsByName(const std::string& name, std::vector<uint32_t>& pids, int maxWaitMs, int flags) override;
    bool GetPidsByCommName(const std::string& prefix, std::vector<uint32_t>& pids, int exact, int maxWaitMs,
                           int* errorCode) override;

private:
    void Filter(std::vector<uint32_t>& pids);
    hlx::IProcessUtil* m_pReal;
    std::mutex m_mtx;
    std::set<uint32_t> m_setPids;
};

// Copies of the idle program installed as <dir>/kubelet, run with the
// arguments given and visible through the process utility while they live.
class Kubelets {
public:
    Kubelets(const ScratchDir& dir, OwnPidsProcessUtil& util);
    ~Kubelets();
    // Starts one kubelet with args after argv[0]; false when it did not start.
    bool Start(const std::vector<std::string>& args);
    void StopAll();

private:
    std::string m_strExe;
    OwnPidsProcessUtil& m_util;
    std::vector<std::unique_ptr<ChildProcess>> m_vecChildren;
};

// A one-answer HTTP server on 127.0.0.1 (an ephemeral port).
class MetadataServer {
public:
    MetadataServer(int status, const std::string& body);
    ~MetadataServer();
    std::string Address() const;  // "http://127.0.0.1:<port>"
    std::vector<std::string> RequestLines() const;

private:
    void Serve();
    int m_nListen = -1;
    int m_nPort = 0;
    int m_nStatus;
    std::string m_strBody;
    std::atomic<bool> m_bStop{false};
    mutable std::mutex m_mtx;
    std::vector<std::string> m_vecRequests;
    std::thread m_thread;
};

}  // namespace k8stest
