// SPDX-License-Identifier: MIT
// The encode operation: raw image in memory to container file.
#pragma once

#include <cstdint>

// The thread count an encode takes: max_encoder_threads at the most, and
// default_encoder_threads() unless told.
#include "lzss_parallel.h"

// Encodes the `sz_buf` bytes at `p_buf` (borrowed, only read) into a
// container written to `out_fname`, the coder running on `threads` threads
// (1 or more; fewer when the memory for that many cannot be had, down to
// one). The container is the same for every thread count. Returns 1 when
// the container was written, 0 when the operation stopped (after one line
// on standard error).
//
// While it compresses, another thread computes the image's checksum and,
// when standard error is a terminal and the run takes more than about a
// second, shows there the percentage of the image done, erased again
// before "Done".
int encode_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, const char *out_fname,
                             uint32_t threads);
