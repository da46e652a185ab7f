// SPDX-License-Identifier: MIT
#include "test_wrappers.h"

#include <algorithm>
#include <cstddef>

#include "test_container.h"

namespace {

// Builds DER-wrapped images and universal files as byte vectors, working from the innermost piece
// outwards. DER elements are encoded on their own and then concatenated as the content of an
// enclosing one, so every length is computed from bytes that already exist. Universal files go the
// other way: offsets are settled first, then the table is serialised, then slice contents are
// placed at those offsets. Nothing is shared between calls.
void append(bytes &out, const bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

void append_be32(bytes &out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

void append_be64(bytes &out, uint64_t value) {
    append_be32(out, static_cast<uint32_t>(value >> 32));
    append_be32(out, static_cast<uint32_t>(value));
}

// `align` is an exponent, so it must stay below 64. The truncating division rounds up: value 68
// with align 4 gives (68 + 15) / 16 * 16 = 80, and an exact multiple stays put.
uint64_t align_up(uint64_t value, uint32_t align) {
    const uint64_t unit = uint64_t{1} << align;
    return (value + unit - 1) / unit * unit;
}

}  // namespace

// Lengths up to 127 take one byte. Longer ones get a count byte and then big-endian digits: 300
// becomes 82 01 2C.
bytes der_length(uint64_t length) {
    if (length < 0x80) {
        return {static_cast<uint8_t>(length)};
    }
    bytes digits;
    for (uint64_t rest = length; rest != 0; rest >>= 8) {
        digits.insert(digits.begin(), static_cast<uint8_t>(rest));
    }
    // The argument is evaluated before the insertion, so the count excludes the prefix byte
    // itself.
    digits.insert(digits.begin(), static_cast<uint8_t>(0x80 + digits.size()));
    return digits;
}

bytes der_raw(uint8_t tag, const bytes &length_bytes, const bytes &content) {
    bytes out = {tag};
    append(out, length_bytes);
    append(out, content);
    return out;
}

bytes der(uint8_t tag, const bytes &content) {
    return der_raw(tag, der_length(content.size()), content);
}

bytes der_ia5(const std::string &text) { return der(0x16, bytes(text.begin(), text.end())); }

bytes der_octets(const bytes &content) { return der(0x04, content); }

bytes der_integer(uint64_t value) {
    bytes digits;
    // The body runs at least once, so zero still yields one content byte.
    do {
        digits.insert(digits.begin(), static_cast<uint8_t>(value));
        value >>= 8;
    } while (value != 0);
    // DER integers are signed, so 128 needs the content 00 80; a bare 80 would read as -128.
    if (digits[0] & 0x80) {
        digits.insert(digits.begin(), 0);
    }
    return der(0x02, digits);
}

bytes der_sequence(const std::vector<bytes> &elements) {
    bytes content;
    for (const bytes &element : elements) {
        append(content, element);
    }
    return der(0x30, content);
}

// The order here is the order in the file. Optional elements are left out entirely when their flag
// is off.
std::vector<bytes> im4p_elements(const im4p_parts &parts) {
    std::vector<bytes> elements = {der_ia5(parts.name), der_ia5(parts.type),
                                   der_ia5(parts.description), der_octets(parts.payload)};
    if (parts.has_keybag) {
        elements.push_back(der_octets(parts.keybag));
    }
    if (parts.has_compression) {
        elements.push_back(der_sequence(
            {der_integer(parts.compression_algorithm), der_integer(parts.compression_size)}));
    }
    elements.insert(elements.end(), parts.more.begin(), parts.more.end());
    return elements;
}

bytes make_im4p(const im4p_parts &parts) { return der_sequence(im4p_elements(parts)); }

bytes make_img4(const bytes &im4p, bool has_manifest, const bytes &manifest) {
    std::vector<bytes> elements = {der_ia5("IMG4"), im4p};
    if (has_manifest) {
        // `im4p` goes in already encoded, while `manifest` is only the content and gets its [0]
        // tag here.
        elements.push_back(der(0xA0, manifest));
    }
    return der_sequence(elements);
}

bytes universal_table(bool wide, uint32_t count, const std::vector<slice_entry> &entries) {
    bytes out;
    append_be32(out, wide ? 0xCAFEBABF : 0xCAFEBABE);
    append_be32(out, count);
    for (const slice_entry &entry : entries) {
        append_be32(out, entry.cpu_type);
        append_be32(out, entry.cpu_subtype);
        if (wide) {
            append_be64(out, entry.offset);
            append_be64(out, entry.size);
            append_be32(out, entry.align);
            append_be32(out, entry.reserved);
        } else {
            // The narrow form keeps just the low 32 bits of offset and size.
            append_be32(out, static_cast<uint32_t>(entry.offset));
            append_be32(out, static_cast<uint32_t>(entry.size));
            append_be32(out, entry.align);
        }
    }
    return out;
}

bytes make_universal(bool wide, const std::vector<slice_part> &slices,
                     std::vector<slice_entry> *p_entries) {
    std::vector<slice_entry> entries;
    // The first slice can start only after the magic, the count and all entries. Two narrow slices
    // with align 4 give 8 + 40 = 48; if the first holds 10 bytes it ends at 58, and the second
    // starts at 64.
    uint64_t end = 8 + slices.size() * (wide ? 32 : 20);
    for (const slice_part &slice : slices) {
        const uint64_t offset = align_up(end, slice.align);
        entries.push_back(
            {slice.cpu_type, slice.cpu_subtype, offset, slice.content.size(), slice.align, 0});
        end = offset + slice.content.size();
    }
    bytes file = universal_table(wide, static_cast<uint32_t>(slices.size()), entries);
    for (size_t i = 0; i < slices.size(); ++i) {
        put_at(file, entries[i].offset, slices[i].content);
    }
    file.resize(end, 0);
    if (p_entries != nullptr) {
        *p_entries = entries;
    }
    return file;
}

// Bytes already present in the range are overwritten, and the file never shrinks.
void put_at(bytes &file, uint64_t offset, const bytes &data) {
    if (file.size() < offset + data.size()) {
        file.resize(offset + data.size(), 0);
    }
    std::copy(data.begin(), data.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The stated size and the actual payload length are independent, so a test can make them disagree.
bytes small_container(const std::string &compress_type, uint32_t compressed_size,
                      uint32_t sz_payload) {
    container_fields fields;
    fields.compress_type = compress_type;
    fields.uncompressed_size = 64;
    fields.compressed_size = compressed_size;
    fields.filename = "mach_kernel";
    bytes payload(sz_payload);
    for (uint32_t i = 0; i < sz_payload; ++i) {
        payload[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return make_container(fields, payload);
}
