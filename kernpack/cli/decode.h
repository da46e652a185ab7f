// SPDX-License-Identifier: MIT
// The decode operation: container in memory to raw image file.
#pragma once

#include <cstdint>

// Decodes the container of `sz_buf` bytes at `p_buf` (borrowed, only read)
// and writes the raw image to `out_fname`. Prints its progress on standard
// output and its errors and warnings on standard error. Returns 1 when the
// output file was written (size and checksum disagreements are warnings),
// 0 when the input is shorter than a header, the signature or compression
// type is wrong, the decode buffer cannot be allocated or the write fails;
// on 0 no output file has been created or changed. Reads nothing past
// p_buf + sz_buf.
int decode_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, const char *out_fname);
