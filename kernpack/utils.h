// Whole-file load and save, and byte-cursor helpers that read and write
// fixed-width values in a stated byte order.
//
// Nothing here prints; callers report failures themselves.
#pragma once

#include <cstdint>

// Reads the whole file at `fname` into a new heap buffer (release it with
// free()). Returns 1 and stores the buffer and its length through `pp_buf`
// and `p_sz`; returns 0 and stores nothing when the file cannot be opened,
// is a directory, cannot be sized (failed seek or tell, e.g. a pipe), is
// 2 GiB or larger, cannot be allocated or is read short. A FIFO is refused
// at once, without waiting for a writer. A zero-byte file loads as a
// one-byte allocation with length 0.
int load_binary_file(const char *fname, uint8_t **pp_buf, uint32_t *p_sz);

// Writes the `sz` bytes at `p_buf` to `fname`. Returns 1 only when every byte
// reached the file and it was flushed and closed; returns 0 otherwise.
// A regular target (or a new one) is replaced atomically: the bytes go to a
// temporary file in the target's directory, which is renamed over the target
// only after a complete write, so on failure the target stays exactly as it
// was and no temporary file is left. A replaced file keeps its permission
// bits; a new one gets 0666 less the umask. A symbolic link is followed and
// stays a link. An existing target that cannot be opened for writing fails
// unchanged. A target that is neither a regular file nor a directory (a
// device, a FIFO) is written in place and never removed.
int save_binary_file(const char *fname, const uint8_t *p_buf, uint32_t sz);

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
