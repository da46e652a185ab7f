// SPDX-License-Identifier: MIT
// Preloaded into the kernpack program by the save tests (cli_save_test.cpp),
// so that they can see the save's system calls in order and stop it at any
// one of them, without depending on timing.
//
// It reports each step on standard output as "~ <step> ...", in order with
// the program's own lines (the program flushes each line at once), and can
// act at one named step:
//
//   KERNPACK_SHIM_TRACE=1        report every step
//   KERNPACK_SHIM_AT=<step>      the step to act on
//   KERNPACK_SHIM_SIGNAL=<n>     raise signal n at the first such step, just
//                                after it; a write is cut in half and the
//                                signal raised between the halves
//   KERNPACK_SHIM_ERRNO=<n>      make every such step fail with errno n
//   KERNPACK_SHIM_NO_TMPFILE=1   answer O_TMPFILE with EOPNOTSUPP, as a file
//                                system without unnamed files does
//   KERNPACK_SHIM_FSIZE=<bytes>  the file-size limit from the start
//   KERNPACK_SHIM_IGNORE=<n>     signal n ignored from the start, as under nohup
//
// A signal that dumps core (SIGQUIT) leaves no core file: the core size limit
// is 0 from the start.
//
// Steps: unnamed (an O_TMPFILE open), create (an O_CREAT|O_EXCL open), write
// (to a regular file), fsync-file, link, rename, unlink, fsync-dir; and, to
// fail only, link-by-descriptor (a linkat with AT_EMPTY_PATH).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Defined under their link names, so that the 64-bit file offsets of a
// 32-bit build cannot rename them.
int shim_openat(int dir_fd, const char *p_path, int flags, ...) __asm__("openat");
int shim_openat64(int dir_fd, const char *p_path, int flags, ...) __asm__("openat64");

typedef int open_fn(int, const char *, int, ...);
static open_fn *p_real_openat;
static open_fn *p_real_openat64;
static ssize_t (*p_real_write)(int, const void *, size_t);
static int (*p_real_fsync)(int);
static int (*p_real_linkat)(int, const char *, int, const char *, int);
static int (*p_real_renameat)(int, const char *, int, const char *);
static int (*p_real_unlinkat)(int, const char *, int);

static int trace;
static const char *p_act_at = "";
static int act_signal;
static int act_errno;
static int no_tmpfile;

static int env_int(const char *p_name) {
    const char *p_value = getenv(p_name);
    return p_value != NULL ? atoi(p_value) : 0;
}

// Resolved before main, so that nothing needs the dynamic linker later, in
// the program's signal handler for one; a sanitizer runtime that starts
// earlier still finds them on its first call.
static void find_real_calls(void) {
    if (p_real_write != NULL) {
        return;
    }
    p_real_openat = (open_fn *)dlsym(RTLD_NEXT, "openat");
    p_real_openat64 = (open_fn *)dlsym(RTLD_NEXT, "openat64");
    p_real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    p_real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    p_real_linkat = (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
    p_real_renameat = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    p_real_unlinkat = (int (*)(int, const char *, int))dlsym(RTLD_NEXT, "unlinkat");
}

__attribute__((constructor)) static void read_settings(void) {
    find_real_calls();
    trace = env_int("KERNPACK_SHIM_TRACE");
    const char *p_at = getenv("KERNPACK_SHIM_AT");
    p_act_at = p_at != NULL ? p_at : "";
    act_signal = env_int("KERNPACK_SHIM_SIGNAL");
    act_errno = env_int("KERNPACK_SHIM_ERRNO");
    no_tmpfile = env_int("KERNPACK_SHIM_NO_TMPFILE");
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const int ignored = env_int("KERNPACK_SHIM_IGNORE");
    if (ignored != 0) {
        signal(ignored, SIG_IGN);
    }
    const char *p_fsize = getenv("KERNPACK_SHIM_FSIZE");
    if (p_fsize != NULL) {
        const rlim_t limit = (rlim_t)strtoull(p_fsize, NULL, 10);
        const struct rlimit fsize = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &fsize);
    }
}

static ssize_t real_write(int fd, const void *p_buf, size_t n) {
    find_real_calls();
    return p_real_write(fd, p_buf, n);
}

static const char *shown(const char *p_name) {
    return strncmp(p_name, ".kernpack.", 10) == 0 ? "temporary" : p_name;
}

static void report(const char *p_fmt, ...) {
    if (!trace) {
        return;
    }
    char line[512];
    va_list args;
    va_start(args, p_fmt);
    const int n = vsnprintf(line, sizeof line, p_fmt, args);
    va_end(args);
    if (n > 0) {
        real_write(STDOUT_FILENO, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    }
}

static int acting_at(const char *p_step) { return strcmp(p_act_at, p_step) == 0; }

// Returns 1 when the step is to fail, with errno set.
static int fails(const char *p_step) {
    if (acting_at(p_step) && act_errno != 0) {
        errno = act_errno;
        return 1;
    }
    return 0;
}

static void after(const char *p_step) {
    static int signalled;
    if (acting_at(p_step) && act_signal != 0 && !signalled) {
        signalled = 1;
        const int saved = errno;
        raise(act_signal);
        errno = saved;
    }
}

static int is_regular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

static int open_step(open_fn *p_open, int dir_fd, const char *p_path, int flags, mode_t mode) {
    const int unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    const int creating = !unnamed && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    if (unnamed && no_tmpfile) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const char *p_step = unnamed ? "unnamed" : creating ? "create" : "";
    if (*p_step != '\0' && fails(p_step)) {
        return -1;
    }
    const int fd = p_open(dir_fd, p_path, flags, mode);
    if (fd >= 0 && *p_step != '\0') {
        report(unnamed ? "~ unnamed\n" : "~ create %s\n", shown(p_path));
        after(p_step);
    }
    return fd;
}

static mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

int shim_openat(int dir_fd, const char *p_path, int flags, ...) {
    find_real_calls();
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_step(p_real_openat, dir_fd, p_path, flags, mode);
}

int shim_openat64(int dir_fd, const char *p_path, int flags, ...) {
    find_real_calls();
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_step(p_real_openat64, dir_fd, p_path, flags, mode);
}

ssize_t write(int fd, const void *p_buf, size_t n) {
    if (fd == STDOUT_FILENO || fd == STDERR_FILENO || !is_regular(fd)) {
        return real_write(fd, p_buf, n);
    }
    if (fails("write")) {
        return -1;
    }
    report("~ write\n");
    if (acting_at("write") && act_signal != 0 && n > 1) {
        const ssize_t first = real_write(fd, p_buf, n / 2);
        after("write");
        return first;
    }
    return real_write(fd, p_buf, n);
}

int fsync(int fd) {
    find_real_calls();
    struct stat st;
    const int is_dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    const char *p_step = is_dir ? "fsync-dir" : "fsync-file";
    if (fails(p_step)) {
        return -1;
    }
    const int r = p_real_fsync(fd);
    if (r == 0 && is_dir) {
        report("~ fsync-dir %llu:%llu\n", (unsigned long long)st.st_dev,
               (unsigned long long)st.st_ino);
    } else if (r == 0) {
        report("~ fsync-file\n");
    }
    after(p_step);
    return r;
}

int linkat(int old_dir, const char *p_old, int new_dir, const char *p_new, int flags) {
    find_real_calls();
    // A kernel that wants CAP_DAC_READ_SEARCH for linking a descriptor.
    if (fails("link") || ((flags & AT_EMPTY_PATH) != 0 && fails("link-by-descriptor"))) {
        return -1;
    }
    const int r = p_real_linkat(old_dir, p_old, new_dir, p_new, flags);
    if (r == 0) {
        report("~ link %s\n", shown(p_new));
        after("link");
    }
    return r;
}

int renameat(int old_dir, const char *p_old, int new_dir, const char *p_new) {
    find_real_calls();
    if (fails("rename")) {
        return -1;
    }
    const int r = p_real_renameat(old_dir, p_old, new_dir, p_new);
    if (r == 0) {
        report("~ rename %s %s\n", shown(p_old), shown(p_new));
        after("rename");
    }
    return r;
}

int unlinkat(int dir_fd, const char *p_path, int flags) {
    find_real_calls();
    const int r = p_real_unlinkat(dir_fd, p_path, flags);
    if (r == 0) {
        report("~ unlink %s\n", shown(p_path));
    }
    return r;
}
