// SPDX-License-Identifier: MIT
// The product's encoder and decoder against the plain reference coder, byte
// for byte, on generated inputs that the fast paths find hardest: long
// chains in the trees (rising and falling counters), many matches of equal
// length to choose from (small alphabets, spaces and zeros like the window's
// starting content), blocks that come back just inside or outside the
// window, and inputs of a megabyte that wrap the window hundreds of times.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "compression.h"
#include "input_shapes.h"
#include "reference_lzss.h"

namespace {

// Falling 4-byte counters: long left chains, and deletions of nodes that
// have left children.
void counters_down_be32(bytes &out, size_t n, std::mt19937 &rng) {
    const size_t end = out.size() + n;
    for (uint32_t v = 0xFFFFFFFFu - rng() % 100000; out.size() < end; --v) {
        for (int shift = 24; shift >= 0 && out.size() < end; shift -= 8) {
            out.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
}

// 2-byte counters: the window holds whole runs of strings that share their
// first bytes and differ only further on.
void counters_be16(bytes &out, size_t n, std::mt19937 &rng) {
    const size_t end = out.size() + n;
    for (uint16_t v = static_cast<uint16_t>(rng()); out.size() < end; ++v) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        if (out.size() < end) {
            out.push_back(static_cast<uint8_t>(v));
        }
    }
}

// Two symbols, one of them the window's pre-filled space: almost every
// position has many earlier ones with a match of the same length, so only
// the tie-break decides which one is sent.
void spaces_and_x(bytes &out, size_t n, std::mt19937 &rng) {
    for (size_t i = 0; i < n; ++i) {
        out.push_back(rng() % 4 == 0 ? 'x' : ' ');
    }
}

// Long runs of one byte broken by single different bytes: full 18-byte
// matches that replace nodes, next to matches that stop short.
void runs_with_breaks(bytes &out, size_t n, std::mt19937 &rng) {
    const size_t end = out.size() + n;
    while (out.size() < end) {
        const size_t run = std::min<size_t>(end - out.size(), 1 + rng() % 60);
        out.insert(out.end(), run, static_cast<uint8_t>(rng() % 3));
        if (out.size() < end) {
            out.push_back(static_cast<uint8_t>(rng()));
        }
    }
}

// A random block that comes back at a distance just inside, at and just
// beyond what the trees still hold (4078 positions) and the window (4096).
void echo_near_window(bytes &out, size_t n, std::mt19937 &rng) {
    static constexpr std::array<size_t, 8> distances = {4070, 4077, 4078, 4079,
                                                        4095, 4096, 4097, 4113};
    const size_t end = out.size() + n;
    const size_t distance = distances[rng() % distances.size()];
    random_bytes(out, std::min(n, distance), rng);
    while (out.size() < end) {
        // Now and then a changed byte, so the echo is not one endless match.
        const uint8_t c = out[out.size() - distance];
        out.push_back(rng() % 500 == 0 ? static_cast<uint8_t>(c ^ 1) : c);
    }
}

// Records of a fixed layout with a slowly rising field, like the tables of
// a binary image: mostly long matches, with the choice among equal ones
// left to the trees.
void records(bytes &out, size_t n, std::mt19937 &rng) {
    const size_t end = out.size() + n;
    for (uint32_t id = 0; out.size() < end; ++id) {
        const std::array<uint8_t, 16> record = {0x7F,
                                                0x00,
                                                0x00,
                                                0x00,
                                                static_cast<uint8_t>(id >> 8),
                                                static_cast<uint8_t>(id),
                                                0x00,
                                                0x00,
                                                static_cast<uint8_t>(rng() % 3),
                                                0x00,
                                                0x10,
                                                0x00,
                                                0x00,
                                                0x00,
                                                0x00,
                                                static_cast<uint8_t>(id & 7)};
        for (const uint8_t b : record) {
            if (out.size() < end) {
                out.push_back(b);
            }
        }
    }
}
// Rising 4-byte counters that jump up or down every few hundred values:
// each run grows a chain beside the trees of the runs before, so a new
// string lies above every node, below every node or between them, and the
// greatest and least nodes leave the window while strings still arrive on
// their side.
void counters_with_jumps(bytes &out, size_t n, std::mt19937 &rng) {
    const size_t end = out.size() + n;
    uint32_t v = rng();
    while (out.size() < end) {
        for (uint32_t run = 50 + rng() % 900; run != 0 && out.size() < end; --run, ++v) {
            for (int shift = 24; shift >= 0 && out.size() < end; shift -= 8) {
                out.push_back(static_cast<uint8_t>(v >> shift));
            }
        }
        v += rng() % 2 == 0 ? rng() % 5000 : 0u - rng() % 5000;
    }
}

struct shape {
    const char *name;
    generator append;
};

const std::array<shape, 11> shapes = {{
    {"random", random_bytes},
    {"counters_be32", counters_be32},
    {"counters_down_be32", counters_down_be32},
    {"counters_with_jumps", counters_with_jumps},
    {"counters_be16", counters_be16},
    {"spaces_and_x", spaces_and_x},
    {"zeros_and_spaces", zeros_and_spaces},
    {"four_symbols", four_symbols},
    {"runs_with_breaks", runs_with_breaks},
    {"echo_near_window", echo_near_window},
    {"records", records},
}};

// Pieces of every shape one after the other, so the trees built by one
// shape meet the strings of the next.
void mix(bytes &out, size_t n, std::mt19937 &rng) {
    const size_t end = out.size() + n;
    while (out.size() < end) {
        const size_t piece = std::min<size_t>(end - out.size(), 1 + rng() % 9000);
        shapes[rng() % shapes.size()].append(out, piece, rng);
    }
}

struct differential_case {
    const char *name;
    generator append;
    std::vector<size_t> sizes;
};

// Names the case in test listings instead of dumping its sizes.
void PrintTo(const differential_case &c, std::ostream *p_os) { *p_os << c.name; }

// Around the lookahead (18), a group's worth of items, the 4078 positions
// the trees hold, the window and its copy entries, and several wraps.
const std::vector<size_t> boundary_sizes = {17,   18,   19,   35,   36,   144,  145,  4077, 4078,
                                            4079, 4095, 4096, 4097, 4113, 4114, 8191, 8192, 8210};

// A megabyte wraps the window 256 times; the counters stay smaller because
// the plain coder walks their chains one node at a time.
constexpr size_t big = (1u << 20) + 5;
constexpr size_t chain_size = 64 * 1024 + 3;

std::vector<size_t> with(std::vector<size_t> sizes, std::initializer_list<size_t> more) {
    sizes.insert(sizes.end(), more.begin(), more.end());
    return sizes;
}

const std::vector<differential_case> cases = {
    {"random", random_bytes, with(boundary_sizes, {big})},
    {"counters_be32", counters_be32, with(boundary_sizes, {chain_size})},
    {"counters_down_be32", counters_down_be32, with(boundary_sizes, {chain_size})},
    {"counters_with_jumps", counters_with_jumps, with(boundary_sizes, {chain_size})},
    {"counters_be16", counters_be16, with(boundary_sizes, {big / 4})},
    {"spaces_and_x", spaces_and_x, with(boundary_sizes, {big})},
    {"zeros_and_spaces", zeros_and_spaces, with(boundary_sizes, {big})},
    {"four_symbols", four_symbols, with(boundary_sizes, {big})},
    {"runs_with_breaks", runs_with_breaks, with(boundary_sizes, {big})},
    {"echo_near_window", echo_near_window, with(boundary_sizes, {65536 + 7, big})},
    {"records", records, with(boundary_sizes, {big / 4})},
    {"mix", mix, {50000, 200003, big}},
};

bytes make_input(const differential_case &c, size_t n) {
    std::mt19937 rng(static_cast<uint32_t>(n * 31 + std::string(c.name).size()) ^ 0x51f7u);
    bytes out;
    out.reserve(n);
    c.append(out, n, rng);
    return out;
}

uint32_t all_literal_size(size_t n) {
    return static_cast<uint32_t>(compress_bound(static_cast<uint32_t>(n)));
}

// The input sits in a block of exactly its size, so a read past its end
// shows under the sanitizer.
std::unique_ptr<uint8_t[]> exact_copy(const bytes &b) {
    auto p_copy = std::make_unique<uint8_t[]>(std::max<size_t>(b.size(), 1));
    std::copy(b.begin(), b.end(), p_copy.get());
    return p_copy;
}

struct encoded {
    bool is_null;
    bytes written;  // the whole capacity as the call left it, when null
};

encoded encode(uint8_t *(*encoder)(uint8_t *, uint32_t, const uint8_t *, uint32_t),
               const bytes &input, uint32_t capacity) {
    const auto p_src = exact_copy(input);
    auto p_dst = std::make_unique<uint8_t[]>(std::max<uint32_t>(capacity, 1));
    std::fill(p_dst.get(), p_dst.get() + capacity, 0xA5);
    const uint8_t *p_end =
        encoder(p_dst.get(), capacity, p_src.get(), static_cast<uint32_t>(input.size()));
    const size_t length = p_end == nullptr ? capacity : static_cast<size_t>(p_end - p_dst.get());
    return {p_end == nullptr, bytes(p_dst.get(), p_dst.get() + length)};
}

bytes decode(uint32_t (*decoder)(uint8_t *, uint32_t, const uint8_t *, uint32_t),
             const bytes &stream, size_t expected_size) {
    const auto p_src = exact_copy(stream);
    bytes out(expected_size + 64);
    const uint32_t count = decoder(out.data(), static_cast<uint32_t>(out.size()), p_src.get(),
                                   static_cast<uint32_t>(stream.size()));
    out.resize(count);
    return out;
}

// Where two byte strings first differ, for a message that can be read.
std::string first_difference(const bytes &got, const bytes &want) {
    const auto [p_got, p_want] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return "lengths " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
           ", first difference at offset " + std::to_string(p_got - got.begin());
}

class CodecDifferential : public ::testing::TestWithParam<differential_case> {};

TEST_P(CodecDifferential, EncodersAgreeAndBothDecodersRestoreTheInput) {
    const differential_case &c = GetParam();
    for (const size_t n : c.sizes) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " bytes");
        const bytes input = make_input(c, n);
        ASSERT_EQ(input.size(), n);
        const uint32_t capacity = all_literal_size(n);

        const encoded want = encode(reference_compress_lzss, input, capacity);
        ASSERT_FALSE(want.is_null);
        const encoded got = encode(compress_lzss, input, capacity);
        ASSERT_FALSE(got.is_null) << "the all-literal size did not suffice";
        ASSERT_TRUE(got.written == want.written) << first_difference(got.written, want.written);

        const bytes by_product = decode(decompress_lzss, got.written, n);
        ASSERT_TRUE(by_product == input)
            << "decompress_lzss: " << first_difference(by_product, input);
        const bytes by_reference = decode(reference_decompress_lzss, got.written, n);
        ASSERT_TRUE(by_reference == input)
            << "reference decoder: " << first_difference(by_reference, input);
    }
}

// Cut short by one byte, and in the middle of a late group: null, with
// exactly the reference stream's first `capacity` bytes written.
TEST_P(CodecDifferential, ShortCapacityLeavesTheReferencePrefix) {
    const differential_case &c = GetParam();
    const size_t n = 40009;
    const bytes input = make_input(c, n);
    const encoded want = encode(reference_compress_lzss, input, all_literal_size(n));
    ASSERT_FALSE(want.is_null);
    const auto length = static_cast<uint32_t>(want.written.size());
    for (const uint32_t capacity : {length - 1, length - length / 7 - 5}) {
        SCOPED_TRACE(std::string(c.name) + ", capacity " + std::to_string(capacity) + " of " +
                     std::to_string(length));
        const encoded got = encode(compress_lzss, input, capacity);
        ASSERT_TRUE(got.is_null);
        const bytes prefix(want.written.begin(), want.written.begin() + capacity);
        ASSERT_TRUE(got.written == prefix) << first_difference(got.written, prefix);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, CodecDifferential, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<differential_case> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
