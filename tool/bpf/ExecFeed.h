#pragma once
// The exec feed: process events recorded in the kernel (BPF programs on the
// scheduler's exec, fork and exit tracepoints) with what a short-lived
// process is gone too soon to give through /proc: its path, arguments,
// parent, ids and cgroup, taken at the exec itself. Root and a kernel with BTF.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct exec_feed;
struct ring_buffer;

struct FeedEvent {
    enum Kind { Exec, Fork, Exit } kind;
    uint32_t pid;   // thread-group id
    uint32_t tid;   // exec: the thread that called exec; exit: the last thread
    uint32_t ppid;  // fork and exec
    uint64_t startNs;        // kernel start time, ns since boot (as /proc's ticks)
    uint64_t parentStartNs;  // fork and exec
    // exec only
    uint64_t cgroupId;  // in the cgroup v2 hierarchy
    uint32_t uid, euid, gid, egid;
    int32_t sid;
    uint32_t ttyNr;  // 0: no terminal
    std::string comm;
    std::string path;
    bool pathComplete;
    const char* args;  // the argument bytes, NUL-separated, valid during the callback
    size_t argsLen;
    uint32_t argsAll;  // before the cut
};

class ExecFeed {
public:
    static constexpr uint32_t kDefaultRingBytes = 16u << 20;

    ExecFeed() = default;
    ~ExecFeed();
    ExecFeed(const ExecFeed&) = delete;
    ExecFeed& operator=(const ExecFeed&) = delete;

    // Why the feed cannot run here, or empty when it may: checked before
    // loading so that the reason reads plainly.
    static std::string Unavailable();
    // Loads and attaches the programs. ringBytes: a power of two, at least a
    // page. error receives the reason on failure.
    bool Open(uint32_t ringBytes, std::string& error);
    void Close();
    // Waits up to timeoutMs for records and hands each to the callback, at
    // most maxEvents (0: all that are there). False on a fatal error.
    bool Poll(int timeoutMs, const std::function<void(const FeedEvent&)>& onEvent,
              size_t maxEvents = 0);
    // Records the kernel side had no room for in the ring buffer.
    uint64_t Lost() const;
    uint64_t Received() const { return m_ulReceived; }

private:
    static int OnSample(void* ctx, void* data, size_t size);
    int Decode(const void* data, size_t size);

    exec_feed* m_pSkel = nullptr;
    ring_buffer* m_pRing = nullptr;
    uint64_t m_ulReceived = 0;
    uint64_t m_ulMalformed = 0;
    // During Poll only.
    const std::function<void(const FeedEvent&)>* m_pOnEvent = nullptr;
    size_t m_nHandled = 0;
    size_t m_nMax = 0;
    FeedEvent m_event{};
};
