// SPDX-License-Identifier: MIT
// The encode operation: raw image in memory to container file.
#include "encode.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compression.h"
#include "container.h"
#include "encode_monitor.h"
#include "lzss_parallel.h"
#include "report.h"

namespace {

// Carried opaque in every container this program writes; it has the shape
// of a firmware device path to the boot partition.
constexpr std::array<uint8_t, sizeof PRELINK_LZSS_FILE_HEADER::reserved_2> reserved_2_data = {
    0x00, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x06,
    0x00, 0x02, 0x1F, 0x03, 0x01, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x04, 0x01, 0x2A, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x28, 0x40, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7C,
    0x02, 0x00, 0x00, 0x00, 0x00, 0x9F, 0xD1, 0xFD, 0xF5, 0x15, 0x13, 0xE5, 0x48, 0x82, 0x47,
    0x70, 0xC8, 0x96, 0x08, 0x72, 0x93, 0x02, 0x02, 0x7F, 0xFF, 0x04, 0x00,
};

constexpr char image_name[] = "mach_kernel";

// The container's length must stay countable in 32 bits.
constexpr uint32_t max_payload_size = UINT32_MAX - prelink_header_size;

// Everything but the checksum, which is worked out beside the coder, and the
// payload's size.
PRELINK_LZSS_FILE_HEADER make_header(uint32_t sz_buf) {
    PRELINK_LZSS_FILE_HEADER fhdr{};
    fhdr.signature = prelink_signature;
    fhdr.compress_type = prelink_compress_type;
    fhdr.uncompressed_size = sz_buf;
    std::memcpy(fhdr.filename, image_name, sizeof image_name - 1);
    std::memcpy(fhdr.reserved_2, reserved_2_data.data(), sizeof fhdr.reserved_2);
    return fhdr;
}

}  // namespace

int encode_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, const char *out_fname,
                             uint32_t threads) {
    PRELINK_LZSS_FILE_HEADER fhdr = make_header(sz_buf);

    // The payload may take as many bytes as the image, not one more: an
    // image that the stream cannot shrink is refused rather than stored
    // larger than it is.
    const uint32_t comp_buffer_size = sz_buf < max_payload_size ? sz_buf : max_payload_size;
    const size_t out_buffer_size = size_t{comp_buffer_size} + prelink_header_size;
    auto *p_out_buf = static_cast<uint8_t *>(std::malloc(out_buffer_size));
    if (p_out_buf == nullptr) {
        std::fprintf(stderr, "Error allocating output buffer!\n");
        return 0;
    }
    std::memset(p_out_buf, 0, prelink_header_size);
    uint8_t *p_comp_buf = p_out_buf + prelink_header_size;

    print_progress_start("Compressing", sz_buf);
    encode_monitor monitor;
    start_encode_monitor(&monitor, p_buf, sz_buf);
    const lzss_encode_options options = {threads, nullptr, &monitor.progress};
    const uint8_t *comp_ret =
        compress_lzss_parallel(p_comp_buf, comp_buffer_size, p_buf, sz_buf, options);
    fhdr.adler32 = stop_encode_monitor(&monitor);
    if (comp_ret == nullptr) {
        std::fprintf(stderr, "Error compressing payload!\n");
        std::free(p_out_buf);
        return 0;
    }
    fhdr.compressed_size = static_cast<uint32_t>(comp_ret - p_comp_buf);
    const uint32_t out_file_size = fhdr.compressed_size + prelink_header_size;
    print_progress_done("compressed", fhdr.compressed_size);

    write_prelink_header(&fhdr, p_out_buf);
    const int written = save_output_file(out_fname, p_out_buf, out_file_size);
    std::free(p_out_buf);
    return written;
}
