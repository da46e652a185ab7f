// local_adler32 against zlib's adler32 over block boundaries and contents
// that push the sums hardest.
#include <gtest/gtest.h>

#include <cstdint>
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
}

}  // namespace
