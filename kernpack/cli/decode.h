// SPDX-License-Identifier: MIT
// The decode operation: a kernel file in memory to the raw image file; and
// the same checks without a file, for testing it.
#pragma once

#include <cstdint>

// Decodes the kernel file of `sz_buf` bytes at `p_buf` (borrowed, only
// read) and writes the raw image to `out_fname` ("-": standard output).
// The file is a container with an LZSS or LZVN payload, or one inside a
// universal file (the first slice that holds a container, or the slice of
// the architecture `p_arch` when it is not null), an IMG4 or an IM4P; each
// wrapper passed through gets a progress line. Prints its progress (see
// report.h) and its errors and warnings on standard error. Returns 1 when
// the output file was written (size and checksum disagreements, and an
// LZVN stream that stops before its end, are warnings), 0 when there is no
// container to decode (a wrapper that is broken, encrypted or holds
// something else), the container is shorter than a header, its signature or
// compression type is wrong, the decode buffer cannot be allocated or the
// write fails; on 0 no output file has been created or changed. Reads
// nothing past p_buf + sz_buf.
int decode_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, const char *out_fname,
                             const char *p_arch = nullptr);

// Decodes the file as decode_lzss_prelink_file does, with the same
// messages but for the written file's, and keeps nothing. Returns 1 when
// the container could be decoded, with `*p_warned` set to 1 when a warning
// was printed and to 0 otherwise; returns 0 when the decode operation stops
// with an error.
int test_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, int *p_warned,
                           const char *p_arch = nullptr);
