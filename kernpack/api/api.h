// SPDX-License-Identifier: MIT
// What the public calls share: the argument checks, and the walk to a
// container as kernpack_inspect reports it, which unpack and pack build on.
#pragma once

#include <cstdint>

#include "container.h"
#include "kernpack.h"
#include "wrappers.h"

inline namespace kernpack {

// 1 when the `sz_a` bytes at `p_a` and the `sz_b` bytes at `p_b` share a
// byte; an empty range shares none.
int ranges_overlap(const void *p_a, uint64_t sz_a, const void *p_b, uint64_t sz_b);

// 1 when a pointer is null while its length is not 0.
inline int null_with_length(const void *p, uint64_t sz) { return p == nullptr && sz != 0; }

// The bytes at `p`, or an empty array for a null pointer (given with a
// length of 0), so that no offset is ever added to a null pointer.
const uint8_t *bytes_or_empty(const void *p);
uint8_t *bytes_or_empty(void *p);

// A container found by kernpack_inspect: the walk to it and its header.
struct found_container {
    wrapper_walk walk;
    PRELINK_LZSS_FILE_HEADER header{};
};

// kernpack_inspect without its argument checks, keeping the walk and the
// header for the caller; `src` and `p_info` are not null.
kernpack_status inspect_container(const uint8_t *p_src, uint64_t sz_src, const char *p_arch,
                                  kernpack_info *p_info, found_container *p_found);

}  // namespace kernpack
