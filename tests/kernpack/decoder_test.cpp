// The LZSS decoder: the stream format, truncation at any byte, and the
// output capacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "compression.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t guard_byte = 0xA5;
constexpr size_t guard_size = 64;

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

// Decodes into `capacity` bytes followed by a guard region, and checks that
// the guard is untouched.
bytes decode(const bytes &stream, uint32_t capacity) {
    bytes dst(capacity + guard_size, guard_byte);
    // An exact-size copy so a read past the end shows under the sanitizer.
    const auto p_src = std::make_unique<uint8_t[]>(stream.size());
    std::copy(stream.begin(), stream.end(), p_src.get());
    const uint32_t count = decompress_lzss(dst.data(), capacity, p_src.get(), static_cast<uint32_t>(stream.size()));
    EXPECT_LE(count, capacity);
    for (size_t i = capacity; i < dst.size(); ++i) {
        EXPECT_EQ(dst[i], guard_byte) << "written past capacity at offset " << i;
    }
    dst.resize(count);
    return dst;
}

struct stream_case {
    const char *name;
    bytes stream;
    bytes output;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const stream_case &c, std::ostream *p_os) { *p_os << c.name; }

class DecoderTable : public ::testing::TestWithParam<stream_case> {};

TEST_P(DecoderTable, DecodesToExpectedBytes) {
    const stream_case &c = GetParam();
    EXPECT_EQ(decode(c.stream, 4096), c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DecoderTable,
    ::testing::Values(
        stream_case{"empty", {}, {}},
        stream_case{"flag_without_items", {0xFF}, {}},
        stream_case{"eight_literals", {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, text("abcdefgh")},
        stream_case{"trailing_flag_byte", {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xFF}, text("abcdefgh")},
        stream_case{"match_at_window_start", {0x00, 0x00, 0x0F}, bytes(18, ' ')},
        stream_case{"match_at_last_space_runs_into_own_output", {0x00, 0xED, 0xFF}, bytes(18, ' ')},
        stream_case{"match_overlapping_literal", {0x01, 'Z', 0xEE, 0xF5}, text("ZZZZZZZZZ")},
        stream_case{"match_missing_second_byte", {0x01, 'Z', 0xEE}, text("Z")},
        stream_case{"second_literal_missing", {0x03, 'Z'}, text("Z")},
        stream_case{"match_wraps_window_end", {0x00, 0xDC, 0xFF, 0xFA, 0xF9}, bytes(30, ' ')},
        stream_case{"repeat_of_three_literals", {0x07, 'a', 'b', 'c', 0xEE, 0xF6}, text("abcabcabcabc")},
        stream_case{"hello_world_twice",
                    {0xFF, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 0x07, 'r', 'l', 'd', 0xED, 0xFA},
                    text("hello world hello world ")},
        // Positions 4078 and up start as zeros until written.
        stream_case{"unwritten_window_tail", {0x00, 0xEE, 0xF0}, bytes(3, 0x00)},
        stream_case{"cut_before_match", {0x00}, {}},
        stream_case{"cut_inside_second_group", {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x01}, text("abcdefgh")},
        stream_case{"literal_between_matches", {0x02, 0x00, 0x00, 'x', 0x00, 0x00}, text("   x   ")},
        // Position 4095, then the read position wraps to 0 and 1.
        stream_case{"read_position_wraps", {0x00, 0xFF, 0xF0}, bytes{0x00, ' ', ' '}},
        stream_case{"all_eight_matches", {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, bytes(24, ' ')}),
    [](const ::testing::TestParamInfo<stream_case> &info) { return std::string(info.param.name); });

// Decoding stops exactly where the stream is cut, whatever byte that is, and
// everything complete before the cut has been produced.
TEST(DecoderTruncation, EveryPrefixDecodesToAPrefix) {
    const bytes stream = {0xFF, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 0x07, 'r', 'l', 'd', 0xED, 0xFA,
                          0x02, 0xEE, 0xF2, '!', 0x00, 0x10};
    const bytes full = decode(stream, 4096);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        const bytes prefix(stream.begin(), stream.begin() + static_cast<long>(cut));
        const bytes out = decode(prefix, 4096);
        ASSERT_LE(out.size(), full.size()) << "cut at " << cut;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), full.begin())) << "cut at " << cut;
    }
}

struct capacity_case {
    const char *name;
    bytes stream;
    uint32_t capacity;
    size_t expected_count;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const capacity_case &c, std::ostream *p_os) { *p_os << c.name; }

class DecoderCapacity : public ::testing::TestWithParam<capacity_case> {};

TEST_P(DecoderCapacity, StopsAtCapacity) {
    const capacity_case &c = GetParam();
    const bytes out = decode(c.stream, c.capacity);
    EXPECT_EQ(out.size(), c.expected_count);
    const bytes uncapped = decode(c.stream, 4096);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), uncapped.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, DecoderCapacity,
    ::testing::Values(capacity_case{"zero_capacity_literal", {0x01, 'a'}, 0, 0},
                      capacity_case{"zero_capacity_match", {0x00, 0x00, 0x0F}, 0, 0},
                      capacity_case{"inside_literal_run", {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, 3, 3},
                      capacity_case{"exactly_full", {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, 8, 8},
                      capacity_case{"inside_first_match_byte", {0x00, 0x00, 0x0F}, 1, 1},
                      capacity_case{"inside_match", {0x00, 0x00, 0x0F}, 17, 17},
                      capacity_case{"match_fills_exactly", {0x00, 0x00, 0x0F}, 18, 18},
                      capacity_case{"room_to_spare", {0x00, 0x00, 0x0F}, 19, 18},
                      capacity_case{"overlapping_match", {0x01, 'Z', 0xEE, 0xF5}, 5, 5},
                      capacity_case{"literal_after_full_match", {0x02, 0x00, 0x0F, 'x'}, 18, 18}),
    [](const ::testing::TestParamInfo<capacity_case> &info) { return std::string(info.param.name); });

// Literals past the first lap of the window, then matches that read them
// back: window positions are output offsets plus 4078, modulo 4096.
TEST(DecoderWindow, MatchesReadBackAfterTheWindowWraps) {
    bytes image(5000);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    }
    bytes stream;
    for (size_t i = 0; i < image.size(); i += 8) {
        stream.push_back(0xFF);
        stream.insert(stream.end(), image.begin() + static_cast<long>(i), image.begin() + static_cast<long>(i + 8));
    }
    bytes expected = image;
    stream.push_back(0x00);
    for (const size_t from : {4990u, 1000u, 4095u, 3000u, 4500u, 1100u, 4999u, 2048u}) {
        const uint32_t pos = (4078 + from) & 0xFFF;
        stream.push_back(static_cast<uint8_t>(pos & 0xFF));
        stream.push_back(static_cast<uint8_t>(((pos >> 4) & 0xF0) | (18 - 3)));
        // The copy runs one byte at a time, so it can read what it appends.
        for (size_t k = 0; k < 18; ++k) {
            ASSERT_GE(from + k + 4096, expected.size()) << "offset no longer in the window";
            expected.push_back(expected[from + k]);
        }
    }
    EXPECT_EQ(decode(stream, 8000), expected);
}

// Hostile streams into buffers of exact size: never out of bounds (the
// sanitizer build checks every access), never more than the capacity.
TEST(DecoderHostile, RandomStreamsStayInBounds) {
    std::mt19937 rng(20240601);
    for (int round = 0; round < 500; ++round) {
        bytes stream(rng() % 300);
        for (uint8_t &b : stream) {
            b = static_cast<uint8_t>(rng());
        }
        const uint32_t capacity = rng() % 2000;
        const auto p_dst = std::make_unique<uint8_t[]>(capacity);
        const auto p_src = std::make_unique<uint8_t[]>(stream.size());
        std::copy(stream.begin(), stream.end(), p_src.get());
        const uint32_t count =
            decompress_lzss(p_dst.get(), capacity, p_src.get(), static_cast<uint32_t>(stream.size()));
        EXPECT_LE(count, capacity);
    }
}

// A stream expanding 8.5 times its size fills any capacity exactly.
TEST(DecoderCapacity, ExpandingStreamReturnsTheCapacity) {
    bytes stream;
    for (int g = 0; g < 100; ++g) {
        stream.push_back(0x00);
        for (int item = 0; item < 8; ++item) {
            stream.push_back(0x00);
            stream.push_back(0x0F);
        }
    }
    for (const uint32_t capacity : {0u, 1u, 143u, 144u, 145u, 9999u, 14400u}) {
        EXPECT_EQ(decode(stream, capacity).size(), capacity) << "capacity " << capacity;
    }
    EXPECT_EQ(decode(stream, 20000).size(), 14400u);
}

}  // namespace
