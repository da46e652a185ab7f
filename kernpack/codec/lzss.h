// SPDX-License-Identifier: MIT
// The LZSS stream of the container's payload, its decoder and its encoder.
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

// The longest stream that compress_lzss writes for `srclen` bytes: all
// literals, a flag byte per eight of them. A match of 3 to 18 bytes always
// takes 2, so no stream is longer. Counted in 64 bits, as it passes 2^32 for
// inputs near that size.
constexpr uint64_t compress_bound(uint32_t srclen) {
    return uint64_t{srclen} + (uint64_t{srclen} + 7) / 8;
}

// Decodes `srclen` stream bytes at `src` into `dst` and returns the number of
// bytes written. Every byte sequence is a valid stream.
//
// Never writes at or past dst + dstlen and never reads past src + srclen,
// whatever the stream holds; the bytes from the returned count up to dstlen
// are left as they were. Decoding stops silently where the stream ends
// (a match missing its second byte produces nothing) or when the output
// reaches `dstlen` with stream bytes left; either way the count so far is
// returned, and the caller compares it with what it expected.
uint32_t decompress_lzss(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen);

// Encodes the `srclen` bytes at `src` as a stream into `dst` and returns the
// position just past the last byte written, or null when the input is empty,
// the stream does not fit in `dstlen` bytes or the working state (about
// 78 KiB, taken from the heap for the call) cannot be obtained.
//
// The stream is fully determined by the input: among the longest matches
// the binary-tree search keeps the first one met on the way down, and the
// trees start and change in one fixed way, so the stream is the same on
// every host. Every stream written decodes with decompress_lzss to exactly
// the input, and compress_bound(srclen) bytes always suffice.
//
// Never writes at or past dst + dstlen and never reads past src + srclen.
// After a null result for lack of room the first `dstlen` bytes of the stream
// have been written; they are not usable.
uint8_t *compress_lzss(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen);
