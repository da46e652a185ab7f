// SPDX-License-Identifier: MIT
// The parallel encoder that gives up workers rather than the encode when
// their memory cannot be had.
#include "lzss_parallel.h"

inline namespace kernpack {

uint8_t *compress_lzss_retrying(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen,
                                const lzss_encode_options &options) {
    // The working memory grows with the workers, and one thread's state is
    // small; the stream is the same for every count.
    lzss_encode_options attempt = options;
    for (;;) {
        lzss_encode_status status = lzss_encode_status::done;
        attempt.p_status = &status;
        uint8_t *end = compress_lzss_parallel(dst, dstlen, src, srclen, attempt);
        if (status != lzss_encode_status::no_memory || attempt.threads <= 1) {
            set_status(options.p_status, status);
            return end;
        }
        attempt.threads /= 2;
    }
}

}  // namespace kernpack
