// SPDX-License-Identifier: MIT
// One DER element's header: its one-byte tag and its length, checked
// against the range that holds it before any byte it covers is looked at.
#pragma once

#include <cstdint>

#include "wrap_fault.h"

inline namespace kernpack {

constexpr uint8_t der_tag_integer = 0x02;
constexpr uint8_t der_tag_octet_string = 0x04;
constexpr uint8_t der_tag_ia5_string = 0x16;
constexpr uint8_t der_tag_sequence = 0x30;
constexpr uint8_t der_tag_context_0 = 0xA0;

struct der_element {
    uint8_t tag = 0;
    file_range whole;    // tag, length bytes and content
    file_range content;  // the content alone
};

// Reads the element that begins at `offset` of the `sz_file` bytes at
// `p_file`, inside a holder that ends at `end` (end <= sz_file). Returns
// wrap_fault::none with `*p_element` set, or past_end (no tag or length
// byte before `end`, or content past it), indefinite_length or long_length.
// Reads only the tag and length bytes.
wrap_fault read_der_element(const uint8_t *p_file, uint64_t sz_file, uint64_t offset, uint64_t end,
                            der_element *p_element);

// Where the content of an element beginning at `offset` would start, from
// its length byte's form alone, valid or not (2 when there is no length
// byte); for recognising a wrapper before its lengths are checked.
uint64_t der_nominal_content(const uint8_t *p_file, uint64_t sz_file, uint64_t offset);

}  // namespace kernpack
