// SPDX-License-Identifier: MIT
// Adler-32 with an AVX2 path chosen at run time on x86 and a portable path
// on every host.
#include "codec.h"

#include "adler32_paths.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

inline namespace kernpack {

namespace {

constexpr uint32_t adler_mod = 65521;

// The largest count of bytes after which, starting from reduced sums, the
// second sum still fits in 32 bits: 255 n (n + 1) / 2 + (n + 1) 65520 < 2^32.
constexpr uint32_t adler_nmax = 5552;

// Adds `len` bytes (at most adler_nmax) to the sums, without reducing them.
void adler32_add_bytes(const uint8_t *p, uint32_t len, uint32_t *p_low, uint32_t *p_high) {
    uint32_t low = *p_low;
    uint32_t high = *p_high;
    for (; len >= 8; len -= 8, p += 8) {
        for (uint32_t i = 0; i < 8; ++i) {
            low += p[i];
            high += low;
        }
    }
    for (; len > 0; --len, ++p) {
        low += *p;
        high += low;
    }
    *p_low = low;
    *p_high = high;
}

#if defined(__x86_64__) || defined(__i386__)

// Whole 32-byte blocks summed between two reductions: 173 * 32 = 5536, the
// largest multiple of 32 within adler_nmax.
constexpr uint32_t adler_avx2_blocks = adler_nmax / 32;

__attribute__((target("avx2"))) uint32_t sum_lanes(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// Over m blocks of 32 bytes, the first sum gains the bytes' total; the
// second gains 32 m times the old first sum, plus 32 times the sum, over the
// blocks, of the totals of the blocks before each one, plus each byte
// weighted by 32 less its place in its block.
__attribute__((target("avx2"))) uint32_t adler32_avx2(const uint8_t *buffer, uint32_t length) {
    const __m256i weights =
        _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                         13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    uint32_t low = 1;
    uint32_t high = 0;
    while (length >= 32) {
        uint32_t blocks = length / 32;
        if (blocks > adler_avx2_blocks) {
            blocks = adler_avx2_blocks;
        }
        length -= blocks * 32;
        __m256i v_low = zero;
        __m256i v_before = zero;
        __m256i v_weighted = zero;
        for (uint32_t i = 0; i < blocks; ++i, buffer += 32) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(buffer));
            v_before = _mm256_add_epi32(v_before, v_low);
            v_low = _mm256_add_epi32(v_low, _mm256_sad_epu8(bytes, zero));
            v_weighted = _mm256_add_epi32(
                v_weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
        }
        high += low * blocks * 32 + 32 * sum_lanes(v_before) + sum_lanes(v_weighted);
        low += sum_lanes(v_low);
        low %= adler_mod;
        high %= adler_mod;
    }
    adler32_add_bytes(buffer, length, &low, &high);
    return ((high % adler_mod) << 16) | (low % adler_mod);
}

#endif

}  // namespace

uint32_t adler32_portable(const uint8_t *buffer, uint32_t length) {
    uint32_t low = 1;
    uint32_t high = 0;
    while (length > 0) {
        const uint32_t len = length < adler_nmax ? length : adler_nmax;
        adler32_add_bytes(buffer, len, &low, &high);
        buffer += len;
        length -= len;
        low %= adler_mod;
        high %= adler_mod;
    }
    return (high << 16) | low;
}

int adler32_vector_available() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2") ? 1 : 0;
#else
    return 0;
#endif
}

uint32_t adler32_vector(const uint8_t *buffer, uint32_t length) {
#if defined(__x86_64__) || defined(__i386__)
    if (adler32_vector_available()) {
        return adler32_avx2(buffer, length);
    }
#endif
    return adler32_portable(buffer, length);
}

uint32_t local_adler32(const uint8_t *buffer, uint32_t length) {
    return adler32_vector(buffer, length);
}

}  // namespace kernpack
