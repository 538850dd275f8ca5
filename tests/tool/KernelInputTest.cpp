// What the kernel hands the tool, read without the kernel: process connector
// datagrams as watch receives them, and fd link texts as tcp reads them.
#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <cstring>
#include <string>
#include <vector>

#include "tool/FdLink.h"
#include "tool/ProcConnector.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Message turns one of these into wire bytes. The pid fields are plain numbers whose meaning
// depends on what: a fork carries parent tid, parent tgid, child tid and child tgid, while exec
// and exit carry tid and tgid and leave c and d at zero.
struct Fields {
    uint32_t what;
    uint32_t a, b, c, d;  // the event's first four pid fields, in the kernel's order
    uint32_t seq = 1;
    uint32_t cpu = 0;
};

// One netlink message as the kernel sends it: header, connector header, event.
Bytes Message(const Fields& f)
{
    // NLMSG_LENGTH adds the 16-byte netlink header but no padding at the end. With the 20-byte
    // connector header and the 40-byte event, len is 76, already a multiple of 4. The odd lengths
    // in the cases below (60, 70, 77) are to be read against that number.
    const size_t len = NLMSG_LENGTH(sizeof(struct cn_msg) + sizeof(struct proc_event));
    Bytes m(NLMSG_ALIGN(len), 0);
    struct nlmsghdr h {};
    h.nlmsg_len = static_cast<uint32_t>(len);
    h.nlmsg_type = NLMSG_DONE;
    std::memcpy(m.data(), &h, sizeof(h));
    struct cn_msg cn {};
    cn.id.idx = CN_IDX_PROC;
    cn.id.val = CN_VAL_PROC;
    cn.seq = f.seq;
    cn.len = sizeof(struct proc_event);
    std::memcpy(m.data() + NLMSG_HDRLEN, &cn, sizeof(cn));
    // The event begins at byte 36 of the message, which is not aligned for its 64-bit timestamp,
    // so it is filled in here and copied into place instead of being written through a pointer
    // into m.
    struct proc_event ev {};
    ev.what = static_cast<decltype(ev.what)>(f.what);
    ev.cpu = f.cpu;
    // The time follows from the sequence number, so each expected text can be worked out by hand:
    // seq 2 gives 2000000014. The low digits also show a timestamp that lost precision on the way.
    ev.timestamp_ns = 1000000007ull * f.seq;
    const uint32_t pids[4] = {f.a, f.b, f.c, f.d};
    // In the event union, fork, exec and exit all begin with 32-bit pid fields, so one copy over
    // its start fills whichever member what selects.
    std::memcpy(&ev.event_data, pids, sizeof(pids));
    std::memcpy(m.data() + NLMSG_HDRLEN + sizeof(cn), &ev, sizeof(ev));
    return m;
}

// What the kernel calls a pid is a thread id, and its tgid is the process id. The parameters keep
// the kernel's order, thread first.
Bytes Fork(uint32_t parentTid, uint32_t parentTgid, uint32_t childTid, uint32_t childTgid,
           uint32_t seq = 1, uint32_t cpu = 0)
{
    return Message({proc_event::PROC_EVENT_FORK, parentTid, parentTgid, childTid, childTgid, seq, cpu});
}
Bytes Exec(uint32_t tid, uint32_t tgid, uint32_t seq = 1, uint32_t cpu = 0)
{
    return Message({proc_event::PROC_EVENT_EXEC, tid, tgid, 0, 0, seq, cpu});
}
Bytes Exit(uint32_t tid, uint32_t tgid, uint32_t seq = 1, uint32_t cpu = 0)
{
    return Message({proc_event::PROC_EVENT_EXIT, tid, tgid, 0, 0, seq, cpu});
}

// Nothing is padded here. Each part must already end on a 4-byte boundary for the next header to
// be where a netlink walk looks for it; Message and WithLength both see to that.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The message with another length field; its bytes padded to that length's
// 4-byte boundary or cut there.
Bytes WithLength(Bytes m, uint32_t len)
{
    std::memcpy(m.data(), &len, sizeof(len));
    // For a 76-byte message, length 70 leaves 72 bytes and cuts the event, while 77 leaves 80 with
    // zeros at the end.
    m.resize(NLMSG_ALIGN(len), 0);
    return m;
}

Bytes WithType(Bytes m, uint16_t type)
{
    // The payload stays a whole exec event, so a parser that overlooked the type would report it
    // and fail the case.
    std::memcpy(m.data() + offsetof(struct nlmsghdr, nlmsg_type), &type, sizeof(type));
    return m;
}

Bytes WithConnectorIdx(Bytes m, uint32_t idx)
{
    // idx is the first field of the connector header, which follows the netlink header directly.
    std::memcpy(m.data() + NLMSG_HDRLEN, &idx, sizeof(idx));
    return m;
}

std::string Text(const ProcEvent& e)
{
    // Whatever is neither a fork nor an exec reads as exit, so a wrong kind shows up as a
    // differing text.
    const char* kind = e.kind == ProcEvent::Fork ? "fork" : e.kind == ProcEvent::Exec ? "exec" : "exit";
    return std::string(kind) + " pid " + std::to_string(e.pid) + " tid " + std::to_string(e.tid) +
           " ppid " + std::to_string(e.ppid) + " ns " + std::to_string(e.timestampNs);
}

struct DatagramCase {
    const char* name;
    Bytes datagram;
    size_t len;  // the datagram's length as received; the bytes may go on past it
    std::vector<std::string> events;
    uint64_t lost;
};

TEST(ProcConnectorParse, DatagramsOfEveryShape)
{
    // Thread and process ids differ in each event, so swapping them changes the text. The sequence
    // numbers run 1, 2, 3 on one CPU, so joining the three must count nothing as lost.
    const Bytes fork = Fork(100, 101, 202, 201);
    const Bytes exec = Exec(302, 301, 2);
    const Bytes exit = Exit(402, 401, 3);
    const std::string forkText = "fork pid 201 tid 202 ppid 101 ns 1000000007";
    const std::string execText = "exec pid 301 tid 302 ppid 0 ns 2000000014";
    const std::string exitText = "exit pid 401 tid 402 ppid 0 ns 3000000021";
    const uint32_t kUidEvent = proc_event::PROC_EVENT_UID;
    // In the gap case CPU 0 goes 5, 6, 9, which loses 7 and 8, and CPU 1 starts at 20, which loses
    // nothing because the first number seen on a CPU has no predecessor. The sum is 2; one counter
    // for both CPUs would add 10 more for the step from 9 to 20.
    const DatagramCase cases[] = {
        {"fork", fork, fork.size(), {forkText}, 0},
        {"exec", exec, exec.size(), {execText}, 0},
        {"exit", exit, exit.size(), {exitText}, 0},
        {"three in one datagram, in order", Cat({fork, exec, exit}), 3 * fork.size(),
         {forkText, execText, exitText}, 0},
        {"empty", {}, 0, {}, 0},
        {"shorter than a netlink header", exec, 12, {}, 0},
        {"cut inside the event", exec, 60, {}, 0},
        {"length below the event's, the next still read", Cat({WithLength(exec, 70), fork}),
         72 + fork.size(), {forkText}, 0},
        {"length past the datagram", WithLength(exec, 200), exec.size(), {}, 0},
        {"length just past the datagram, the bytes there", exec, exec.size() - 4, {}, 0},
        {"length below a netlink header ends the walk", Cat({WithLength(exec, 8), fork}),
         8 + fork.size(), {}, 0},
        {"error and no-op messages skipped", Cat({WithType(exec, NLMSG_ERROR), WithType(exec, NLMSG_NOOP), fork}),
         3 * fork.size(), {forkText}, 0},
        {"another connector's message skipped", Cat({WithConnectorIdx(exec, CN_IDX_PROC + 1), exit}),
         2 * exec.size(), {exitText}, 0},
        {"other event kinds skipped", Cat({Message({kUidEvent, 1, 2, 3, 4, 1, 0}), exec}),
         2 * exec.size(), {execText}, 0},
        // The last message's length is not a multiple of 4: nothing past the
        // datagram is read, though a whole message lies there.
        {"unaligned last length", Cat({WithLength(exec, 77), fork}), 77, {execText}, 0},
        {"sequence gaps counted per CPU",
         Cat({Exec(1, 1, 5, 0), Exec(2, 2, 6, 0), Exec(3, 3, 9, 0), Exec(4, 4, 20, 1), Exec(5, 5, 21, 1)}),
         5 * exec.size(),
         {"exec pid 1 tid 1 ppid 0 ns 5000000035", "exec pid 2 tid 2 ppid 0 ns 6000000042",
          "exec pid 3 tid 3 ppid 0 ns 9000000063", "exec pid 4 tid 4 ppid 0 ns 20000000140",
          "exec pid 5 tid 5 ppid 0 ns 21000000147"},
         2},
        {"a CPU number past any machine's not counted", Cat({Exec(1, 1, 5, 70000), Exec(2, 2, 9, 70000)}),
         2 * exec.size(),
         {"exec pid 1 tid 1 ppid 0 ns 5000000035", "exec pid 2 tid 2 ppid 0 ns 9000000063"}, 0},
    };
    for (const DatagramCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A case whose length exceeds its bytes would make Parse read beyond the vector, so a slip
        // in the table stops the test here.
        ASSERT_LE(c.len, c.datagram.size());
        // A new object for each case: sequence numbers and totals carry over between Parse calls,
        // and an earlier case would otherwise leave gaps in this one.
        ProcConnector pc;
        std::vector<std::string> got;
        // An empty vector may or may not have a null data pointer, so null is passed outright to
        // pin down that Parse accepts it with length 0.
        size_t n = pc.Parse(c.datagram.empty() ? nullptr : c.datagram.data(), c.len,
                            [&](const ProcEvent& e) { got.push_back(Text(e)); });
        EXPECT_EQ(got, c.events);
        EXPECT_EQ(n, c.events.size());
        EXPECT_EQ(pc.Received(), c.events.size());
        EXPECT_EQ(pc.Lost(), c.lost);
    }
}

TEST(ProcConnectorParse, GapsCountedAcrossDatagrams)
{
    // One object takes both datagrams. From 10 to 14 the numbers 11, 12 and 13 are missing, hence
    // 3 lost, while Received counts only the two events that came.
    ProcConnector pc;
    auto none = [](const ProcEvent&) {};
    Bytes first = Exec(1, 1, 10);
    Bytes second = Exec(2, 2, 14);
    pc.Parse(first.data(), first.size(), none);
    pc.Parse(second.data(), second.size(), none);
    EXPECT_EQ(pc.Lost(), 3u);
    EXPECT_EQ(pc.Received(), 2u);
}

struct LinkCase {
    std::string text;
    bool ok;
    uint32_t inode;
};

TEST(SocketLink, KernelFormOnly)
{
    // The number must be plain decimal digits, nonzero and within 32 bits, with the closing
    // bracket as the last byte. The case with an embedded zero byte gives its length, 12, because
    // a C string would end before the bracket.
    const LinkCase cases[] = {
        {"socket:[123456]", true, 123456},
        {"socket:[1]", true, 1},
        {"socket:[4294967295]", true, 4294967295u},
        {"socket:[4294967296]", false, 0},
        {"socket:[4294967297]", false, 0},  // would wrap to socket 1
        {"socket:[18446744073709551617]", false, 0},
        {"socket:[123", false, 0},
        {"socket:123]", false, 0},
        {"socket:[]", false, 0},
        {"socket:[0]", false, 0},
        {"socket:[-1]", false, 0},
        {"socket:[ 12]", false, 0},
        {"socket:[+12]", false, 0},
        {"socket:[12]x", false, 0},
        {"socket:[12a]", false, 0},
        {std::string("socket:[12\0]", 12), false, 0},
        {"socket:[", false, 0},
        {"pipe:[123]", false, 0},
        {"anon_inode:[eventfd]", false, 0},
        {"/dev/pts/3", false, 0},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.text);
        // A marker that no case uses as its inode: after a refused text it must still be there, so
        // the output is written on success only.
        uint32_t inode = 77;
        EXPECT_EQ(ParseSocketLink(c.text.data(), c.text.size(), inode), c.ok);
        EXPECT_EQ(inode, c.ok ? c.inode : 77u);
    }
    // Only the given length counts: what follows it is no part of the link.
    const char longer[] = "socket:[42]99]";
    uint32_t inode = 0;
    // The first 11 bytes are "socket:[42]". A parser that looked for the end of the string would
    // meet "99]" and refuse the text.
    EXPECT_TRUE(ParseSocketLink(longer, 11, inode));
    EXPECT_EQ(inode, 42u);
}

}  // namespace
