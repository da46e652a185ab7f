// SPDX-License-Identifier: MIT
#include "descriptor_io.h"

#include <unistd.h>

#include <cerrno>

owned_fd::~owned_fd() {
    if (fd >= 0) {
        close(fd);
    }
}

bool write_all_bytes(int fd, const char *p_bytes, std::size_t sz_bytes) {
    while (sz_bytes > 0) {
        const ssize_t sz_written = write(fd, p_bytes, sz_bytes);
        if (sz_written < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes counts as failure too, since retrying it could loop forever.
        if (sz_written <= 0) {
            return false;
        }
        // After a short write, say 60 of 100 bytes, the next round sends the remaining 40.
        p_bytes += sz_written;
        sz_bytes -= static_cast<std::size_t>(sz_written);
    }
    return true;
}
