// SPDX-License-Identifier: MIT
// What the parallel encoder keeps of a search: the match found at each
// position and snapshots of the trees' links.
#pragma once

#include <array>
#include <cstdint>

#include "lzss_tree.h"

inline namespace kernpack {

namespace lzss_run {

// The match found at one position: (window position) | (length - 3) << 12,
// or, when the match is shorter than 3, the position's own window index,
// which no match can name (the trees hold only positions before it).
using match_record = uint16_t;

constexpr uint32_t own_index(uint32_t t) {
    return (lzss::window_start + t) & lzss_tree::window_mask;
}

constexpr bool is_literal(match_record record, uint32_t t) {
    return (record & lzss_tree::window_mask) == own_index(t);
}

// The links of every node and root at one moment: all that decides which
// match a walk finds, given the window.
struct tree_links {
    std::array<std::array<uint16_t, 2>, lzss::N + 257> child;
};

}  // namespace lzss_run

}  // namespace kernpack
