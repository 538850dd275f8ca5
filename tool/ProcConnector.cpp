/*
 * Subscribes to the kernel's process events over a netlink connector socket and hands fork, exec
 * and exit events to a callback. Open has to succeed before Poll can deliver anything. Poll waits,
 * then drains datagrams into Parse, which walks the netlink messages in each one and has Decode
 * turn them into ProcEvent values. On the way, Decode feeds the per-CPU sequence numbers to
 * CountGap, which adds up lost events in the object's counters.
 */
#include "tool/ProcConnector.h"

#include <errno.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

ProcConnector::~ProcConnector()
{
    Close();
}

// Resetting the descriptor to -1 makes a second call harmless: after a failed Open the destructor
// would otherwise close a number that may since belong to another file.
void ProcConnector::Close()
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

// On failure error holds the failed step with the system's reason, and m_fd is -1 again.
bool ProcConnector::Open(std::string& error)
{
    m_fd = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (m_fd < 0) {
        error = std::string("netlink connector socket: ") + strerror(errno);
        return false;
    }
    // Room for bursts: a fork storm queues three events per process.
    int rcvbuf = 8 << 20;
    // Forcing the size past the system limit needs CAP_NET_ADMIN. The result is not checked:
    // without it the socket keeps its default buffer and events still flow, with less room for
    // bursts.
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf));
    struct sockaddr_nl addr;
    memset(&addr, 0, sizeof(addr));
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = CN_IDX_PROC;
    addr.nl_pid = 0;
    if (bind(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        error = std::string("bind to the process events connector: ") + strerror(errno);
        Close();
        return false;
    }
    // nlmsghdr, cn_msg (whose data is a flexible array) and the operation, packed.
    alignas(struct nlmsghdr) char req[NLMSG_SPACE(sizeof(struct cn_msg) + sizeof(enum proc_cn_mcast_op))];
    memset(req, 0, sizeof(req));
    struct nlmsghdr* hdr = reinterpret_cast<struct nlmsghdr*>(req);
    // The lengths nest: 16 bytes of netlink header, 20 of connector header and 4 of operation make
    // 40 here, while msg->len below counts just the last 4.
    hdr->nlmsg_len = NLMSG_LENGTH(sizeof(struct cn_msg) + sizeof(enum proc_cn_mcast_op));
    hdr->nlmsg_type = NLMSG_DONE;
    hdr->nlmsg_pid = 0;
    struct cn_msg* msg = reinterpret_cast<struct cn_msg*>(NLMSG_DATA(hdr));
    msg->id.idx = CN_IDX_PROC;
    msg->id.val = CN_VAL_PROC;
    msg->len = sizeof(enum proc_cn_mcast_op);
    enum proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
    memcpy(msg->data, &op, sizeof(op));
    if (send(m_fd, req, hdr->nlmsg_len, 0) < 0) {
        error = std::string("subscribe to process events: ") + strerror(errno);
        if (errno == ECONNREFUSED) {
            error += " (the connector exists only in the host's initial network namespace)";
        }
        Close();
        return false;
    }
    return true;
}

// Each CPU numbers its events separately, so each has its own expected next number, with -1 for a
// CPU not heard from yet. After 10 from a CPU, 11 is expected; if 14 arrives, 3 are added to the
// loss and 15 is expected next. A number lower than expected adds nothing and restarts the count
// from there.
void ProcConnector::CountGap(uint32_t cpu, uint32_t seq)
{
    // Bounds the vector's growth. The kernel's acknowledgement of the subscription carries CPU -1,
    // which reads as 4294967295 here and belongs to no sequence.
    if (cpu >= 65536) {
        return;
    }
    if (cpu >= m_vecNextSeq.size()) {
        m_vecNextSeq.resize(cpu + 1, -1);
    }
    int64_t& next = m_vecNextSeq[cpu];
    // The cast handles the wrap: after 4294967295 the stored value is 4294967296, which becomes 0,
    // so a following 0 counts no loss.
    if (next >= 0 && seq > static_cast<uint32_t>(next)) {
        m_ulLost += seq - static_cast<uint32_t>(next);
    }
    next = static_cast<int64_t>(seq) + 1;
}

bool ProcConnector::Decode(const struct nlmsghdr* h, ProcEvent& out)
{
    // NLMSG_DONE is not rejected, because connector messages carry that type.
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_NOOP) {
        return false;
    }
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct cn_msg) + sizeof(struct proc_event))) {
        return false;
    }
    const struct cn_msg* cn = reinterpret_cast<const struct cn_msg*>(NLMSG_DATA(h));
    if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC) {
        return false;
    }
    // The event follows the 20-byte connector header, so its 64-bit
    // members are not aligned in the datagram: read it from a copy.
    struct proc_event copy;
    memcpy(&copy, cn->data, sizeof(copy));
    const struct proc_event* ev = &copy;
    // Must come before the switch: kinds that are dropped below use up sequence numbers too and
    // would otherwise be counted as lost.
    CountGap(ev->cpu, cn->seq);
    out.timestampNs = ev->timestamp_ns;
    switch (ev->what) {
    case proc_event::PROC_EVENT_FORK:
        // pid is the thread group and tid the single task, so a fork event with differing values
        // is a new thread, not a new process. ppid is set for forks alone.
        out.kind = ProcEvent::Fork;
        out.pid = static_cast<uint32_t>(ev->event_data.fork.child_tgid);
        out.tid = static_cast<uint32_t>(ev->event_data.fork.child_pid);
        out.ppid = static_cast<uint32_t>(ev->event_data.fork.parent_tgid);
        return true;
    case proc_event::PROC_EVENT_EXEC:
        out.kind = ProcEvent::Exec;
        out.pid = static_cast<uint32_t>(ev->event_data.exec.process_tgid);
        out.tid = static_cast<uint32_t>(ev->event_data.exec.process_pid);
        return true;
    case proc_event::PROC_EVENT_EXIT:
        out.kind = ProcEvent::Exit;
        out.pid = static_cast<uint32_t>(ev->event_data.exit.process_tgid);
        out.tid = static_cast<uint32_t>(ev->event_data.exit.process_pid);
        return true;
    default:
        return false;
    }
}

size_t ProcConnector::Parse(const void* data, size_t len,
                           const std::function<void(const ProcEvent&)>& onEvent)
{
    size_t events = 0;
    // NLMSG_NEXT would step a length that is not a multiple of 4 past the
    // end of the datagram, and an unsigned length left would then wrap: the
    // walk ends where the datagram does.
    const char* at = static_cast<const char*>(data);
    while (len >= sizeof(struct nlmsghdr)) {
        const struct nlmsghdr* h = reinterpret_cast<const struct nlmsghdr*>(at);
        size_t msgLen = h->nlmsg_len;
        // A length below the header size could leave the walk standing still (0 would step by 0),
        // and one beyond len would read past the received bytes.
        if (msgLen < sizeof(struct nlmsghdr) || msgLen > len) {
            break;
        }
        ProcEvent out{};
        if (Decode(h, out)) {
            ++m_ulReceived;
            ++events;
            onEvent(out);
        }
        size_t step = NLMSG_ALIGN(msgLen);
        // With 77 bytes left and a message of 77, the aligned step is 80; stopping here keeps len
        // from wrapping to a huge value.
        if (step >= len) {
            break;
        }
        at += step;
        len -= step;
    }
    return events;
}

// True means the caller may poll again, also after a timeout or a signal; false means there is no
// socket or it failed. maxEvents is checked between datagrams, so the last one may carry the total
// past it, and 0 drains until the queue is empty.
bool ProcConnector::Poll(int timeoutMs, const std::function<void(const ProcEvent&)>& onEvent,
                         size_t maxEvents)
{
    if (m_fd < 0) {
        return false;
    }
    struct pollfd pfd = {m_fd, POLLIN, 0};
    int rc = poll(&pfd, 1, timeoutMs);
    if (rc < 0) {
        return errno == EINTR;
    }
    if (rc == 0) {
        return true;
    }
    alignas(struct nlmsghdr) char buf[65536];
    size_t handled = 0;
    while (maxEvents == 0 || handled < maxEvents) {
        struct sockaddr_nl from;
        socklen_t fromLen = sizeof(from);
        // The socket itself is blocking, so without MSG_DONTWAIT the loop would hang once the
        // queue is drained instead of ending with EAGAIN.
        ssize_t n = recvfrom(m_fd, buf, sizeof(buf), MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == ENOBUFS) {
                // Events were dropped; the sequence gaps tell how many.
                ++m_ulOverflows;
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        if (from.nl_pid != 0) {
            continue;  // only the kernel speaks here
        }
        handled += Parse(buf, static_cast<size_t>(n), onEvent);
    }
    return true;
}
