#include "tool/FdLink.h"

#include <cstdlib>
#include <cstring>

bool ParseSocketLink(const char* text, size_t len, uint32_t& inode)
{
    if (len <= 8 || std::strncmp(text, "socket:[", 8) != 0) {
        return false;
    }
    inode = static_cast<uint32_t>(strtoul(text + 8, nullptr, 10));
    return true;
}
