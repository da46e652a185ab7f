// SPDX-License-Identifier: MIT
#include "test_container.h"

#include <zlib.h>

#include <algorithm>

namespace {

// The name field ends the header exactly: 200 + 184 = 384.
constexpr size_t header_size = 384;
constexpr size_t reserved_2_offset = 128;
constexpr size_t filename_offset = 200;
constexpr size_t filename_size = 184;

// Most significant byte first, whatever the host's order: 0x01020304 is stored as 01 02 03 04.
void put_be32(std::vector<uint8_t> *p_out, uint32_t val) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        p_out->push_back(static_cast<uint8_t>(val >> shift));
    }
}

// A tag takes four bytes in any case: a shorter one is padded with zeros, a longer one is cut.
void put_tag(std::vector<uint8_t> *p_out, const std::string &tag) {
    for (size_t i = 0; i < 4; ++i) {
        p_out->push_back(i < tag.size() ? static_cast<uint8_t>(tag[i]) : 0);
    }
}

}  // namespace

const std::array<uint8_t, 72> device_path_block = {
    0x00, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x06,
    0x00, 0x02, 0x1F, 0x03, 0x01, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x04, 0x01, 0x2A, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x28, 0x40, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7C,
    0x02, 0x00, 0x00, 0x00, 0x00, 0x9F, 0xD1, 0xFD, 0xF5, 0x15, 0x13, 0xE5, 0x48, 0x82, 0x47,
    0x70, 0xC8, 0x96, 0x08, 0x72, 0x93, 0x02, 0x02, 0x7F, 0xFF, 0x04, 0x00,
};

// Field values go in as given, and none is checked against the payload, so a header can contradict
// the data behind it.
std::vector<uint8_t> make_container(const container_fields &fields,
                                    const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> out;
    put_tag(&out, fields.signature);
    put_tag(&out, fields.compress_type);
    put_be32(&out, fields.adler32);
    put_be32(&out, fields.uncompressed_size);
    put_be32(&out, fields.compressed_size);
    // The five fields so far take 20 bytes; this fills bytes 20 to 383. It must come before the
    // copies below, which overwrite existing bytes at fixed offsets.
    out.resize(header_size, fields.reserved_fill);
    // At most 72 bytes, since 128 + 72 = 200 is where the name field starts.
    std::copy_n(fields.reserved_2.begin(), std::min<size_t>(fields.reserved_2.size(), 72),
                out.begin() + reserved_2_offset);
    // An empty name leaves the fill bytes in the field. Any other name clears the field first, and
    // one of 184 bytes or more leaves no terminating zero.
    if (!fields.filename.empty()) {
        std::fill_n(out.begin() + filename_offset, filename_size, 0);
        std::copy_n(fields.filename.begin(), std::min(fields.filename.size(), filename_size),
                    out.begin() + filename_offset);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> literal_stream(const std::vector<uint8_t> &image) {
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < image.size(); i += 8) {
        const size_t n = image.size() - i < 8 ? image.size() - i : 8;
        // One flag bit per literal, lowest first. Ten image bytes become 0xFF with eight literals,
        // then 0x03 with two: 12 bytes in all. The clear bits of a short last group are harmless
        // because the input ends before the decoder can read a match for them.
        stream.push_back(static_cast<uint8_t>((1u << n) - 1));
        stream.insert(stream.end(), image.begin() + static_cast<long>(i),
                      image.begin() + static_cast<long>(i + n));
    }
    return stream;
}

std::vector<uint8_t> honest_container(const std::vector<uint8_t> &image) {
    const std::vector<uint8_t> stream = literal_stream(image);
    container_fields fields;
    // The checksum and uncompressed size describe the image, the compressed size the encoded
    // stream.
    fields.adler32 = reference_adler32(image);
    fields.uncompressed_size = static_cast<uint32_t>(image.size());
    fields.compressed_size = static_cast<uint32_t>(stream.size());
    return make_container(fields, stream);
}

const std::vector<uint8_t> lzvn_end_of_stream = {0x06, 0, 0, 0, 0, 0, 0, 0};

// Runs of 16 to 271 bytes take two opcode bytes, 0xE0 and the length minus 16; shorter ones put
// the length in the low four bits. An image of 276 bytes gives E0 FF with 271 literals, then E5
// with five. A length of zero cannot occur, which matters because 0xE0 alone would announce the
// two-byte form.
std::vector<uint8_t> lzvn_literal_stream(const std::vector<uint8_t> &image) {
    constexpr size_t most_large = 271;
    constexpr size_t least_large = 16;
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < image.size();) {
        const size_t n = std::min(image.size() - i, most_large);
        if (n >= least_large) {
            stream.push_back(0xE0);
            stream.push_back(static_cast<uint8_t>(n - least_large));
        } else {
            stream.push_back(static_cast<uint8_t>(0xE0 | n));
        }
        stream.insert(stream.end(), image.begin() + static_cast<long>(i),
                      image.begin() + static_cast<long>(i + n));
        i += n;
    }
    stream.insert(stream.end(), lzvn_end_of_stream.begin(), lzvn_end_of_stream.end());
    return stream;
}

std::vector<uint8_t> honest_lzvn_container(const std::vector<uint8_t> &image,
                                           const std::vector<uint8_t> &stream) {
    // An empty stream selects the literal encoding. A given one is used unchanged, so it must
    // decode to image for the header to be true.
    const std::vector<uint8_t> payload = stream.empty() ? lzvn_literal_stream(image) : stream;
    container_fields fields;
    fields.compress_type = "lzvn";
    fields.adler32 = reference_adler32(image);
    fields.uncompressed_size = static_cast<uint32_t>(image.size());
    fields.compressed_size = static_cast<uint32_t>(payload.size());
    return make_container(fields, payload);
}

// Each group is 17 bytes: a zero flag byte, then eight matches at window position 0 with length 15
// + 3 = 18. It expands to 8 * 18 = 144 spaces, because the window starts out with spaces there and
// each match writes only more of them.
std::vector<uint8_t> space_match_stream(uint32_t groups) {
    std::vector<uint8_t> stream;
    for (uint32_t g = 0; g < groups; ++g) {
        stream.push_back(0x00);
        for (int item = 0; item < 8; ++item) {
            stream.push_back(0x00);
            stream.push_back(0x0F);
        }
    }
    return stream;
}

uint32_t reference_adler32(const std::vector<uint8_t> &bytes) {
    // The inner call, given Z_NULL, returns the initial value 1, which is also the result for
    // empty input.
    return static_cast<uint32_t>(
        adler32(adler32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}
