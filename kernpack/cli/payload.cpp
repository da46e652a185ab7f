// SPDX-License-Identifier: MIT
#include "payload.h"

#include "compression.h"
#include "container.h"
#include "lzss_parallel.h"

// Routes a payload to one of two codecs by its compression type, for decoding here and encoding
// below, and gives both codecs' results one shape. Any type other than LZVN is handled as LZSS, so
// an unknown type is not rejected here and must be ruled out by the caller.
payload_decoded decode_payload(uint32_t compress_type, uint8_t *p_dst, uint32_t sz_dst,
                               const uint8_t *p_src, uint32_t sz_src) {
    payload_decoded decoded;
    if (compress_type == prelink_compress_type_lzvn) {
        const lzvn_decode_result r = decompress_lzvn(p_dst, sz_dst, p_src, sz_src);
        decoded.sz_out = r.sz_out;
        decoded.stop = r.stop;
        decoded.sz_in = r.sz_in;
        return decoded;
    }
    // The LZSS decoder returns just a count, so `stop` keeps its default and `sz_in` is set to the
    // whole source, not measured. A stream that ends early shows as a `sz_out` below the expected
    // size.
    decoded.sz_out = decompress_lzss(p_dst, sz_dst, p_src, sz_src);
    decoded.sz_in = sz_src;
    return decoded;
}

const uint8_t *encode_payload(uint32_t compress_type, uint8_t *p_dst, uint32_t sz_dst,
                              const uint8_t *p_src, uint32_t sz_src, uint32_t threads,
                              std::atomic<uint32_t> *p_progress, bool *p_no_memory) {
    if (compress_type == prelink_compress_type_lzvn) {
        // The encoder reports through this variable, whose address goes into the options. A null
        // end alone does not tell lack of room from lack of memory.
        lzvn_encode_status status = lzvn_encode_status::done;
        const lzvn_encode_options options = {threads, p_progress, &status};
        const uint8_t *p_end = compress_lzvn_retrying(p_dst, sz_dst, p_src, sz_src, options);
        *p_no_memory = p_end == nullptr && status == lzvn_encode_status::no_memory;
        return p_end;
    }
    lzss_encode_status status = lzss_encode_status::done;
    const lzss_encode_options options = {threads, nullptr, p_progress, &status};
    const uint8_t *p_end = compress_lzss_retrying(p_dst, sz_dst, p_src, sz_src, options);
    *p_no_memory = p_end == nullptr && status == lzss_encode_status::no_memory;
    return p_end;
}
