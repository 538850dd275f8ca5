#pragma once
// The texts of /proc/<pid>/fd links.
#include <cstddef>
#include <cstdint>

// The inode of a socket link, "socket:[N]"; false for any other text.
bool ParseSocketLink(const char* text, size_t len, uint32_t& inode);
