// SPDX-License-Identifier: MIT
// What the wrapper readers report about the bytes they were given: where a
// part lies in the file, and which field of which wrapper is broken and how.
#pragma once

#include <cstdint>

inline namespace kernpack {

// `size` bytes from `offset`, both counted from the first byte of the file.
struct file_range {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// The field in which a wrapper was found broken.
enum class wrap_field : uint8_t {
    none,
    universal_count,   // the slice count: none, too many, or a table past the file's end
    slice_range,       // a slice's offset and size: bytes past the file's end
    slice_overlap,     // a slice shares bytes with another slice or with the table
    img4_sequence,     // the IMG4's outer SEQUENCE
    img4_name,         // its IA5String "IMG4"
    img4_im4p,         // the IM4P inside it
    img4_manifest,     // its [0] manifest
    im4p_sequence,     // the IM4P's outer SEQUENCE
    im4p_name,         // its IA5String "IM4P"
    im4p_type,         // the IA5String type
    im4p_description,  // the IA5String description
    im4p_payload,      // the OCTET STRING payload
    im4p_keybag,       // the OCTET STRING keybag
    im4p_compression,  // the SEQUENCE of the compression declaration, or an INTEGER in it
};

// How the field is broken.
enum class wrap_fault : uint8_t {
    none,
    past_end,           // the field, or the length it states, runs past what holds it
    count_too_large,    // more slices than a universal file lists, or than the file holds
    count_zero,         // a universal file that lists no slice
    overlap,            // bytes claimed twice
    indefinite_length,  // the DER length byte 80, which DER never uses
    long_length,        // a DER length of more than 4 bytes (length byte 85 to FF)
    wrong_tag,          // a DER element other than the one that belongs there
    bad_integer,        // an INTEGER that is empty, negative or wider than 64 bits
};

// A broken wrapper: the field, the fault, where the broken element or
// table entry begins in the file, and for the slice fields which slice
// (counted from 0; 0 for the other fields).
struct wrap_malformed {
    wrap_field field = wrap_field::none;
    wrap_fault fault = wrap_fault::none;
    uint64_t offset = 0;
    uint32_t slice = 0;
};

// Short English names for messages, such as "slice count" or "IM4P
// payload", and "length past the end" or "indefinite length". Never null.
const char *wrap_field_name(wrap_field field);
const char *wrap_fault_name(wrap_fault fault);

}  // namespace kernpack
