/* SPDX-License-Identifier: MIT */
/*
 * libkernpack: the codec of compressed prelinked kernel images
 * ("mach_kernel.prelink") and their 384-byte container header, over byte
 * buffers. It opens no file, prints nothing and never ends the process.
 *
 * The payload is an LZSS stream: groups of one flag byte and up to eight
 * items; flag bit 0 (lowest) describes the first item. A set bit is a
 * literal byte; a clear bit is a two-byte match: position = b0 |
 * ((b1 & 0xF0) << 4), a 12-bit absolute position in a 4096-byte window, and
 * length = (b1 & 0x0F) + 3. The window starts as spaces at positions 0 to
 * 4077 and zeros at 4078 to 4095, and the first output byte lands at 4078.
 * The stream has no end marker; it ends where its bytes end.
 *
 * Every function may be called from several threads at once on different
 * buffers.
 */
#ifndef KERNPACK_H
#define KERNPACK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Decodes `srclen` stream bytes at `src` into `dst` and returns the number
 * of bytes written. Every byte sequence is a valid stream.
 *
 * Never writes at or past dst + dstlen and never reads past src + srclen,
 * whatever the stream holds; the bytes from the returned count up to dstlen
 * are left as they were. Decoding stops silently where the stream ends (a
 * match missing its second byte produces nothing) or when the output
 * reaches `dstlen` with stream bytes left; either way the count so far is
 * returned, and the caller compares it with what it expected.
 */
uint32_t decompress_lzss(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen);

/*
 * Encodes the `srclen` bytes at `src` as a stream into `dst` and returns the
 * position just past the last byte written, or null when the input is
 * empty, the stream does not fit in `dstlen` bytes or the working state
 * (about 79 KiB, taken from the heap for the call) cannot be obtained.
 *
 * The stream is fully determined by the input: among the longest matches
 * the binary-tree search keeps the first one met on the way down, and the
 * trees start and change in one fixed way, so the stream is the same on
 * every host. Every stream written decodes with decompress_lzss to exactly
 * the input, and compress_bound(srclen) bytes always suffice.
 *
 * Never writes at or past dst + dstlen and never reads past src + srclen.
 * After a null result for lack of room the first `dstlen` bytes of the
 * stream have been written; they are not usable.
 */
uint8_t *compress_lzss(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen);

/*
 * The longest stream that compress_lzss writes for `srclen` bytes: all
 * literals, a flag byte per eight of them. A match of 3 to 18 bytes always
 * takes 2, so no stream is longer. Counted in 64 bits, as it passes 2^32
 * for inputs near that size.
 */
uint64_t compress_bound(uint32_t srclen);

/*
 * compress_lzss with the work spread over `threads` threads (the calling
 * thread is one of them; 0 means one per CPU the process may run on, and
 * more than 64 are taken as 64), under the same contract: the result and
 * every byte written are those of compress_lzss(dst, dstlen, src, srclen),
 * whatever the thread count. When the working memory for that many cannot
 * be had, it tries again on half as many, down to one thread, and gives
 * null for the lack of memory only when even one thread's state (about
 * 79 KiB) cannot be had. Working memory beyond the input and the output is at most 8 MiB
 * per thread, whatever the input's size.
 */
uint8_t *compress_lzss_threads(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen,
                               uint32_t threads);

/*
 * Adler-32 (RFC 1950: initial value 1, modulus 65521) of the `length` bytes
 * at `buffer`. A length of 0 reads nothing and yields 1. Reads nothing past
 * buffer + length.
 */
uint32_t local_adler32(const uint8_t *buffer, uint32_t length);

/*
 * The container's 384-byte header in host byte order. In the file every
 * number is big-endian and the fields follow each other with no gap:
 *
 *   offset  size  field
 *        0     4  signature          "comp" (0x636F6D70)
 *        4     4  compress_type      "lzss" (0x6C7A7373)
 *        8     4  adler32            of the uncompressed image
 *       12     4  uncompressed_size
 *       16     4  compressed_size    payload length
 *       20   108  reserved_1
 *      128    72  reserved_2
 *      200   184  filename           zero-padded
 *      384     -  payload, the LZSS stream
 *
 * The record is never read or written as a block: only field by field.
 */
typedef struct PRELINK_LZSS_FILE_HEADER {
    uint32_t signature;
    uint32_t compress_type;
    uint32_t adler32;
    uint32_t uncompressed_size;
    uint32_t compressed_size;
    uint8_t reserved_1[108];
    uint8_t reserved_2[72];
    char filename[184];
} PRELINK_LZSS_FILE_HEADER;

/*
 * Reads the header field by field from the first 384 bytes at `p_buf` and
 * returns the position just past them. The caller makes sure the buffer
 * holds 384 bytes; nothing beyond them is read.
 */
const void *read_prelink_header(const void *p_buf, PRELINK_LZSS_FILE_HEADER *p_hdr);

/*
 * Writes the header field by field, big-endian, into the first 384 bytes at
 * `p_buf` and returns the position just past them, where the payload
 * begins. The caller makes sure the buffer holds 384 bytes; nothing beyond
 * them is written.
 */
void *write_prelink_header(const PRELINK_LZSS_FILE_HEADER *p_hdr, void *p_buf);

#ifdef __cplusplus
}
#endif

#endif
