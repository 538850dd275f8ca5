/* A stand-in sandbox shim for tests: installed as containerd-shim-vexd-v2, it
 * renames its command to a "vexd-..." name the way the real shim's VM process
 * shows up, then waits. "--comm=NAME" picks the name; the default is "vexd-"
 * followed by the start of the "-id" argument. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

static void on_term(int sig)
{
    (void)sig;
    _exit(0);
}

int main(int argc, char** argv)
{
    const char* comm = NULL;
    const char* id = "";
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--comm=", 7) == 0) {
            comm = argv[i] + 7;
        } else if (strcmp(argv[i], "-id") == 0 && i + 1 < argc) {
            id = argv[i + 1];
        }
    }
    char name[16];
    if (comm == NULL) {
        snprintf(name, sizeof(name), "vexd-%s", id);
        comm = name;
    }
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);
    if (prctl(PR_SET_NAME, comm, 0, 0, 0) != 0) {
        return 1;
    }
    for (;;) {
        pause();
    }
}
