#pragma once
// The texts of /proc/<pid>/fd links.
#include <cstddef>
#include <cstdint>

// The inode of a socket link, "socket:[N]" (N decimal, 1 to 2^32-1); false for
// any other text, inode then untouched. text needs no terminating NUL.
bool ParseSocketLink(const char* text, size_t len, uint32_t& inode);
