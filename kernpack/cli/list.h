// SPDX-License-Identifier: MIT
// The list operation: a container's header, field by field, without
// decoding its payload.
#pragma once

#include <cstdint>

// Prints the header of the container of `sz_buf` bytes at `p_buf` (borrowed,
// only read) on standard output, one field a line: the signature and the
// compression type, the stored Adler-32, both sizes, the payload's real
// length, the name (bytes that are not printable shown as \xNN) and whether
// the reserved fields are those this program's encoder writes. Returns 1;
// returns 0 after the decode operation's error when the input is shorter
// than a header or the signature or compression type is wrong.
int list_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf);
