// SPDX-License-Identifier: MIT
#include "output_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output_path.h"
#include "owned_fd.h"

namespace {

void take_identity(const struct stat &st, file_identity *p_id) {
    p_id->dev = st.st_dev;
    p_id->ino = st.st_ino;
    p_id->holds_data = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}

// As the save will open an existing target: without O_TRUNC, so that
// nothing changes.
int opens_for_writing(int dir_fd, const char *p_name) {
    const owned_fd probe(openat(dir_fd, p_name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    return probe.valid();
}

// The new file is made in the directory and named there: that takes write
// and search permission on it, and a file system that is not read-only.
int directory_takes_files(int dir_fd) {
    return faccessat(dir_fd, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

int identify_path(const char *fname, file_identity *p_id) {
    struct stat st {};
    if (fname == nullptr || stat(fname, &st) != 0) {
        return 0;
    }
    take_identity(st, p_id);
    return 1;
}

int identify_descriptor(int fd, file_identity *p_id) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return 0;
    }
    take_identity(st, p_id);
    return 1;
}

int same_stored_file(const file_identity &a, const file_identity &b) {
    return a.holds_data && b.holds_data && a.dev == b.dev && a.ino == b.ino;
}

int output_can_be_created(const char *fname) {
    output_target target;
    if (!locate_output(fname, &target)) {
        return 0;
    }
    if (target.kind == output_kind::in_place) {
        return 1;
    }
    if (target.exists && !opens_for_writing(target.dir.fd, target.name.c_str())) {
        return 0;
    }
    return directory_takes_files(target.dir.fd);
}

int standard_output_is_writable() {
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}
