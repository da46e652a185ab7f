// SPDX-License-Identifier: MIT
// Containers and LZSS streams built by hand for the tests, independent of
// the code under test.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct container_fields {
    std::string signature = "comp";  // the first 4 bytes as stored
    std::string compress_type = "lzss";
    uint32_t adler32 = 1;
    uint32_t uncompressed_size = 0;
    uint32_t compressed_size = 0;
    uint8_t reserved_fill = 0;  // fills reserved_1, reserved_2 and filename
    // When given: the 72 bytes of reserved_2, and the name (zero-padded to
    // its 184 bytes, cut beyond them), in place of the fill.
    std::vector<uint8_t> reserved_2;
    std::string filename;
};

// The block this program's encoder writes at offset 128 of every container.
extern const std::array<uint8_t, 72> device_path_block;

// The 384 header bytes (numbers big-endian) followed by `payload`: every
// container that the tests, the corpus maker and the benchmark's reference
// packer write.
std::vector<uint8_t> make_container(const container_fields &fields,
                                    const std::vector<uint8_t> &payload);

// A stream of literals only: groups of eight behind a 0xFF flag byte.
std::vector<uint8_t> literal_stream(const std::vector<uint8_t> &image);

// The container that describes `image` truthfully, as a literal-only stream.
std::vector<uint8_t> honest_container(const std::vector<uint8_t> &image);

// An LZVN stream of literals only: large literal instructions (E0 n, 16 to
// 271 bytes) and a small one (E1 to EF) for the rest, then the end-of-stream
// instruction (06 and seven zeros).
std::vector<uint8_t> lzvn_literal_stream(const std::vector<uint8_t> &image);

// The end-of-stream instruction of an LZVN stream.
extern const std::vector<uint8_t> lzvn_end_of_stream;

// The "lzvn" container that describes `image` truthfully, its payload
// `stream` (lzvn_literal_stream(image) when empty).
std::vector<uint8_t> honest_lzvn_container(const std::vector<uint8_t> &image,
                                           const std::vector<uint8_t> &stream = {});

// A stream of `groups` groups of eight 18-byte matches into the initial
// spaces: 144 spaces per 17 stream bytes.
std::vector<uint8_t> space_match_stream(uint32_t groups);

// zlib's Adler-32, the reference.
uint32_t reference_adler32(const std::vector<uint8_t> &bytes);
