// exec_load: a bounded exec load for measuring `procmng watch`. Forks and
// execs /bin/true at a set rate for a set time, reaping children as it goes
// and stopping at that time even when the rate was not reached, then runs a
// marker command whose command line ends in
// "procmng-load-end-<its own pid>", so a watcher can tell the load is over
// (the text appears in no command line before it). Prints the execs it made
// and the rate it reached.
//
//   bench_exec_load RATE SECONDS
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double Now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void Reap(int block)
{
    while (waitpid(-1, NULL, block ? 0 : WNOHANG) > 0) {
    }
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s RATE SECONDS\n", argv[0]);
        return 2;
    }
    double rate = atof(argv[1]);
    double seconds = atof(argv[2]);
    char marker[64];
    snprintf(marker, sizeof(marker), "procmng-load-end-%d", (int)getpid());
    if (rate <= 0 || seconds <= 0) {
        fprintf(stderr, "RATE and SECONDS must be positive\n");
        return 2;
    }
    long total = (long)(rate * seconds);
    double start = Now();
    double end = start + seconds;
    long done = 0;
    for (long i = 0; i < total; ++i) {
        // Paced against the start, so a late fork does not slow the rest; a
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
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/true", "/bin/true", (char*)NULL);
            _exit(127);
        }
        if (pid > 0) {
            ++done;
        } else if (errno == EAGAIN) {
            Reap(1);
        }
        Reap(0);
    }
    Reap(1);
    double elapsed = Now() - start;
    // Lives long enough for a watcher that lags a few seconds to read its
    // command line; not waited for.
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "/bin/sh", "-c", "sleep 5", marker, (char*)NULL);
        _exit(127);
    }
    printf("execs %ld seconds %.3f rate %.0f\n", done, elapsed, done / elapsed);
    return 0;
}
