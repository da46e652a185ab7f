// local_adler32 against zlib's adler32 over block boundaries and contents
// that push the sums hardest.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compression.h"
#include "test_container.h"

namespace {

enum class fill { zeros, all_ff, random, ramp };

std::vector<uint8_t> make_bytes(size_t n, fill kind) {
    std::vector<uint8_t> out(n);
    std::mt19937 rng(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) {
        switch (kind) {
        case fill::zeros: out[i] = 0; break;
        case fill::all_ff: out[i] = 0xFF; break;
        case fill::random: out[i] = static_cast<uint8_t>(rng()); break;
        case fill::ramp: out[i] = static_cast<uint8_t>(i); break;
        }
    }
    return out;
}

TEST(Adler32, MatchesZlibAcrossLengthsAndContents) {
    const size_t lengths[] = {0, 1, 2, 5551, 5552, 4999, 5000, 5001, 9999, 10000, 10001, 65521, 65536,
                              1u << 20, (1u << 22) + 7};
    for (const fill kind : {fill::zeros, fill::all_ff, fill::random, fill::ramp}) {
        for (const size_t n : lengths) {
            const std::vector<uint8_t> buf = make_bytes(n, kind);
            const uint32_t sum = local_adler32(buf.data(), static_cast<uint32_t>(n));
            EXPECT_EQ(sum, reference_adler32(buf)) << "length " << n << ", fill " << static_cast<int>(kind);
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
        EXPECT_EQ(local_adler32(buf.data() + start, static_cast<uint32_t>(slice.size())), reference_adler32(slice))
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
    const size_t lengths[] = {1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 5535, 5536, 5537, 5551, 5552, 5553,
                              11071, 11072, 11073, 11104, 11105, 16608, 16639, 65536 + 17};
    for (const fill kind : {fill::all_ff, fill::random}) {
        const std::vector<uint8_t> buf = make_bytes(65536 + 17 + 33, kind);
        for (const size_t n : lengths) {
            for (size_t offset = 0; offset <= 33; ++offset) {
                const std::vector<uint8_t> slice(buf.begin() + static_cast<long>(offset),
                                                 buf.begin() + static_cast<long>(offset + n));
                const auto p_exact = std::make_unique<uint8_t[]>(offset + n);
                std::copy(slice.begin(), slice.end(), p_exact.get() + offset);
                ASSERT_EQ(sum(p_exact.get() + offset, static_cast<uint32_t>(n)), reference_adler32(slice))
                    << "length " << n << ", offset " << offset << ", fill " << static_cast<int>(kind);
            }
        }
    }
}

TEST(Adler32Paths, PortableMatchesZlibNearBlockBoundaries) { expect_matches_zlib_near_boundaries(adler32_portable); }

TEST(Adler32Paths, VectorMatchesZlibNearBlockBoundaries) {
    if (adler32_vector_available() == 0) {
        GTEST_SKIP() << "this processor has no vector path; adler32_vector is the portable one here";
    }
    expect_matches_zlib_near_boundaries(adler32_vector);
}

// local_adler32 itself, whichever path it takes on this host.
TEST(Adler32Paths, LocalAdler32TakesAPathThatMatchesZlib) { expect_matches_zlib_near_boundaries(local_adler32); }

}  // namespace
