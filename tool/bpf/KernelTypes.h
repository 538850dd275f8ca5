/* The kernel structures and fields the exec feed reads, and nothing else.
 * preserve_access_index makes every access a CO-RE relocation: the loader
 * matches each type and field by name against the running kernel's BTF, so
 * these declarations need neither the right layout nor the right order, and
 * one object file runs on any kernel with BTF. Field types only have to be
 * right in size and kind. */
#ifndef PROCMNG_TOOL_BPF_KERNEL_TYPES_H
#define PROCMNG_TOOL_BPF_KERNEL_TYPES_H

typedef unsigned char __u8;
typedef short __s16;
typedef unsigned short __u16;
typedef int __s32;
typedef unsigned int __u32;
typedef long long __s64;
typedef unsigned long long __u64;
typedef __u16 __be16;
typedef __u32 __be32;
typedef __u32 __wsum;
typedef _Bool bool;
#define true 1
#define false 0

/* The map types and flags of the BPF UAPI that the program names. */
enum bpf_map_type {
    BPF_MAP_TYPE_PERCPU_ARRAY = 6,
    BPF_MAP_TYPE_RINGBUF = 27,
};

typedef struct {
    __u32 val;
} kuid_t;
typedef struct {
    __u32 val;
} kgid_t;
typedef struct {
    int counter;
} atomic_t;

#pragma clang attribute push(__attribute__((preserve_access_index)), apply_to = record)

struct qstr {
    const unsigned char *name;
};

struct dentry {
    struct dentry *d_parent;
    struct qstr d_name;
};

struct vfsmount {
    struct dentry *mnt_root;
};

/* The kernel's private wrapper around vfsmount: how a path climbs out of a
 * mount into the one it is mounted on. */
struct mount {
    struct mount *mnt_parent;
    struct dentry *mnt_mountpoint;
    struct vfsmount mnt;
};

struct path {
    struct vfsmount *mnt;
    struct dentry *dentry;
};

struct file {
    struct path f_path;
};

struct mm_struct {
    unsigned long arg_start;
    unsigned long arg_end;
    struct file *exe_file;
};

struct cred {
    kuid_t uid;
    kgid_t gid;
    kuid_t euid;
    kgid_t egid;
};

struct upid {
    int nr;
};

struct pid {
    unsigned int level;
    struct upid numbers[1];
};

struct tty_driver {
    int major;
    int minor_start;
};

struct tty_struct {
    int index;
    struct tty_driver *driver;
};

/* PIDTYPE_SID in enum pid_type; stable since the enum was introduced. */
#define PROCMNG_PIDTYPE_SID 3

struct signal_struct {
    atomic_t live;
    struct pid *pids[4];
    struct tty_struct *tty;
};

struct task_struct {
    int pid;
    int tgid;
    __u64 start_boottime;
    struct task_struct *real_parent;
    struct task_struct *group_leader;
    const struct cred *cred;
    const struct cred *real_cred;
    struct mm_struct *mm;
    struct signal_struct *signal;
    char comm[16];
};

struct linux_binprm {
    const char *filename;
};

#pragma clang attribute pop

#endif
