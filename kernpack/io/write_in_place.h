// SPDX-License-Identifier: MIT
// Writing an output that cannot be replaced: it takes the bytes where it is.
#pragma once

#include <cstdint>

#include "output_path.h"

// Writes the `sz` bytes at `p_buf` to an in_place target through its path:
// a FIFO waits for its reader as an open does, a device or terminal takes
// the bytes as it will, a socket is written through the descriptor the
// program holds for it, and a regular file (one that is only open, with no
// name left) is truncated, written and synced. Nothing is ever removed.
// Returns 1 when every byte was taken (and, for a regular file, synced).
int write_in_place(const output_target &target, const uint8_t *p_buf, uint32_t sz);
