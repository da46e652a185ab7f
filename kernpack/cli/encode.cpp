// SPDX-License-Identifier: MIT
// The encode operation: raw image in memory to container file.
#include "encode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compression.h"
#include "container.h"
#include "encode_monitor.h"
#include "lzss_parallel.h"
#include "report.h"

namespace {

// The container's length must stay countable in 32 bits.
constexpr uint32_t max_payload_size = UINT32_MAX - prelink_header_size;

}  // namespace

int encode_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, const char *out_fname,
                             uint32_t threads) {
    PRELINK_LZSS_FILE_HEADER fhdr = make_prelink_header(sz_buf);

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
    // Fewer threads when the memory for as many cannot be had.
    lzss_encode_status status = lzss_encode_status::done;
    const lzss_encode_options options = {threads, nullptr, &monitor.progress, &status};
    const uint8_t *comp_ret =
        compress_lzss_retrying(p_comp_buf, comp_buffer_size, p_buf, sz_buf, options);
    fhdr.adler32 = stop_encode_monitor(&monitor);
    if (comp_ret == nullptr) {
        std::fprintf(stderr, status == lzss_encode_status::no_memory
                                 ? "Error allocating memory for compression!\n"
                                 : "Error compressing payload!\n");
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
