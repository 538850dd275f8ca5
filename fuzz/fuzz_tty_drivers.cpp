// /proc/tty/drivers: one driver a line, its device prefix, major and minors.
// The whole loader runs against the input shown at /proc/tty/drivers.
#include <string>

#include "FuzzSupport.h"
#include "proc/Proc_linux.h"

namespace {
std::string g_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    g_file = fuzz::ScratchDir() + "/drivers";
    fuzz::ShowFileAt(g_file, "/proc/tty/drivers");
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
