#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct ToolOptions {
    std::string command;
    std::vector<uint32_t> pids;
    bool json = false;
    bool containers = true;
    int logLevel = 3;
    std::string logFile;
    std::string dockerSocket;
    std::string podmanSocket;
    std::string containerdSocket;
    std::string criDir;
    uint64_t maxExecs = 0;  // watch: 0 = no limit
    uint64_t seconds = 0;   // watch: 0 = until Ctrl-C
};

class CDockerProcessor;

// The agent's side for the tool: host services, the process manager and the
// container side, brought up and down as one.
class ToolHost {
public:
    explicit ToolHost(const ToolOptions& opt);
    ~ToolHost();
    void Start();
    void Stop();

    const ToolOptions& Options() const { return m_opt; }
    bool IsRoot() const { return m_bRoot; }
    CDockerProcessor* Processor() const { return m_pProcessor; }
    // The start-up snapshot, with the host's throttling sleeps shortened.
    void Snapshot();

private:
    ToolOptions m_opt;
    bool m_bRoot;
    bool m_bStarted = false;
    CDockerProcessor* m_pProcessor = nullptr;
};

int RunPs(ToolHost& host);
int RunShow(ToolHost& host);
int RunContainers(ToolHost& host);
int RunTcp(ToolHost& host);
int RunWatch(ToolHost& host);
