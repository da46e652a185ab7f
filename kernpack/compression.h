// LZSS codec of the container's payload, and the Adler-32 checksum.
//
// Stream: groups of one flag byte and up to eight items; flag bit 0 (lowest)
// describes the first item. A set bit is a literal byte; a clear bit is a
// two-byte match: position = b0 | ((b1 & 0xF0) << 4), a 12-bit absolute
// window position, and length = (b1 & 0x0F) + 3. The stream has no end
// marker; it ends where its bytes end.
#pragma once

#include <cstdint>

// Ring window size, longest match, and the length below which a match does
// not pay (a match covers more than THRESHOLD bytes).
constexpr uint32_t N = 4096;
constexpr uint32_t F = 18;
constexpr uint32_t THRESHOLD = 2;

// Decodes `srclen` stream bytes at `src` into `dst` and returns the number of
// bytes written. Every byte sequence is a valid stream. The window starts
// with spaces at positions 0 to 4077 and zeros at 4078 to 4095; the first
// output byte goes to position 4078.
//
// Never writes at or past dst + dstlen and never reads past src + srclen,
// whatever the stream holds; the bytes from the returned count up to dstlen
// are left as they were. Decoding stops silently where the stream ends
// (a match missing its second byte produces nothing) or when the output
// reaches `dstlen` with stream bytes left; either way the count so far is
// returned, and the caller compares it with what it expected.
uint32_t decompress_lzss(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen);

// Encodes the `srcLen` bytes at `src` as a stream into `dst` and returns the
// position just past the last byte written, or null when the input is empty,
// the stream does not fit in `dstlen` bytes or the working state (about
// 78 KiB, taken from the heap for the call) cannot be obtained.
//
// The stream is fully determined by the input: the binary-tree search keeps,
// among the longest matches, the first one met on the way down, and the
// trees start and change in one fixed way. How the search runs (8 bytes
// compared at a time, links selected without a branch or, on trees grown
// into long chains, with a predicted one and several nodes loaded ahead on
// guesses that the real links then confirm) never changes which match it
// finds, so the stream is the same on every host. Every stream written
// decodes with decompress_lzss to exactly the input. An all-literal stream
// is the longest there is, srcLen + ceil(srcLen / 8) bytes, so that capacity
// always suffices.
//
// Never writes at or past dst + dstlen and never reads past src + srcLen.
// After a null result for lack of room the first `dstlen` bytes of the stream
// have been written; they are not usable.
uint8_t *compress_lzss(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srcLen);

// Adler-32 (RFC 1950: initial value 1, modulus 65521) of the `length` bytes
// at `buffer`. A length of 0 reads nothing and yields 1. Takes the vector
// path where the processor has it, the portable one elsewhere; both give
// the same result.
uint32_t local_adler32(const uint8_t *buffer, uint32_t length);

// The two paths of local_adler32, callable apart so that each can be checked
// on any host. adler32_vector_available() is 1 where the processor runs the
// vector path (AVX2 on x86); elsewhere adler32_vector is the portable path.
uint32_t adler32_portable(const uint8_t *buffer, uint32_t length);
int adler32_vector_available();
uint32_t adler32_vector(const uint8_t *buffer, uint32_t length);
