// SPDX-License-Identifier: MIT
// Reading the IM4P and IMG4 wrappers, element by element.
#include "im4p.h"

#include <cstring>

#include "byte_cursor.h"
#include "container.h"
#include "der.h"

inline namespace kernpack {

namespace {

// The offset of the container's compressed_size in its header.
constexpr uint64_t compressed_size_offset = 16;
// An INTEGER of up to 64 bits, with one more leading zero byte when its top
// bit is set.
constexpr uint64_t longest_integer = 9;

uint64_t range_end(uint64_t sz_file, file_range range) {
    if (range.offset >= sz_file) {
        return sz_file;
    }
    return range.size > sz_file - range.offset ? sz_file : range.offset + range.size;
}

// The first bytes of a wrapper of the kind `p_name` ("IM4P" or "IMG4"): a
// SEQUENCE tag and its length bytes, whatever they say, then the name as an
// IA5String.
int starts_as_wrapper(const uint8_t *p_file, uint64_t sz_file, file_range range,
                      const char *p_name) {
    const uint64_t end = range_end(sz_file, range);
    if (range.offset >= end || p_file[range.offset] != der_tag_sequence) {
        return 0;
    }
    der_element name;
    const uint64_t at = der_nominal_content(p_file, sz_file, range.offset);
    return at < end && p_file[at] == der_tag_ia5_string &&
           read_der_element(p_file, sz_file, at, end, &name) == wrap_fault::none &&
           name.content.size == 4 && std::memcmp(p_file + name.content.offset, p_name, 4) == 0;
}

// Reads one element with the tag `tag` at `*p_pos` inside a holder that ends
// at `end`, moving `*p_pos` past it. A wrong tag is told before the length.
int take_element(const uint8_t *p_file, uint64_t sz_file, uint64_t *p_pos, uint64_t end,
                 uint8_t tag, wrap_field field, der_element *p_element, wrap_malformed *p_bad) {
    wrap_fault fault = wrap_fault::none;
    if (*p_pos >= end) {
        fault = wrap_fault::past_end;
    } else if (p_file[*p_pos] != tag) {
        fault = wrap_fault::wrong_tag;
    } else {
        fault = read_der_element(p_file, sz_file, *p_pos, end, p_element);
    }
    if (fault != wrap_fault::none) {
        *p_bad = {field, fault, *p_pos, 0};
        return 0;
    }
    *p_pos = p_element->whole.offset + p_element->whole.size;
    return 1;
}

// 1 when the next element, if there is one, has the tag `tag`.
int next_is(const uint8_t *p_file, uint64_t pos, uint64_t end, uint8_t tag) {
    return pos < end && p_file[pos] == tag;
}

int take_integer(const uint8_t *p_file, uint64_t sz_file, uint64_t *p_pos, uint64_t end,
                 uint64_t *p_value, wrap_malformed *p_bad) {
    der_element element;
    const uint64_t at = *p_pos;
    if (!take_element(p_file, sz_file, p_pos, end, der_tag_integer, wrap_field::im4p_compression,
                      &element, p_bad)) {
        return 0;
    }
    const uint8_t *p = p_file + element.content.offset;
    const uint64_t n = element.content.size;
    const int fits =
        n >= 1 && (p[0] & 0x80) == 0 && (n < longest_integer || p[0] == 0) && n <= longest_integer;
    if (!fits) {
        *p_bad = {wrap_field::im4p_compression, wrap_fault::bad_integer, at, 0};
        return 0;
    }
    uint64_t value = 0;
    for (uint64_t i = 0; i < n; ++i) {
        value = (value << 8) | p[i];
    }
    *p_value = value;
    return 1;
}

int take_compression(const uint8_t *p_file, uint64_t sz_file, uint64_t *p_pos, uint64_t end,
                     im4p_fields *p_fields, wrap_malformed *p_bad) {
    der_element sequence;
    if (!take_element(p_file, sz_file, p_pos, end, der_tag_sequence, wrap_field::im4p_compression,
                      &sequence, p_bad)) {
        return 0;
    }
    uint64_t pos = sequence.content.offset;
    const uint64_t inner_end = pos + sequence.content.size;
    if (!take_integer(p_file, sz_file, &pos, inner_end, &p_fields->compression_algorithm, p_bad) ||
        !take_integer(p_file, sz_file, &pos, inner_end, &p_fields->compression_size, p_bad)) {
        return 0;
    }
    p_fields->has_compression = 1;
    return 1;
}

// Where a payload that begins as a container holds it: its header and the
// stream it states, or all of the payload when that is shorter; what follows
// is another image, not part of the container.
void place_container(const uint8_t *p_file, im4p_fields *p_fields) {
    const file_range payload = p_fields->payload;
    if (!starts_as_prelink(p_file + payload.offset, payload.size)) {
        return;
    }
    uint64_t sz_container = payload.size;
    if (payload.size >= prelink_header_size) {
        uint32_t compressed_size = 0;
        read_mem_BE_U32(p_file + payload.offset + compressed_size_offset, &compressed_size);
        const uint64_t stated = uint64_t{prelink_header_size} + compressed_size;
        if (stated < payload.size) {
            sz_container = stated;
        }
    }
    p_fields->container = {payload.offset, sz_container};
    p_fields->sz_after_container = payload.size - sz_container;
}

// The outer SEQUENCE and the name that both wrappers begin with; `*p_pos`
// ends after the name, `*p_end` at the SEQUENCE's end.
int take_head(const uint8_t *p_file, uint64_t sz_file, file_range range, wrap_field sequence_field,
              wrap_field name_field, file_range *p_element, uint64_t *p_pos, uint64_t *p_end,
              wrap_malformed *p_bad) {
    der_element sequence;
    uint64_t pos = range.offset;
    if (!take_element(p_file, sz_file, &pos, range_end(sz_file, range), der_tag_sequence,
                      sequence_field, &sequence, p_bad)) {
        return 0;
    }
    *p_element = sequence.whole;
    *p_pos = sequence.content.offset;
    *p_end = sequence.content.offset + sequence.content.size;
    der_element name;
    return take_element(p_file, sz_file, p_pos, *p_end, der_tag_ia5_string, name_field, &name,
                        p_bad);
}

}  // namespace

der_wrapper_read read_im4p(const uint8_t *p_file, uint64_t sz_file, file_range range,
                           im4p_fields *p_fields, file_range *p_element, wrap_malformed *p_bad) {
    *p_fields = {};
    *p_element = range;
    if (!starts_as_wrapper(p_file, sz_file, range, "IM4P")) {
        return der_wrapper_read::not_found;
    }
    uint64_t pos = 0;
    uint64_t end = 0;
    if (!take_head(p_file, sz_file, range, wrap_field::im4p_sequence, wrap_field::im4p_name,
                   p_element, &pos, &end, p_bad)) {
        return der_wrapper_read::malformed;
    }
    der_element element;
    const struct {
        wrap_field field;
        uint8_t tag;
        file_range *p_range;
    } fixed[] = {
        {wrap_field::im4p_type, der_tag_ia5_string, &p_fields->type},
        {wrap_field::im4p_description, der_tag_ia5_string, &p_fields->description},
        {wrap_field::im4p_payload, der_tag_octet_string, &p_fields->payload},
    };
    for (const auto &part : fixed) {
        if (!take_element(p_file, sz_file, &pos, end, part.tag, part.field, &element, p_bad)) {
            return der_wrapper_read::malformed;
        }
        *part.p_range = element.content;
    }
    if (next_is(p_file, pos, end, der_tag_octet_string)) {
        if (!take_element(p_file, sz_file, &pos, end, der_tag_octet_string, wrap_field::im4p_keybag,
                          &element, p_bad)) {
            return der_wrapper_read::malformed;
        }
        p_fields->has_keybag = 1;
        p_fields->keybag = element.content;
    }
    if (next_is(p_file, pos, end, der_tag_sequence) &&
        !take_compression(p_file, sz_file, &pos, end, p_fields, p_bad)) {
        return der_wrapper_read::malformed;
    }
    place_container(p_file, p_fields);
    return der_wrapper_read::found;
}

der_wrapper_read read_img4(const uint8_t *p_file, uint64_t sz_file, file_range range,
                           img4_fields *p_fields, file_range *p_element, wrap_malformed *p_bad) {
    *p_fields = {};
    *p_element = range;
    if (!starts_as_wrapper(p_file, sz_file, range, "IMG4")) {
        return der_wrapper_read::not_found;
    }
    uint64_t pos = 0;
    uint64_t end = 0;
    if (!take_head(p_file, sz_file, range, wrap_field::img4_sequence, wrap_field::img4_name,
                   p_element, &pos, &end, p_bad)) {
        return der_wrapper_read::malformed;
    }
    der_element element;
    const uint64_t im4p_at = pos;
    if (!take_element(p_file, sz_file, &pos, end, der_tag_sequence, wrap_field::img4_im4p, &element,
                      p_bad)) {
        return der_wrapper_read::malformed;
    }
    if (!starts_as_wrapper(p_file, sz_file, element.whole, "IM4P")) {
        *p_bad = {wrap_field::img4_im4p, wrap_fault::wrong_tag, im4p_at, 0};
        return der_wrapper_read::malformed;
    }
    p_fields->im4p = element.whole;
    if (next_is(p_file, pos, end, der_tag_context_0)) {
        if (!take_element(p_file, sz_file, &pos, end, der_tag_context_0, wrap_field::img4_manifest,
                          &element, p_bad)) {
            return der_wrapper_read::malformed;
        }
        p_fields->has_manifest = 1;
        p_fields->manifest = element.content;
    }
    return der_wrapper_read::found;
}

}  // namespace kernpack
