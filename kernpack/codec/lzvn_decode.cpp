// SPDX-License-Identifier: MIT
// The LZVN decoder: a fast loop while the room for the largest instruction
// is there in both buffers, and a fully checked tail, which also finds and
// reports every reason to stop.
#include <array>
#include <cstddef>
#include <cstring>

#include "lzvn.h"
#include "lzvn_opcodes.h"

inline namespace kernpack {

using namespace lzvn;

namespace {

// The largest instruction: a large literal, 2 + 271 bytes in, 271 out.
// The fast loop copies in blocks of up to 16 bytes, so it reads and writes
// up to 15 bytes past an instruction's own; these margins cover both.
constexpr uint32_t fast_margin_in = 2 + max_large_count + 16;
constexpr uint32_t fast_margin_out = max_large_count + 16;

// How far a decoder has got in its stream and its output, and the distance
// the next match at the previous distance reuses.
struct decode_pos {
    uint32_t in;
    uint32_t out;
    uint32_t previous;
};

// Loads the whole block before storing it, so source and destination may
// overlap.
template <uint32_t W>
[[gnu::always_inline]] inline void copy_block(uint8_t *p_to, const uint8_t *p_from) {
    std::array<uint8_t, W> block;
    std::memcpy(block.data(), p_from, W);
    std::memcpy(p_to, block.data(), W);
}

// Blocks of 16 bytes; up to 15 more than `len` are copied.
[[gnu::always_inline]] inline void copy_wide(uint8_t *p_to, const uint8_t *p_from, uint32_t len) {
    for (uint32_t k = 0; k < len; k += 16) {
        copy_block<16>(p_to + k, p_from + k);
    }
}

// A match in the fast loop; up to 15 bytes past it may be written. Blocks
// read only bytes already final: a block of 16 reads no nearer than 16
// bytes back, and a shorter period is first written out byte by byte to a
// multiple of itself of at least 8, which blocks of 8 then repeat.
[[gnu::always_inline]] inline void copy_match_fast(uint8_t *p_out, uint32_t dist, uint32_t len) {
    const uint8_t *p_from = p_out - dist;
    if (dist >= 16) {
        copy_block<16>(p_out, p_from);
        for (uint32_t k = 16; k < len; k += 16) {
            copy_block<16>(p_out + k, p_from + k);
        }
    } else if (dist == 1) {
        std::memset(p_out, p_from[0], len);
    } else {
        const uint32_t period = dist >= 8 ? dist : dist * ((8 + dist - 1) / dist);
        uint32_t k = 0;
        for (; k < period && k < len; ++k) {
            p_out[k] = p_from[k];
        }
        for (; k < len; k += 8) {
            copy_block<8>(p_out + k, p_out + k - period);
        }
    }
}

// The fields of a distance form: its size, literal count, match length and
// its distance (the previous one for the previous-distance form).
struct distance_fields {
    uint32_t size;
    uint32_t literals;
    uint32_t length;
    uint32_t distance;
};

[[gnu::always_inline]] inline distance_fields read_distance_form(opcode_kind kind,
                                                                 const uint8_t *p_op,
                                                                 uint32_t previous) {
    const uint32_t b = p_op[0];
    switch (kind) {
        case opcode_kind::small_distance:
            return {2, b >> 6, ((b >> 3) & 7) + 3, ((b & 7) << 8) | p_op[1]};
        case opcode_kind::medium_distance: {
            const uint32_t v = p_op[1] | (uint32_t{p_op[2]} << 8);
            return {3, (b >> 3) & 3, (((b & 7) << 2) | (v & 3)) + 3, v >> 2};
        }
        case opcode_kind::large_distance:
            return {3, b >> 6, ((b >> 3) & 7) + 3, p_op[1] | (uint32_t{p_op[2]} << 8)};
        default:  // previous_distance
            return {1, b >> 6, ((b >> 3) & 7) + 3, previous};
    }
}

// Literals and a match into the output, each byte tested against the room:
// what fits is written. Returns the output's new length.
uint32_t put_checked(uint8_t *p_dst, uint32_t sz_dst, uint32_t out, const uint8_t *p_lit,
                     uint32_t literals, uint32_t dist, uint32_t len) {
    for (uint32_t k = 0; k < literals && out < sz_dst; ++k) {
        p_dst[out++] = p_lit[k];
    }
    for (uint32_t k = 0; k < len && out < sz_dst; ++k, ++out) {
        p_dst[out] = p_dst[out - dist];
    }
    return out;
}

// Decodes while both buffers have room for the largest instruction and its
// blocks. Returns at the first instruction it does not carry out (an end of
// stream, an undefined opcode, a bad distance, or the margins reached);
// the tail takes over from there.
decode_pos decode_fast(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src, uint32_t sz_src,
                       decode_pos at) {
    if (sz_src < fast_margin_in || sz_dst < fast_margin_out) {
        return at;
    }
    const uint8_t *p_in = p_src + at.in;
    uint8_t *p_out = p_dst + at.out;
    const uint8_t *const p_in_last = p_src + (sz_src - fast_margin_in);
    const uint8_t *const p_out_last = p_dst + (sz_dst - fast_margin_out);
    uint32_t previous = at.previous;
    const auto here = [&] {
        return decode_pos{static_cast<uint32_t>(p_in - p_src), static_cast<uint32_t>(p_out - p_dst),
                          previous};
    };
    while (p_in <= p_in_last && p_out <= p_out_last) {
        const uint32_t b = p_in[0];
        distance_fields f{};
        switch (const opcode_kind kind = opcode_kinds[b]) {
            case opcode_kind::small_distance:
            case opcode_kind::medium_distance:
            case opcode_kind::large_distance:
            case opcode_kind::previous_distance:
                f = read_distance_form(kind, p_in, previous);
                break;
            case opcode_kind::small_literal:
                copy_block<16>(p_out, p_in + 1);
                p_out += b & 0x0F;
                p_in += 1 + (b & 0x0F);
                continue;
            case opcode_kind::large_literal: {
                const uint32_t literals = p_in[1] + min_large_count;
                copy_wide(p_out, p_in + 2, literals);
                p_in += 2 + literals;
                p_out += literals;
                continue;
            }
            case opcode_kind::small_match:
            case opcode_kind::large_match:
                if (previous == 0) {
                    return here();
                }
                f.size = kind == opcode_kind::large_match ? 2 : 1;
                f.length = kind == opcode_kind::large_match ? p_in[1] + min_large_count : b & 0x0F;
                copy_match_fast(p_out, previous, f.length);
                p_in += f.size;
                p_out += f.length;
                continue;
            case opcode_kind::no_operation:
                ++p_in;
                continue;
            default:
                return here();
        }
        // A distance form: the match may reach back to the first output
        // byte, through the literals before it.
        if (f.distance == 0 || f.distance > static_cast<uint32_t>(p_out - p_dst) + f.literals) {
            return here();
        }
        copy_block<4>(p_out, p_in + f.size);
        p_in += f.size + f.literals;
        p_out += f.literals;
        copy_match_fast(p_out, f.distance, f.length);
        p_out += f.length;
        previous = f.distance;
    }
    return here();
}

lzvn_decode_result stopped(const decode_pos &at, lzvn_stop why) {
    return lzvn_decode_result{at.out, at.in, why};
}

// The rest of the stream, every length tested against what is left of both
// buffers before it is used.
lzvn_decode_result decode_tail(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src,
                               uint32_t sz_src, decode_pos at) {
    for (;;) {
        const uint32_t left = sz_src - at.in;
        if (left == 0) {
            return stopped(at, lzvn_stop::truncated);
        }
        const uint8_t *p_op = p_src + at.in;
        const opcode_kind kind = opcode_kinds[p_op[0]];
        uint32_t size = 1;
        uint32_t literals = 0;
        uint32_t len = 0;
        uint32_t dist = at.previous;
        switch (kind) {
            case opcode_kind::end_of_stream:
                if (left < end_of_stream_size) {
                    return stopped(at, lzvn_stop::truncated);
                }
                at.in += end_of_stream_size;
                return stopped(at, lzvn_stop::end_of_stream);
            case opcode_kind::undefined:
                return stopped(at, lzvn_stop::undefined_opcode);
            case opcode_kind::no_operation:
                ++at.in;
                continue;
            case opcode_kind::small_literal:
                literals = p_op[0] & 0x0F;
                break;
            case opcode_kind::large_literal:
                size = 2;
                literals = left < 2 ? 0 : p_op[1] + min_large_count;
                break;
            case opcode_kind::small_match:
                len = p_op[0] & 0x0F;
                break;
            case opcode_kind::large_match:
                size = 2;
                len = left < 2 ? 0 : p_op[1] + min_large_count;
                break;
            default: {
                size = distance_form_size(kind);
                if (left < size) {
                    return stopped(at, lzvn_stop::truncated);
                }
                const distance_fields f = read_distance_form(kind, p_op, at.previous);
                literals = f.literals;
                len = f.length;
                dist = f.distance;
                break;
            }
        }
        if (left < size || left - size < literals) {
            return stopped(at, lzvn_stop::truncated);
        }
        if (len != 0 && (dist == 0 || dist > uint64_t{at.out} + literals)) {
            return stopped(at, lzvn_stop::bad_distance);
        }
        if (uint64_t{sz_dst} - at.out < uint64_t{literals} + len) {
            at.out = put_checked(p_dst, sz_dst, at.out, p_op + size, literals, dist, len);
            return stopped(at, lzvn_stop::output_full);
        }
        at.out = put_checked(p_dst, sz_dst, at.out, p_op + size, literals, dist, len);
        at.in += size + literals;
        if (len != 0) {
            at.previous = dist;
        }
    }
}

}  // namespace

lzvn_decode_result decompress_lzvn(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src,
                                   uint32_t sz_src) {
    const decode_pos at = decode_fast(p_dst, sz_dst, p_src, sz_src, decode_pos{0, 0, 0});
    return decode_tail(p_dst, sz_dst, p_src, sz_src, at);
}

}  // namespace kernpack
