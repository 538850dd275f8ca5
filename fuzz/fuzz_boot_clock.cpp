// The boot clock: "btime" of /proc/stat, and /proc/uptime when that is missing.
// The input's bytes up to a first NUL are the stat file of a scratch /proc
// root, the rest its uptime file (all of it there when it has no NUL).
#include <cstring>
#include <ctime>
#include <string>

#include "FuzzSupport.h"
#include "proc/Proc_linux.h"

namespace {
std::string g_stat;
std::string g_uptime;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    g_stat = fuzz::ScratchDir() + "/stat";
    g_uptime = fuzz::ScratchDir() + "/uptime";
    if (!CProcOs::SetProcRootForTest(fuzz::ScratchDir())) {
        __builtin_trap();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    const size_t statBytes = nul != nullptr ? static_cast<size_t>(nul - data) : 0;
    fuzz::WriteFile(g_stat, data, statBytes);
    const size_t rest = nul != nullptr ? statBytes + 1 : 0;
    fuzz::WriteFile(g_uptime, data + rest, size - rest);
    const uint64_t before = static_cast<uint64_t>(time(nullptr));
    CProcOs::Init();
    // Without a btime the boot lies between the epoch and now.
    if (nul == nullptr && CProcOs::m_ulBootTime.load() > before + 1) {
        __builtin_trap();
    }
    return 0;
}
