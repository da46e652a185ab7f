// SPDX-License-Identifier: MIT
// The decode operation: container in memory to raw image file.
#include "decode.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "compression.h"
#include "report.h"

namespace {

// Room beyond uncompressed_size for a stream that produces more than its
// header says, so such a stream can be decoded and reported.
constexpr uint32_t decomp_extra_room = 0x10000;
// The decoder counts in 32 bits, so it can use no more than this.
constexpr uint64_t max_decode_capacity = UINT32_MAX;

// The bytes a container decodes to, and whether any warning was printed
// on the way.
struct decoded_image {
    uint8_t *p_buf = nullptr;
    uint32_t sz = 0;
    int warned = 0;
};

int warn_on_payload_size(const PRELINK_LZSS_FILE_HEADER &fhdr, uint32_t sz_payload) {
    if (fhdr.compressed_size == sz_payload) {
        return 0;
    }
    std::fprintf(stderr,
                 "WARNING: Actual compressed size (0x%x (%u)) != header compressed size "
                 "(0x%x (%u))!\n",
                 sz_payload, sz_payload, fhdr.compressed_size, fhdr.compressed_size);
    return 1;
}

int warn_on_disagreement(const PRELINK_LZSS_FILE_HEADER &fhdr, uint32_t decomp_ret,
                         uint32_t computed_adler32) {
    int warned = 0;
    if (decomp_ret != fhdr.uncompressed_size) {
        std::fprintf(stderr,
                     "WARNING: Actual decompressed size (0x%x (%u)) != header decompressed size "
                     "(0x%x (%u))!\n",
                     decomp_ret, decomp_ret, fhdr.uncompressed_size, fhdr.uncompressed_size);
        warned = 1;
    }
    if (computed_adler32 != fhdr.adler32) {
        std::fprintf(stderr,
                     "WARNING: Actual adler32 checksum (0x%x) != header adler32 checksum (0x%x)!\n",
                     computed_adler32, fhdr.adler32);
        warned = 1;
    }
    return warned;
}

// Everything of the decode operation up to the write: the header's checks,
// the payload decoded into a new heap buffer, the sizes and the checksum
// compared. Returns 0 when it stops with an error.
int decode_container(const uint8_t *p_buf, uint32_t sz_buf, decoded_image *p_image) {
    PRELINK_LZSS_FILE_HEADER fhdr{};
    if (!read_checked_header(p_buf, sz_buf, &fhdr)) {
        return 0;
    }
    const uint8_t *p_payload = p_buf + prelink_header_size;
    const uint32_t sz_payload = sz_buf - prelink_header_size;
    int warned = warn_on_payload_size(fhdr, sz_payload);

    // Formed in 64 bits so a size near 2^32 cannot wrap to a tiny buffer;
    // what is allocated is exactly what the decoder may fill.
    const uint64_t decomp_buffer_size =
        std::min(uint64_t{fhdr.uncompressed_size} + decomp_extra_room, max_decode_capacity);
    auto *p_decomp_buf = static_cast<uint8_t *>(std::malloc(decomp_buffer_size));
    if (p_decomp_buf == nullptr) {
        std::fprintf(stderr, "Error allocating buffer for decompression!\n");
        return 0;
    }

    print_progress_start("Decompressing", sz_payload);
    const uint32_t decomp_ret = decompress_lzss(
        p_decomp_buf, static_cast<uint32_t>(decomp_buffer_size), p_payload, sz_payload);
    print_progress_done("decompressed", decomp_ret);

    const uint32_t computed_adler32 = local_adler32(p_decomp_buf, decomp_ret);
    warned |= warn_on_disagreement(fhdr, decomp_ret, computed_adler32);
    *p_image = {p_decomp_buf, decomp_ret, warned};
    return 1;
}

}  // namespace

int read_checked_header(const uint8_t *p_buf, uint32_t sz_buf, PRELINK_LZSS_FILE_HEADER *p_hdr) {
    if (sz_buf < prelink_header_size) {
        std::fprintf(stderr, "Error: input is too short for a container header (%u < %u bytes)!\n",
                     sz_buf, prelink_header_size);
        return 0;
    }
    read_prelink_header(p_buf, p_hdr);
    if (p_hdr->signature != prelink_signature || p_hdr->compress_type != prelink_compress_type) {
        std::fprintf(stderr, "ERROR: Header signature/compression type mismatch!\n");
        return 0;
    }
    return 1;
}

int decode_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, const char *out_fname) {
    decoded_image image;
    if (!decode_container(p_buf, sz_buf, &image)) {
        return 0;
    }
    const int written = save_output_file(out_fname, image.p_buf, image.sz);
    std::free(image.p_buf);
    return written;
}

int test_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, int *p_warned) {
    decoded_image image;
    if (!decode_container(p_buf, sz_buf, &image)) {
        return 0;
    }
    std::free(image.p_buf);
    *p_warned = image.warned;
    return 1;
}
