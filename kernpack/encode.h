// The encode operation: raw image in memory to container file.
#pragma once

#include <cstdint>

// Encodes the `sz_buf` bytes at `p_buf` (borrowed, only read) into a
// container written to `out_fname`. Returns 1 when the container was
// written, 0 when the operation stopped (after one line on standard error).
int encode_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, const char *out_fname);
