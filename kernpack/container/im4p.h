// SPDX-License-Identifier: MIT
// The signed payload wrappers, DER (ASN.1) structures:
//
//   IM4P = SEQUENCE { IA5String "IM4P", IA5String type, IA5String description,
//                     OCTET STRING payload, OCTET STRING keybag OPTIONAL,
//                     SEQUENCE { INTEGER algorithm, INTEGER size } OPTIONAL }
//   IMG4 = SEQUENCE { IA5String "IMG4", IM4P, [0] manifest OPTIONAL, ... }
//
// A keybag means the payload is encrypted; the SEQUENCE of two INTEGERs
// declares a compression of the payload. Elements after those are not
// read. Nothing here reads outside the file's bytes, whatever they hold:
// every DER length is checked against the element that holds it before a
// byte it covers is looked at.
#pragma once

#include <cstdint>

#include "wrap_fault.h"

inline namespace kernpack {

struct im4p_fields {
    file_range type;         // the type's characters ("krnl" for a kernel)
    file_range description;  // the description's characters
    file_range payload;      // the payload's bytes
    int has_keybag = 0;
    file_range keybag;  // its bytes, when present
    int has_compression = 0;
    uint64_t compression_algorithm = 0;  // when present
    uint64_t compression_size = 0;       // when present
    // Where the payload begins as a container does: the container's bytes
    // (384 + compressed_size, or the whole payload when that is shorter),
    // and how many bytes of the payload follow them. Both 0 otherwise.
    file_range container;
    uint64_t sz_after_container = 0;
};

struct img4_fields {
    file_range im4p;  // the whole IM4P element, tag and length included
    int has_manifest = 0;
    file_range manifest;  // the [0] element's content, when present
};

// What the first bytes of a range say about a DER wrapper.
enum class der_wrapper_read : uint8_t {
    found,      // a sound wrapper of that kind: its fields are filled
    not_found,  // not a SEQUENCE whose first element is the kind's name
    malformed,  // the kind's name is there, but an element is broken: `*p_bad`
};

// The kind is recognised by its first bytes alone: a SEQUENCE tag (30) and
// its length bytes, whatever length they state, then an IA5String of the
// four characters. So a wrapper whose lengths are broken is reported as
// such rather than as some other data.
//
// Reads the IM4P that begins at `range` of the `sz_file` bytes at `p_file`
// (the whole range may be longer than the IM4P); `*p_element` gets the
// whole IM4P element. `*p_fields` holds what was read up to a fault.
der_wrapper_read read_im4p(const uint8_t *p_file, uint64_t sz_file, file_range range,
                           im4p_fields *p_fields, file_range *p_element, wrap_malformed *p_bad);

// The same for an IMG4; the IM4P inside it is found but not read (read_im4p
// on `p_fields->im4p` does that).
der_wrapper_read read_img4(const uint8_t *p_file, uint64_t sz_file, file_range range,
                           img4_fields *p_fields, file_range *p_element, wrap_malformed *p_bad);

}  // namespace kernpack
