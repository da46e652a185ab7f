// SPDX-License-Identifier: MIT
// kernpack_unpack: the container's payload decoded and checked against its
// header, as the program's decode operation does it.
#include <algorithm>

#include "api.h"
#include "codec.h"
#include "lzvn.h"

// Takes a container from source bytes to a decoded image and a set of warning bits. In
// kernpack_unpack, inspect_container yields the header and the payload's place, decode fills a
// kernpack_unpacked, the checksum of the output is added, and warnings_of compares it all with the
// header. A disagreement is a warning, not an error: the image and the full result still reach the
// caller. Errors return before anything is decoded, with the result zeroed if there is one.
inline namespace kernpack {

namespace {

// Room beyond uncompressed_size for a stream that produces more than its
// header says, so such a stream can be decoded and reported.
constexpr uint32_t extra_room = 0x10000;

kernpack_stop stop_of(lzvn_stop stop) {
    switch (stop) {
        case lzvn_stop::end_of_stream:
            return KERNPACK_STOP_END;
        case lzvn_stop::undefined_opcode:
            return KERNPACK_STOP_UNDEFINED_OPCODE;
        case lzvn_stop::bad_distance:
            return KERNPACK_STOP_BAD_DISTANCE;
        case lzvn_stop::truncated:
            return KERNPACK_STOP_TRUNCATED;
        case lzvn_stop::output_full:
            break;
    }
    return KERNPACK_STOP_OUTPUT_FULL;
}

// The payload decoded as the stream its compression type names.
kernpack_unpacked decode(uint32_t compress_type, uint8_t *p_dst, uint32_t sz_dst,
                         const uint8_t *p_payload, uint32_t sz_payload) {
    // The LZSS path sets stop only when the output is full, so it relies on the zeroed value
    // meaning KERNPACK_STOP_END.
    kernpack_unpacked result{};
    if (compress_type == prelink_compress_type_lzvn) {
        const lzvn_decode_result r = decompress_lzvn(p_dst, sz_dst, p_payload, sz_payload);
        result.image_size = r.sz_out;
        result.stop = stop_of(r.stop);
        result.stream_used = r.sz_in;
        return result;
    }
    result.image_size = decompress_lzss(p_dst, sz_dst, p_payload, sz_payload);
    // LZSS reports no input position, so the whole payload counts as used, even when the output
    // filled up early.
    result.stream_used = sz_payload;
    // A full destination with items left: the stream did not end there.
    if (result.image_size == sz_dst && lzss_decoded_size(p_payload, sz_payload) > sz_dst) {
        result.stop = KERNPACK_STOP_OUTPUT_FULL;
    }
    return result;
}

// The tests are independent and their bits add up, so one bad stream can set several. The checksum
// must already be in the result.
uint32_t warnings_of(const PRELINK_LZSS_FILE_HEADER &hdr, uint64_t sz_payload,
                     const kernpack_unpacked &result) {
    uint32_t warnings = 0;
    if (hdr.compressed_size != sz_payload) {
        warnings |= KERNPACK_WARNED_PAYLOAD_SIZE;
    }
    if (hdr.uncompressed_size != result.image_size) {
        warnings |= KERNPACK_WARNED_IMAGE_SIZE;
    }
    if (result.stop != KERNPACK_STOP_END) {
        warnings |= KERNPACK_WARNED_STREAM_STOP;
    }
    if (hdr.adler32 != result.adler32) {
        warnings |= KERNPACK_WARNED_CHECKSUM;
    }
    return warnings;
}

}  // namespace

}  // namespace kernpack

// The sum is made in 64 bits and then capped: 0x1000 gives 0x11000, while 0xFFFF8000 would wrap to
// 0x8000 in 32 bits and gives UINT32_MAX instead.
extern "C" uint32_t kernpack_unpack_bound(uint32_t uncompressed_size) {
    return static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{uncompressed_size} + extra_room, UINT32_MAX));
}

extern "C" kernpack_status kernpack_unpack(void *dst, uint32_t dst_capacity, const void *src,
                                           uint64_t src_size, const char *arch,
                                           kernpack_unpacked *p_result) {
    if (p_result == nullptr) {
        return KERNPACK_ERROR_BAD_ARGUMENT;
    }
    *p_result = {};
    if (null_with_length(dst, dst_capacity) || null_with_length(src, src_size) ||
        (arch != nullptr && !kernpack_arch_known(arch)) ||
        ranges_overlap(dst, dst_capacity, src, src_size)) {
        return KERNPACK_ERROR_BAD_ARGUMENT;
    }
    const uint8_t *p_src = bytes_or_empty(src);
    kernpack_info info;
    found_container found;
    const kernpack_status status = inspect_container(p_src, src_size, arch, &info, &found);
    if (status != KERNPACK_OK) {
        return status;
    }
    // The decoders count in 32 bits.
    if (info.payload.size > UINT32_MAX) {
        return KERNPACK_ERROR_BAD_ARGUMENT;
    }
    const PRELINK_LZSS_FILE_HEADER &hdr = found.header;
    // The header's size is the least room accepted. With exactly that much, a longer stream shows
    // as a full output rather than a wrong image size; room from kernpack_unpack_bound lets the
    // excess be counted.
    if (dst_capacity < hdr.uncompressed_size) {
        return KERNPACK_ERROR_DST_TOO_SMALL;
    }
    uint8_t *p_dst = bytes_or_empty(dst);
    const auto sz_payload = static_cast<uint32_t>(info.payload.size);
    kernpack_unpacked result =
        decode(hdr.compress_type, p_dst, dst_capacity, p_src + info.payload.offset, sz_payload);
    // Covers the bytes actually produced, not the size the header claims.
    result.adler32 = local_adler32(p_dst, result.image_size);
    result.warnings = warnings_of(hdr, sz_payload, result);
    *p_result = result;
    const uint32_t size_warnings =
        KERNPACK_WARNED_PAYLOAD_SIZE | KERNPACK_WARNED_IMAGE_SIZE | KERNPACK_WARNED_STREAM_STOP;
    // Size and stop warnings outrank the checksum in the status, but the checksum bit stays set in
    // the result's warnings.
    if (result.warnings & size_warnings) {
        return KERNPACK_WARNING_SIZE;
    }
    return result.warnings != 0 ? KERNPACK_WARNING_CHECKSUM : KERNPACK_OK;
}
