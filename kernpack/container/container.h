// SPDX-License-Identifier: MIT
// The compressed kernel image container ("mach_kernel.prelink"): a 384-byte
// header, every number big-endian, followed at once by the LZSS payload.
// The header's layout, its record and their read and write are declared
// in kernpack.h, the library's C interface.
#pragma once

#include <cstdint>

// The header record and its read and write.
#include "kernpack.h"

constexpr uint32_t prelink_header_size = 384;
constexpr uint32_t prelink_signature = 0x636F6D70;      // "comp"
constexpr uint32_t prelink_compress_type = 0x6C7A7373;  // "lzss"

// The header this program's encoder writes for an image of
// `uncompressed_size` bytes, but for the checksum and the payload's size,
// which are left 0: reserved_1 zero, reserved_2 a fixed block, and the name
// "mach_kernel".
PRELINK_LZSS_FILE_HEADER make_prelink_header(uint32_t uncompressed_size);
