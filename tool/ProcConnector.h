#pragma once
// The kernel's process events connector (netlink, CN_IDX_PROC): fork, exec and
// exit events with host pids. Root only, and only in the initial network
// namespace.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct nlmsghdr;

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
    // Waits up to timeoutMs for events and hands each to the callback, at most
    // maxEvents (0: all that are queued). Returns false on a fatal socket error.
    bool Poll(int timeoutMs, const std::function<void(const ProcEvent&)>& onEvent,
              size_t maxEvents = 0);
    // The events of one datagram as received (any number of netlink messages,
    // data 4-byte aligned), handed to the callback and counted as Poll counts
    // them; what is not a whole process event is skipped. Returns how many.
    size_t Parse(const void* data, size_t len, const std::function<void(const ProcEvent&)>& onEvent);
    // Events the kernel could not queue for us: the gaps in each CPU's
    // sequence numbers (the kernel numbers the events it sends per CPU).
    uint64_t Lost() const { return m_ulLost; }
    // Times the socket reported ENOBUFS (its buffer overflowed).
    uint64_t Overflows() const { return m_ulOverflows; }
    uint64_t Received() const { return m_ulReceived; }

private:
    void CountGap(uint32_t cpu, uint32_t seq);
    // One message: false when it is no fork, exec or exit event.
    bool Decode(const struct nlmsghdr* h, ProcEvent& out);

    int m_fd = -1;
    uint64_t m_ulLost = 0;
    uint64_t m_ulOverflows = 0;
    uint64_t m_ulReceived = 0;
    std::vector<int64_t> m_vecNextSeq;  // per CPU, -1 before its first event
};
