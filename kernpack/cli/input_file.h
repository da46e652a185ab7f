// SPDX-License-Identifier: MIT
// A file named on the command line as an operation reads it: loaded whole,
// or mapped when only a few of its bytes will be read.
#pragma once

#include <cstdint>

#include "mapped_file.h"

struct input_bytes {
    const uint8_t *p_data = nullptr;
    uint64_t sz = 0;
    uint8_t *p_loaded = nullptr;  // the loaded bytes, released with the record
    mapped_file map;

    input_bytes() = default;
    ~input_bytes();
    input_bytes(const input_bytes &) = delete;
    input_bytes &operator=(const input_bytes &) = delete;
};

// Reads `fname` ("-": standard input) into `*p_in`. With `map_regular`, a
// regular file is mapped, whatever its size; anything else, and every file
// without it, is loaded whole under load_binary_file's limit. Returns 1, or
// 0 when it cannot be read; prints nothing.
int read_input(const char *fname, bool map_regular, input_bytes *p_in);
