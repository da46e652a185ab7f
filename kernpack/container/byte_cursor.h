// SPDX-License-Identifier: MIT
// Byte-cursor helpers that read and write fixed-width values in a stated
// byte order at a position in a memory buffer.
#pragma once

#include <cstdint>

inline namespace kernpack {

// Cursor helpers. Each reads or writes at `p_buf` and returns `p_buf`
// advanced by the number of bytes handled. Values are assembled and split
// byte by byte, so results do not depend on host byte order or alignment.
// They know nothing of the buffer's end: the caller keeps every byte inside
// its buffer. A count of zero or less copies nothing.
const void *read_mem_U8(const void *p_buf, uint8_t *p_ret);
const void *read_mem_bytes(const void *p_buf, void *p_outbuf, int32_t nbytes);
const void *read_mem_LE_U16(const void *p_buf, uint16_t *p_ret);
const void *read_mem_BE_U16(const void *p_buf, uint16_t *p_ret);
const void *read_mem_LE_U32(const void *p_buf, uint32_t *p_ret);
const void *read_mem_BE_U32(const void *p_buf, uint32_t *p_ret);

void *write_mem_U8(uint8_t val, void *p_buf);
void *write_mem_bytes(const void *p_inbuf, void *p_buf, int32_t nbytes);
void *write_mem_BE_U16(uint16_t val, void *p_buf);
void *write_mem_BE_U32(uint32_t val, void *p_buf);
void *write_mem_LE_U16(uint16_t val, void *p_buf);
void *write_mem_LE_U32(uint32_t val, void *p_buf);

}  // namespace kernpack
