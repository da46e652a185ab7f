// SPDX-License-Identifier: MIT
// LZVN streams put together by hand, instruction by instruction from each
// form's bit layout, beside the image they must decode to: for the decoder's
// tests and the fuzzers' seeds, independent of the codec. Each call writes
// exactly the form it names and asserts nothing: a test that wants an
// invalid instruction writes it, and its image is then not meaningful.
#pragma once

#include <cstdint>
#include <vector>

struct lzvn_builder {
    std::vector<uint8_t> stream;
    std::vector<uint8_t> image;
};

// Literal-only instructions: 1 to 15 literals, and 16 to 271.
void put_small_literal(lzvn_builder *p_b, const std::vector<uint8_t> &literals);
void put_large_literal(lzvn_builder *p_b, const std::vector<uint8_t> &literals);
// `count` bytes of a fixed pseudo-random filler as large and small literals.
void put_filler(lzvn_builder *p_b, uint32_t count, uint32_t seed);

// The distance forms: `literals` (0 to 3) copied first, then `len` bytes from
// `dist` back. Small: len 3 to 10, dist up to 1535; medium: len 3 to 34, dist
// up to 16383; large: len 3 to 10, dist up to 65535; previous: 1 to 3
// literals, len 3 to 10, at `dist`, which the caller gives as the previous
// distance so the image can follow.
void put_small_distance(lzvn_builder *p_b, const std::vector<uint8_t> &literals, uint32_t len,
                        uint32_t dist);
void put_medium_distance(lzvn_builder *p_b, const std::vector<uint8_t> &literals, uint32_t len,
                         uint32_t dist);
void put_large_distance(lzvn_builder *p_b, const std::vector<uint8_t> &literals, uint32_t len,
                        uint32_t dist);
void put_previous_distance(lzvn_builder *p_b, const std::vector<uint8_t> &literals, uint32_t len,
                           uint32_t dist);
// Matches at the previous distance `dist`: 1 to 15 bytes, and 16 to 271.
void put_small_match(lzvn_builder *p_b, uint32_t len, uint32_t dist);
void put_large_match(lzvn_builder *p_b, uint32_t len, uint32_t dist);

void put_no_operation(lzvn_builder *p_b, uint8_t opcode);
void put_end_of_stream(lzvn_builder *p_b);
