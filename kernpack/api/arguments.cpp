// SPDX-License-Identifier: MIT
#include <cstdint>

#include "api.h"

inline namespace kernpack {

int ranges_overlap(const void *p_a, uint64_t sz_a, const void *p_b, uint64_t sz_b) {
    if (sz_a == 0 || sz_b == 0) {
        return 0;
    }
    // Distances between the starts, so that no end is formed that could
    // wrap.
    const uint64_t a = reinterpret_cast<uintptr_t>(p_a);
    const uint64_t b = reinterpret_cast<uintptr_t>(p_b);
    return a <= b ? b - a < sz_a : a - b < sz_b;
}

namespace {

uint8_t no_bytes[1];

}  // namespace

const uint8_t *bytes_or_empty(const void *p) {
    return p != nullptr ? static_cast<const uint8_t *>(p) : no_bytes;
}

uint8_t *bytes_or_empty(void *p) { return p != nullptr ? static_cast<uint8_t *>(p) : no_bytes; }

}  // namespace kernpack
