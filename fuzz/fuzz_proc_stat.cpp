// /proc/<pid>/stat text: the command name may hold any byte, ")" and spaces
// included, and the reader must find the kernel's fields after it.
#include <cstring>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "container/sandbox/VexdNative.h"
#include "proc/Proc_linux.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so a read past the end is caught.
    std::unique_ptr<char[]> line(new char[size > 0 ? size : 1]);
    if (size > 0) {
        memcpy(line.get(), data, size);
    }
    const char* fields = CProcOs::StatFieldsAfterComm(line.get(), size);
    if (fields != nullptr && (fields < line.get() || fields >= line.get() + size)) {
        __builtin_trap();
    }

    // The whole reader, through a file as the kernel would give it.
    static const std::string path = fuzz::ScratchDir() + "/stat";
    fuzz::WriteFile(path, data, size);
    uint64_t ticks = 0;
    uint32_t ppid = 0;
    CProcOs::GetProcStartTimeAndPpid(path.c_str(), ticks, ppid);

    // The sandbox reader's identity check of two stat texts (here one text
    // twice, and the text against its first half).
    const std::string text = fuzz::Text(data, size);
    if (vexdnative::SameStartTime(text, text.substr(0, size / 2)) &&
        !vexdnative::SameStartTime(text, text)) {
        __builtin_trap();
    }
    return 0;
}
