// compress_lzss then decompress_lzss on any input.
//
// Input: two bytes that pick a short capacity (little-endian), then the raw
// image. Properties:
//   - with the all-literal worst case as capacity, the stream is byte for
//     byte the reference encoder's, and it decodes to exactly the input;
//   - with a capacity of exactly the stream's length it still fits, with one
//     byte less it does not (null), and with the picked capacity below the
//     worst case the result is null exactly when the stream is longer; a
//     null result has written the stream's first `dstlen` bytes and no more.
// Every destination is an exact-sized heap block, so a write past the
// capacity is reported by the address sanitizer at the faulting byte.
#include <cstring>

#include "compression.h"
#include "fuzz_support.h"
#include "reference_lzss.h"

namespace {

// Encodes into a block of exactly `capacity` bytes and checks the outcome
// against the reference stream.
void check_capacity(const uint8_t *p_src, uint32_t sz_src, const uint8_t *p_ref, uint32_t sz_ref,
                    uint32_t capacity) {
    const heap_bytes p_dst = make_exact_buffer(capacity);
    const uint8_t *p_end = compress_lzss(p_dst.get(), capacity, p_src, sz_src);
    if (capacity < sz_ref) {
        if (p_end != nullptr) {
            fuzz_fail("a stream longer than the capacity was reported as written");
        }
        if (capacity != 0 && std::memcmp(p_dst.get(), p_ref, capacity) != 0) {
            fuzz_fail("a stream that did not fit left other bytes than its start");
        }
        return;
    }
    if (p_end == nullptr) {
        fuzz_fail("a stream that fits the capacity was refused");
    }
    if (p_end - p_dst.get() != sz_ref || std::memcmp(p_dst.get(), p_ref, sz_ref) != 0) {
        fuzz_fail("the stream differs from the reference encoder's");
    }
}

// Decodes with room to spare, so a stream that produced more than the input
// would show.
void check_decodes_to_input(const uint8_t *p_stream, uint32_t sz_stream, const uint8_t *p_src,
                            uint32_t sz_src) {
    const uint32_t capacity = sz_src + lzss::F;
    const heap_bytes p_out = make_exact_buffer(capacity);
    const uint32_t count = decompress_lzss(p_out.get(), capacity, p_stream, sz_stream);
    if (count != sz_src || std::memcmp(p_out.get(), p_src, sz_src) != 0) {
        fuzz_fail("the stream does not decode to the input");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const split_input in = split_param(data, size);
    // An input this large would not be reachable through a 32-bit size, and
    // the worst-case capacity below must not wrap.
    if (in.sz_rest > UINT32_MAX / 2) {
        return 0;
    }
    const auto sz_src = static_cast<uint32_t>(in.sz_rest);
    const heap_bytes p_src = copy_exact(in.p_rest, sz_src);
    const auto worst_case = static_cast<uint32_t>(compress_bound(sz_src));

    if (sz_src == 0) {
        const heap_bytes p_dst = make_exact_buffer(worst_case + 1);
        if (compress_lzss(p_dst.get(), worst_case + 1, p_src.get(), 0) != nullptr) {
            fuzz_fail("an empty input gave a stream");
        }
        return 0;
    }

    const heap_bytes p_ref = make_exact_buffer(worst_case);
    const uint8_t *p_ref_end =
        reference_compress_lzss(p_ref.get(), worst_case, p_src.get(), sz_src);
    if (p_ref_end == nullptr) {
        fuzz_fail("the reference encoder refused the worst-case capacity");
    }
    const auto sz_ref = static_cast<uint32_t>(p_ref_end - p_ref.get());

    check_capacity(p_src.get(), sz_src, p_ref.get(), sz_ref, worst_case);
    check_decodes_to_input(p_ref.get(), sz_ref, p_src.get(), sz_src);
    check_capacity(p_src.get(), sz_src, p_ref.get(), sz_ref, sz_ref);
    check_capacity(p_src.get(), sz_src, p_ref.get(), sz_ref, sz_ref - 1);
    check_capacity(p_src.get(), sz_src, p_ref.get(), sz_ref, in.param % worst_case);
    return 0;
}
