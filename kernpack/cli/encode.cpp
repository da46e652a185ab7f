// SPDX-License-Identifier: MIT
// The encode operation: raw image in memory to container file.
#include "encode.h"

#include <cstdio>
#include <cstdlib>

#include "command_line.h"
#include "encode_progress.h"
#include "large_buffer.h"
#include "output_check.h"
#include "report.h"
#include "wrapper_lines.h"

namespace {

int output_can_be_written(const char *out_fname) {
    return is_standard_stream(out_fname) ? standard_output_is_writable()
                                         : output_can_be_created(out_fname);
}

// The payload's length and, in a universal file, the new slice's line.
void report_container(const uint8_t *p_out, uint64_t sz_out, const kernpack_pack_options &options) {
    kernpack_info info;
    kernpack_inspect(p_out, sz_out, options.like_arch, &info);
    print_progress_done("compressed", info.header.compressed_size);
    if (info.layer_count != 0) {
        print_slice_line(info.universal, info.universal.slice);
    }
}

}  // namespace

int encode_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, const char *out_fname,
                             uint32_t threads, const encode_shape &shape) {
    if (!output_can_be_written(out_fname)) {
        std::fprintf(stderr, "Error writing output file: '%s'!\n", out_fname);
        return 0;
    }
    percent_display display;
    kernpack_pack_options options = shape.options;
    options.threads = threads;
    options.progress = show_encode_progress;
    options.progress_user = &display;

    // The payload may take as many bytes as the image, not one more: an
    // image that the stream cannot shrink is refused rather than stored
    // larger than it is. The save counts in 32 bits.
    const uint64_t out_buffer_size = kernpack_pack_bound(sz_buf, &options);
    if (out_buffer_size == 0 || out_buffer_size > UINT32_MAX) {
        std::fprintf(stderr, "Error: the universal file with the new slice would be too large!\n");
        return 0;
    }
    uint8_t *p_out_buf = allocate_large_buffer(static_cast<size_t>(out_buffer_size));
    if (p_out_buf == nullptr) {
        std::fprintf(stderr, "Error allocating output buffer!\n");
        return 0;
    }

    print_progress_start("Compressing", sz_buf);
    start_percent_display(&display);
    uint64_t out_file_size = 0;
    const kernpack_status status =
        kernpack_pack(p_out_buf, out_buffer_size, p_buf, sz_buf, &options, &out_file_size);
    stop_percent_display(&display);
    if (status != KERNPACK_OK) {
        std::fprintf(stderr, status == KERNPACK_ERROR_NO_MEMORY
                                 ? "Error allocating memory for compression!\n"
                                 : "Error compressing payload!\n");
        std::free(p_out_buf);
        return 0;
    }
    report_container(p_out_buf, out_file_size, options);
    const int written =
        save_output_file(out_fname, p_out_buf, static_cast<uint32_t>(out_file_size));
    std::free(p_out_buf);
    return written;
}
