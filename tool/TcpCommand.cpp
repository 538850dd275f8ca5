// tcp: the host's TCP sockets through sock_diag with their owning processes.
#include <cstdio>

#include "tool/Commands.h"

int RunTcp(ToolHost& host)
{
    (void)host;
    std::fprintf(stderr, "procmng: tcp is not built yet\n");
    return 1;
}
