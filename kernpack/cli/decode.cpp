// SPDX-License-Identifier: MIT
// The decode operation: kernel file in memory to raw image file.
#include "decode.h"

#include <cstdio>
#include <cstdlib>

#include "kernpack.h"
#include "large_buffer.h"
#include "report.h"
#include "wrapper_lines.h"

namespace {

// The bytes a container decodes to, and whether any warning was printed
// on the way.
struct decoded_image {
    uint8_t *p_buf = nullptr;
    uint32_t sz = 0;
    int warned = 0;
};

int warn_on_payload_size(const kernpack_info &info) {
    const kernpack_header &fhdr = info.header;
    // The payload of a container that was loaded whole fits 32 bits.
    const auto sz_payload = static_cast<uint32_t>(info.payload.size);
    if (fhdr.compressed_size == sz_payload) {
        return 0;
    }
    std::fprintf(stderr,
                 "WARNING: Actual compressed size (0x%x (%u)) != header compressed size "
                 "(0x%x (%u))!\n",
                 sz_payload, sz_payload, fhdr.compressed_size, fhdr.compressed_size);
    return 1;
}

int warn_on_size(const kernpack_header &fhdr, const kernpack_unpacked &unpacked) {
    if (!(unpacked.warnings & KERNPACK_WARNED_IMAGE_SIZE)) {
        return 0;
    }
    std::fprintf(stderr,
                 "WARNING: Actual decompressed size (0x%x (%u)) != header decompressed size "
                 "(0x%x (%u))!\n",
                 unpacked.image_size, unpacked.image_size, fhdr.uncompressed_size,
                 fhdr.uncompressed_size);
    return 1;
}

int warn_on_checksum(const kernpack_header &fhdr, const kernpack_unpacked &unpacked) {
    if (!(unpacked.warnings & KERNPACK_WARNED_CHECKSUM)) {
        return 0;
    }
    std::fprintf(stderr,
                 "WARNING: Actual adler32 checksum (0x%x) != header adler32 checksum (0x%x)!\n",
                 unpacked.adler32, fhdr.adler32);
    return 1;
}

// An LZVN stream that did not reach its end-of-stream instruction: where in
// the payload and in the image it stopped, and why. (An LZSS stream ends
// where its bytes do.)
int warn_on_early_stop(const kernpack_info &info, const kernpack_unpacked &unpacked,
                       const uint8_t *p_payload) {
    if (info.format != KERNPACK_FORMAT_LZVN || !(unpacked.warnings & KERNPACK_WARNED_STREAM_STOP)) {
        return 0;
    }
    const uint64_t sz_payload = info.payload.size;
    char why[64];
    switch (unpacked.stop) {
        case KERNPACK_STOP_END:
            return 0;
        case KERNPACK_STOP_UNDEFINED_OPCODE:
            // The opcode is the first byte the decoder did not take.
            std::snprintf(why, sizeof why, "undefined opcode 0x%02x",
                          unpacked.stream_used < sz_payload ? p_payload[unpacked.stream_used] : 0u);
            break;
        case KERNPACK_STOP_BAD_DISTANCE:
            std::snprintf(why, sizeof why, "match distance out of range");
            break;
        case KERNPACK_STOP_TRUNCATED:
            std::snprintf(why, sizeof why, "%s",
                          unpacked.stream_used == sz_payload
                              ? "no end-of-stream instruction"
                              : "the payload ends inside an instruction");
            break;
        case KERNPACK_STOP_OUTPUT_FULL:
            std::snprintf(why, sizeof why, "the decode buffer is full");
            break;
    }
    std::fprintf(stderr,
                 "WARNING: LZVN stream stopped at payload offset 0x%x (%u), output offset 0x%x "
                 "(%u): %s!\n",
                 unpacked.stream_used, unpacked.stream_used, unpacked.image_size,
                 unpacked.image_size, why);
    return 1;
}

// Everything of the decode operation up to the write: the container found
// through its wrappers, the header's checks, the payload decoded into a new
// heap buffer, the sizes and the checksum compared. Returns 0 when it stops
// with an error.
int decode_container(const uint8_t *p_file, uint32_t sz_file, const char *p_arch,
                     decoded_image *p_image) {
    kernpack_info info;
    const kernpack_status found = kernpack_inspect(p_file, sz_file, p_arch, &info);
    if (info.container.size != 0) {
        print_layer_lines(p_file, info);
    }
    if (found != KERNPACK_OK) {
        report_no_container(sz_file, found, info, p_arch);
        return 0;
    }
    const kernpack_header &fhdr = info.header;
    int warned = warn_on_payload_size(info);

    const uint32_t decomp_buffer_size = kernpack_unpack_bound(fhdr.uncompressed_size);
    uint8_t *p_decomp_buf = allocate_large_buffer(decomp_buffer_size);
    if (p_decomp_buf == nullptr) {
        std::fprintf(stderr, "Error allocating buffer for decompression!\n");
        return 0;
    }

    print_progress_start("Decompressing", static_cast<uint32_t>(info.payload.size));
    kernpack_unpacked unpacked;
    kernpack_unpack(p_decomp_buf, decomp_buffer_size, p_file, sz_file, p_arch, &unpacked);
    print_progress_done("decompressed", unpacked.image_size);

    warned |= warn_on_size(fhdr, unpacked);
    warned |= warn_on_early_stop(info, unpacked, p_file + info.payload.offset);
    warned |= warn_on_checksum(fhdr, unpacked);
    *p_image = {p_decomp_buf, unpacked.image_size, warned};
    return 1;
}

}  // namespace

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
