// SPDX-License-Identifier: MIT
#include "lzss_cut.h"

#include <algorithm>
#include <array>

#include "lzss.h"

inline namespace kernpack {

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

uint32_t largest_tree(const uint8_t *src, uint32_t position) {
    return most_frequent(src, position > window_positions ? position - window_positions : 0,
                         position);
}

}  // namespace lzss_cut

}  // namespace kernpack
