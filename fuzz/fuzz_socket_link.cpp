// The text of a /proc/<pid>/fd link as tcp reads it, checked against the one
// form the kernel gives a socket: "socket:[N]", N a decimal inode number.
#include <cstring>
#include <memory>
#include <string>

#include "tool/FdLink.h"

namespace {

// The inode the text names, 0 when it is not a socket link.
uint64_t Expected(const std::string& t)
{
    const std::string head = "socket:[";
    if (t.size() < head.size() + 2 || t.compare(0, head.size(), head) != 0 || t.back() != ']') {
        return 0;
    }
    uint64_t v = 0;
    for (size_t i = head.size(); i + 1 < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') {
            return 0;
        }
        v = v * 10 + static_cast<uint64_t>(t[i] - '0');
        if (v > 0xffffffffull) {
            return 0;
        }
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) {
        return 0;  // a link is read into a small buffer
    }
    std::unique_ptr<char[]> text(new char[size > 0 ? size : 1]);
    if (size > 0) {
        memcpy(text.get(), data, size);
    }
    uint32_t inode = 0;
    bool ok = ParseSocketLink(text.get(), size, inode);
    uint64_t want = Expected(std::string(text.get(), size));
    if (ok != (want != 0) || (ok && inode != want)) {
        __builtin_trap();
    }
    return 0;
}
