// /proc/tty/drivers: one driver a line, its device prefix, major and minors.
// The whole loader runs against the input as tty/drivers of a scratch /proc root.
#include <sys/stat.h>

#include <string>

#include "FuzzSupport.h"
#include "proc/Proc_linux.h"

namespace {
std::string g_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    if (mkdir((fuzz::ScratchDir() + "/tty").c_str(), 0755) != 0 || !CProcOs::SetProcRootForTest(fuzz::ScratchDir())) {
        __builtin_trap();
    }
    g_file = fuzz::ScratchDir() + "/tty/drivers";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text = fuzz::Text(data, size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        tty_info info;
        CProcOs::ParseTTyDriverLine(text.substr(start, end - start), info);
        start = end + 1;
    }

    fuzz::WriteFile(g_file, data, size);
    CProcOs::LoadTTyDriver();
    std::string path;
    for (int dev : {0x8800, 0x0400, 0x0401, 0x0500, 0x1234, 0x7fffffff, -1}) {
        CProcOs::ParseTTyDriverName(dev, path);
    }
    return 0;
}
