/*
 * Loads the kernel-side programs through their libbpf skeleton and turns the raw records of the
 * ring buffer into FeedEvent values for a caller's callback. Open has to succeed before Poll can
 * deliver anything; Poll then runs libbpf's consumer loop, which enters OnSample and Decode once
 * per record. Poll's arguments reach Decode through members, and Decode's return value tells the
 * loop whether to go on. libbpf's messages gather in a mutex-guarded global that all instances
 * share, and its last line becomes the detail of Open's error text.
 */
#include "tool/bpf/ExecFeed.h"

#include <bpf/libbpf.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "tool/bpf/ExecFeedRecords.h"
#include "exec_feed.skel.h"

namespace {

// libbpf's messages (the verifier's log among them) are kept, not printed:
// the last of them explain a failed load.
std::mutex g_logMutex;
std::string g_log;

int KeepLibbpfLog(enum libbpf_print_level level, const char* format, va_list args)
{
    if (level == LIBBPF_DEBUG) {
        return 0;
    }
    char line[1024];
    int n = std::vsnprintf(line, sizeof(line), format, args);
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_log.size() < 65536) {
        // vsnprintf returns the length the whole message would have had, so it is cut to the 1023
        // characters line can hold; a negative result appends nothing.
        g_log.append(line, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof(line) - 1));
    }
    return 0;
}

std::string LastLogLine()
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::string text = g_log;
    // Trailing newlines go first, or rfind would stop at the final one and the result would be
    // empty.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

std::string Failure(const char* what, int err)
{
    // Takes libbpf's negative codes and plain errno values alike: -EPERM and EPERM give the same
    // text.
    std::string text = std::string(what) + ": " + strerror(err < 0 ? -err : err);
    std::string detail = LastLogLine();
    if (!detail.empty()) {
        text += " (" + detail + ")";
    }
    return text;
}

bool IsPowerOfTwoPages(uint32_t bytes)
{
    long page = sysconf(_SC_PAGESIZE);
    // With 4096-byte pages, 8192 passes (8192 & 8191 is 0) and 12288 fails (12288 & 12287 is
    // 8192). Zero falls to the page comparison, as the bit test alone would let it through.
    return page > 0 && bytes >= static_cast<uint32_t>(page) && (bytes & (bytes - 1)) == 0;
}

// Sentinel of a callback that stops the ring buffer's consumer loop once a
// batch is full; the record it was called for is consumed already.
constexpr int kBatchFull = -EXFULL;

}  // namespace

ExecFeed::~ExecFeed()
{
    Close();
}

std::string ExecFeed::Unavailable()
{
    struct stat st;
    if (stat("/sys/kernel/btf/vmlinux", &st) != 0) {
        return "the kernel has no BTF (/sys/kernel/btf/vmlinux)";
    }
    if (geteuid() != 0) {
        return "not root";
    }
    return "";
}

bool ExecFeed::Open(uint32_t ringBytes, std::string& error)
{
    Close();
    std::string why = Unavailable();
    if (!why.empty()) {
        error = why;
        return false;
    }
    if (!IsPowerOfTwoPages(ringBytes)) {
        error = "the ring buffer size must be a power of two of at least a page";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_log.clear();
    }
    libbpf_set_print(KeepLibbpfLog);
    m_pSkel = exec_feed__open();
    if (m_pSkel == nullptr) {
        error = Failure("open the BPF programs", errno);
        return false;
    }
    // The size has to be set between open and load, because loading creates the map with a fixed
    // size.
    int err = bpf_map__set_max_entries(m_pSkel->maps.events, ringBytes);
    if (err == 0) {
        err = exec_feed__load(m_pSkel);
        if (err != 0) {
            error = Failure("load the BPF programs", err);
        }
    } else {
        error = Failure("size the ring buffer", err);
    }
    if (err == 0) {
        err = exec_feed__attach(m_pSkel);
        if (err != 0) {
            error = Failure("attach to the sched tracepoints", err);
        }
    }
    if (err == 0) {
        // The ring keeps this as its callback context, so the object must stay at its address
        // until Close. The programs are attached already; records made before the first Poll wait
        // in the buffer.
        m_pRing = ring_buffer__new(bpf_map__fd(m_pSkel->maps.events), &ExecFeed::OnSample, this,
                                   nullptr);
        if (m_pRing == nullptr) {
            error = Failure("map the ring buffer", errno);
            err = -1;
        }
    }
    if (err != 0) {
        Close();
        return false;
    }
    return true;
}

void ExecFeed::Close()
{
    // The consumer goes before the skeleton, which owns the map it reads. Nulling both pointers
    // makes a second Close harmless, as after a failed Open followed by the destructor.
    if (m_pRing != nullptr) {
        ring_buffer__free(m_pRing);
        m_pRing = nullptr;
    }
    if (m_pSkel != nullptr) {
        exec_feed__destroy(m_pSkel);
        m_pSkel = nullptr;
    }
}

uint64_t ExecFeed::Lost() const
{
    if (m_pSkel == nullptr || m_pSkel->bss == nullptr) {
        return 0;
    }
    uint64_t sum = 0;
    for (int k = 0; k < FEED_KINDS; ++k) {
        // The kernel side may be adding to these counters meanwhile, so the sum is a snapshot.
        sum += __atomic_load_n(&m_pSkel->bss->drops[k], __ATOMIC_RELAXED);
    }
    return sum + m_ulMalformed;
}

bool ExecFeed::Poll(int timeoutMs, const std::function<void(const FeedEvent&)>& onEvent,
                    size_t maxEvents)
{
    if (m_pRing == nullptr) {
        return false;
    }
    m_pOnEvent = &onEvent;
    m_nHandled = 0;
    m_nMax = maxEvents;
    int rc = ring_buffer__poll(m_pRing, timeoutMs);
    m_pOnEvent = nullptr;
    // A full batch and an interrupting signal are normal ends of a poll. After a full batch the
    // unread records stay in the ring for the next call.
    return rc >= 0 || rc == kBatchFull || rc == -EINTR;
}

int ExecFeed::OnSample(void* ctx, void* data, size_t size)
{
    return static_cast<ExecFeed*>(ctx)->Decode(data, size);
}

int ExecFeed::Decode(const void* data, size_t size)
{
    if (size < sizeof(__u32)) {
        ++m_ulMalformed;
        return 0;
    }
    __u32 kind;
    memcpy(&kind, data, sizeof(kind));
    FeedEvent& ev = m_event;
    if (kind == FEED_FORK && size >= sizeof(feed_fork)) {
        feed_fork f;
        memcpy(&f, data, sizeof(f));
        ev.kind = FeedEvent::Fork;
        ev.pid = f.pid;
        ev.tid = f.pid;
        ev.ppid = f.ppid;
        ev.startNs = f.start_ns;
        ev.parentStartNs = f.parent_start_ns;
    } else if (kind == FEED_EXIT && size >= sizeof(feed_exit)) {
        feed_exit x;
        memcpy(&x, data, sizeof(x));
        ev.kind = FeedEvent::Exit;
        ev.pid = x.pid;
        ev.tid = x.tid;
        ev.ppid = 0;
        ev.startNs = x.start_ns;
        ev.parentStartNs = 0;
    } else if (kind == FEED_EXEC && size >= offsetof(feed_exec, data)) {
        // The ring buffer's memory is ours to read until the callback returns.
        const feed_exec* e = static_cast<const feed_exec*>(data);
        size_t pathLen = e->path_len;
        size_t argsLen = e->args_len;
        // Both lengths come from 16-bit fields, so the size_t sum cannot wrap.
        if (offsetof(feed_exec, data) + pathLen + argsLen > size || argsLen > FEED_ARGS_MAX) {
            ++m_ulMalformed;
            return 0;
        }
        ev.kind = FeedEvent::Exec;
        ev.pid = e->pid;
        ev.tid = e->old_tid;
        ev.ppid = e->ppid;
        ev.startNs = e->start_ns;
        ev.parentStartNs = e->parent_start_ns;
        ev.cgroupId = e->cgroup_id;
        ev.uid = e->uid;
        ev.euid = e->euid;
        ev.gid = e->gid;
        ev.egid = e->egid;
        ev.sid = e->sid;
        ev.ttyNr = e->tty_nr;
        ev.comm.assign(e->comm, strnlen(e->comm, sizeof(e->comm)));
        // Components come leaf first, each with its NUL.
        ev.path.clear();
        ev.pathComplete = (e->path_flags & FEED_PATH_COMPLETE) != 0;
        const char* area = e->data;
        size_t end = pathLen;
        // Walks the area from its end, turning leaf-first into root-first. For "ls", "bin", "usr",
        // each with its NUL, pathLen is 11: the passes take bytes 7 to 9, 3 to 5 and 0 to 1,
        // giving "/usr/bin/ls". If the kernel's walk stopped early, the result still starts with a
        // slash but lacks the upper directories; pathComplete tells the two apart.
        while (end > 0) {
            size_t last = end - 1;  // the NUL of the last component
            size_t begin = last;
            while (begin > 0 && area[begin - 1] != '\0') {
                --begin;
            }
            ev.path += '/';
            ev.path.append(area + begin, last - begin);
            end = begin;
        }
        if (ev.path.empty() && ev.pathComplete) {
            ev.path = "/";
        }
        ev.args = e->data + pathLen;
        ev.argsLen = argsLen;
        ev.argsAll = e->args_all;
    } else {
        ++m_ulMalformed;
        return 0;
    }
    ++m_ulReceived;
    (*m_pOnEvent)(ev);
    ++m_nHandled;
    // Malformed records return earlier and do not count towards the batch. With a maximum of 2,
    // the first event returns 0 and the second stops the loop.
    return m_nMax != 0 && m_nHandled >= m_nMax ? kBatchFull : 0;
}
