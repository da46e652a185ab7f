// SPDX-License-Identifier: MIT
// A regular file mapped read-only, so that reading a few of its parts costs
// those pages alone, whatever the file's size.
//
// Nothing here prints; callers report failures themselves.
#pragma once

#include <cstdint>

struct mapped_file {
    const uint8_t *p_data = nullptr;
    uint64_t sz = 0;
    // The mapping, released with the record; null for an empty file, whose
    // p_data points at no byte that may be read.
    void *p_mapping = nullptr;

    mapped_file() = default;
    ~mapped_file();
    mapped_file(const mapped_file &) = delete;
    mapped_file &operator=(const mapped_file &) = delete;
};

enum class map_result : uint8_t {
    mapped,       // *p_map holds the whole file
    not_regular,  // not a regular file (a pipe, a FIFO, a device): nothing was opened
    failed,       // missing, unreadable, or too large for this process's address space
};

// Maps the whole regular file `fname` leads to (links followed) into
// `*p_map`. Anything that is not a regular file is left unopened, so a FIFO
// does not wait for a writer and a device sees no open. The mapping shows
// the file as it is while mapped: a file cut short meanwhile by someone else
// ends the process with SIGBUS where its lost pages are read.
map_result map_regular_file(const char *fname, mapped_file *p_map);
