/* The kernel side of the exec feed: one record per exec, per new process and
 * per process end, taken from the scheduler's tracepoints while the process
 * still exists, so that a process gone a moment later is still reported
 * whole. Records go through one ring buffer shared by all CPUs, so their
 * order is the order the events happened in. */
#include "KernelTypes.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "ExecFeedRecords.h"

char LICENSE[] SEC("license") = "GPL";

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 16 << 20); /* the loader may set another size */
} events SEC(".maps");

/* An exec record is too big for the BPF stack: it is built here. */
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct feed_exec);
} scratch SEC(".maps");

/* Records the ring buffer had no room for, by kind. */
__u64 drops[FEED_KINDS];

/* Kernels before 5.5 call the boot-based start time real_start_time. */
struct task_struct___old {
    __u64 real_start_time;
} __attribute__((preserve_access_index));

static __always_inline __u64 start_ns_of(struct task_struct *t)
{
    if (bpf_core_field_exists(t->start_boottime)) {
        return BPF_CORE_READ(t, start_boottime);
    }
    return BPF_CORE_READ((struct task_struct___old *)t, real_start_time);
}

static __always_inline __u64 process_start_ns(struct task_struct *t)
{
    return start_ns_of(BPF_CORE_READ(t, group_leader));
}

static __always_inline void count_drop(__u32 kind)
{
    if (kind < FEED_KINDS) {
        __sync_fetch_and_add(&drops[kind], 1);
    }
}

/* The executable's path as d_path would give it from the process's own root:
 * components leaf first, each ending in NUL; crosses mount points upwards. */
static __always_inline __u32 read_path(struct file *f, char *area, __u8 *flags)
{
    struct dentry *d = BPF_CORE_READ(f, f_path.dentry);
    struct vfsmount *vm = BPF_CORE_READ(f, f_path.mnt);
    struct mount *m = (struct mount *)((char *)vm - bpf_core_field_offset(struct mount, mnt));
    __u32 used = 0;
    for (int i = 0; i < FEED_PATH_STEPS; i++) {
        struct dentry *parent = BPF_CORE_READ(d, d_parent);
        if (d == BPF_CORE_READ(vm, mnt_root)) {
            struct mount *up = BPF_CORE_READ(m, mnt_parent);
            if (up == m) {
                *flags |= FEED_PATH_COMPLETE;
                break;
            }
            d = BPF_CORE_READ(m, mnt_mountpoint);
            m = up;
            vm = &up->mnt;
            continue;
        }
        if (d == parent) {
            *flags |= FEED_PATH_COMPLETE;
            break;
        }
        if (used >= FEED_PATH_MAX) {
            break;
        }
        long n = bpf_probe_read_kernel_str(area + (used & (FEED_PATH_MAX - 1)), FEED_NAME_MAX,
                                           BPF_CORE_READ(d, d_name.name));
        if (n <= 0) {
            break;
        }
        used += n;
        d = parent;
    }
    return used;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(on_exec, struct task_struct *p, int old_pid, struct linux_binprm *bprm)
{
    __u32 zero = 0;
    struct feed_exec *e = bpf_map_lookup_elem(&scratch, &zero);
    if (!e) {
        return 0;
    }
    e->kind = FEED_EXEC;
    e->pid = BPF_CORE_READ(p, tgid);
    e->old_tid = old_pid;
    e->start_ns = start_ns_of(p);
    struct task_struct *parent = BPF_CORE_READ(p, real_parent);
    e->ppid = BPF_CORE_READ(parent, tgid);
    e->parent_start_ns = process_start_ns(parent);
    e->cgroup_id = bpf_get_current_cgroup_id();

    const struct cred *c = BPF_CORE_READ(p, real_cred);
    e->uid = BPF_CORE_READ(c, uid.val);
    e->euid = BPF_CORE_READ(c, euid.val);
    e->gid = BPF_CORE_READ(c, gid.val);
    e->egid = BPF_CORE_READ(c, egid.val);

    struct signal_struct *sig = BPF_CORE_READ(p, signal);
    struct pid *session = 0;
    bpf_core_read(&session, sizeof(session), &sig->pids[PROCMNG_PIDTYPE_SID]);
    e->sid = session ? BPF_CORE_READ(session, numbers[0].nr) : 0;
    struct tty_struct *tty = BPF_CORE_READ(sig, tty);
    e->tty_nr = 0;
    if (tty) {
        __u32 major = BPF_CORE_READ(tty, driver, major);
        __u32 minor = BPF_CORE_READ(tty, driver, minor_start) + BPF_CORE_READ(tty, index);
        e->tty_nr = (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
    }
    bpf_get_current_comm(e->comm, sizeof(e->comm));

    struct mm_struct *mm = BPF_CORE_READ(p, mm);
    e->path_flags = 0;
    __u32 plen = read_path(BPF_CORE_READ(mm, exe_file), e->data, &e->path_flags);
    if (plen > FEED_PATH_AREA) {
        plen = FEED_PATH_AREA;
    }
    e->path_len = plen;

    /* The arguments were copied onto the new stack by this exec: resident. */
    unsigned long start = BPF_CORE_READ(mm, arg_start);
    unsigned long end = BPF_CORE_READ(mm, arg_end);
    __u64 all = end > start ? end - start : 0;
    e->args_all = all > 0xffffffffu ? 0xffffffffu : (__u32)all;
    __u32 alen = all > FEED_ARGS_MAX ? FEED_ARGS_MAX : (__u32)all;
    if (alen > 0 && bpf_probe_read_user(e->data + plen, alen & FEED_ARGS_MAX, (void *)start) != 0) {
        alen = 0;
    }
    e->args_len = alen;

    __u64 size = __builtin_offsetof(struct feed_exec, data) + plen + (alen & FEED_ARGS_MAX);
    if (size > sizeof(*e)) {
        return 0;
    }
    if (bpf_ringbuf_output(&events, e, size, 0) != 0) {
        count_drop(FEED_EXEC);
    }
    return 0;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(on_fork, struct task_struct *parent, struct task_struct *child)
{
    int pid = BPF_CORE_READ(child, pid);
    int tgid = BPF_CORE_READ(child, tgid);
    if (pid != tgid) {
        return 0; /* a new thread, not a new process */
    }
    struct feed_fork *f = bpf_ringbuf_reserve(&events, sizeof(*f), 0);
    if (!f) {
        count_drop(FEED_FORK);
        return 0;
    }
    struct task_struct *up = BPF_CORE_READ(child, real_parent);
    f->kind = FEED_FORK;
    f->pid = tgid;
    f->ppid = BPF_CORE_READ(up, tgid);
    f->pad = 0;
    f->start_ns = start_ns_of(child);
    f->parent_start_ns = process_start_ns(up);
    bpf_ringbuf_submit(f, 0);
    return 0;
}

/* Every thread passes here on its way out; the process has ended when the
 * last one does. The old leader that a thread's exec replaces passes here too,
 * with the exec'ing thread still live: that is no end. */
SEC("tp_btf/sched_process_exit")
int BPF_PROG(on_exit, struct task_struct *p)
{
    if (BPF_CORE_READ(p, signal, live.counter) != 0) {
        return 0;
    }
    struct feed_exit *x = bpf_ringbuf_reserve(&events, sizeof(*x), 0);
    if (!x) {
        count_drop(FEED_EXIT);
        return 0;
    }
    x->kind = FEED_EXIT;
    x->pid = BPF_CORE_READ(p, tgid);
    x->tid = BPF_CORE_READ(p, pid);
    x->pad = 0;
    x->start_ns = process_start_ns(p);
    bpf_ringbuf_submit(x, 0);
    return 0;
}
