// SPDX-License-Identifier: MIT
#include "input_shapes.h"

// Appends generated bytes behind whatever the vector already holds; the shared generator moves on
// with each call that draws from it, so the seed and the order of calls together fix the input.
void random_bytes(bytes &out, size_t n, std::mt19937 &rng) {
    for (size_t i = 0; i < n; ++i) {
        out.push_back(static_cast<uint8_t>(rng()));
    }
}

void counters_be32(bytes &out, size_t n, std::mt19937 &rng) {
    const size_t end = out.size() + n;
    // The byte count ends the loop, so the last value may be cut: n = 6 gives one whole value and
    // the top two bytes of the next.
    for (uint32_t v = rng() % 100000; out.size() < end; ++v) {
        for (int shift = 24; shift >= 0 && out.size() < end; shift -= 8) {
            out.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
}

void four_symbols(bytes &out, size_t n, std::mt19937 &rng) {
    for (size_t i = 0; i < n; ++i) {
        out.push_back(static_cast<uint8_t>('a' + rng() % 4));
    }
}

void zeros_and_spaces(bytes &out, size_t n, std::mt19937 &rng) {
    for (size_t i = 0; i < n; ++i) {
        out.push_back(rng() % 2 == 0 ? 0x00 : ' ');
    }
}
