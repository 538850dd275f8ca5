// exec_load: a bounded exec load for measuring `procmng watch`. Starts
// PROGRAM (default /bin/true) at a set rate for a set time, stopping at that
// time even when the rate was not reached, then runs a marker command whose
// command line ends in "procmng-load-end-<its own pid>", so a watcher can
// tell the load is over (the text appears in no command line before it).
// Prints the execs it made and the rate it reached.
//
//   bench_exec_load RATE SECONDS [PROGRAM]
//
// Each child shares the generator's memory until its exec (clone with
// CLONE_VM, as vfork, so no page tables are copied) but, unlike vfork's, the
// generator does not wait for that exec: the child runs on a stack of its own
// from a small pool, and the kernel frees the slot when the exec replaces
// the child's memory (CLONE_CHILD_CLEARTID). Children exit unwaited for
// (SIGCHLD ignored: the kernel reaps them). So one generator offers several
// thousand execs a second even on a busy host; a tiny static PROGRAM costs
// its exec the least.
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char* g_program;
static char* const* g_args;
static char* const* g_env;

#if defined(__x86_64__)
enum { kSlots = 64, kStackBytes = 16384 };
static char g_stacks[kSlots][kStackBytes] __attribute__((aligned(64)));
// Non-zero while a child runs on the slot's stack; the kernel writes 0 at
// the child's exec (or exit) and the generator reads it.
static volatile int g_busy[kSlots];

// Raw system calls: the child shares the generator's memory, errno included,
// and must write nothing of it.
static long Syscall3(long nr, long a, long b, long c)
{
    long ret;
    __asm__ volatile("syscall" : "=a"(ret) : "a"(nr), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return ret;
}

static int Child(void* unused)
{
    (void)unused;
    Syscall3(59 /* execve */, (long)g_program, (long)g_args, (long)g_env);
    Syscall3(60 /* exit */, 127, 0, 0);
    return 0;
}

// A child that execs the program; its pid, or -1 with errno set.
static pid_t Start(void)
{
    static int next;
    for (;;) {
        for (int n = 0; n < kSlots; ++n) {
            int slot = (next + n) % kSlots;
            if (__atomic_load_n(&g_busy[slot], __ATOMIC_ACQUIRE) != 0) {
                continue;
            }
            next = slot + 1;
            g_busy[slot] = -1;
            pid_t pid = clone(Child, g_stacks[slot] + kStackBytes,
                              CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD, NULL, NULL, NULL,
                              (int*)&g_busy[slot]);
            if (pid < 0) {
                g_busy[slot] = 0;
            }
            return pid;
        }
        sched_yield();  // every child is still on its way to its exec
    }
}
#else
// Elsewhere vfork, which waits for each exec.
static pid_t Start(void)
{
    pid_t pid = vfork();
    if (pid == 0) {
        execve(g_program, g_args, g_env);
        _exit(127);
    }
    return pid;
}
#endif

static double Now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s RATE SECONDS [PROGRAM]\n", argv[0]);
        return 2;
    }
    double rate = atof(argv[1]);
    double seconds = atof(argv[2]);
    const char* program = argc > 3 ? argv[3] : "/bin/true";
    char marker[64];
    snprintf(marker, sizeof(marker), "procmng-load-end-%d", (int)getpid());
    if (rate <= 0 || seconds <= 0) {
        fprintf(stderr, "RATE and SECONDS must be positive\n");
        return 2;
    }
    if (access(program, X_OK) != 0) {
        fprintf(stderr, "%s: %s\n", program, strerror(errno));
        return 2;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &sa, NULL);
    char* const args[] = {(char*)program, NULL};
    g_program = program;
    g_args = args;
    g_env = environ;
    long total = (long)(rate * seconds);
    double start = Now();
    double end = start + seconds;
    long done = 0;
    long failed = 0;
    for (long i = 0; i < total; ++i) {
        // Paced against the start, so a late exec does not slow the rest; a
        // rate the host cannot reach ends at the time all the same.
        double due = start + i / rate;
        double now = Now();
        if (now >= end || due >= end) {
            break;
        }
        if (due > now) {
            struct timespec ts;
            double wait = due - now;
            ts.tv_sec = (time_t)wait;
            ts.tv_nsec = (long)((wait - ts.tv_sec) * 1e9);
            nanosleep(&ts, NULL);
        }
        pid_t pid = Start();
        if (pid > 0) {
            ++done;
        } else {
            ++failed;
            if (errno == EAGAIN) {
                // Too many processes for now: let some of them end.
                struct timespec ts = {0, 1000000};
                nanosleep(&ts, NULL);
            }
        }
    }
    double elapsed = Now() - start;
    // Lives long enough for a watcher that lags a few seconds to read its
    // command line; not waited for.
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "/bin/sh", "-c", "sleep 5", marker, (char*)NULL);
        _exit(127);
    }
    printf("execs %ld seconds %.3f rate %.0f failed %ld\n", done, elapsed, done / elapsed, failed);
    return 0;
}
