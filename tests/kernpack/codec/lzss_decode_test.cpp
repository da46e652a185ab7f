// SPDX-License-Identifier: MIT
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
#include "reference_lzss.h"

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
    const uint32_t count =
        decompress_lzss(dst.data(), capacity, p_src.get(), static_cast<uint32_t>(stream.size()));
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
        stream_case{"empty", {}, {}}, stream_case{"flag_without_items", {0xFF}, {}},
        stream_case{
            "eight_literals", {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, text("abcdefgh")},
        stream_case{"trailing_flag_byte",
                    {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xFF},
                    text("abcdefgh")},
        stream_case{"match_at_window_start", {0x00, 0x00, 0x0F}, bytes(18, ' ')},
        stream_case{"match_at_last_space_runs_into_own_output", {0x00, 0xED, 0xFF}, bytes(18, ' ')},
        stream_case{"match_overlapping_literal", {0x01, 'Z', 0xEE, 0xF5}, text("ZZZZZZZZZ")},
        stream_case{"match_missing_second_byte", {0x01, 'Z', 0xEE}, text("Z")},
        stream_case{"second_literal_missing", {0x03, 'Z'}, text("Z")},
        stream_case{"match_wraps_window_end", {0x00, 0xDC, 0xFF, 0xFA, 0xF9}, bytes(30, ' ')},
        stream_case{
            "repeat_of_three_literals", {0x07, 'a', 'b', 'c', 0xEE, 0xF6}, text("abcabcabcabc")},
        stream_case{"hello_world_twice",
                    {0xFF, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 0x07, 'r', 'l', 'd', 0xED, 0xFA},
                    text("hello world hello world ")},
        // Positions 4078 and up start as zeros until written.
        stream_case{"unwritten_window_tail", {0x00, 0xEE, 0xF0}, bytes(3, 0x00)},
        stream_case{"cut_before_match", {0x00}, {}},
        stream_case{"cut_inside_second_group",
                    {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x01},
                    text("abcdefgh")},
        stream_case{
            "literal_between_matches", {0x02, 0x00, 0x00, 'x', 0x00, 0x00}, text("   x   ")},
        // Position 4095, then the read position wraps to 0 and 1.
        stream_case{"read_position_wraps", {0x00, 0xFF, 0xF0}, bytes{0x00, ' ', ' '}},
        stream_case{"all_eight_matches",
                    {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                    bytes(24, ' ')}),
    [](const ::testing::TestParamInfo<stream_case> &info) { return std::string(info.param.name); });

// Decoding stops exactly where the stream is cut, whatever byte that is, and
// everything complete before the cut has been produced.
TEST(DecoderTruncation, EveryPrefixDecodesToAPrefix) {
    const bytes stream = {0xFF, 'h', 'e',  'l',  'l',  'o',  ' ',  'w', 'o',  0x07, 'r',
                          'l',  'd', 0xED, 0xFA, 0x02, 0xEE, 0xF2, '!', 0x00, 0x10};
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
    ::testing::Values(
        capacity_case{"zero_capacity_literal", {0x01, 'a'}, 0, 0},
        capacity_case{"zero_capacity_match", {0x00, 0x00, 0x0F}, 0, 0},
        capacity_case{"inside_literal_run", {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, 3, 3},
        capacity_case{"exactly_full", {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, 8, 8},
        capacity_case{"inside_first_match_byte", {0x00, 0x00, 0x0F}, 1, 1},
        capacity_case{"inside_match", {0x00, 0x00, 0x0F}, 17, 17},
        capacity_case{"match_fills_exactly", {0x00, 0x00, 0x0F}, 18, 18},
        capacity_case{"room_to_spare", {0x00, 0x00, 0x0F}, 19, 18},
        capacity_case{"overlapping_match", {0x01, 'Z', 0xEE, 0xF5}, 5, 5},
        capacity_case{"literal_after_full_match", {0x02, 0x00, 0x0F, 'x'}, 18, 18}),
    [](const ::testing::TestParamInfo<capacity_case> &info) {
        return std::string(info.param.name);
    });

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
        stream.insert(stream.end(), image.begin() + static_cast<long>(i),
                      image.begin() + static_cast<long>(i + 8));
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
        const uint32_t count = decompress_lzss(p_dst.get(), capacity, p_src.get(),
                                               static_cast<uint32_t>(stream.size()));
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

namespace {

// Both decoders over the same stream into buffers of `capacity` bytes
// followed by a guard, each starting with the same filler: the count and
// every byte of the buffer, up to capacity and past it, must agree. So
// bytes written past the count, even within the capacity, show too.
::testing::AssertionResult same_as_reference(const bytes &stream, uint32_t capacity) {
    const auto p_src = std::make_unique<uint8_t[]>(stream.size());
    std::copy(stream.begin(), stream.end(), p_src.get());
    const auto srclen = static_cast<uint32_t>(stream.size());
    bytes ours(capacity + guard_size, guard_byte);
    bytes theirs(capacity + guard_size, guard_byte);
    const uint32_t count = decompress_lzss(ours.data(), capacity, p_src.get(), srclen);
    const uint32_t expected =
        reference_decompress_lzss(theirs.data(), capacity, p_src.get(), srclen);
    if (count != expected) {
        return ::testing::AssertionFailure()
               << "count " << count << ", reference " << expected << ", capacity " << capacity
               << ", stream of " << stream.size() << " bytes";
    }
    const auto diff = std::mismatch(ours.begin(), ours.end(), theirs.begin());
    if (diff.first != ours.end()) {
        return ::testing::AssertionFailure()
               << "byte " << (diff.first - ours.begin()) << " differs (count " << count
               << ", capacity " << capacity << ", stream of " << stream.size() << " bytes)";
    }
    return ::testing::AssertionSuccess();
}

// Writes a stream item by item, keeping count of the output so that matches
// can be given as a distance back from the write position.
struct stream_writer {
    bytes stream;
    size_t flag_at = 0;
    int items = 8;
    uint32_t out = 0;
};

void start_item(stream_writer *p_w, bool literal) {
    if (p_w->items == 8) {
        p_w->flag_at = p_w->stream.size();
        p_w->stream.push_back(0);
        p_w->items = 0;
    }
    if (literal) {
        p_w->stream[p_w->flag_at] =
            static_cast<uint8_t>(p_w->stream[p_w->flag_at] | (1u << p_w->items));
    }
    ++p_w->items;
}

void put_literal(stream_writer *p_w, uint8_t c) {
    start_item(p_w, true);
    p_w->stream.push_back(c);
    ++p_w->out;
}

// `dist` 1 to 4096 bytes back from the write position, `len` 3 to 18.
void put_match(stream_writer *p_w, uint32_t dist, uint32_t len) {
    start_item(p_w, false);
    const uint32_t pos = (4078 + p_w->out - dist) & 0xFFF;
    p_w->stream.push_back(static_cast<uint8_t>(pos & 0xFF));
    p_w->stream.push_back(static_cast<uint8_t>(((pos >> 4) & 0xF0) | (len - 3)));
    p_w->out += len;
}

void put_literals(stream_writer *p_w, uint32_t count, uint32_t seed) {
    for (uint32_t i = 0; i < count; ++i) {
        put_literal(p_w, static_cast<uint8_t>((i + seed) * 0x9E + (i >> 3)));
    }
}

// Every distance up to 18 (the matches that read their own output) and a
// few longer ones, with every length: first with few bytes written, so the
// match reaches back into the window's starting content; then after a lap
// of the window; and each both inside a long stream, where the fast loop
// decodes it, and at the stream's end, where the checked tail does.
TEST(DecoderAgainstReference, EveryShortDistanceAndLength) {
    for (const uint32_t before : {0u, 1u, 7u, 17u, 100u, 5000u}) {
        for (uint32_t dist = 1; dist <= 40; dist = dist < 19 ? dist + 1 : dist + 7) {
            for (uint32_t len = 3; len <= 18; ++len) {
                stream_writer w;
                put_literals(&w, before, dist + len);
                put_match(&w, dist, len);
                const uint32_t at_end = w.out;
                EXPECT_TRUE(same_as_reference(w.stream, at_end + 100))
                    << "at the end: " << before << " bytes before, distance " << dist << ", length "
                    << len;
                // The same match again, deep inside a stream that goes on.
                put_literals(&w, 3, len);
                put_match(&w, dist, len);
                put_literals(&w, 200, dist);
                EXPECT_TRUE(same_as_reference(w.stream, w.out + 100))
                    << "inside: " << before << " bytes before, distance " << dist << ", length "
                    << len;
            }
        }
    }
}

// Matches from as far back as the window reaches, with about one window's
// worth of output before them: the source starts before the output's start,
// at it, or just after it.
TEST(DecoderAgainstReference, FarMatchesAroundTheFirstLap) {
    for (uint32_t before = 4070; before <= 4100; ++before) {
        for (const uint32_t dist : {4096u, 4095u, 4090u, 4080u, 4078u, 4077u}) {
            stream_writer w;
            put_literals(&w, before, dist);
            put_match(&w, dist, 18);
            put_match(&w, dist, 5);
            put_literals(&w, 100, 1);
            EXPECT_TRUE(same_as_reference(w.stream, w.out + 50))
                << before << " bytes before, distance " << dist;
        }
    }
}

// The output full at every byte of a region of long and overlapping matches
// in the middle of a long stream: capacity reached mid-match, mid-group, at
// capacity - 1, inside the fast loop's reach and in the tail's.
TEST(DecoderAgainstReference, CapacityAtEveryByteOfMatches) {
    stream_writer w;
    put_literals(&w, 4200, 1);
    for (uint32_t i = 0; i < 40; ++i) {
        put_match(&w, 1 + (i * 5) % 23, 3 + (i * 7) % 16);
        if (i % 3 == 0) {
            put_literal(&w, static_cast<uint8_t>(i));
        }
    }
    put_literals(&w, 300, 2);
    for (uint32_t capacity = 4100; capacity <= w.out + 1; ++capacity) {
        ASSERT_TRUE(same_as_reference(w.stream, capacity));
    }
}

// A stream of random items (half of the matches short and often
// overlapping), cut at every length near its end and into a buffer that
// is full somewhere in its last groups: the stream ends mid-group, mid-match
// and between a match's two bytes, with and without room to spare.
TEST(DecoderAgainstReference, StreamCutAndCapacityNearTheEnds) {
    std::mt19937 rng(7);
    stream_writer w;
    put_literals(&w, 30, 3);
    while (w.stream.size() < 3000) {
        if (rng() % 2 == 0) {
            put_literal(&w, static_cast<uint8_t>(rng()));
        } else {
            const uint32_t dist = rng() % 2 == 0 ? 1 + rng() % 20 : 1 + rng() % 4096;
            put_match(&w, dist, 3 + rng() % 16);
        }
    }
    const uint32_t total = w.out;
    for (size_t cut = w.stream.size() - 90; cut <= w.stream.size(); ++cut) {
        const bytes prefix(w.stream.begin(), w.stream.begin() + static_cast<long>(cut));
        for (const uint32_t capacity :
             {total + 64, total, total - 1, total - 17, total - 150, total - 300}) {
            ASSERT_TRUE(same_as_reference(prefix, capacity)) << "cut at " << cut;
        }
    }
}

// Any bytes are a stream: random ones, some long enough for the fast loop,
// into random capacities, agree with the reference in every byte.
TEST(DecoderAgainstReference, RandomBytesAndCapacities) {
    std::mt19937 rng(20240602);
    for (int round = 0; round < 300; ++round) {
        bytes stream(rng() % 3000);
        for (uint8_t &b : stream) {
            b = static_cast<uint8_t>(rng());
        }
        ASSERT_TRUE(same_as_reference(stream, rng() % 30000)) << "round " << round;
    }
}

}  // namespace
