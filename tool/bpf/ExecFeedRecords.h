/* The records the exec feed's kernel side sends through its ring buffer, as
 * both sides see them. Plain C with fixed-size fields, so the BPF program and
 * the tool agree on every offset. */
#ifndef PROCMNG_TOOL_BPF_EXEC_FEED_RECORDS_H
#define PROCMNG_TOOL_BPF_EXEC_FEED_RECORDS_H

#ifndef __bpf__
#include <linux/types.h>
#endif

enum feed_kind {
    FEED_EXEC = 1,
    FEED_FORK = 2,
    FEED_EXIT = 3,
    FEED_KINDS = 4,
};

/* Argument bytes kept: what the library reads of /proc/<pid>/cmdline. */
#define FEED_ARGS_MAX 8191
/* The path's components go in leaf first, each with its NUL; a component is
 * started only while fewer than FEED_PATH_MAX bytes are used. */
#define FEED_PATH_MAX 4096
#define FEED_NAME_MAX 256
#define FEED_PATH_AREA (FEED_PATH_MAX + FEED_NAME_MAX)
/* Directory levels and mount crossings walked up from the executable. */
#define FEED_PATH_STEPS 64

/* feed_exec.path_flags */
#define FEED_PATH_COMPLETE 1u /* the walk reached the root */

struct feed_fork {
    __u32 kind;
    __u32 pid;  /* the child's thread-group id */
    __u32 ppid; /* its parent's thread-group id */
    __u32 pad;
    __u64 start_ns; /* since boot, as /proc's start ticks count */
    __u64 parent_start_ns;
};

struct feed_exit {
    __u32 kind;
    __u32 pid; /* thread-group id: the whole group has gone */
    __u32 tid; /* the thread that went last */
    __u32 pad;
    __u64 start_ns;
};

struct feed_exec {
    __u32 kind;
    __u32 pid;     /* thread-group id */
    __u32 old_tid; /* the thread that called exec (differs after a thread's exec) */
    __u32 ppid;
    __u64 start_ns;
    __u64 parent_start_ns;
    __u64 cgroup_id; /* in the cgroup v2 hierarchy */
    __u32 uid;
    __u32 euid;
    __u32 gid;
    __u32 egid;
    __s32 sid;
    __u32 tty_nr;   /* encoded as /proc/<pid>/stat's tty_nr; 0 for none */
    __u32 args_all; /* argument bytes the process has, before the cut */
    __u16 path_len;
    __u16 args_len;
    __u8 path_flags;
    __u8 pad[3];
    char comm[16];
    /* path_len bytes of path components, then args_len argument bytes */
    char data[FEED_PATH_AREA + FEED_ARGS_MAX + 1];
};

#endif
