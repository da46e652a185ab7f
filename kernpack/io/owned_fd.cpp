// SPDX-License-Identifier: MIT
#include "owned_fd.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

owned_fd::~owned_fd() { close_now(); }

owned_fd &owned_fd::operator=(owned_fd &&other) noexcept {
    if (this != &other) {
        close_now();
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

int owned_fd::close_now() {
    if (fd < 0) {
        return 1;
    }
    const int closed = close(fd) == 0;
    fd = -1;
    return closed;
}

namespace {

// A descriptor the program was handed may be non-blocking (a socket set up
// by whoever started it); its reader decides the pace.
int wait_until_writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR) {
            return 0;
        }
    }
    return 1;
}

}  // namespace

int write_all(int fd, const uint8_t *p_buf, uint32_t sz) {
    uint32_t done = 0;
    while (done < sz) {
        const ssize_t n = write(fd, p_buf + done, sz - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_until_writable(fd)) {
                return 0;
            }
            continue;
        }
        if (n <= 0) {
            return 0;
        }
        done += static_cast<uint32_t>(n);
    }
    return 1;
}
