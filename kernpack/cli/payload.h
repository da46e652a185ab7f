// SPDX-License-Identifier: MIT
// The two streams a container's payload may be, chosen by its compression
// type: LZSS, which ends where its bytes end, and LZVN, which ends with its
// end-of-stream instruction and can stop before it.
#pragma once

#include <atomic>
#include <cstdint>

#include "lzvn.h"

struct payload_decoded {
    uint32_t sz_out = 0;  // bytes produced
    // For LZVN: why the decode stopped and how much of the stream it read.
    // An LZSS stream always reads to its end (lzvn_stop::end_of_stream).
    lzvn_stop stop = lzvn_stop::end_of_stream;
    uint32_t sz_in = 0;
};

// Decodes the `sz_src` bytes at `p_src` into the `sz_dst` bytes at `p_dst`
// as the stream of `compress_type` ("lzss" or "lzvn"). Never writes at or
// past p_dst + sz_dst and never reads past p_src + sz_src.
payload_decoded decode_payload(uint32_t compress_type, uint8_t *p_dst, uint32_t sz_dst,
                               const uint8_t *p_src, uint32_t sz_src);

// Encodes the `sz_src` bytes at `p_src` as the stream of `compress_type`
// into at most `sz_dst` bytes at `p_dst`, on `threads` threads (fewer when
// the memory for as many cannot be had, down to one), keeping the input
// bytes done in `*p_progress`. Returns the end of the stream, or null when
// it does not fit (an empty input included) or, with `*p_no_memory` set to
// true, when not even one thread's working state can be had.
const uint8_t *encode_payload(uint32_t compress_type, uint8_t *p_dst, uint32_t sz_dst,
                              const uint8_t *p_src, uint32_t sz_src, uint32_t threads,
                              std::atomic<uint32_t> *p_progress, bool *p_no_memory);
