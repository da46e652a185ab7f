// SPDX-License-Identifier: MIT
// The LZVN encoder on one thread.
#include "lzvn.h"

uint64_t lzvn_compress_bound(uint32_t sz_src) {
    return uint64_t{sz_src} + 2 * (uint64_t{sz_src} / 271 + 1) * 2 + lzvn::end_of_stream_size;
}

uint8_t *compress_lzvn(uint8_t *, uint32_t, const uint8_t *, uint32_t) { return nullptr; }
