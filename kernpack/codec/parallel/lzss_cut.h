// SPDX-License-Identifier: MIT
// Where a run may begin cheaply: the carry-on into a run lasts until the
// worker's cold trees agree with the true ones, and a tree whose positions
// have thinned out to a handful keeps no shape from before, while a large
// one keeps its oldest nodes at its top, in an order a cold start does not
// give, for hundreds of kilobytes (the zero byte's tree in a table of
// pointers, which holds most positions).
#pragma once

#include <cstdint>

inline namespace kernpack {

namespace lzss_cut {

// The number of positions with the most frequent first byte in the window
// before `position`: about the size of the largest tree that a worker
// starting cold there would have to see agree.
uint32_t largest_tree(const uint8_t *src, uint32_t position);

}  // namespace lzss_cut

}  // namespace kernpack
