// SPDX-License-Identifier: MIT
#include "lzss_cut.h"

#include <algorithm>
#include <array>

#include "lzss.h"

namespace lzss_cut {

namespace {

// The positions of a window whose strings lie wholly in the input before
// `position`.
constexpr uint32_t window_positions = lzss::N - lzss::F;

uint32_t most_frequent(const uint8_t *src, uint32_t from, uint32_t to) {
    std::array<uint32_t, 256> counts{};
    uint32_t most = 0;
    for (uint32_t t = from; t < to; ++t) {
        most = std::max(most, ++counts[src[t]]);
    }
    return most;
}

}  // namespace

uint32_t largest_tree(const uint8_t *src, uint32_t position, uint32_t warmup) {
    uint32_t smallest = UINT32_MAX;
    const uint32_t lowest = position > warmup ? position - warmup : 0;
    for (uint32_t at = position;; at -= window_positions) {
        const uint32_t from = at > window_positions ? at - window_positions : 0;
        smallest = std::min(smallest, most_frequent(src, from, at));
        if (at < lowest + window_positions) {
            break;
        }
    }
    return smallest;
}

}  // namespace lzss_cut
