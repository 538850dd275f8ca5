// No <fcntl.h> here: its declaration of open() may come as an inline wrapper
// that this definition would clash with.
#include "OpenCounter.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <mutex>

namespace {

constexpr int kCreate = 0100;           // O_CREAT
constexpr int kTmpFile = 020000000;     // __O_TMPFILE: also takes a mode

// Lets open() skip the mutex while no counter lives; g_paths itself is touched only under g_mtx.
std::atomic<bool> g_counting{false};
std::mutex g_mtx;
std::vector<std::string>* g_paths = nullptr;

using OpenFn = int (*)(const char*, int, ...);

OpenFn RealOpen()
{
    // RTLD_NEXT looks past this definition; a plain lookup could return this open() and recurse
    // without end.
    static OpenFn real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    return real;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...)
{
    unsigned mode = 0;
    // The third argument may be read only when the caller passed one; otherwise mode stays 0.
    if ((flags & kCreate) != 0 || (flags & kTmpFile) == kTmpFile) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, unsigned);
        va_end(ap);
    }
    if (g_counting.load(std::memory_order_acquire) && path != nullptr) {
        std::lock_guard<std::mutex> lock(g_mtx);
        // A call may see the flag set, then get the lock only after the destructor freed the list,
        // so the pointer is tested again.
        if (g_paths != nullptr) {
            // Recorded before the real call, so failed opens count too.
            g_paths->emplace_back(path);
        }
    }
    return RealOpen()(path, flags, mode);
}

namespace proctest {

OpenCounter::OpenCounter()
{
    {
        std::lock_guard<std::mutex> lock(g_mtx);
        g_paths = new std::vector<std::string>();
    }
    g_counting.store(true, std::memory_order_release);
}

OpenCounter::~OpenCounter()
{
    g_counting.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> lock(g_mtx);
    delete g_paths;
    g_paths = nullptr;
}

int OpenCounter::Count(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(g_mtx);
    int n = 0;
    for (const std::string& p : *g_paths) {
        // Exact text match: a relative spelling of the same file is not counted.
        n += p == path ? 1 : 0;
    }
    return n;
}

}  // namespace proctest
