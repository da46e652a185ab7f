// SPDX-License-Identifier: MIT
// The LZSS decoder: a fast loop over whole groups while a bound proven once
// per group holds, and a fully checked tail near either end of the buffers.
#include "lzss.h"

#include <array>
#include <cassert>
#include <cstddef>
#include <cstring>

inline namespace kernpack {

using lzss::F;
using lzss::N;
using lzss::THRESHOLD;
using lzss::window_fill;
using lzss::window_start;

namespace {

constexpr uint32_t window_mask = N - 1;
// A match is stored as its length less this.
constexpr uint32_t min_match = THRESHOLD + 1;

// Stream bytes that one group can hold at most: a flag byte and eight
// two-byte matches; and the output it can produce at most.
constexpr uint32_t group_max_in = 17;
constexpr uint32_t group_max_out = 8 * F;
// The fast loop copies in fixed-size blocks, so it may write up to this many
// bytes past the output produced so far; later items overwrite them.
constexpr uint32_t write_ahead = 32;
// Stream bytes that produce at least write_ahead output bytes, so that the
// bytes written ahead are all overwritten before decoding ends (or the
// output is full): of 48 bytes at most 6 are flag bytes and one is a match
// cut short, and each other byte yields at least one output byte.
constexpr uint32_t ahead_cover_in = 48;
constexpr uint32_t fast_min_in = group_max_in + ahead_cover_in;
constexpr uint32_t fast_min_out = group_max_out + write_ahead;

// How far a decoder has got in its stream and its output.
struct decode_pos {
    uint32_t in;
    uint32_t out;
};

// The window's content at `pos` before any output byte replaced it.
uint8_t initial_window_byte(uint32_t pos) { return pos < window_start ? window_fill : 0; }

// Output byte t sits at window position (window_start + t) mod N, so the
// output written so far is the window: a match at `pos` reads the byte this
// many places before the write position, 1 to N (a match at the write
// position itself reads what was written N bytes ago).
uint32_t match_distance(uint32_t out, uint32_t pos) {
    return ((window_start + out - pos - 1) & window_mask) + 1;
}

// Byte by byte, so a match just behind the write position repeats what it
// has written; bytes from before the output's start come from the window's
// starting content. Stops at `dstlen`.
uint32_t copy_match_checked(uint8_t *dst, uint32_t out, uint32_t dstlen, uint32_t pos,
                            uint32_t len) {
    const uint32_t dist = match_distance(out, pos);
    for (uint32_t k = 0; k < len && out < dstlen; ++k, ++out) {
        dst[out] = out >= dist ? dst[out - dist] : initial_window_byte((pos + k) & window_mask);
    }
    return out;
}

// Loads the whole block before storing it, so source and destination may
// overlap.
template <uint32_t W>
void copy_block(uint8_t *p_to, const uint8_t *p_from) {
    std::array<uint8_t, W> block;
    std::memcpy(block.data(), p_from, W);
    std::memcpy(p_to, block.data(), W);
}

// A match of up to F = 16 + 2 bytes whose source ends at or before its
// destination starts, as two fixed blocks. Bytes of a block beyond the match
// may come from past the output's end; they land past it too.
void copy_match_apart(uint8_t *p_to, const uint8_t *p_from) {
    copy_block<16>(p_to, p_from);
    copy_block<2>(p_to + 16, p_from + 16);
}

// A match that reads bytes it writes itself repeats the last `dist` bytes:
// blocks of 8 where each reads only bytes already final, byte by byte below.
void copy_match_overlapping(uint8_t *p_to, uint32_t dist, uint32_t len) {
    const uint8_t *p_from = p_to - dist;
    if (dist == 1) {
        std::memset(p_to, p_from[0], write_ahead);
    } else if (dist >= 8) {
        for (uint32_t k = 0; k < len; k += 8) {
            copy_block<8>(p_to + k, p_from + k);
        }
    } else {
        for (uint32_t k = 0; k < len; ++k) {
            p_to[k] = p_from[k];
        }
    }
}

// A match in the fast loop. Only while fewer than N bytes are out
// (`early`) can it reach back before the output's start; later every source
// lies in the output.
template <bool early>
void copy_match_fast(uint8_t *dst, uint8_t *p_out, uint32_t pos, uint32_t len) {
    const auto out = static_cast<uint32_t>(p_out - dst);
    const uint32_t dist = match_distance(out, pos);
    if (early && out < dist) {
        copy_match_checked(dst, out, out + len, pos, len);
    } else if (dist >= len) {
        copy_match_apart(p_out, p_out - dist);
    } else {
        copy_match_overlapping(p_out, dist, len);
    }
}

// Decodes whole groups while there is room for a group's largest input and
// output and for the bytes written ahead, so no item tests a bound; `early`
// also stops once N bytes are out. The literals before each match, and
// those after the last, are copied as one 8-byte block.
template <bool early>
decode_pos decode_groups_fast(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen,
                              decode_pos at) {
    if (srclen - at.in < fast_min_in || dstlen - at.out < fast_min_out) {
        return at;
    }
    const uint8_t *p_in = src + at.in;
    uint8_t *p_out = dst + at.out;
    const uint8_t *p_in_last = src + srclen - fast_min_in;
    const uint8_t *p_out_last = dst + dstlen - fast_min_out;
    while (p_in <= p_in_last && p_out <= p_out_last &&
           (!early || p_out - dst < static_cast<ptrdiff_t>(N))) {
        [[maybe_unused]] const uint8_t *p_group_in = p_in;
        [[maybe_unused]] const uint8_t *p_group_out = p_out;
        const uint32_t flags = *p_in++;
        uint32_t matches = ~flags & 0xFF;
        uint32_t bit = 0;
        while (matches != 0) {
            const auto next = static_cast<uint32_t>(__builtin_ctz(matches));
            matches &= matches - 1;
            copy_block<8>(p_out, p_in);
            p_in += next - bit;
            p_out += next - bit;
            bit = next + 1;
            const uint32_t b0 = p_in[0];
            const uint32_t b1 = p_in[1];
            p_in += 2;
            const uint32_t len = (b1 & 0x0F) + min_match;
            copy_match_fast<early>(dst, p_out, b0 | ((b1 & 0xF0) << 4), len);
            p_out += len;
        }
        copy_block<8>(p_out, p_in);
        p_in += 8 - bit;
        p_out += 8 - bit;
        assert(p_in - p_group_in <= group_max_in && p_out - p_group_out <= group_max_out);
    }
    return decode_pos{static_cast<uint32_t>(p_in - src), static_cast<uint32_t>(p_out - dst)};
}

// The rest of a stream, from a group's start, with every stream byte and
// every output byte tested just before it is used.
uint32_t decode_tail(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen,
                     decode_pos at) {
    uint32_t flags = 0;
    for (;;) {
        flags >>= 1;
        // The high byte counts the flag bits used: once shifted out, the
        // next stream byte is a flag byte.
        if ((flags & 0x100) == 0) {
            if (at.in == srclen) {
                break;
            }
            flags = src[at.in++] | 0xFF00u;
        }
        if (flags & 1) {
            if (at.in == srclen || at.out == dstlen) {
                break;
            }
            dst[at.out++] = src[at.in++];
            continue;
        }
        if (srclen - at.in < 2) {
            break;
        }
        const uint32_t b0 = src[at.in];
        const uint32_t b1 = src[at.in + 1];
        at.in += 2;
        at.out = copy_match_checked(dst, at.out, dstlen, b0 | ((b1 & 0xF0) << 4),
                                    (b1 & 0x0F) + min_match);
        if (at.out == dstlen) {
            break;
        }
    }
    return at.out;
}

}  // namespace

// Whole groups go through the fast loop while the room for a full group's
// input and output is there; the last groups, near either end, go through
// the checked tail, which also overwrites whatever the fast loop wrote
// ahead of the output.
uint32_t decompress_lzss(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen) {
    decode_pos at = decode_groups_fast<true>(dst, dstlen, src, srclen, decode_pos{0, 0});
    at = decode_groups_fast<false>(dst, dstlen, src, srclen, at);
    return decode_tail(dst, dstlen, src, srclen, at);
}

}  // namespace kernpack
