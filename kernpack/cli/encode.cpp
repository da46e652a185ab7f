// SPDX-License-Identifier: MIT
// The encode operation: raw image in memory to container file.
#include "encode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command_line.h"
#include "encode_monitor.h"
#include "output_check.h"
#include "payload.h"
#include "report.h"
#include "universal.h"
#include "wrapper_lines.h"

namespace {

// The container's length must stay countable in 32 bits.
constexpr uint32_t max_payload_size = UINT32_MAX - prelink_header_size;

int output_can_be_written(const char *out_fname) {
    return is_standard_stream(out_fname) ? standard_output_is_writable()
                                         : output_can_be_created(out_fname);
}

PRELINK_LZSS_FILE_HEADER header_for(const encode_shape &shape, uint32_t sz_image) {
    PRELINK_LZSS_FILE_HEADER fhdr = shape.model;
    fhdr.signature = prelink_signature;
    fhdr.compress_type = shape.compress_type;
    fhdr.adler32 = 0;
    fhdr.uncompressed_size = sz_image;
    fhdr.compressed_size = 0;
    return fhdr;
}

// The container of `sz_container` bytes at `p_container` in place of the
// shape's slice, saved with the rest of its universal file.
int save_in_universal(const char *out_fname, const encode_shape &shape, const uint8_t *p_container,
                      uint32_t sz_container) {
    uint64_t sz_file = 0;
    if (universal_replaced_size(shape.p_universal, shape.sz_universal, shape.slice, sz_container,
                                &sz_file) != universal_write::written ||
        sz_file > UINT32_MAX) {
        std::fprintf(stderr, "Error: the universal file with the new slice would be too large!\n");
        return 0;
    }
    auto *p_file = static_cast<uint8_t *>(std::malloc(sz_file));
    if (p_file == nullptr) {
        std::fprintf(stderr, "Error allocating output buffer!\n");
        return 0;
    }
    uint64_t sz_written = 0;
    replace_universal_slice(shape.p_universal, shape.sz_universal, shape.slice, p_container,
                            sz_container, p_file, sz_file, &sz_written);
    universal_fields fields;
    wrap_malformed bad;
    if (read_universal(p_file, sz_written, &fields, &bad) == universal_read::universal) {
        print_slice_line(fields, shape.slice);
    }
    const int written = save_output_file(out_fname, p_file, static_cast<uint32_t>(sz_written));
    std::free(p_file);
    return written;
}

}  // namespace

int encode_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, const char *out_fname,
                             uint32_t threads, const encode_shape &shape) {
    if (!output_can_be_written(out_fname)) {
        std::fprintf(stderr, "Error writing output file: '%s'!\n", out_fname);
        return 0;
    }
    PRELINK_LZSS_FILE_HEADER fhdr = header_for(shape, sz_buf);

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
    bool no_memory = false;
    const uint8_t *comp_ret = encode_payload(shape.compress_type, p_comp_buf, comp_buffer_size,
                                             p_buf, sz_buf, threads, &monitor.progress, &no_memory);
    fhdr.adler32 = stop_encode_monitor(&monitor);
    if (comp_ret == nullptr) {
        std::fprintf(stderr, no_memory ? "Error allocating memory for compression!\n"
                                       : "Error compressing payload!\n");
        std::free(p_out_buf);
        return 0;
    }
    fhdr.compressed_size = static_cast<uint32_t>(comp_ret - p_comp_buf);
    const uint32_t out_file_size = fhdr.compressed_size + prelink_header_size;
    print_progress_done("compressed", fhdr.compressed_size);

    write_prelink_header(&fhdr, p_out_buf);
    const int written = shape.p_universal != nullptr
                            ? save_in_universal(out_fname, shape, p_out_buf, out_file_size)
                            : save_output_file(out_fname, p_out_buf, out_file_size);
    std::free(p_out_buf);
    return written;
}
