// SPDX-License-Identifier: MIT
// The compressed kernel image container ("mach_kernel.prelink"): a 384-byte
// header, every number big-endian, followed at once by the payload, an LZSS
// or an LZVN stream as the header's compression type says.
#pragma once

#include <cstdint>

inline namespace kernpack {

// The container's 384-byte header in host byte order. In the file every
// number is big-endian and the fields follow each other with no gap:
//
//   offset  size  field
//        0     4  signature          "comp" (0x636F6D70)
//        4     4  compress_type      "lzss" (0x6C7A7373) or "lzvn" (0x6C7A766E)
//        8     4  adler32            of the uncompressed image
//       12     4  uncompressed_size
//       16     4  compressed_size    payload length
//       20   108  reserved_1
//      128    72  reserved_2
//      200   184  filename           zero-padded
//      384     -  payload
//
// The record is never read or written as a block: only field by field.
struct PRELINK_LZSS_FILE_HEADER {
    uint32_t signature;
    uint32_t compress_type;
    uint32_t adler32;
    uint32_t uncompressed_size;
    uint32_t compressed_size;
    uint8_t reserved_1[108];
    uint8_t reserved_2[72];
    char filename[184];
};

// Reads the header field by field from the first 384 bytes at `p_buf` and
// returns the position just past them. The caller makes sure the buffer
// holds 384 bytes; nothing beyond them is read.
const void *read_prelink_header(const void *p_buf, PRELINK_LZSS_FILE_HEADER *p_hdr);

// Writes the header field by field, big-endian, into the first 384 bytes at
// `p_buf` and returns the position just past them, where the payload
// begins. The caller makes sure the buffer holds 384 bytes; nothing beyond
// them is written.
void *write_prelink_header(const PRELINK_LZSS_FILE_HEADER *p_hdr, void *p_buf);

constexpr uint32_t prelink_header_size = 384;
constexpr uint32_t prelink_signature = 0x636F6D70;      // "comp"
constexpr uint32_t prelink_compress_type = 0x6C7A7373;  // "lzss"
constexpr uint32_t prelink_compress_type_lzss = prelink_compress_type;
constexpr uint32_t prelink_compress_type_lzvn = 0x6C7A766E;  // "lzvn"

// 1 when `compress_type` is "lzss" or "lzvn", the two payloads a container
// may hold; 0 otherwise.
int is_prelink_compress_type(uint32_t compress_type);

// 1 when the header's signature is "comp" and its compression type one of
// the two; 0 otherwise. The sizes and the checksum are not looked at.
int is_prelink_header(const PRELINK_LZSS_FILE_HEADER &hdr);

// 1 when the `sz_buf` bytes at `p_buf` begin as a container does: "comp",
// then "lzss" or "lzvn"; 0 otherwise, also for fewer than 8 bytes. Reads
// at most the first 8 bytes, so it tells a container from anything else
// without the 384 bytes of a whole header.
int starts_as_prelink(const uint8_t *p_buf, uint64_t sz_buf);

// The header this program's encoder writes for an image of
// `uncompressed_size` bytes, but for the checksum and the payload's size,
// which are left 0: reserved_1 zero, reserved_2 a fixed block, and the name
// "mach_kernel".
PRELINK_LZSS_FILE_HEADER make_prelink_header(uint32_t uncompressed_size);

}  // namespace kernpack
