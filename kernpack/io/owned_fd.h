// SPDX-License-Identifier: MIT
// A file descriptor that a function holds, closed when it goes out of
// scope, and the whole-buffer write that every save path shares.
#pragma once

#include <cstdint>

struct owned_fd {
    int fd = -1;

    owned_fd() = default;
    explicit owned_fd(int value) : fd(value) {}
    ~owned_fd();
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;
    owned_fd(owned_fd &&other) noexcept : fd(other.fd) { other.fd = -1; }
    owned_fd &operator=(owned_fd &&other) noexcept;

    bool valid() const { return fd >= 0; }
    // Closes now; returns 1 when close() reported success (or nothing was
    // open), 0 when it reported an error.
    int close_now();
};

// Writes all `sz` bytes at `p_buf` to `fd`, resuming after short writes and
// interruptions and waiting while a non-blocking descriptor is full.
// Returns 1 when every byte was written.
int write_all(int fd, const uint8_t *p_buf, uint32_t sz);
