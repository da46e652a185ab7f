// SPDX-License-Identifier: MIT
// The compressed kernel image container ("mach_kernel.prelink"): a 384-byte
// header, every number big-endian, followed at once by the payload, an LZSS
// or an LZVN stream as the header's compression type says.
// The header's layout, its record and their read and write are declared
// in kernpack.h, the library's C interface.
#pragma once

#include <cstdint>

// The header record and its read and write.
#include "kernpack.h"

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
