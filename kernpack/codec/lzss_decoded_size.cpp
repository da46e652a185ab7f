// SPDX-License-Identifier: MIT
// How long a stream's output is, from its items alone: what a caller needs
// to tell a destination that was too small from one the stream just fills.
#include "codec.h"
#include "lzss.h"

inline namespace kernpack {

uint64_t lzss_decoded_size(const uint8_t *src, uint32_t srclen) {
    uint64_t size = 0;
    uint32_t in = 0;
    while (in < srclen) {
        const uint32_t flags = src[in++];
        for (uint32_t bit = 0; bit < 8 && in < srclen; ++bit) {
            if (flags & (1u << bit)) {
                ++in;
                ++size;
            } else if (srclen - in >= 2) {
                size += (src[in + 1] & 0x0Fu) + lzss::THRESHOLD + 1;
                in += 2;
            } else {
                return size;
            }
        }
    }
    return size;
}

}  // namespace kernpack
