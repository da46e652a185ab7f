// SPDX-License-Identifier: MIT
// The encode operation: raw image in memory to container file.
#pragma once

#include <cstdint>

#include "container.h"
// The thread count an encode takes: max_encoder_threads at the most, and
// default_encoder_threads() unless told.
#include "lzss_parallel.h"

// What the container looks like, but for its image: by default an LZSS
// container with the header this program writes, alone in its file.
struct encode_shape {
    uint32_t compress_type = prelink_compress_type_lzss;
    // The header whose reserved fields and name the container takes.
    PRELINK_LZSS_FILE_HEADER model = make_prelink_header(0);
    // A universal file to write the container into, in place of its slice
    // `slice` (counted from 0), every other slice kept; null for the
    // container alone.
    const uint8_t *p_universal = nullptr;
    uint64_t sz_universal = 0;
    uint32_t slice = 0;
};

// Encodes the `sz_buf` bytes at `p_buf` (borrowed, only read) into a
// container of `shape` written to `out_fname` ("-": standard output), the
// coder running on `threads` threads (1 or more; fewer when the memory for
// that many cannot be had, down to one). The container is the same for
// every thread count. An output that the save cannot create is reported
// before anything is encoded. Returns 1 when the file was written, 0 when
// the operation stopped (after one line on standard error).
//
// While it compresses, another thread computes the image's checksum and,
// when standard error is a terminal and the run takes more than about a
// second, shows there the percentage of the image done, erased again
// before "Done".
int encode_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, const char *out_fname,
                             uint32_t threads, const encode_shape &shape = encode_shape());
