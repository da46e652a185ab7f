// SPDX-License-Identifier: MIT
// A descriptor that closes itself, and a write that takes all of its bytes.
#pragma once

#include <cstddef>

struct owned_fd {
    int fd = -1;
    explicit owned_fd(int value) : fd(value) {}
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;
    ~owned_fd();
};

// Goes on after a signal's interruption; false on an error such as a
// reader that went away or a full disk.
bool write_all_bytes(int fd, const char *p_bytes, std::size_t sz_bytes);
