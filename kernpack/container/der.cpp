// SPDX-License-Identifier: MIT
// One DER element's header.
#include "der.h"

// Reads a tag and a short or long length, and accepts the element only if its content ends within
// the holder. Bounds are compared as bytes remaining, not as sums, so a huge stated length cannot
// wrap past a check. The second function only estimates where content would start.
inline namespace kernpack {

namespace {

constexpr uint8_t length_indefinite = 0x80;
// 81 to 84: that many big-endian length bytes follow; more would not fit
// the 32 bits that any file this program reads needs.
constexpr uint8_t length_longest = 0x84;

}  // namespace

wrap_fault read_der_element(const uint8_t *p_file, uint64_t sz_file, uint64_t offset, uint64_t end,
                            der_element *p_element) {
    *p_element = {};
    if (end > sz_file) {
        end = sz_file;
    }
    // Testing the order first keeps the subtraction from wrapping.
    if (offset >= end || end - offset < 2) {
        return wrap_fault::past_end;
    }
    const uint8_t tag = p_file[offset];
    const uint8_t first = p_file[offset + 1];
    uint64_t sz_header = 2;
    uint64_t length = first;
    if (first == length_indefinite) {
        return wrap_fault::indefinite_length;
    }
    if (first > length_longest) {
        return wrap_fault::long_length;
    }
    // Long form: 82 01 80 gives n = 2, length 384 and a 4-byte header.
    if (first > length_indefinite) {
        const uint64_t n = first - length_indefinite;
        if (end - offset - 2 < n) {
            return wrap_fault::past_end;
        }
        length = 0;
        for (uint64_t i = 0; i < n; ++i) {
            length = (length << 8) | p_file[offset + 2 + i];
        }
        sz_header += n;
    }
    if (end - offset - sz_header < length) {
        return wrap_fault::past_end;
    }
    p_element->tag = tag;
    p_element->whole = {offset, sz_header + length};
    p_element->content = {offset + sz_header, length};
    return wrap_fault::none;
}

// The result may lie past the file, so compare it with the end before reading there.
uint64_t der_nominal_content(const uint8_t *p_file, uint64_t sz_file, uint64_t offset) {
    if (offset >= sz_file || sz_file - offset < 2) {
        return offset + 2;
    }
    const uint8_t first = p_file[offset + 1];
    return first <= length_indefinite ? offset + 2 : offset + 2 + (first - length_indefinite);
}

}  // namespace kernpack
