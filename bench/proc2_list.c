/* The peer a C program would link instead of us: procps' own library.
 *
 *   bench_proc2_list list R            R passes over every process, reading what
 *                                      "ps -eo pid,ppid,lstart,comm,args" shows
 *   bench_proc2_list listall R         the same plus the executable path and the
 *                                      cgroup text, as our enumeration reads them
 *   bench_proc2_list cgroup R pid...   R passes over the given pids, reading the
 *                                      cgroup text and finding a 64-hex id in it
 *
 * One line per pass: "procs=N cpu_us=X", X the CPU time (user + system) of
 * this process during the pass; start-up is left out.
 */
#include <libproc2/pids.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

static double CpuUs(void)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

static unsigned long BootTime(void)
{
    FILE* f = fopen("/proc/stat", "r");
    char line[256];
    unsigned long btime = 0;
    while (f != NULL && fgets(line, sizeof(line), f) != NULL) {
        if (sscanf(line, "btime %lu", &btime) == 1) {
            break;
        }
    }
    if (f != NULL) {
        fclose(f);
    }
    return btime;
}

/* Length of the first run of 64 hex digits, or 0. */
static int HasHexId(const char* s)
{
    int run = 0;
    for (; *s != '\0'; ++s) {
        char c = *s;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
            if (++run == 64) {
                return 1;
            }
        } else {
            run = 0;
        }
    }
    return 0;
}

static int List(int reps, int all)
{
    enum pids_item items[] = {PIDS_ID_PID, PIDS_ID_PPID, PIDS_TIME_START, PIDS_CMD,
                              PIDS_CMDLINE, PIDS_EXE,     PIDS_CGROUP};
    struct pids_info* info = NULL;
    if (procps_pids_new(&info, items, all ? 7 : 5) < 0) {
        return 1;
    }
    unsigned long boot = BootTime();
    for (int r = 0; r < reps; ++r) {
        double t0 = CpuUs();
        struct pids_fetch* f = procps_pids_reap(info, PIDS_FETCH_TASKS_ONLY);
        if (f == NULL) {
            return 1;
        }
        /* What a caller does with the fields: keep them, as ps prints them. */
        unsigned long sum = 0;
        int n = f->counts->total;
        for (int i = 0; i < n; ++i) {
            struct pids_stack* s = f->stacks[i];
            sum += (unsigned long)PIDS_VAL(0, s_int, s, info) + (unsigned long)PIDS_VAL(1, s_int, s, info);
            sum += boot + (unsigned long)PIDS_VAL(2, real, s, info);
            sum += strlen(PIDS_VAL(3, str, s, info)) + strlen(PIDS_VAL(4, str, s, info));
            if (all) {
                sum += strlen(PIDS_VAL(5, str, s, info)) + strlen(PIDS_VAL(6, str, s, info));
            }
        }
        double t1 = CpuUs();
        printf("procs=%d cpu_us=%.1f sum=%lu\n", n, t1 - t0, sum);
    }
    procps_pids_unref(&info);
    return 0;
}

static int Cgroup(int reps, unsigned* pids, int npids)
{
    enum pids_item items[] = {PIDS_ID_PID, PIDS_CGROUP};
    struct pids_info* info = NULL;
    if (procps_pids_new(&info, items, 2) < 0) {
        return 1;
    }
    for (int r = 0; r < reps; ++r) {
        double t0 = CpuUs();
        struct pids_fetch* f = procps_pids_select(info, pids, npids, PIDS_SELECT_PID);
        if (f == NULL) {
            return 1;
        }
        int n = f->counts->total;
        int ids = 0;
        for (int i = 0; i < n; ++i) {
            ids += HasHexId(PIDS_VAL(1, str, f->stacks[i], info));
        }
        double t1 = CpuUs();
        printf("procs=%d cpu_us=%.1f ids=%d\n", n, t1 - t0, ids);
    }
    procps_pids_unref(&info);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc >= 3 && strcmp(argv[1], "list") == 0) {
        return List(atoi(argv[2]), 0);
    }
    if (argc >= 3 && strcmp(argv[1], "listall") == 0) {
        return List(atoi(argv[2]), 1);
    }
    if (argc >= 4 && strcmp(argv[1], "cgroup") == 0) {
        int npids = argc - 3;
        unsigned* pids = calloc((size_t)npids, sizeof(unsigned));
        if (pids == NULL) {
            return 1;
        }
        for (int i = 0; i < npids; ++i) {
            pids[i] = (unsigned)strtoul(argv[3 + i], NULL, 10);
        }
        int rc = Cgroup(atoi(argv[2]), pids, npids);
        free(pids);
        return rc;
    }
    fprintf(stderr, "usage: %s list REPS | listall REPS | cgroup REPS PID...\n", argv[0]);
    return 2;
}
