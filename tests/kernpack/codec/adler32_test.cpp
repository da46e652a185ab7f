// SPDX-License-Identifier: MIT
// local_adler32 against zlib's adler32 over block boundaries and contents
// that push the sums hardest.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "adler32_paths.h"
#include "compression.h"
#include "test_container.h"

namespace {

enum class fill { zeros, all_ff, random, ramp };

std::vector<uint8_t> make_bytes(size_t n, fill kind) {
    std::vector<uint8_t> out(n);
    std::mt19937 rng(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) {
        switch (kind) {
            case fill::zeros:
                out[i] = 0;
                break;
            case fill::all_ff:
                out[i] = 0xFF;
                break;
            case fill::random:
                out[i] = static_cast<uint8_t>(rng());
                break;
            case fill::ramp:
                out[i] = static_cast<uint8_t>(i);
                break;
        }
    }
    return out;
}

TEST(Adler32, MatchesZlibAcrossLengthsAndContents) {
    const size_t lengths[] = {0,    1,     2,     5551,  5552,  4999,     5000,          5001,
                              9999, 10000, 10001, 65521, 65536, 1u << 20, (1u << 22) + 7};
    for (const fill kind : {fill::zeros, fill::all_ff, fill::random, fill::ramp}) {
        for (const size_t n : lengths) {
            const std::vector<uint8_t> buf = make_bytes(n, kind);
            const uint32_t sum = local_adler32(buf.data(), static_cast<uint32_t>(n));
            EXPECT_EQ(sum, reference_adler32(buf))
                << "length " << n << ", fill " << static_cast<int>(kind);
            EXPECT_LT(sum >> 16, 65521u);
            EXPECT_LT(sum & 0xFFFF, 65521u);
        }
    }
}

// Slices that start mid-buffer catch block reductions keyed to the address
// instead of the count.
TEST(Adler32, MatchesZlibOnUnalignedSlices) {
    const std::vector<uint8_t> buf = make_bytes(20011, fill::random);
    for (const size_t start : {1u, 3u, 4999u, 5003u}) {
        const std::vector<uint8_t> slice(buf.begin() + static_cast<long>(start), buf.end());
        EXPECT_EQ(local_adler32(buf.data() + start, static_cast<uint32_t>(slice.size())),
                  reference_adler32(slice))
            << "start " << start;
    }
}

TEST(Adler32, EmptyReadsNothingAndIsOne) {
    EXPECT_EQ(local_adler32(nullptr, 0), 1u);
    EXPECT_EQ(adler32_portable(nullptr, 0), 1u);
    EXPECT_EQ(adler32_vector(nullptr, 0), 1u);
}

using adler_fn = uint32_t (*)(const uint8_t *, uint32_t);

// Lengths on both sides of the 32-byte vector blocks, of the 5536 bytes
// that the vector path sums between reductions and of the 5552 that the
// portable path does, and of their multiples; each from every start offset
// within a vector block, over bytes that push the sums hardest and random
// ones. Each slice ends where its allocation ends, so a read past its end
// shows under the sanitizer, and starts `offset` bytes into it, so the loads
// meet every alignment.
void expect_matches_zlib_near_boundaries(adler_fn sum) {
    const size_t lengths[] = {1,     7,     8,     9,     31,    32,    33,    63,
                              64,    65,    5535,  5536,  5537,  5551,  5552,  5553,
                              11071, 11072, 11073, 11104, 11105, 16608, 16639, 65536 + 17};
    for (const fill kind : {fill::all_ff, fill::random}) {
        const std::vector<uint8_t> buf = make_bytes(65536 + 17 + 33, kind);
        for (const size_t n : lengths) {
            for (size_t offset = 0; offset <= 33; ++offset) {
                const std::vector<uint8_t> slice(buf.begin() + static_cast<long>(offset),
                                                 buf.begin() + static_cast<long>(offset + n));
                const auto p_exact = std::make_unique<uint8_t[]>(offset + n);
                std::copy(slice.begin(), slice.end(), p_exact.get() + offset);
                ASSERT_EQ(sum(p_exact.get() + offset, static_cast<uint32_t>(n)),
                          reference_adler32(slice))
                    << "length " << n << ", offset " << offset << ", fill "
                    << static_cast<int>(kind);
            }
        }
    }
}

TEST(Adler32Paths, PortableMatchesZlibNearBlockBoundaries) {
    expect_matches_zlib_near_boundaries(adler32_portable);
}

TEST(Adler32Paths, VectorMatchesZlibNearBlockBoundaries) {
    if (adler32_vector_available() == 0) {
        GTEST_SKIP()
            << "this processor has no vector path; adler32_vector is the portable one here";
    }
    expect_matches_zlib_near_boundaries(adler32_vector);
}

// `length` bytes whose two sums are both 65520, the largest a reduction
// leaves: bytes 0 to 2 are searched and the last two solved for; the filler
// between them brings the first sum to `short_by` below its target.
std::vector<uint8_t> prefix_with_largest_sums(uint32_t length, uint32_t short_by) {
    constexpr uint64_t mod = 65521;
    const uint32_t filler_sum = 65520 - short_by - 1;
    const uint32_t filler_count = length - 5;
    std::vector<uint8_t> buf(length, 0);
    for (uint32_t i = 0; i < filler_count; ++i) {
        buf[3 + i] = static_cast<uint8_t>(filler_sum / filler_count +
                                          (i < filler_sum % filler_count ? 1 : 0));
    }
    const uint32_t base = reference_adler32(buf);
    const uint64_t a_base = base & 0xFFFF;
    const uint64_t b_base = base >> 16;
    // Byte i adds its value to the first sum and (length - i) times it to the
    // second; of the last two, x counts twice in the second and y once.
    for (uint64_t u = 0; u < (1u << 24); ++u) {
        const uint64_t u0 = u & 0xFF, u1 = (u >> 8) & 0xFF, u2 = u >> 16;
        const uint64_t a = (a_base + u0 + u1 + u2) % mod;
        const uint64_t b = (b_base + u0 * length + u1 * (length - 1) + u2 * (length - 2)) % mod;
        const uint64_t x = (a + mod - b) % mod;
        const uint64_t y = (2 * mod + 65520 - a - x) % mod;
        if (x < 256 && y < 256) {
            buf[0] = static_cast<uint8_t>(u0);
            buf[1] = static_cast<uint8_t>(u1);
            buf[2] = static_cast<uint8_t>(u2);
            buf[length - 2] = static_cast<uint8_t>(x);
            buf[length - 1] = static_cast<uint8_t>(y);
            return buf;
        }
    }
    return {};
}

// The sums at their largest where a block might start, then a block's worth
// of 0xFF: the hardest case for the bound on the bytes summed between two
// reductions, whatever block size a path uses near 5552.
TEST(Adler32Paths, NoSumWrapsFromTheLargestSums) {
    for (uint32_t length = 5500; length <= 5600; ++length) {
        std::vector<uint8_t> buf;
        for (uint32_t short_by = 600; buf.empty() && short_by < 700; short_by += 7) {
            buf = prefix_with_largest_sums(length, short_by);
        }
        ASSERT_EQ(buf.size(), length) << "no prefix found";
        ASSERT_EQ(reference_adler32(buf), (65520u << 16) | 65520u);
        buf.resize(length + 5600, 0xFF);
        const uint32_t expected = reference_adler32(buf);
        const auto n = static_cast<uint32_t>(buf.size());
        EXPECT_EQ(adler32_portable(buf.data(), n), expected) << "prefix of " << length;
        EXPECT_EQ(adler32_vector(buf.data(), n), expected) << "prefix of " << length;
    }
}

// local_adler32 itself, whichever path it takes on this host.
TEST(Adler32Paths, LocalAdler32TakesAPathThatMatchesZlib) {
    expect_matches_zlib_near_boundaries(local_adler32);
}

}  // namespace
