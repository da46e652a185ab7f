// LZSS decoder and Adler-32.
#include "compression.h"

#include <array>

namespace {

constexpr uint32_t window_mask = N - 1;
// Where the first output byte lands; everything before it starts as spaces.
constexpr uint32_t window_start = N - F;
constexpr uint8_t window_fill = 0x20;

constexpr uint32_t adler_mod = 65521;
// Starting from reduced sums, 5000 bytes of 0xFF leave highHalf at most
// 3,515,803,020, still below 2^32, so reducing once per block is enough.
constexpr uint32_t adler_block = 5000;

}  // namespace

uint32_t decompress_lzss(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen) {
    // Sized like the encoder's window; only positions 0 to N-1 are addressed.
    std::array<uint8_t, N + F - 1> text_buf{};
    for (uint32_t pos = 0; pos < window_start; ++pos) {
        text_buf[pos] = window_fill;
    }
    uint32_t r = window_start;
    uint32_t flags = 0;
    uint32_t in = 0;
    uint32_t out = 0;
    for (;;) {
        flags >>= 1;
        // The high byte counts the flag bits used: once shifted out, the
        // next stream byte is a flag byte.
        if ((flags & 0x100) == 0) {
            if (in == srclen) {
                break;
            }
            flags = src[in++] | 0xFF00u;
        }
        if (flags & 1) {
            if (in == srclen || out == dstlen) {
                break;
            }
            const uint8_t c = src[in++];
            dst[out++] = c;
            text_buf[r] = c;
            r = (r + 1) & window_mask;
            continue;
        }
        if (in == srclen) {
            break;
        }
        uint32_t i = src[in++];
        if (in == srclen) {
            break;
        }
        uint32_t j = src[in++];
        i |= (j & 0xF0) << 4;
        j = (j & 0x0F) + THRESHOLD;
        // Byte by byte, so a match just behind r repeats what it has written.
        for (uint32_t k = 0; k <= j; ++k) {
            if (out == dstlen) {
                return out;
            }
            const uint8_t c = text_buf[(i + k) & window_mask];
            dst[out++] = c;
            text_buf[r] = c;
            r = (r + 1) & window_mask;
        }
    }
    return out;
}

uint32_t local_adler32(const uint8_t *buffer, uint32_t length) {
    uint32_t lowHalf = 1;
    uint32_t highHalf = 0;
    for (uint32_t cnt = 0; cnt < length; ++cnt) {
        if (cnt % adler_block == 0) {
            lowHalf %= adler_mod;
            highHalf %= adler_mod;
        }
        lowHalf += buffer[cnt];
        highHalf += lowHalf;
    }
    lowHalf %= adler_mod;
    highHalf %= adler_mod;
    return (highHalf << 16) | lowHalf;
}
