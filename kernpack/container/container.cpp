// SPDX-License-Identifier: MIT
// The container header, read and written field by field through the byte
// cursor, so the file's byte order never depends on the host's.
#include "container.h"

#include "byte_cursor.h"

const void *read_prelink_header(const void *p_buf, PRELINK_LZSS_FILE_HEADER *p_hdr) {
    const void *p = p_buf;
    p = read_mem_BE_U32(p, &p_hdr->signature);
    p = read_mem_BE_U32(p, &p_hdr->compress_type);
    p = read_mem_BE_U32(p, &p_hdr->adler32);
    p = read_mem_BE_U32(p, &p_hdr->uncompressed_size);
    p = read_mem_BE_U32(p, &p_hdr->compressed_size);
    p = read_mem_bytes(p, p_hdr->reserved_1, sizeof p_hdr->reserved_1);
    p = read_mem_bytes(p, p_hdr->reserved_2, sizeof p_hdr->reserved_2);
    p = read_mem_bytes(p, p_hdr->filename, sizeof p_hdr->filename);
    return p;
}

void *write_prelink_header(const PRELINK_LZSS_FILE_HEADER *p_hdr, void *p_buf) {
    void *p = p_buf;
    p = write_mem_BE_U32(p_hdr->signature, p);
    p = write_mem_BE_U32(p_hdr->compress_type, p);
    p = write_mem_BE_U32(p_hdr->adler32, p);
    p = write_mem_BE_U32(p_hdr->uncompressed_size, p);
    p = write_mem_BE_U32(p_hdr->compressed_size, p);
    p = write_mem_bytes(p_hdr->reserved_1, p, sizeof p_hdr->reserved_1);
    p = write_mem_bytes(p_hdr->reserved_2, p, sizeof p_hdr->reserved_2);
    p = write_mem_bytes(p_hdr->filename, p, sizeof p_hdr->filename);
    return p;
}
