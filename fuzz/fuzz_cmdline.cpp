// /proc/<pid>/cmdline bytes: arguments separated by NULs, joined by spaces,
// with the inclusive start and end of every argument in the joined text; and
// the same bytes as a sandbox shim's command line.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "container/sandbox/VexdNative.h"
#include "proc/Proc_linux.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    return 0;
}

namespace {

// The index is pairs of positions inside the command line, in order.
void CheckIndex(const std::string& cmdline, const std::string& index)
{
    if (index.empty()) {
        return;
    }
    std::vector<long> pos;
    const char* p = index.c_str();
    while (*p != '\0') {
        char* end = nullptr;
        long v = strtol(p, &end, 10);
        if (end == p) {
            __builtin_trap();
        }
        pos.push_back(v);
        p = end;
        if (*p == ',') {
            ++p;
        } else if (*p != '\0') {
            __builtin_trap();
        }
    }
    if (pos.size() % 2 != 0) {
        __builtin_trap();
    }
    for (size_t i = 0; i < pos.size(); ++i) {
        if (pos[i] < 0 || static_cast<size_t>(pos[i]) >= cmdline.size()) {
            __builtin_trap();
        }
        if (i > 0 && pos[i] < pos[i - 1]) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<char[]> bytes(new char[size > 0 ? size : 1]);
    if (size > 0) {
        memcpy(bytes.get(), data, size);
    }
    std::string cmdline, index;
    CProcOs::ParseCmdAndIndex(bytes.get(), size, cmdline, index);
    CheckIndex(cmdline, index);

    vexdnative::Runtime rt;
    if (vexdnative::ParseCommandLine(fuzz::Text(data, size), rt) &&
        (rt.m_strAddress.empty() || rt.m_strNamespace.empty() || rt.m_strId.empty())) {
        __builtin_trap();
    }
    return 0;
}
