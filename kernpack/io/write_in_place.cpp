// SPDX-License-Identifier: MIT
#include "write_in_place.h"

#include <cerrno>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "owned_fd.h"

namespace {

// A socket cannot be opened through a path. One that the program holds as
// a descriptor (/dev/fd/N of a socket, or standard output when it is one) is
// written through that descriptor, found by what it is, not by its number
// in the path.
int write_to_own_descriptor(const struct stat &st, const uint8_t *p_buf, uint32_t sz) {
    DIR *p_fds = opendir("/proc/self/fd");
    if (p_fds == nullptr) {
        return 0;
    }
    int found = -1;
    while (const dirent *p_entry = readdir(p_fds)) {
        char *p_end = nullptr;
        const long fd = std::strtol(p_entry->d_name, &p_end, 10);
        struct stat held {};
        if (p_end != p_entry->d_name && *p_end == '\0' && fd != dirfd(p_fds) &&
            fstat(static_cast<int>(fd), &held) == 0 && held.st_dev == st.st_dev &&
            held.st_ino == st.st_ino) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(p_fds);
    return found >= 0 && write_all(found, p_buf, sz);
}

}  // namespace

// A regular file here is one that is only open, as a descriptor (a deleted
// file behind /dev/fd/N): with no name to replace, it is truncated and
// written as an open for writing always did, and synced; whoever holds the
// descriptor sees the bytes.
int write_in_place(const output_target &target, const uint8_t *p_buf, uint32_t sz) {
    const bool regular = S_ISREG(target.st.st_mode);
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (regular ? O_TRUNC : 0);
    owned_fd out(openat(target.dir.fd, target.name.c_str(), flags));
    if (!out.valid()) {
        return errno == ENXIO && S_ISSOCK(target.st.st_mode)
                   ? write_to_own_descriptor(target.st, p_buf, sz)
                   : 0;
    }
    int ok = write_all(out.fd, p_buf, sz) && (!regular || fsync(out.fd) == 0);
    ok = out.close_now() && ok;
    return ok;
}
