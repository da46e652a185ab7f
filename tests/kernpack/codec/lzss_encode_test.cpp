// SPDX-License-Identifier: MIT
// The LZSS encoder: the exact streams of known inputs, the output capacity,
// and round trips over many sizes and shapes, each checked against the plain
// reference coder kept in the test tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "compression.h"
#include "reference_lzss.h"

namespace {

using bytes = std::vector<uint8_t>;
using encoder_fn = uint8_t *(*)(uint8_t *, uint32_t, const uint8_t *, uint32_t);
using decoder_fn = uint32_t (*)(uint8_t *, uint32_t, const uint8_t *, uint32_t);

struct named_encoder {
    const char *name;
    encoder_fn encode;
};

struct named_decoder {
    const char *name;
    decoder_fn decode;
};

const std::array<named_encoder, 2> encoders = {{
    {"compress_lzss", compress_lzss},
    {"reference_compress_lzss", reference_compress_lzss},
}};

const std::array<named_decoder, 2> decoders = {{
    {"decompress_lzss", decompress_lzss},
    {"reference_decompress_lzss", reference_decompress_lzss},
}};

constexpr size_t guard_size = 64;
constexpr uint8_t guard_byte = 0xA5;

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

bytes repeat(char c, size_t n) { return bytes(n, static_cast<uint8_t>(c)); }

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

uint32_t all_literal_size(size_t n) {
    return static_cast<uint32_t>(compress_bound(static_cast<uint32_t>(n)));
}

// The input sits in a block of exactly its size, so a read past its end
// shows under the sanitizer.
std::unique_ptr<uint8_t[]> exact_copy(const bytes &b) {
    auto p_copy = std::make_unique<uint8_t[]>(b.size());
    std::copy(b.begin(), b.end(), p_copy.get());
    return p_copy;
}

struct raw_run {
    bool is_null;
    size_t end;  // offset of the returned position; 0 when null
    bytes dst;   // capacity plus guard, as the call left it
};

raw_run encode_into(encoder_fn encode, const bytes &input, uint32_t capacity, uint8_t fill) {
    raw_run run{true, 0, bytes(capacity + guard_size, fill)};
    const auto p_src = exact_copy(input);
    const uint8_t *p_end =
        encode(run.dst.data(), capacity, p_src.get(), static_cast<uint32_t>(input.size()));
    if (p_end != nullptr) {
        run.is_null = false;
        EXPECT_GE(p_end, run.dst.data());
        EXPECT_LE(p_end, run.dst.data() + capacity);
        run.end = static_cast<size_t>(p_end - run.dst.data());
    }
    return run;
}

// What a call wrote, told apart from what it left alone by running it twice
// over two different fillings: a byte written holds the same value in both.
struct write_trace {
    bool is_null;
    size_t end;
    bytes written;       // the longest written prefix of dst
    size_t first_stray;  // a written byte behind that prefix, or dst size
};

write_trace trace_writes(encoder_fn encode, const bytes &input, uint32_t capacity) {
    const raw_run a = encode_into(encode, input, capacity, 0xA5);
    const raw_run b = encode_into(encode, input, capacity, 0x5A);
    EXPECT_EQ(a.is_null, b.is_null) << "same input, different outcome";
    EXPECT_EQ(a.end, b.end) << "same input, different length";
    size_t prefix = 0;
    while (prefix < a.dst.size() && a.dst[prefix] == b.dst[prefix]) {
        ++prefix;
    }
    size_t stray = prefix;
    while (stray < a.dst.size() && a.dst[stray] != b.dst[stray]) {
        ++stray;
    }
    return {a.is_null, a.end, bytes(a.dst.begin(), a.dst.begin() + static_cast<long>(prefix)),
            stray};
}

// Checks that a call wrote exactly `expected` at the start of dst and nothing
// else, and that its result is null or the end of those bytes as asked.
void expect_writes(const write_trace &t, bool expect_null, const bytes &expected,
                   uint32_t capacity) {
    EXPECT_EQ(t.is_null, expect_null);
    if (!t.is_null) {
        EXPECT_EQ(t.end, expected.size()) << "returned position is not the end of the stream";
    }
    EXPECT_EQ(t.written, expected);
    EXPECT_EQ(t.first_stray, capacity + guard_size) << "byte written at offset " << t.first_stray;
}

// Decodes into room for the expected bytes plus a guard, so that any extra
// output counts too.
bytes decode_with(decoder_fn decode, const bytes &stream, size_t expected_size) {
    const uint32_t capacity = static_cast<uint32_t>(expected_size + guard_size);
    bytes dst(capacity, guard_byte);
    const auto p_src = exact_copy(stream);
    const uint32_t count =
        decode(dst.data(), capacity, p_src.get(), static_cast<uint32_t>(stream.size()));
    dst.resize(count);
    return dst;
}

void expect_decodes_to(const bytes &stream, const bytes &input) {
    for (const named_decoder &d : decoders) {
        SCOPED_TRACE(d.name);
        const bytes out = decode_with(d.decode, stream, input.size());
        ASSERT_EQ(out.size(), input.size());
        EXPECT_TRUE(out == input) << "decoded bytes differ from the input";
    }
}

// ---------------------------------------------------------------------------
// Known inputs and their exact streams.

struct example_case {
    const char *name;
    bytes input;
    uint32_t capacity;
    bool is_null;
    bytes stream;  // the stream, or what must have been written before a null
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const example_case &c, std::ostream *p_os) { *p_os << c.name; }

class EncoderExamples : public ::testing::TestWithParam<example_case> {};

TEST_P(EncoderExamples, WritesExactlyTheKnownStream) {
    const example_case &c = GetParam();
    for (const named_encoder &e : encoders) {
        SCOPED_TRACE(e.name);
        expect_writes(trace_writes(e.encode, c.input, c.capacity), c.is_null, c.stream, c.capacity);
    }
    if (!c.is_null) {
        expect_decodes_to(c.stream, c.input);
    }
}

const bytes spaced_x =
    concat({repeat(' ', 7), text("x"), repeat(' ', 7), text("x"), repeat(' ', 5)});

INSTANTIATE_TEST_SUITE_P(
    Streams, EncoderExamples,
    ::testing::Values(
        example_case{"empty_input_writes_nothing", {}, 100, true, {}},
        example_case{"one_byte", text("a"), 100, false, {0x01, 'a'}},
        example_case{"two_bytes", text("ab"), 100, false, {0x03, 'a', 'b'}},
        example_case{"three_bytes", text("abc"), 100, false, {0x07, 'a', 'b', 'c'}},
        // The match is held to the 17 bytes left.
        example_case{"run_of_18", repeat('a', 18), 100, false, {0x01, 'a', 0xEE, 0xFE}},
        example_case{"run_of_19", repeat('a', 19), 100, false, {0x01, 'a', 0xEE, 0xFF}},
        // Two bytes left after a full match do not pay for a match.
        example_case{"run_of_21", repeat('a', 21), 100, false, {0x0D, 'a', 0xEE, 0xFF, 'a', 'a'}},
        example_case{"run_of_40",
                     repeat('a', 40),
                     100,
                     false,
                     {0x01, 'a', 0xEE, 0xFF, 0x00, 0x0F, 0x04, 0x00}},
        example_case{"spaces_18", repeat(' ', 18), 100, false, {0x00, 0xDC, 0xFF}},
        example_case{"spaces_25", repeat(' ', 25), 100, false, {0x00, 0xDC, 0xFF, 0xF5, 0xF4}},
        example_case{"spaces_30_match_crosses_window_end",
                     repeat(' ', 30),
                     100,
                     false,
                     {0x00, 0xDC, 0xFF, 0xFA, 0xF9}},
        // Copy entries still zero kept 4094 and 4095 from replacing 4093.
        example_case{"spaces_33", repeat(' ', 33), 100, false, {0x00, 0xDC, 0xFF, 0xFD, 0xFC}},
        example_case{
            "abc_repeated", text("abcabcabcabc"), 100, false, {0x07, 'a', 'b', 'c', 0xEE, 0xF6}},
        example_case{"nine_literals_two_groups",
                     text("abcdefghi"),
                     100,
                     false,
                     {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x01, 'i'}},
        example_case{"two_byte_period",
                     text("ABABABABABABABABABAB"),
                     100,
                     false,
                     {0x03, 'A', 'B', 0xEE, 0xFF}},
        example_case{
            "hello_world_twice",
            text("hello world hello world "),
            100,
            false,
            {0xFF, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 0x07, 'r', 'l', 'd', 0xED, 0xFA}},
        // The first node met on the way down wins among equal matches.
        example_case{"spaces_around_x", spaced_x, 100, false, {0x02, 0xED, 0xF4, 'x', 0xEE, 0xFA}},
        example_case{"capacity_fits_exactly", text("abc"), 4, false, {0x07, 'a', 'b', 'c'}},
        example_case{"capacity_one_short", text("abc"), 3, true, {0x07, 'a', 'b'}},
        example_case{"capacity_zero", text("a"), 0, true, {}},
        example_case{"second_group_does_not_fit",
                     text("abcdefghi"),
                     10,
                     true,
                     {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x01}},
        example_case{"second_group_fits",
                     text("abcdefghi"),
                     11,
                     false,
                     {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x01, 'i'}},
        // A full group is written once and no empty group follows it.
        example_case{"one_full_group",
                     text("abcdefgh"),
                     100,
                     false,
                     {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
        example_case{"one_full_group_exact_room",
                     text("abcdefgh"),
                     9,
                     false,
                     {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
        example_case{"one_full_group_one_short",
                     text("abcdefgh"),
                     8,
                     true,
                     {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}}),
    [](const ::testing::TestParamInfo<example_case> &info) {
        return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Inputs of many shapes and sizes.

enum class shape { random, runs, text, counters, zeros, spaces, echo, mix };

struct shape_name {
    shape kind;
    const char *name;
};

const std::array<shape_name, 8> shapes = {{
    {shape::random, "random"},
    {shape::runs, "runs"},
    {shape::text, "text"},
    {shape::counters, "counters"},
    {shape::zeros, "zeros"},
    {shape::spaces, "spaces"},
    {shape::echo, "echo"},
    {shape::mix, "mix"},
}};

const char *name_of(shape kind) {
    for (const shape_name &s : shapes) {
        if (s.kind == kind) {
            return s.name;
        }
    }
    return "?";
}

// Names the shape in failure messages instead of dumping its bytes.
void PrintTo(shape kind, std::ostream *p_os) { *p_os << name_of(kind); }

void append_random(bytes &out, size_t n, std::mt19937 &rng) {
    for (size_t i = 0; i < n; ++i) {
        out.push_back(static_cast<uint8_t>(rng()));
    }
}

// Runs of one byte, short and long, so that full matches and the cap at the
// input's end both occur.
void append_runs(bytes &out, size_t n, std::mt19937 &rng) {
    while (out.size() < n) {
        const uint8_t value = static_cast<uint8_t>(rng() % 4 == 0 ? ' ' : rng());
        const size_t run = 1 + rng() % (rng() % 2 == 0 ? 20 : 300);
        out.insert(out.end(), run, value);
    }
}

void append_text(bytes &out, size_t n, std::mt19937 &rng) {
    static const std::array<const char *, 12> words = {"the",    "kernel", "image", "is",
                                                       "packed", "into",   "a",     "window",
                                                       "of",     "spaces", "and",   "bytes"};
    while (out.size() < n) {
        const std::string word = words[rng() % words.size()];
        out.insert(out.end(), word.begin(), word.end());
        out.push_back(rng() % 9 == 0 ? '\n' : ' ');
    }
}

// 0, 1, 2, ... as big-endian 4-byte values: many strings that share their
// first bytes and arrive in increasing order, so the trees grow deep.
void append_counters(bytes &out, size_t n) {
    for (uint32_t counter = 0; out.size() < n; ++counter) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<uint8_t>(counter >> shift));
        }
    }
}

// A random block repeated at a distance just inside the window.
void append_echo(bytes &out, size_t n, std::mt19937 &rng) {
    constexpr size_t period = 4070;
    const size_t start = out.size();
    append_random(out, std::min(n, period), rng);
    while (out.size() < start + n) {
        out.push_back(out[out.size() - period]);
    }
}

void append_shape(bytes &out, shape kind, size_t n, std::mt19937 &rng) {
    const size_t target = out.size() + n;
    bytes part;
    switch (kind) {
        case shape::random:
            append_random(part, n, rng);
            break;
        case shape::runs:
            append_runs(part, n, rng);
            break;
        case shape::text:
            append_text(part, n, rng);
            break;
        case shape::counters:
            append_counters(part, n);
            break;
        case shape::zeros:
            part.assign(n, 0x00);
            break;
        case shape::spaces:
            part.assign(n, ' ');
            break;
        case shape::echo:
            append_echo(part, n, rng);
            break;
        case shape::mix:
            while (part.size() < n) {
                const shape piece = shapes[rng() % (shapes.size() - 1)].kind;
                append_shape(part, piece, 1 + rng() % 700, rng);
            }
            break;
    }
    out.insert(out.end(), part.begin(), part.end());
    out.resize(target);
}

bytes make_input(shape kind, size_t n) {
    std::mt19937 rng(static_cast<uint32_t>(n * 8 + static_cast<size_t>(kind)) ^ 0x6b70u);
    bytes out;
    append_shape(out, kind, n, rng);
    return out;
}

// Around the lookahead length, around the window size and its copy entries,
// and long enough for the positions to wrap the window many times.
std::vector<size_t> round_trip_sizes() {
    std::vector<size_t> sizes;
    for (size_t n = 1; n <= 40; ++n) {
        sizes.push_back(n);
    }
    for (const size_t n :
         {4077, 4078, 4095, 4096, 4097, 4113, 4114, 3 * 4096 + 5, 10 * 4096, 100003}) {
        sizes.push_back(n);
    }
    return sizes;
}

class EncoderRoundTrip : public ::testing::TestWithParam<shape> {};

// Encoded with the all-literal capacity, decoded back to the input, and the
// same stream as the reference coder's, byte for byte.
TEST_P(EncoderRoundTrip, DecodesToTheInputAndMatchesTheReference) {
    const shape kind = GetParam();
    for (const size_t n : round_trip_sizes()) {
        SCOPED_TRACE(std::string(name_of(kind)) + ", " + std::to_string(n) + " bytes");
        const bytes input = make_input(kind, n);
        const uint32_t capacity = all_literal_size(n);
        const raw_run product = encode_into(compress_lzss, input, capacity, guard_byte);
        ASSERT_FALSE(product.is_null) << "the all-literal size did not suffice";
        for (size_t i = product.end; i < product.dst.size(); ++i) {
            ASSERT_EQ(product.dst[i], guard_byte) << "written past the stream at offset " << i;
        }
        const bytes stream(product.dst.begin(),
                           product.dst.begin() + static_cast<long>(product.end));
        expect_decodes_to(stream, input);

        const raw_run reference = encode_into(reference_compress_lzss, input, capacity, guard_byte);
        ASSERT_FALSE(reference.is_null);
        const bytes expected(reference.dst.begin(),
                             reference.dst.begin() + static_cast<long>(reference.end));
        ASSERT_EQ(stream.size(), expected.size()) << "stream length differs from the reference";
        for (size_t i = 0; i < stream.size(); ++i) {
            ASSERT_EQ(stream[i], expected[i])
                << "stream differs from the reference at offset " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, EncoderRoundTrip,
                         ::testing::Values(shape::random, shape::runs, shape::text, shape::counters,
                                           shape::zeros, shape::spaces, shape::echo, shape::mix),
                         [](const ::testing::TestParamInfo<shape> &info) {
                             return std::string(name_of(info.param));
                         });

// ---------------------------------------------------------------------------
// Capacity: the stream fits in exactly its own length and no less.

struct capacity_case {
    const char *name;
    bytes input;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const capacity_case &c, std::ostream *p_os) { *p_os << c.name; }

class EncoderCapacity : public ::testing::TestWithParam<capacity_case> {};

// Every capacity for a short stream; for a long one the lengths around its
// end and around a group boundary.
std::vector<uint32_t> capacities_for(uint32_t length) {
    std::vector<uint32_t> out;
    if (length <= 64) {
        for (uint32_t c = 0; c <= length + 1; ++c) {
            out.push_back(c);
        }
        return out;
    }
    for (const uint32_t c :
         {0u, 1u, length / 2, length - 9, length - 8, length - 1, length, length + 1}) {
        out.push_back(c);
    }
    return out;
}

TEST_P(EncoderCapacity, FitsInItsLengthAndLeavesThePrefixWhenShort) {
    const capacity_case &c = GetParam();
    const raw_run full =
        encode_into(reference_compress_lzss, c.input, all_literal_size(c.input.size()), guard_byte);
    ASSERT_FALSE(full.is_null);
    const bytes stream(full.dst.begin(), full.dst.begin() + static_cast<long>(full.end));
    const uint32_t length = static_cast<uint32_t>(stream.size());
    for (const named_encoder &e : encoders) {
        for (const uint32_t capacity : capacities_for(length)) {
            SCOPED_TRACE(std::string(e.name) + ", capacity " + std::to_string(capacity) + " of " +
                         std::to_string(length));
            const bool fits = capacity >= length;
            const bytes expected(stream.begin(), stream.begin() + (fits ? length : capacity));
            expect_writes(trace_writes(e.encode, c.input, capacity), !fits, expected, capacity);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, EncoderCapacity,
    ::testing::Values(capacity_case{"literals_and_a_match", text("hello world hello world ")},
                      capacity_case{"two_groups", text("abcdefghi")},
                      capacity_case{"matches_only_after_a_literal", repeat('a', 40)},
                      capacity_case{"random_100", make_input(shape::random, 100)},
                      capacity_case{"text_5000", make_input(shape::text, 5000)},
                      capacity_case{"mix_20000", make_input(shape::mix, 20000)}),
    [](const ::testing::TestParamInfo<capacity_case> &info) {
        return std::string(info.param.name);
    });

}  // namespace
