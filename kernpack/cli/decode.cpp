// SPDX-License-Identifier: MIT
// The decode operation: container in memory to raw image file.
#include "decode.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "compression.h"
#include "container.h"
#include "report.h"

namespace {

// Room beyond uncompressed_size for a stream that produces more than its
// header says, so such a stream can be decoded and reported.
constexpr uint32_t decomp_extra_room = 0x10000;
// The decoder counts in 32 bits, so it can use no more than this.
constexpr uint64_t max_decode_capacity = UINT32_MAX;

void warn_on_disagreement(const PRELINK_LZSS_FILE_HEADER &fhdr, uint32_t decomp_ret,
                          uint32_t computed_adler32) {
    if (decomp_ret != fhdr.uncompressed_size) {
        std::fprintf(stderr,
                     "WARNING: Actual decompressed size (0x%x (%u)) != header decompressed size "
                     "(0x%x (%u))!\n",
                     decomp_ret, decomp_ret, fhdr.uncompressed_size, fhdr.uncompressed_size);
    }
    if (computed_adler32 != fhdr.adler32) {
        std::fprintf(stderr,
                     "WARNING: Actual adler32 checksum (0x%x) != header adler32 checksum (0x%x)!\n",
                     computed_adler32, fhdr.adler32);
    }
}

}  // namespace

int decode_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, const char *out_fname) {
    if (sz_buf < prelink_header_size) {
        std::fprintf(stderr, "Error: input is too short for a container header (%u < %u bytes)!\n",
                     sz_buf, prelink_header_size);
        return 0;
    }
    PRELINK_LZSS_FILE_HEADER fhdr{};
    read_prelink_header(p_buf, &fhdr);
    const uint8_t *p_payload = p_buf + prelink_header_size;
    const uint32_t sz_payload = sz_buf - prelink_header_size;

    if (fhdr.signature != prelink_signature || fhdr.compress_type != prelink_compress_type) {
        std::fprintf(stderr, "ERROR: Header signature/compression type mismatch!\n");
        return 0;
    }
    if (fhdr.compressed_size != sz_payload) {
        std::fprintf(stderr,
                     "WARNING: Actual compressed size (0x%x (%u)) != header compressed size "
                     "(0x%x (%u))!\n",
                     sz_payload, sz_payload, fhdr.compressed_size, fhdr.compressed_size);
    }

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

    const uint32_t out_file_size = decomp_ret;
    const uint32_t computed_adler32 = local_adler32(p_decomp_buf, out_file_size);
    warn_on_disagreement(fhdr, decomp_ret, computed_adler32);

    const int written = save_output_file(out_fname, p_decomp_buf, out_file_size);
    std::free(p_decomp_buf);
    return written;
}
