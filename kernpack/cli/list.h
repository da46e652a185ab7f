// SPDX-License-Identifier: MIT
// The list operation: a kernel file's wrappers and its container's header,
// field by field, without decoding the payload.
#pragma once

#include <cstdint>

// Prints on standard output, one field a line, the fields of each wrapper
// around the container in the `sz_buf` bytes at `p_buf` (borrowed, only
// read): a universal file's form and every slice (architecture, cpu type
// and subtype, offset, size, whether it holds a container), an IMG4's IM4P
// and manifest, an IM4P's type, description, payload, keybag, compression
// declaration and the bytes after the container. Then the container's
// header (in the slice of `p_arch`, when given): the signature and the
// compression type, the stored Adler-32, both sizes, the payload's real
// length, the name (bytes that are not printable shown as \xNN) and whether
// the reserved fields are those this program's encoder writes. Reads only
// the wrappers' headers and the container's, so a mapped file of any size
// is listed at once. Returns 1; returns 0 after the decode operation's
// error when there is no container to list (the wrappers read up to then
// are listed) or its header is short or wrong.
int list_lzss_prelink_file(const uint8_t *p_buf, uint64_t sz_buf, const char *p_arch = nullptr);
