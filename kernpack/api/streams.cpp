// SPDX-License-Identifier: MIT
// The raw streams and the checksum, for a container of the caller's own.
#include <algorithm>

#include "api.h"
#include "codec.h"
#include "lzss_parallel.h"
#include "lzvn.h"

// Wraps the LZSS and LZVN coders for C callers, without any container header. Each compress or
// decompress call first passes check_buffers, then runs the coder straight into the caller's
// buffer and reports the size through p_dst_size. The compressors share thread_count for the
// request and encoded for the outcome, while each decompressor works out its own status. A call
// that fails check_buffers leaves the reported size untouched, since the pointer to it may be the
// null one.
inline namespace kernpack {

namespace {

kernpack_status check_buffers(const void *dst, uint32_t dst_capacity, const void *src,
                              uint32_t src_size, const uint32_t *p_dst_size) {
    if (p_dst_size == nullptr || null_with_length(dst, dst_capacity) ||
        null_with_length(src, src_size) || ranges_overlap(dst, dst_capacity, src, src_size)) {
        return KERNPACK_ERROR_BAD_ARGUMENT;
    }
    return KERNPACK_OK;
}

// 0 picks the default count; a larger request than max_encoder_threads is cut to it rather than
// refused.
uint32_t thread_count(uint32_t threads) {
    return threads == 0 ? default_encoder_threads() : std::min(threads, max_encoder_threads);
}

// How an encode into the caller's buffer ended: the stream's size, or why
// there is none.
kernpack_status encoded(const uint8_t *p_end, const uint8_t *p_dst, bool out_of_memory,
                        uint32_t *p_dst_size) {
    // The encoders signal failure by a null end, and the memory flag only tells the two causes
    // apart. The size stays at the 0 the caller stored before encoding.
    if (p_end == nullptr) {
        return out_of_memory ? KERNPACK_ERROR_NO_MEMORY : KERNPACK_ERROR_DST_TOO_SMALL;
    }
    *p_dst_size = static_cast<uint32_t>(p_end - p_dst);
    return KERNPACK_OK;
}

}  // namespace

}  // namespace kernpack

extern "C" uint64_t kernpack_lzss_compress_bound(uint32_t src_size) {
    return compress_bound(src_size);
}

extern "C" kernpack_status kernpack_lzss_compress(void *dst, uint32_t dst_capacity, const void *src,
                                                  uint32_t src_size, uint32_t threads,
                                                  uint32_t *p_dst_size) {
    // Comes before the store below, which writes through p_dst_size.
    const kernpack_status checked = check_buffers(dst, dst_capacity, src, src_size, p_dst_size);
    if (checked != KERNPACK_OK) {
        return checked;
    }
    *p_dst_size = 0;
    // The empty stream decodes to nothing; the encoder itself refuses an
    // empty input, as a container never holds one.
    if (src_size == 0) {
        return KERNPACK_OK;
    }
    lzss_encode_status status = lzss_encode_status::done;
    uint8_t *p_dst = bytes_or_empty(dst);
    // The encoder reports through the address of status, so status is read only after the call
    // returns.
    const lzss_encode_options options = {thread_count(threads), nullptr, nullptr, &status};
    const uint8_t *p_end =
        compress_lzss_retrying(p_dst, dst_capacity, bytes_or_empty(src), src_size, options);
    return encoded(p_end, p_dst, status == lzss_encode_status::no_memory, p_dst_size);
}

extern "C" kernpack_status kernpack_lzss_decompress(void *dst, uint32_t dst_capacity,
                                                    const void *src, uint32_t src_size,
                                                    uint32_t *p_dst_size) {
    const kernpack_status checked = check_buffers(dst, dst_capacity, src, src_size, p_dst_size);
    if (checked != KERNPACK_OK) {
        return checked;
    }
    const uint8_t *p_src = bytes_or_empty(src);
    *p_dst_size = decompress_lzss(bytes_or_empty(dst), dst_capacity, p_src, src_size);
    // A full destination is ambiguous: the stream may fit exactly or have more to give. With a
    // capacity of 100, a stream of 100 bytes is a success and one of 150 is too large. The stream
    // is measured only when the destination is full, which spares the extra call otherwise.
    if (*p_dst_size == dst_capacity && lzss_decoded_size(p_src, src_size) > dst_capacity) {
        return KERNPACK_ERROR_DST_TOO_SMALL;
    }
    // LZSS decoding has no invalid-stream outcome here, unlike LZVN below.
    return KERNPACK_OK;
}

extern "C" uint64_t kernpack_lzvn_compress_bound(uint32_t src_size) {
    return lzvn_compress_bound(src_size);
}

extern "C" kernpack_status kernpack_lzvn_compress(void *dst, uint32_t dst_capacity, const void *src,
                                                  uint32_t src_size, uint32_t threads,
                                                  uint32_t *p_dst_size) {
    // Unlike the LZSS call, an empty source has no shortcut after this check and goes on to the
    // encoder.
    const kernpack_status checked = check_buffers(dst, dst_capacity, src, src_size, p_dst_size);
    if (checked != KERNPACK_OK) {
        return checked;
    }
    *p_dst_size = 0;
    lzvn_encode_status status = lzvn_encode_status::done;
    uint8_t *p_dst = bytes_or_empty(dst);
    const lzvn_encode_options options = {thread_count(threads), nullptr, &status};
    const uint8_t *p_end =
        compress_lzvn_retrying(p_dst, dst_capacity, bytes_or_empty(src), src_size, options);
    return encoded(p_end, p_dst, status == lzvn_encode_status::no_memory, p_dst_size);
}

extern "C" kernpack_status kernpack_lzvn_decompress(void *dst, uint32_t dst_capacity,
                                                    const void *src, uint32_t src_size,
                                                    uint32_t *p_dst_size) {
    const kernpack_status checked = check_buffers(dst, dst_capacity, src, src_size, p_dst_size);
    if (checked != KERNPACK_OK) {
        return checked;
    }
    const lzvn_decode_result r =
        decompress_lzvn(bytes_or_empty(dst), dst_capacity, bytes_or_empty(src), src_size);
    *p_dst_size = r.sz_out;
    // The size is already stored, so a caller also learns how much was decoded before a full
    // buffer or a bad stream stopped it.
    switch (r.stop) {
        case lzvn_stop::end_of_stream:
            return KERNPACK_OK;
        case lzvn_stop::output_full:
            return KERNPACK_ERROR_DST_TOO_SMALL;
        // Covers an undefined opcode, a bad distance and a truncated stream, which this call does
        // not tell apart.
        default:
            return KERNPACK_ERROR_STREAM_INVALID;
    }
}

extern "C" uint32_t kernpack_adler32(const void *data, uint32_t size) {
    // 1 is the Adler-32 of no bytes; null data gives it whatever the size.
    return data != nullptr ? local_adler32(static_cast<const uint8_t *>(data), size) : 1;
}
