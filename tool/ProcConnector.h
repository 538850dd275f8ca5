#pragma once
// The kernel's process events connector (netlink, CN_IDX_PROC): fork, exec and
// exit events with host pids. Root only, and only in the initial network
// namespace.
#include <cstdint>
#include <functional>
#include <string>

struct ProcEvent {
    enum Kind { Fork, Exec, Exit } kind;
    uint32_t pid;        // thread-group id of the process the event is about
    uint32_t tid;        // thread id (fork: the child's)
    uint32_t ppid;       // fork: the parent's thread-group id
    uint64_t timestampNs;
};

class ProcConnector {
public:
    ProcConnector() = default;
    ~ProcConnector();
    ProcConnector(const ProcConnector&) = delete;
    ProcConnector& operator=(const ProcConnector&) = delete;

    // Opens the socket and subscribes; error receives the reason on failure.
    bool Open(std::string& error);
    void Close();
    // Waits up to timeoutMs for events and hands each to the callback. Returns
    // false on a fatal socket error. Kernel drops (ENOBUFS) are counted.
    bool Poll(int timeoutMs, const std::function<void(const ProcEvent&)>& onEvent);
    uint64_t Dropped() const { return m_ulDropped; }
    uint64_t Received() const { return m_ulReceived; }

private:
    int m_fd = -1;
    uint64_t m_ulDropped = 0;
    uint64_t m_ulReceived = 0;
};
