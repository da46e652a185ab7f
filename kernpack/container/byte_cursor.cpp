// SPDX-License-Identifier: MIT
// Byte-cursor helpers: every multi-byte value is assembled from, or split
// into, single bytes with shifts, so no memory is reinterpreted as a wider
// type and the host's byte order never shows.
#include "byte_cursor.h"

#include <cstring>

// Moves integers and raw byte runs between a buffer and host variables. Each function returns the
// position just past what it handled, and feeding that into the next call is how a caller walks a
// record; no state is kept between calls. Both one-byte forms go through the run copiers, while
// the 16- and 32-bit forms index their bytes directly.
inline namespace kernpack {

namespace {

const uint8_t *as_bytes(const void *p_buf) { return static_cast<const uint8_t *>(p_buf); }
uint8_t *as_bytes(void *p_buf) { return static_cast<uint8_t *>(p_buf); }

}  // namespace

const void *read_mem_bytes(const void *p_buf, void *p_outbuf, int32_t nbytes) {
    // Must come before the cast below: a count of -1 turned into size_t would ask memcpy for
    // almost the whole address space.
    if (nbytes <= 0) {
        return p_buf;
    }
    std::memcpy(p_outbuf, p_buf, static_cast<size_t>(nbytes));
    return as_bytes(p_buf) + nbytes;
}

const void *read_mem_U8(const void *p_buf, uint8_t *p_ret) {
    return read_mem_bytes(p_buf, p_ret, 1);
}

const void *read_mem_LE_U16(const void *p_buf, uint16_t *p_ret) {
    const uint8_t *p = as_bytes(p_buf);
    *p_ret = static_cast<uint16_t>(p[0] | (p[1] << 8));
    return p + 2;
}

// The high byte comes first: bytes 12 34 give 0x1234, where the LE reader gives 0x3412.
const void *read_mem_BE_U16(const void *p_buf, uint16_t *p_ret) {
    const uint8_t *p = as_bytes(p_buf);
    *p_ret = static_cast<uint16_t>((p[0] << 8) | p[1]);
    return p + 2;
}

const void *read_mem_LE_U32(const void *p_buf, uint32_t *p_ret) {
    // Each byte is widened to uint32_t before its shift; left as a promoted int, a byte of 0x80 or
    // more shifted by 24 would reach the sign bit.
    const uint8_t *p = as_bytes(p_buf);
    *p_ret = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
             (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return p + 4;
}

const void *read_mem_BE_U32(const void *p_buf, uint32_t *p_ret) {
    const uint8_t *p = as_bytes(p_buf);
    *p_ret = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
             (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
    return p + 4;
}

// The source comes first here, the reverse of memcpy, and only the destination cursor advances.
// The two ranges must not overlap.
void *write_mem_bytes(const void *p_inbuf, void *p_buf, int32_t nbytes) {
    if (nbytes <= 0) {
        return p_buf;
    }
    std::memcpy(p_buf, p_inbuf, static_cast<size_t>(nbytes));
    return as_bytes(p_buf) + nbytes;
}

void *write_mem_U8(uint8_t val, void *p_buf) {
    const uint8_t copy = val;
    return write_mem_bytes(&copy, p_buf, 1);
}

void *write_mem_BE_U16(uint16_t val, void *p_buf) {
    uint8_t *p = as_bytes(p_buf);
    p[0] = static_cast<uint8_t>(val >> 8);
    p[1] = static_cast<uint8_t>(val);
    return p + 2;
}

void *write_mem_BE_U32(uint32_t val, void *p_buf) {
    uint8_t *p = as_bytes(p_buf);
    // Each cast keeps the low 8 bits of the shifted value, so 384 (0x00000180) is stored as 00 00
    // 01 80.
    p[0] = static_cast<uint8_t>(val >> 24);
    p[1] = static_cast<uint8_t>(val >> 16);
    p[2] = static_cast<uint8_t>(val >> 8);
    p[3] = static_cast<uint8_t>(val);
    return p + 4;
}

void *write_mem_LE_U16(uint16_t val, void *p_buf) {
    uint8_t *p = as_bytes(p_buf);
    p[0] = static_cast<uint8_t>(val);
    p[1] = static_cast<uint8_t>(val >> 8);
    return p + 2;
}

void *write_mem_LE_U32(uint32_t val, void *p_buf) {
    uint8_t *p = as_bytes(p_buf);
    p[0] = static_cast<uint8_t>(val);
    p[1] = static_cast<uint8_t>(val >> 8);
    p[2] = static_cast<uint8_t>(val >> 16);
    p[3] = static_cast<uint8_t>(val >> 24);
    return p + 4;
}

}  // namespace kernpack
