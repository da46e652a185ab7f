// SPDX-License-Identifier: MIT
// The compressed kernel image container ("mach_kernel.prelink"): a 384-byte
// header, every number big-endian, followed at once by the LZSS payload.
//
//   offset  size  field
//        0     4  signature          "comp"
//        4     4  compress_type      "lzss"
//        8     4  adler32            of the uncompressed image
//       12     4  uncompressed_size
//       16     4  compressed_size    payload length
//       20   108  reserved_1
//      128    72  reserved_2
//      200   184  filename           zero-padded
//      384     -  payload
#pragma once

#include <array>
#include <cstdint>

constexpr uint32_t prelink_header_size = 384;
constexpr uint32_t prelink_signature = 0x636F6D70;      // "comp"
constexpr uint32_t prelink_compress_type = 0x6C7A7373;  // "lzss"

// Host-order copy of the header; it never goes to or from a file as a block.
struct PRELINK_LZSS_FILE_HEADER {
    uint32_t signature;
    uint32_t compress_type;
    uint32_t adler32;
    uint32_t uncompressed_size;
    uint32_t compressed_size;
    std::array<uint8_t, 108> reserved_1;
    std::array<uint8_t, 72> reserved_2;
    std::array<char, 184> filename;
};

// Reads the header field by field from the first 384 bytes at `p_buf`
// (which must hold them) and returns the cursor just past it.
const void *read_prelink_header(const void *p_buf, PRELINK_LZSS_FILE_HEADER *p_hdr);

// Writes the header field by field, big-endian, into the first 384 bytes at
// `p_buf` (which must hold them) and returns the cursor just past it, where
// the payload begins.
void *write_prelink_header(const PRELINK_LZSS_FILE_HEADER *p_hdr, void *p_buf);
