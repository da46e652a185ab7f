// SPDX-License-Identifier: MIT
#include "private_tmpfs.h"

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs in the forked helper: only system calls, then it waits to be released.
[[noreturn]] void serve_mount(const std::string &mount_dir, const std::string &options,
                              int report_fd, int release_fd) {
    // Holds the errno of the first step that failed, or 0; later steps are then skipped.
    int err = 0;
    // The new namespace is made private before the tmpfs goes on, or a shared mount would pass it
    // back to the test's own namespace.
    if (unshare(CLONE_NEWNS) != 0) {
        err = errno;
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        err = errno;
    } else if (mount("tmpfs", mount_dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        err = errno;
    }
    const ssize_t reported = write(report_fd, &err, sizeof err);
    close(report_fd);
    char byte = 0;
    // Returns at EOF, when the test closes its end.
    while (reported == sizeof err && read(release_fd, &byte, 1) > 0) {
    }
    _exit(0);
}

}  // namespace

// Forks a helper that holds the mount, and waits for its report: one int through the first pipe.
// The second pipe carries no data; closing it tells the helper to exit.
int start_private_tmpfs(const std::string &mount_dir, const char *size, private_tmpfs *p_fs) {
    int report[2];
    int release[2];
    if (pipe(report) != 0) {
        p_fs->why_not = "pipe failed";
        return 0;
    }
    if (pipe(release) != 0) {
        close(report[0]);
        close(report[1]);
        p_fs->why_not = "pipe failed";
        return 0;
    }
    const std::string options = std::string("size=") + size;
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        // While the child held its own copy of this end, its read could never see end of file.
        close(release[1]);
        serve_mount(mount_dir, options, report[1], release[0]);
    }
    // With this copy closed, a helper that dies early makes the read return 0 instead of blocking.
    close(report[1]);
    close(release[0]);
    int err = -1;
    const ssize_t got = pid > 0 ? read(report[0], &err, sizeof err) : -1;
    close(report[0]);
    // Stored before the result is checked, so the failure path can clean up through
    // stop_private_tmpfs.
    p_fs->pid = pid;
    p_fs->release_fd = release[1];
    if (got != sizeof err || err != 0) {
        p_fs->why_not = "cannot mount a tmpfs in a private mount namespace (" +
                        std::string(got == sizeof err ? std::strerror(err) : "helper failed") +
                        "); needs root or CAP_SYS_ADMIN";
        stop_private_tmpfs(p_fs);
        return 0;
    }
    // This path leads through the helper's mount namespace, so it works only while the helper
    // lives.
    p_fs->root = "/proc/" + std::to_string(pid) + "/root" + mount_dir;
    return 1;
}

void stop_private_tmpfs(private_tmpfs *p_fs) {
    // Must come before waitpid, which would otherwise wait for a helper that is still blocked in
    // its read. The reset fields make a second call harmless.
    if (p_fs->release_fd >= 0) {
        close(p_fs->release_fd);
        p_fs->release_fd = -1;
    }
    if (p_fs->pid > 0) {
        int status = 0;
        waitpid(p_fs->pid, &status, 0);
        p_fs->pid = -1;
    }
    p_fs->root.clear();
}
