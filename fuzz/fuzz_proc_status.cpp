// /proc/<pid>/status text: the "Uid:" and "Gid:" lines.
#include <string>

#include "FuzzSupport.h"
#include "proc/Proc_linux.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The reader hands over a NUL-terminated buffer.
    std::string text = fuzz::Text(data, size);
    int uid = -7, euid = -7, gid = -7, egid = -7;
    if (!CProcOs::ParseStatusIds(text.c_str(), uid, euid, gid, egid)) {
        // A failed parse leaves every output alone.
        if (uid != -7 || euid != -7 || gid != -7 || egid != -7) {
            __builtin_trap();
        }
    }
    return 0;
}
