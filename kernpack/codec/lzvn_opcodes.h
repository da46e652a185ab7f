// SPDX-License-Identifier: MIT
// What each opcode byte of an LZVN stream is, for the decoder and the
// encoder; the forms are listed in lzvn.h.
#pragma once

#include <array>
#include <cstdint>

inline namespace kernpack {

namespace lzvn {

enum class opcode_kind : uint8_t {
    small_distance,
    medium_distance,
    large_distance,
    previous_distance,
    small_literal,
    large_literal,
    small_match,
    large_match,
    no_operation,
    end_of_stream,
    undefined,
};

// A large literal or a large match counts n + 16 for its byte n.
constexpr uint32_t min_large_count = 16;
constexpr uint32_t max_large_count = 255 + min_large_count;
// A small literal or small match counts 1 to 15 in its low four bits.
constexpr uint32_t max_small_count = 15;

// The distance forms' reach and longest match.
constexpr uint32_t max_small_distance = 0x5FF;
constexpr uint32_t max_medium_distance = 0x3FFF;
constexpr uint32_t max_medium_length = 34;
constexpr uint32_t min_match_length = 3;
constexpr uint32_t max_attached_literals = 3;

// Each row of eight opcodes below 0xA0 and from 0xC0 to 0xCF ends with a
// previous-distance and a large-distance form; the other six are small
// distances. Where the literal count L = b >> 6 is 0 the previous distance is
// the end of stream, no operation or undefined; where the match length would
// pass 10 - 2L the whole row is another form.
constexpr opcode_kind classify_opcode(uint32_t b) {
    if (b >= 0xF0) {
        return b == 0xF0 ? opcode_kind::large_match : opcode_kind::small_match;
    }
    if (b >= 0xE0) {
        return b == 0xE0 ? opcode_kind::large_literal : opcode_kind::small_literal;
    }
    if ((b >= 0xD0) || (b >= 0x70 && b < 0x80)) {
        return opcode_kind::undefined;
    }
    if (b >= 0xA0 && b < 0xC0) {
        return opcode_kind::medium_distance;
    }
    switch (b & 7) {
        case 7:
            return opcode_kind::large_distance;
        case 6:
            if (b >= 0x40) {
                return opcode_kind::previous_distance;
            }
            if (b == 0x06) {
                return opcode_kind::end_of_stream;
            }
            return b == 0x0E || b == 0x16 ? opcode_kind::no_operation : opcode_kind::undefined;
        default:
            return opcode_kind::small_distance;
    }
}

constexpr std::array<opcode_kind, 256> make_opcode_kinds() {
    std::array<opcode_kind, 256> kinds{};
    for (uint32_t b = 0; b < 256; ++b) {
        kinds[b] = classify_opcode(b);
    }
    return kinds;
}

inline constexpr std::array<opcode_kind, 256> opcode_kinds = make_opcode_kinds();

// The opcode and distance bytes of a distance form, before its literals.
constexpr uint32_t distance_form_size(opcode_kind kind) {
    switch (kind) {
        case opcode_kind::small_distance:
            return 2;
        case opcode_kind::previous_distance:
            return 1;
        default:
            return 3;
    }
}

}  // namespace lzvn

}  // namespace kernpack
