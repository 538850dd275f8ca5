// procmng: shows what the library knows about the live host.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/standin/Standin.h"
#include "proc/ProcMng.h"

int main(int argc, char** argv)
{
    std::string cmd = argc > 1 ? argv[1] : "ps";
    if (cmd != "ps" && cmd != "monitor") {
        std::fprintf(stderr, "procmng: unknown command '%s'\n", cmd.c_str());
        return 2;
    }
    standin::InstallHostServices();
    standin::SetSleepScalePercent(0);  // a person is waiting: no throttling sleeps
    CProcMng::Init();
    CProcMng::m_pPriv->InitSnap(true, true);
    for (const std::string& line : standin::PollMonitorLines()) {
        std::printf("%s\n", line.c_str());
    }
    CProcMng::UnInit();
    standin::RemoveHostServices();
    return 0;
}
