// SPDX-License-Identifier: MIT
// The codec's entry points over byte buffers: the LZSS decoder and encoder,
// on one thread and on several, and the Adler-32 checksum. libkernpack's
// public calls (kernpack.h) are built on them.
//
// Every function may be called from several threads at once on different
// buffers.
#pragma once

#include <cstdint>

inline namespace kernpack {

// Decodes `srclen` stream bytes at `src` into `dst` and returns the number
// of bytes written. Every byte sequence is a valid stream.
//
// Never writes at or past dst + dstlen and never reads past src + srclen,
// whatever the stream holds; the bytes from the returned count up to dstlen
// are left as they were. Decoding stops silently where the stream ends (a
// match missing its second byte produces nothing) or when the output
// reaches `dstlen` with stream bytes left; either way the count so far is
// returned, and the caller compares it with what it expected.
uint32_t decompress_lzss(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen);

// The number of bytes the `srclen` stream bytes at `src` decode to, counted
// from the items alone without decoding (a match missing its second byte
// counts nothing), in 64 bits.
uint64_t lzss_decoded_size(const uint8_t *src, uint32_t srclen);

// Encodes the `srclen` bytes at `src` as a stream into `dst` and returns the
// position just past the last byte written, or null when the input is
// empty, the stream does not fit in `dstlen` bytes or the working state
// (about 79 KiB, taken from the heap for the call) cannot be obtained.
//
// The stream is fully determined by the input: among the longest matches
// the binary-tree search keeps the first one met on the way down, and the
// trees start and change in one fixed way, so the stream is the same on
// every host. Every stream written decodes with decompress_lzss to exactly
// the input, and compress_bound(srclen) bytes always suffice.
//
// Never writes at or past dst + dstlen and never reads past src + srclen.
// After a null result for lack of room the first `dstlen` bytes of the
// stream have been written; they are not usable.
uint8_t *compress_lzss(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen);

// The longest stream that compress_lzss writes for `srclen` bytes: all
// literals, a flag byte per eight of them. A match of 3 to 18 bytes always
// takes 2, so no stream is longer. Counted in 64 bits, as it passes 2^32
// for inputs near that size.
uint64_t compress_bound(uint32_t srclen);

// compress_lzss with the work spread over `threads` threads (the calling
// thread is one of them; 0 means one per CPU the process may run on, and
// more than 64 are taken as 64), under the same contract: the result and
// every byte written are those of compress_lzss(dst, dstlen, src, srclen),
// whatever the thread count. When the working memory for that many cannot
// be had, it tries again on half as many, down to one thread, and gives
// null for the lack of memory only when even one thread's state (about
// 79 KiB) cannot be had. Working memory beyond the input and the output is
// at most 8 MiB per thread, whatever the input's size.
uint8_t *compress_lzss_threads(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen,
                               uint32_t threads);

// Adler-32 (RFC 1950: initial value 1, modulus 65521) of the `length` bytes
// at `buffer`. A length of 0 reads nothing and yields 1. Reads nothing past
// buffer + length.
uint32_t local_adler32(const uint8_t *buffer, uint32_t length);

}  // namespace kernpack
