// SPDX-License-Identifier: MIT
// Reading an input that cannot be sized beforehand (a pipe, a FIFO, a
// terminal or another character device) to its end.
//
// Nothing here prints; callers report failures themselves.
#pragma once

#include <cstdint>

// Reads `fd` from where it stands to its end into a new heap buffer (release
// it with free()). Returns 1 and stores the buffer and its length through
// `pp_buf` and `p_sz`; returns 0 and stores nothing when a read fails, the
// memory runs out, or the input holds more than `sz_limit` bytes. An empty
// input loads as a one-byte allocation with length 0. Blocks while the
// writer has not closed its end.
int read_to_end(int fd, uint32_t sz_limit, uint8_t **pp_buf, uint32_t *p_sz);
