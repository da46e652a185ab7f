// SPDX-License-Identifier: MIT
// Small pieces the fuzzers share: exact-sized heap buffers, so the address
// sanitizer reports the first byte touched past an end, the split of an
// input into a 16-bit parameter and the data behind it, and the round
// trips' short capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

using heap_bytes = std::unique_ptr<uint8_t[]>;

// A heap block of exactly `sz` bytes (a zero-byte block when sz is 0).
inline heap_bytes make_exact_buffer(size_t sz) { return heap_bytes(new uint8_t[sz]); }

inline heap_bytes copy_exact(const uint8_t *p_data, size_t sz) {
    heap_bytes p_copy = make_exact_buffer(sz);
    if (sz != 0) {
        std::memcpy(p_copy.get(), p_data, sz);
    }
    return p_copy;
}

struct split_input {
    uint32_t param;  // first two bytes, little-endian; missing bytes count as 0
    const uint8_t *p_rest;
    size_t sz_rest;
};

inline split_input split_param(const uint8_t *p_data, size_t sz) {
    split_input in{0, p_data, 0};
    if (sz >= 1) {
        in.param = p_data[0];
    }
    if (sz >= 2) {
        in.param |= uint32_t{p_data[1]} << 8;
    }
    const size_t used = sz < 2 ? sz : 2;
    in.p_rest = p_data + used;
    in.sz_rest = sz - used;
    return in;
}

// The capacity a round-trip fuzzer encodes into besides the worst case:
// exactly the stream's length, one byte less, or any value below the worst
// case, as `param` picks.
inline uint32_t picked_capacity(uint32_t param, uint32_t sz_stream, uint32_t worst_case) {
    switch (param % 4) {
        case 0:
            return sz_stream;
        case 1:
            return sz_stream - 1;
        default:
            return param % worst_case;
    }
}

// A broken property: the abort makes libFuzzer save the input as a crash.
[[noreturn]] inline void fuzz_fail(const char *what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}
