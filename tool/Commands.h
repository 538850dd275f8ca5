#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct ToolOptions {
    std::string command;
    std::vector<uint32_t> pids;
    bool json = false;
    bool containers = true;
    int logLevel = 2;  // errors only: the library's warnings are for an agent's log
    int engineWaitSeconds = 10;  // how long the start-up may wait for the container engine
    std::string logFile;
    std::string dockerSocket;
    std::string podmanSocket;
    std::string containerdSocket;
    std::string criDir;
    uint64_t maxExecs = 0;  // watch: 0 = no limit
    uint64_t seconds = 0;   // watch: 0 = until Ctrl-C
    std::string source;     // watch: "bpf", "connector", empty = the feed if it loads
    uint32_t ringBytes = 16u << 20;  // watch: the exec feed's ring buffer
    bool allEvents = false;          // watch: forks and exits too
};

class CDockerProcessor;

// The agent's side for the tool: host services, the process manager and the
// container side, brought up and down as one.
class ToolHost {
public:
    explicit ToolHost(const ToolOptions& opt);
    ~ToolHost();
    ToolHost(const ToolHost&) = delete;
    ToolHost& operator=(const ToolHost&) = delete;

    // Brings up the host services and the process manager with the calling
    // thread's throttling sleeps shortened: a person is waiting for the answer.
    void Start();
    // Starts the container side (its first rescan asks the engine) on a thread
    // of its own, so a stalled engine holds up nobody who does not wait for it.
    void StartContainers();
    // Waits up to the engine wait for that start-up; false (said on stderr)
    // when it did not finish in time.
    bool WaitContainers();
    // False while the container side's start-up still runs.
    bool ContainersReady() const;
    // Takes everything down and joins every thread the library or the host
    // services started. False when a thread is still running afterwards.
    bool Stop();

    const ToolOptions& Options() const { return m_opt; }
    bool IsRoot() const { return m_bRoot; }
    CDockerProcessor* Processor() const { return m_pProcessor; }
    // The start-up snapshot of all processes.
    void Snapshot();
    // Says once, on stderr, what could not be read without root.
    void ReportSkipped(const std::string& what);
    // From now on the calling thread sleeps as the library asks (watch: the
    // agent's pacing once the start-up is over).
    static void KeepAgentPacing();

private:
    ToolOptions m_opt;
    bool m_bRoot;
    bool m_bStarted = false;
    CDockerProcessor* m_pProcessor = nullptr;
    std::thread m_startup;
    mutable std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_bStartupDone = true;
    std::set<std::string> m_setThreadsBefore;  // task ids present before the tool started any
};

int RunPs(ToolHost& host);
int RunShow(ToolHost& host);
int RunContainers(ToolHost& host);
int RunTcp(ToolHost& host);
int RunWatch(ToolHost& host);
