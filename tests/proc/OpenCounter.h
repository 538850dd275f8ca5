#pragma once
// Counts the open() calls of this test program by path while one lives: the
// test program defines open() itself, so the library's calls come here first
// and go on to the C library's. Only one may live at a time.
#include <string>
#include <vector>

namespace proctest {

class OpenCounter {
public:
    OpenCounter();
    ~OpenCounter();
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    int Count(const std::string& path) const;
};

}  // namespace proctest
