// SPDX-License-Identifier: MIT
// The one-thread encoder as the parallel encoder runs it when one thread is
// asked for or the input is too small to share: compress_lzss with a count
// of the input bytes done, for a progress display on another thread.
#pragma once

#include <atomic>
#include <cstdint>

inline namespace kernpack {

// Why an encode gave null: the input was empty or its stream did not fit,
// or the working memory could not be had (fewer workers need less).
enum class lzss_encode_status { done, refused, no_memory };

inline void set_status(lzss_encode_status *p_status, lzss_encode_status status) {
    if (p_status != nullptr) {
        *p_status = status;
    }
}

// compress_lzss(dst, dstlen, src, srclen) under the same contract, which
// also stores in *p_progress (unless null) the number of input bytes whose
// stream it has written, after each flag group, and in *p_status (unless
// null) how it ended.
uint8_t *compress_lzss_reporting(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen,
                                 std::atomic<uint32_t> *p_progress,
                                 lzss_encode_status *p_status = nullptr);

}  // namespace kernpack
