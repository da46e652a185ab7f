// SPDX-License-Identifier: MIT
// The encode operation: raw image in memory to container file.
#pragma once

#include <cstdint>

#include "kernpack.h"

// What the container looks like, but for its image: libkernpack's pack
// options (the format, and the like file with its slice's architecture);
// by default an LZSS container with the header this program writes, alone
// in its file. The thread count and the progress are the operation's.
struct encode_shape {
    kernpack_pack_options options{};
};

// Encodes the `sz_buf` bytes at `p_buf` (borrowed, only read) into a
// container of `shape` written to `out_fname` ("-": standard output), the
// coder running on `threads` threads (0: every CPU; fewer when the memory
// for that many cannot be had, down to one). The container is the same for
// every thread count. An output that the save cannot create is reported
// before anything is encoded. Returns 1 when the file was written, 0 when
// the operation stopped (after one line on standard error).
//
// When standard error is a terminal and the run takes more than about a
// second, the percentage of the image done shows there, erased again
// before "Done".
int encode_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, const char *out_fname,
                             uint32_t threads, const encode_shape &shape = encode_shape());
