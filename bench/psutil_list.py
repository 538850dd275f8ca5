"""The peer a Python agent would use: python3-psutil's process_iter, asked for
what "ps -eo pid,ppid,lstart,comm,args" shows.

    /usr/bin/python3 psutil_list.py R

One line per pass: "procs=N cpu_us=X", X the CPU time of this process during
the pass (interpreter start-up and the import are left out).
"""
import sys
import time

import psutil

ATTRS = ["pid", "ppid", "create_time", "name", "cmdline"]


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    for _ in range(reps):
        t0 = time.process_time()
        n = 0
        for proc in psutil.process_iter(ATTRS):
            proc.info.get("cmdline")
            n += 1
        t1 = time.process_time()
        print("procs=%d cpu_us=%.1f" % (n, (t1 - t0) * 1e6), flush=True)


if __name__ == "__main__":
    main()
