#include "tool/FdLink.h"

#include <cstring>

bool ParseSocketLink(const char* text, size_t len, uint32_t& inode)
{
    // Exactly the kernel's form: a number that does not fit the 32 bits of an
    // inode diagnostic, or anything after it, would name some other socket.
    static const char kHead[] = "socket:[";
    const size_t head = sizeof(kHead) - 1;
    if (len < head + 2 || std::memcmp(text, kHead, head) != 0 || text[len - 1] != ']') {
        return false;
    }
    uint64_t value = 0;
    for (size_t i = head; i + 1 < len; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > 0xffffffffull) {
            return false;
        }
    }
    if (value == 0) {
        return false;
    }
    inode = static_cast<uint32_t>(value);
    return true;
}
