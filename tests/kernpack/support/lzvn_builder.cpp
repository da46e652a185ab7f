// SPDX-License-Identifier: MIT
#include "lzvn_builder.h"

#include <cstddef>

namespace {

// Builds a stream and its expected image side by side: each literal or match call encodes one
// instruction into the stream and then applies its effect to the image. Literals follow the opcode
// and its distance bytes in the stream, but come before the match in the image. No previous
// distance is remembered here, so the caller passes it where the stream omits it. Arguments are
// not checked, and bits that do not fit spill into other fields or are cut off.
void put_bytes(std::vector<uint8_t> *p_to, const std::vector<uint8_t> &from) {
    p_to->insert(p_to->end(), from.begin(), from.end());
}

// The image grows by the literals, then by the match copied byte by byte,
// so that a match overlapping its own output repeats it.
void grow_image(lzvn_builder *p_b, const std::vector<uint8_t> &literals, uint32_t len,
                uint32_t dist) {
    put_bytes(&p_b->image, literals);
    // The size is read again for each byte: "ab" with len 5 and dist 2 grows by "ababa". A
    // distance of 0 or beyond the start gives zeros, so the image still grows by len.
    for (uint32_t k = 0; k < len; ++k) {
        const size_t size = p_b->image.size();
        p_b->image.push_back(dist != 0 && dist <= size ? p_b->image[size - dist] : 0);
    }
}

uint8_t low(uint32_t v) { return static_cast<uint8_t>(v & 0xFF); }

// LLMMMxxx: two bits of literal count, three of match length less 3.
uint8_t short_form_opcode(const std::vector<uint8_t> &literals, uint32_t len, uint32_t low_bits) {
    // Two literals, len 5 and low bits 1 give 0x80 | 0x10 | 0x01 = 0x91. A len below 3 wraps
    // around and spoils the other fields.
    return low((static_cast<uint32_t>(literals.size()) << 6) | ((len - 3) << 3) | low_bits);
}

}  // namespace

void put_small_literal(lzvn_builder *p_b, const std::vector<uint8_t> &literals) {
    p_b->stream.push_back(low(0xE0 | static_cast<uint32_t>(literals.size())));
    put_bytes(&p_b->stream, literals);
    grow_image(p_b, literals, 0, 0);
}

void put_large_literal(lzvn_builder *p_b, const std::vector<uint8_t> &literals) {
    p_b->stream.push_back(0xE0);
    p_b->stream.push_back(low(static_cast<uint32_t>(literals.size()) - 16));
    put_bytes(&p_b->stream, literals);
    grow_image(p_b, literals, 0, 0);
}

void put_filler(lzvn_builder *p_b, uint32_t count, uint32_t seed) {
    while (count != 0) {
        // 271 is the most a large literal holds, 255 + 16. A count of 300 gives one of 271 and one
        // of 29.
        const uint32_t n = count < 271 ? count : 271;
        std::vector<uint8_t> literals(n);
        for (auto &b : literals) {
            seed = seed * 1103515245u + 12345u;
            b = low(seed >> 16);
        }
        if (n < 16) {
            put_small_literal(p_b, literals);
        } else {
            put_large_literal(p_b, literals);
        }
        count -= n;
    }
}

void put_small_distance(lzvn_builder *p_b, const std::vector<uint8_t> &literals, uint32_t len,
                        uint32_t dist) {
    // The high part of the distance must stay at 5 or less, hence the limit of 1535: 6 and 7 in
    // these bits select other forms.
    p_b->stream.push_back(short_form_opcode(literals, len, dist >> 8));
    p_b->stream.push_back(low(dist));
    put_bytes(&p_b->stream, literals);
    grow_image(p_b, literals, len, dist);
}

void put_medium_distance(lzvn_builder *p_b, const std::vector<uint8_t> &literals, uint32_t len,
                         uint32_t dist) {
    // 101LLMMM, then 16 bits little-endian: the distance over two more bits
    // of the match length.
    const uint32_t m = len - 3;
    // With one literal, len 20 and dist 1000, m is 17 and v is 4000 | 1 = 0x0FA1, so the bytes are
    // AC A1 0F.
    const uint32_t v = (dist << 2) | (m & 3);
    p_b->stream.push_back(low(0xA0 | (static_cast<uint32_t>(literals.size()) << 3) | (m >> 2)));
    p_b->stream.push_back(low(v));
    p_b->stream.push_back(low(v >> 8));
    put_bytes(&p_b->stream, literals);
    grow_image(p_b, literals, len, dist);
}

void put_large_distance(lzvn_builder *p_b, const std::vector<uint8_t> &literals, uint32_t len,
                        uint32_t dist) {
    p_b->stream.push_back(short_form_opcode(literals, len, 7));
    p_b->stream.push_back(low(dist));
    p_b->stream.push_back(low(dist >> 8));
    put_bytes(&p_b->stream, literals);
    grow_image(p_b, literals, len, dist);
}

void put_previous_distance(lzvn_builder *p_b, const std::vector<uint8_t> &literals, uint32_t len,
                           uint32_t dist) {
    // No distance is written. Without literals the opcode would be one of 06, 0E, 16 and so on,
    // which mean end of stream, no operation or undefined.
    p_b->stream.push_back(short_form_opcode(literals, len, 6));
    put_bytes(&p_b->stream, literals);
    grow_image(p_b, literals, len, dist);
}

void put_small_match(lzvn_builder *p_b, uint32_t len, uint32_t dist) {
    // A len of 0 or 16 would give 0xF0, the opcode of the large match.
    p_b->stream.push_back(low(0xF0 | len));
    grow_image(p_b, {}, len, dist);
}

void put_large_match(lzvn_builder *p_b, uint32_t len, uint32_t dist) {
    p_b->stream.push_back(0xF0);
    p_b->stream.push_back(low(len - 16));
    grow_image(p_b, {}, len, dist);
}

void put_no_operation(lzvn_builder *p_b, uint8_t opcode) { p_b->stream.push_back(opcode); }

void put_end_of_stream(lzvn_builder *p_b) {
    p_b->stream.push_back(0x06);
    p_b->stream.insert(p_b->stream.end(), 7, 0x00);
}
