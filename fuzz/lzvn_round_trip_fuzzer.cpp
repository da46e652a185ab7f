// SPDX-License-Identifier: MIT
// The LZVN encoder on 1, 2 and 3 threads, then decompress_lzvn, on any
// input.
//
// Input: two bytes that pick a capacity (little-endian), one that picks the
// chunk size (64, 700 or 4096 bytes, or the program's own) and the thread
// count for that capacity (1 to 3), then the raw image, of which the first
// 8 KiB are used. Properties:
//   - with the worst case as capacity, the three thread counts write the
//     same stream, which the plain walk of the test support accepts
//     instruction by instruction (valid forms, nothing carried across a
//     chunk's start, the end of stream last) and which decompress_lzvn turns back
//     into exactly the input; with the program's chunk size it is also
//     compress_lzvn's;
//   - with the picked capacity (exactly the stream's length, one byte less,
//     or any value below the worst case) the result is null, a refusal,
//     exactly when the stream is longer.
// Every destination is an exact-sized heap block, so a write past the
// capacity is reported by the address sanitizer at the faulting byte.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "lzvn.h"
#include "lzvn_encode.h"
#include "lzvn_walk.h"

namespace {

// Images longer than this are cut to it: longer ones only slow the run,
// and the small chunks already put many boundaries into it.
constexpr size_t max_image = 8192;

struct pick {
    uint32_t chunk;    // 0: lzvn_chunk_size
    uint32_t threads;  // for the picked capacity
};

pick take_pick(split_input *p_in) {
    const uint8_t byte = p_in->sz_rest >= 1 ? p_in->p_rest[0] : 0;
    if (p_in->sz_rest >= 1) {
        ++p_in->p_rest;
        --p_in->sz_rest;
    }
    static constexpr uint32_t chunks[] = {64, 700, 4096, 0};
    return pick{chunks[byte & 3], 1u + (byte >> 2) % 3};
}

struct encoded {
    heap_bytes p_bytes;
    const uint8_t *p_end;
    lzvn_encode_status status;
};

encoded encode(const uint8_t *p_src, uint32_t sz_src, uint32_t capacity, uint32_t threads,
               uint32_t chunk) {
    encoded e{make_exact_buffer(capacity), nullptr, lzvn_encode_status::done};
    lzvn_encode_options options = {threads, nullptr, &e.status};
    options.chunk_size = chunk;
    e.p_end = compress_lzvn_parallel(e.p_bytes.get(), capacity, p_src, sz_src, options);
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    split_input in = split_param(data, size);
    const pick p = take_pick(&in);
    const auto sz_src = static_cast<uint32_t>(std::min(in.sz_rest, max_image));
    const heap_bytes p_src = copy_exact(in.p_rest, sz_src);
    const auto worst_case =
        static_cast<uint32_t>(lzvn_stream_bound(sz_src, p.chunk != 0 ? p.chunk : lzvn_chunk_size));

    const encoded first = encode(p_src.get(), sz_src, worst_case, 1, p.chunk);
    if (first.p_end == nullptr || first.status != lzvn_encode_status::done) {
        fuzz_fail("the worst-case capacity was refused");
    }
    const auto sz_stream = static_cast<uint32_t>(first.p_end - first.p_bytes.get());
    for (const uint32_t threads : {2u, 3u}) {
        const encoded other = encode(p_src.get(), sz_src, worst_case, threads, p.chunk);
        if (other.p_end == nullptr || other.p_end - other.p_bytes.get() != sz_stream ||
            std::memcmp(other.p_bytes.get(), first.p_bytes.get(), sz_stream) != 0) {
            fuzz_fail("another thread count wrote another stream");
        }
    }
    if (p.chunk == 0) {
        const heap_bytes p_one = make_exact_buffer(worst_case);
        const uint8_t *p_end = compress_lzvn(p_one.get(), worst_case, p_src.get(), sz_src);
        if (p_end != p_one.get() + sz_stream ||
            std::memcmp(p_one.get(), first.p_bytes.get(), sz_stream) != 0) {
            fuzz_fail("compress_lzvn wrote another stream");
        }
    }

    const bytes stream(first.p_bytes.get(), first.p_bytes.get() + sz_stream);
    const bytes image(p_src.get(), p_src.get() + sz_src);
    const std::string problem =
        check_lzvn_stream(stream, image, p.chunk != 0 ? p.chunk : lzvn_chunk_size);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        fuzz_fail("the walk refuses the stream");
    }
    const heap_bytes p_out = make_exact_buffer(sz_src);
    const lzvn_decode_result r = decompress_lzvn(p_out.get(), sz_src, stream.data(), sz_stream);
    if (r.stop != lzvn_stop::end_of_stream || r.sz_in != sz_stream || r.sz_out != sz_src ||
        (sz_src != 0 && std::memcmp(p_out.get(), p_src.get(), sz_src) != 0)) {
        fuzz_fail("the stream does not decode to the input");
    }

    const uint32_t capacity = picked_capacity(in.param, sz_stream, worst_case);
    const encoded short_one = encode(p_src.get(), sz_src, capacity, p.threads, p.chunk);
    if (capacity < sz_stream) {
        if (short_one.p_end != nullptr || short_one.status != lzvn_encode_status::refused) {
            fuzz_fail("a stream longer than the capacity was not refused");
        }
    } else if (short_one.p_end != short_one.p_bytes.get() + sz_stream ||
               std::memcmp(short_one.p_bytes.get(), first.p_bytes.get(), sz_stream) != 0) {
        fuzz_fail("a stream that fits its capacity was not written whole");
    }
    return 0;
}
