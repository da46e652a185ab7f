// SPDX-License-Identifier: MIT
// compress_lzss and compress_lzss_parallel, then decompress_lzss, on any
// input.
//
// Input: two bytes that pick a capacity (little-endian), one that picks two
// thread counts of the parallel encoder (1 to 4 each) and whether its
// searches keep their placements for the carry-ons, one that picks its
// chunk layout (chunks of 1 to 4 KiB, warm-ups of 0 to 3 KiB, checkpoints
// every 256 bytes to 2 KiB, the fewest chunks in flight or as many as fit,
// searches never split or split for idle threads while two checkpoints'
// worth is left), then the raw image, of which the first 4.5 KiB are used. Properties, for
// both encoders:
//   - with the all-literal worst case as capacity, the stream is byte for
//     byte the reference encoder's, and it decodes to exactly the input;
//   - with the picked capacity (exactly the stream's length, one byte less,
//     or any value below the worst case) the result is null exactly when
//     the stream is longer; a null result has written the stream's first
//     `dstlen` bytes and no more.
// The single-threaded encoder runs at the picked capacity; the parallel one
// with one thread count at the worst case and with the other at the picked
// capacity. Each input costs three encodes and the reference's, so the
// fuzzer tries many inputs rather than many encodes of one; 4.5 KiB still
// fill the 4 KiB window, so its oldest strings leave the trees, and give
// every layout at least two chunks.
// Every destination is an exact-sized heap block, so a write past the
// capacity is reported by the address sanitizer at the faulting byte.
#include <algorithm>
#include <cstring>

#include "compression.h"
#include "fuzz_support.h"
#include "lzss_parallel.h"
#include "reference_lzss.h"

namespace {

// The encoder under test: the single-threaded one when p_options is null.
struct encoder_choice {
    const lzss_encode_options *p_options;
};

uint8_t *encode_with(const encoder_choice &encoder, uint8_t *dst, uint32_t dstlen,
                     const uint8_t *src, uint32_t srclen) {
    if (encoder.p_options == nullptr) {
        return compress_lzss(dst, dstlen, src, srclen);
    }
    return compress_lzss_parallel(dst, dstlen, src, srclen, *encoder.p_options);
}

// Images longer than this are cut to it: longer ones only slow the run.
constexpr size_t max_image = 4608;

// The byte after the capacity's two picks the threads, the next the layout.
struct parallel_pick {
    lzss_chunk_layout layout;
    lzss_encode_options options;        // for the worst-case capacity
    lzss_encode_options other_options;  // for the picked capacity
};

void pick_parallel(split_input *p_in, parallel_pick *p_pick) {
    uint8_t threads_byte = 0;
    uint8_t layout_byte = 0;
    if (p_in->sz_rest >= 1) {
        threads_byte = p_in->p_rest[0];
    }
    if (p_in->sz_rest >= 2) {
        layout_byte = p_in->p_rest[1];
    }
    const size_t used = p_in->sz_rest < 2 ? p_in->sz_rest : 2;
    p_in->p_rest += used;
    p_in->sz_rest -= used;
    p_pick->layout = {min_forced_chunk * (1u + (layout_byte & 3u)),
                      1024u * ((layout_byte >> 3) & 3u),
                      256u << ((layout_byte >> 5) & 3u),
                      (layout_byte >> 7) & 1u,
                      (layout_byte >> 2) & 1u ? 0u : UINT32_MAX,
                      0,
                      (threads_byte >> 4 & 1u) == 0};
    p_pick->options = {1u + (threads_byte & 3u), &p_pick->layout, nullptr};
    p_pick->other_options = {1u + ((threads_byte >> 2) & 3u), &p_pick->layout, nullptr};
}

// Encodes into a block of exactly `capacity` bytes and checks the outcome
// against the reference stream.
void check_capacity(const encoder_choice &encoder, const uint8_t *p_src, uint32_t sz_src,
                    const uint8_t *p_ref, uint32_t sz_ref, uint32_t capacity) {
    const heap_bytes p_dst = make_exact_buffer(capacity);
    const uint8_t *p_end = encode_with(encoder, p_dst.get(), capacity, p_src, sz_src);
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
    split_input in = split_param(data, size);
    parallel_pick pick{};
    pick_parallel(&in, &pick);
    const auto sz_src = static_cast<uint32_t>(std::min(in.sz_rest, max_image));
    const heap_bytes p_src = copy_exact(in.p_rest, sz_src);
    const auto worst_case = static_cast<uint32_t>(compress_bound(sz_src));

    if (sz_src == 0) {
        const heap_bytes p_dst = make_exact_buffer(worst_case + 1);
        const encoder_choice encoders[] = {{nullptr}, {&pick.options}, {&pick.other_options}};
        for (const encoder_choice &encoder : encoders) {
            if (encode_with(encoder, p_dst.get(), worst_case + 1, p_src.get(), 0) != nullptr) {
                fuzz_fail("an empty input gave a stream");
            }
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

    check_decodes_to_input(p_ref.get(), sz_ref, p_src.get(), sz_src);
    const uint32_t capacity = picked_capacity(in.param, sz_ref, worst_case);
    check_capacity({nullptr}, p_src.get(), sz_src, p_ref.get(), sz_ref, capacity);
    check_capacity({&pick.options}, p_src.get(), sz_src, p_ref.get(), sz_ref, worst_case);
    check_capacity({&pick.other_options}, p_src.get(), sz_src, p_ref.get(), sz_ref, capacity);
    return 0;
}
