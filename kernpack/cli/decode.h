// SPDX-License-Identifier: MIT
// The decode operation: container in memory to raw image file; and the same
// checks without a file, for testing a container.
#pragma once

#include <cstdint>

#include "container.h"

// Decodes the container of `sz_buf` bytes at `p_buf` (borrowed, only read)
// and writes the raw image to `out_fname`. Prints its progress on standard
// output and its errors and warnings on standard error. Returns 1 when the
// output file was written (size and checksum disagreements are warnings),
// 0 when the input is shorter than a header, the signature or compression
// type is wrong, the decode buffer cannot be allocated or the write fails;
// on 0 no output file has been created or changed. Reads nothing past
// p_buf + sz_buf.
int decode_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, const char *out_fname);

// Decodes the container as decode_lzss_prelink_file does, with the same
// messages but for the written file's, and keeps nothing. Returns 1 when
// the container could be decoded, with `*p_warned` set to 1 when a size or
// checksum warning was printed and to 0 otherwise; returns 0 when the
// decode operation stops with an error.
int test_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, int *p_warned);

// Reads the header at the start of the `sz_buf` bytes at `p_buf` into
// `*p_hdr` and returns 1 when it is a container's; prints the decode
// operation's error and returns 0 when the input is shorter than a header or
// the signature or compression type is wrong.
int read_checked_header(const uint8_t *p_buf, uint32_t sz_buf, PRELINK_LZSS_FILE_HEADER *p_hdr);
