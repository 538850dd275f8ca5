// Datagrams of the kernel's process events connector as watch receives them:
// any number of netlink messages, each a connector header and a process event.
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <cstring>
#include <memory>

#include "tool/ProcConnector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) {
        return 0;  // the receive buffer holds no more
    }
    // An exact-size copy, so a read past the datagram is caught; new[] keeps
    // the alignment a receive buffer has.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size > 0 ? size : 1]);
    if (size > 0) {
        memcpy(buf.get(), data, size);
    }
    ProcConnector pc;
    size_t seen = 0;
    size_t n = pc.Parse(buf.get(), size, [&](const ProcEvent& ev) {
        ++seen;
        if (ev.kind != ProcEvent::Fork && ev.kind != ProcEvent::Exec && ev.kind != ProcEvent::Exit) {
            __builtin_trap();
        }
    });
    // Every event is a whole message of its own inside the datagram.
    const size_t kMessage = NLMSG_LENGTH(sizeof(struct cn_msg) + sizeof(struct proc_event));
    if (n != seen || pc.Received() != n || n > size / kMessage) {
        __builtin_trap();
    }
    return 0;
}
