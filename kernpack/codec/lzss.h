// SPDX-License-Identifier: MIT
// The LZSS stream of the container's payload; the decoder's and the
// encoder's contracts are in codec.h.
//
// Stream: groups of one flag byte and up to eight items; flag bit 0 (lowest)
// describes the first item. A set bit is a literal byte; a clear bit is a
// two-byte match: position = b0 | ((b1 & 0xF0) << 4), a 12-bit absolute
// window position, and length = (b1 & 0x0F) + 3. The stream has no end
// marker; it ends where its bytes end.
//
// Matches name absolute positions, so both sides agree on the window's
// starting content: spaces at positions 0 to 4077 and zeros at 4078 to 4095,
// with the first output byte written at 4078.
#pragma once

#include <cstdint>

#include "codec.h"

inline namespace kernpack {

namespace lzss {

// Ring window size, longest match, and the length below which a match does
// not pay (a match covers more than THRESHOLD bytes).
constexpr uint32_t N = 4096;
constexpr uint32_t F = 18;
constexpr uint32_t THRESHOLD = 2;

// Where the first output byte lands; every position before it starts as a
// space, every one from it to the window's end as zero.
constexpr uint32_t window_start = N - F;
constexpr uint8_t window_fill = 0x20;

}  // namespace lzss

}  // namespace kernpack
