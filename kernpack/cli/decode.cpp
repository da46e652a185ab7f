// SPDX-License-Identifier: MIT
// The decode operation: kernel file in memory to raw image file.
#include "decode.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "compression.h"
#include "payload.h"
#include "report.h"
#include "wrapper_lines.h"

namespace {

// Room beyond uncompressed_size for a stream that produces more than its
// header says, so such a stream can be decoded and reported.
constexpr uint32_t decomp_extra_room = 0x10000;
// The decoders count in 32 bits, so they can use no more than this.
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

int warn_on_size(const PRELINK_LZSS_FILE_HEADER &fhdr, uint32_t decomp_ret) {
    if (decomp_ret == fhdr.uncompressed_size) {
        return 0;
    }
    std::fprintf(stderr,
                 "WARNING: Actual decompressed size (0x%x (%u)) != header decompressed size "
                 "(0x%x (%u))!\n",
                 decomp_ret, decomp_ret, fhdr.uncompressed_size, fhdr.uncompressed_size);
    return 1;
}

int warn_on_checksum(const PRELINK_LZSS_FILE_HEADER &fhdr, uint32_t computed_adler32) {
    if (computed_adler32 == fhdr.adler32) {
        return 0;
    }
    std::fprintf(stderr,
                 "WARNING: Actual adler32 checksum (0x%x) != header adler32 checksum (0x%x)!\n",
                 computed_adler32, fhdr.adler32);
    return 1;
}

// An LZVN stream that did not reach its end-of-stream instruction: where in
// the payload and in the image it stopped, and why.
int warn_on_early_stop(const payload_decoded &decoded, const uint8_t *p_payload,
                       uint32_t sz_payload) {
    char why[64];
    switch (decoded.stop) {
        case lzvn_stop::end_of_stream:
            return 0;
        case lzvn_stop::undefined_opcode:
            // The opcode is the first byte the decoder did not take.
            std::snprintf(why, sizeof why, "undefined opcode 0x%02x",
                          decoded.sz_in < sz_payload ? p_payload[decoded.sz_in] : 0u);
            break;
        case lzvn_stop::bad_distance:
            std::snprintf(why, sizeof why, "match distance out of range");
            break;
        case lzvn_stop::truncated:
            std::snprintf(why, sizeof why, "%s",
                          decoded.sz_in == sz_payload ? "no end-of-stream instruction"
                                                      : "the payload ends inside an instruction");
            break;
        case lzvn_stop::output_full:
            std::snprintf(why, sizeof why, "the decode buffer is full");
            break;
    }
    std::fprintf(stderr,
                 "WARNING: LZVN stream stopped at payload offset 0x%x (%u), output offset 0x%x "
                 "(%u): %s!\n",
                 decoded.sz_in, decoded.sz_in, decoded.sz_out, decoded.sz_out, why);
    return 1;
}

// Everything of the decode operation up to the write: the container found
// through its wrappers, the header's checks, the payload decoded into a new
// heap buffer, the sizes and the checksum compared. Returns 0 when it stops
// with an error.
int decode_container(const uint8_t *p_file, uint32_t sz_file, const char *p_arch,
                     decoded_image *p_image) {
    wrapper_walk walk;
    if (!find_container_or_report(p_file, sz_file, p_arch, &walk)) {
        return 0;
    }
    print_layer_lines(p_file, walk);
    // The container lies inside the file, so its size fits the file's.
    const uint8_t *p_buf = p_file + walk.container.offset;
    const auto sz_buf = static_cast<uint32_t>(walk.container.size);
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
    const payload_decoded decoded =
        decode_payload(fhdr.compress_type, p_decomp_buf, static_cast<uint32_t>(decomp_buffer_size),
                       p_payload, sz_payload);
    print_progress_done("decompressed", decoded.sz_out);

    warned |= warn_on_size(fhdr, decoded.sz_out);
    warned |= warn_on_early_stop(decoded, p_payload, sz_payload);
    warned |= warn_on_checksum(fhdr, local_adler32(p_decomp_buf, decoded.sz_out));
    *p_image = {p_decomp_buf, decoded.sz_out, warned};
    return 1;
}

}  // namespace

int read_checked_header(const uint8_t *p_buf, uint64_t sz_buf, PRELINK_LZSS_FILE_HEADER *p_hdr) {
    if (sz_buf < prelink_header_size) {
        std::fprintf(stderr, "Error: input is too short for a container header (%u < %u bytes)!\n",
                     static_cast<uint32_t>(sz_buf), prelink_header_size);
        return 0;
    }
    read_prelink_header(p_buf, p_hdr);
    if (!is_prelink_header(*p_hdr)) {
        std::fprintf(stderr, "ERROR: Header signature/compression type mismatch!\n");
        return 0;
    }
    return 1;
}

int decode_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, const char *out_fname,
                             const char *p_arch) {
    decoded_image image;
    if (!decode_container(p_buf, sz_buf, p_arch, &image)) {
        return 0;
    }
    const int written = save_output_file(out_fname, image.p_buf, image.sz);
    std::free(image.p_buf);
    return written;
}

int test_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, int *p_warned,
                           const char *p_arch) {
    decoded_image image;
    if (!decode_container(p_buf, sz_buf, p_arch, &image)) {
        return 0;
    }
    std::free(image.p_buf);
    *p_warned = image.warned;
    return 1;
}
