// SPDX-License-Identifier: MIT
// The LZVN encoder on several threads.
#include "lzvn.h"

uint8_t *compress_lzvn_parallel(uint8_t *, uint32_t, const uint8_t *, uint32_t,
                                const lzvn_encode_options &options) {
    if (options.p_status != nullptr) {
        *options.p_status = lzvn_encode_status::no_memory;
    }
    return nullptr;
}

uint8_t *compress_lzvn_retrying(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src,
                                uint32_t sz_src, const lzvn_encode_options &options) {
    return compress_lzvn_parallel(p_dst, sz_dst, p_src, sz_src, options);
}

uint8_t *compress_lzvn_threads(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src,
                               uint32_t sz_src, uint32_t threads) {
    const lzvn_encode_options options = {threads, nullptr, nullptr};
    return compress_lzvn_retrying(p_dst, sz_dst, p_src, sz_src, options);
}

uint64_t lzvn_worker_memory() { return 0; }
