// SPDX-License-Identifier: MIT
// The LZVN encoder that gives up workers rather than the encode when their
// memory cannot be had, and the encoder as a thread count alone asks for it.
#include "lzss_parallel.h"
#include "lzvn.h"

inline namespace kernpack {

uint8_t *compress_lzvn_retrying(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src,
                                uint32_t sz_src, const lzvn_encode_options &options) {
    // The working memory grows with the workers; the stream is the same for
    // every count.
    lzvn_encode_options attempt = options;
    for (;;) {
        lzvn_encode_status status = lzvn_encode_status::done;
        attempt.p_status = &status;
        uint8_t *p_end = compress_lzvn_parallel(p_dst, sz_dst, p_src, sz_src, attempt);
        if (status != lzvn_encode_status::no_memory || attempt.threads <= 1) {
            if (options.p_status != nullptr) {
                *options.p_status = status;
            }
            return p_end;
        }
        attempt.threads /= 2;
    }
}

uint8_t *compress_lzvn_threads(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src,
                               uint32_t sz_src, uint32_t threads) {
    const lzvn_encode_options options = {threads != 0 ? threads : default_encoder_threads(),
                                         nullptr, nullptr};
    return compress_lzvn_retrying(p_dst, sz_dst, p_src, sz_src, options);
}

}  // namespace kernpack
