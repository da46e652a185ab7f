// SPDX-License-Identifier: MIT
// The parallel encoder as the C interface offers it: a thread count only,
// the chosen layout and no progress count.
#include "codec.h"
#include "lzss_parallel.h"

inline namespace kernpack {

uint8_t *compress_lzss_threads(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen,
                               uint32_t threads) {
    const lzss_encode_options options = {threads != 0 ? threads : default_encoder_threads(),
                                         nullptr, nullptr};
    return compress_lzss_retrying(dst, dstlen, src, srclen, options);
}

}  // namespace kernpack
