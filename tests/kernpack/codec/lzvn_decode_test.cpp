// SPDX-License-Identifier: MIT
// The LZVN decoder: every instruction form at its edges, through the fast
// loop and through the checked tail; every reason to stop, with where it
// stopped; a cut at every byte and every output capacity against the plain
// walk of the test support; the streams of the platform's own encoder; and
// random streams against the walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "lzvn.h"
#include "lzvn_builder.h"
#include "lzvn_walk.h"

namespace {

// Test streams are built from instructions or written out as bytes, then run through the decoder
// under test and, in nearly every test, through a plain reference walk; the two must agree on stop
// reason, bytes consumed, bytes produced and output. A builder records the stream together with
// the image it should decode to, so tests on undamaged streams can also check against an answer
// that neither decoder supplied. Padding with no-operation bytes, plus spare output room, steers a
// case into the fast loop; without them it runs in the checked tail. The decode helper adds a
// guard region behind the output, which catches writes past the capacity in every test that uses
// it.
constexpr uint8_t guard_byte = 0xA5;
constexpr size_t guard_size = 64;

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

// Enough no-operation bytes after an instruction that the fast loop, which
// keeps the room for the largest instruction, decodes it rather than the
// tail.
constexpr uint32_t fast_padding = 320;

// One run's counts and stop reason with its output, the common shape in which decoder, walk and
// expected values are compared.
struct decoded {
    lzvn_decode_result result;
    bytes out;  // the first sz_out bytes
};

// Decodes an exact-size copy of the stream (so a read past its end shows
// under the sanitizer) into `capacity` bytes followed by a guard region,
// and checks that the guard is untouched.
decoded decode(const bytes &stream, uint32_t capacity) {
    // The guard starts right at the capacity, so even a one-byte overrun changes a checked byte.
    // The decoder is told only the capacity, never the real size of the buffer.
    bytes dst(capacity + guard_size, guard_byte);
    const auto p_src = std::make_unique<uint8_t[]>(stream.size());
    std::copy(stream.begin(), stream.end(), p_src.get());
    const lzvn_decode_result r =
        decompress_lzvn(dst.data(), capacity, p_src.get(), static_cast<uint32_t>(stream.size()));
    EXPECT_LE(r.sz_out, capacity);
    EXPECT_LE(r.sz_in, stream.size());
    for (size_t i = capacity; i < dst.size(); ++i) {
        EXPECT_EQ(dst[i], guard_byte) << "written past capacity at offset " << i;
    }
    // The clamp matters only when the check on sz_out above has already failed: that check does
    // not end the function, and an oversized count must not carry guard bytes or new zeros into
    // the compared output.
    dst.resize(std::min(r.sz_out, capacity));
    return decoded{r, dst};
}

// Runs the reference with the same capacity and stream as decode, but with neither a guard nor an
// exact-size copy.
decoded walk(const bytes &stream, uint32_t capacity) {
    bytes dst(capacity);
    const lzvn_decode_result r =
        walk_lzvn(dst.data(), capacity, stream.data(), static_cast<uint32_t>(stream.size()));
    dst.resize(r.sz_out);
    return decoded{r, dst};
}

// The stop reasons are compared by name so that a failure prints words. One side is made a
// std::string because two plain character pointers would be compared by address.
void expect_same(const decoded &got, const decoded &want) {
    EXPECT_EQ(lzvn_stop_name(got.result.stop), std::string(lzvn_stop_name(want.result.stop)));
    EXPECT_EQ(got.result.sz_in, want.result.sz_in);
    EXPECT_EQ(got.result.sz_out, want.result.sz_out);
    EXPECT_TRUE(got.out == want.out) << "the output bytes differ";
}

// The stream a case built, ended with the end of stream; with `pad`, the
// no-operation bytes before it put the case's own instructions in the fast
// loop's reach.
bytes finish(lzvn_builder b, bool pad) {
    // The builder came by value, so the padding and the end of stream go into a copy and the
    // caller's image stays as the case built it. The two no-operation opcodes alternate, so both
    // pass through the fast loop.
    for (uint32_t k = 0; pad && k < fast_padding; ++k) {
        put_no_operation(&b, k % 2 == 0 ? 0x0E : 0x16);
    }
    put_end_of_stream(&b);
    return b.stream;
}

// The builder function is a plain pointer, so the lambdas in the table cannot capture anything.
// Each starts from whatever the builder already holds: an empty one in the form tests, the output
// of earlier cases in mixed_stream.
struct form_case {
    const char *name;
    void (*build)(lzvn_builder *p_b);
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const form_case &c, std::ostream *p_os) { *p_os << c.name; }

const bytes abc = text("abc");

// Each form and its edges, after enough output for its distance.
const form_case form_cases[] = {
    {"small_literal_1", [](lzvn_builder *b) { put_small_literal(b, text("x")); }},
    {"small_literal_15", [](lzvn_builder *b) { put_small_literal(b, text("fifteen literal")); }},
    {"large_literal_16", [](lzvn_builder *b) { put_large_literal(b, text("sixteen literals")); }},
    {"large_literal_271", [](lzvn_builder *b) { put_filler(b, 271, 1); }},
    {"small_distance_1_run",
     [](lzvn_builder *b) {
         put_small_literal(b, text("z"));
         put_small_distance(b, {}, 10, 1);
     }},
    {"small_distance_lengths_by_literals",
     [](lzvn_builder *b) {
         put_small_literal(b, text("abcdefghij"));
         // The longest match shrinks by two for each literal carried: 10 with none, 8 with one, 6
         // with two and 4 with three. The lines here take each of those limits, and length 3 with
         // none, one and three literals.
         put_small_distance(b, {}, 3, 10);
         put_small_distance(b, {}, 10, 7);
         put_small_distance(b, text("1"), 8, 9);
         put_small_distance(b, text("12"), 6, 11);
         put_small_distance(b, text("123"), 4, 13);
         put_small_distance(b, text("1"), 3, 2);
         put_small_distance(b, text("123"), 3, 3);
     }},
    {"small_distance_1535",
     [](lzvn_builder *b) {
         put_filler(b, 1535, 2);
         // 1535 is the largest distance tried in this form; the medium form takes over at 1536 in
         // the next distance case.
         put_small_distance(b, {}, 10, 1535);
     }},
    {"small_distance_reaching_the_first_byte",
     [](lzvn_builder *b) {
         put_small_literal(b, abc);
         // Three bytes are out and the instruction brings two literals, so distance 5 lands
         // exactly on the first byte. The distance counts from after the instruction's own
         // literals.
         put_small_distance(b, text("de"), 6, 5);
     }},
    {"medium_distance_1536",
     [](lzvn_builder *b) {
         put_filler(b, 1536, 3);
         put_medium_distance(b, {}, 3, 1536);
     }},
    {"medium_distance_lengths",
     [](lzvn_builder *b) {
         put_filler(b, 2000, 4);
         put_medium_distance(b, {}, 34, 1600);
         put_medium_distance(b, text("q"), 4, 1700);
         put_medium_distance(b, text("qr"), 5, 1800);
         put_medium_distance(b, text("qrs"), 6, 1900);
         put_medium_distance(b, text("qrs"), 34, 2);
     }},
    {"medium_distance_16383",
     [](lzvn_builder *b) {
         put_filler(b, 16383, 5);
         put_medium_distance(b, {}, 33, 16383);
     }},
    {"large_distance_16384",
     [](lzvn_builder *b) {
         put_filler(b, 16384, 6);
         put_large_distance(b, {}, 10, 16384);
     }},
    {"large_distance_65535",
     [](lzvn_builder *b) {
         put_filler(b, 65535, 7);
         // The filler gives just enough output for this distance. The second instruction repeats
         // it after the output has grown, so its source starts later in the image.
         put_large_distance(b, text("xyz"), 4, 65535);
         put_large_distance(b, text("x"), 8, 65535);
     }},
    {"large_distance_short",
     [](lzvn_builder *b) {
         put_small_literal(b, abc);
         // A large-distance instruction may also carry a small distance. Distance 1 makes the six
         // bytes repeat the last literal, 'e'.
         put_large_distance(b, text("de"), 6, 1);
         put_large_distance(b, {}, 3, 5);
     }},
    {"previous_distance_by_literals",
     [](lzvn_builder *b) {
         put_small_literal(b, text("abcdefgh"));
         put_small_distance(b, {}, 3, 8);
         put_previous_distance(b, text("1"), 8, 8);
         put_previous_distance(b, text("12"), 6, 8);
         put_previous_distance(b, text("123"), 4, 8);
         put_previous_distance(b, text("123"), 3, 8);
     }},
    {"previous_distance_kept_across_literals",
     [](lzvn_builder *b) {
         put_filler(b, 2000, 8);
         put_medium_distance(b, {}, 5, 1999);
         put_small_literal(b, text("between"));
         put_large_literal(b, text("and some more between"));
         put_no_operation(b, 0x0E);
         // The distance set by the medium instruction must survive two literal runs and a
         // no-operation, and the small match after the next literal must still use it.
         put_previous_distance(b, text("p"), 8, 1999);
         put_small_literal(b, text("x"));
         put_small_match(b, 15, 1999);
     }},
    {"small_matches",
     [](lzvn_builder *b) {
         put_small_literal(b, text("0123456789"));
         put_small_distance(b, {}, 3, 10);
         put_small_match(b, 1, 10);
         put_small_match(b, 15, 10);
     }},
    {"large_matches",
     [](lzvn_builder *b) {
         put_small_literal(b, text("pattern"));
         put_small_distance(b, {}, 3, 7);
         put_large_match(b, 16, 7);
         put_large_match(b, 271, 7);
     }},
    {"large_match_run_of_one",
     [](lzvn_builder *b) {
         put_small_literal(b, text("r"));
         put_small_distance(b, {}, 3, 1);
         put_large_match(b, 271, 1);
     }},
    {"overlapping_periods",
     [](lzvn_builder *b) {
         put_large_literal(b, text("abcdefghijklmnop"));
         // Every distance here is shorter than the match, so the copy reads bytes it has just
         // written. A block copy wider than the distance would take stale bytes; going through 2
         // to 16 covers each short period, and 16 equals the size of the initial literal.
         for (uint32_t dist = 2; dist <= 16; ++dist) {
             put_medium_distance(b, {}, 34, dist);
             put_large_match(b, 40, dist);
         }
     }},
    {"no_operations",
     [](lzvn_builder *b) {
         put_no_operation(b, 0x0E);
         put_small_literal(b, abc);
         put_no_operation(b, 0x16);
         put_no_operation(b, 0x0E);
         put_small_distance(b, {}, 3, 3);
         put_no_operation(b, 0x16);
     }},
    {"nothing", [](lzvn_builder *) {}},
};

// Turns each table row into a test of its own, so a failure names the form.
class LzvnDecodeForms : public ::testing::TestWithParam<form_case> {};

// Checks the decoder against the builder's image first and the walk against the same image after,
// so an error shared by decoder and walk would still show here.
TEST_P(LzvnDecodeForms, DecodesExactlyToItsImage) {
    for (const bool pad : {false, true}) {
        SCOPED_TRACE(pad ? "fast loop" : "checked tail");
        lzvn_builder b;
        GetParam().build(&b);
        const bytes stream = finish(b, pad);
        const auto size = static_cast<uint32_t>(b.image.size());
        // Room for the fast loop's blocks where it is to run; exact where not.
        const decoded d = decode(stream, pad ? size + 2 * fast_padding : size);
        EXPECT_EQ(lzvn_stop_name(d.result.stop), std::string("end of stream"));
        EXPECT_EQ(d.result.sz_in, stream.size());
        EXPECT_EQ(d.result.sz_out, size);
        EXPECT_TRUE(d.out == b.image) << "the output bytes differ from the image";
        // The walk, the oracle of the other tests, agrees.
        expect_same(walk(stream, size), decoded{{size, d.result.sz_in, d.result.stop}, b.image});
    }
}

// The names become part of the test names, so they have to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Forms, LzvnDecodeForms, ::testing::ValuesIn(form_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LzvnDecode, BytesAfterTheEndOfStreamAreNotRead) {
    lzvn_builder b;
    put_small_literal(&b, abc);
    put_end_of_stream(&b);
    bytes stream = b.stream;
    const auto whole = static_cast<uint32_t>(stream.size());
    // The bytes added are a valid three-byte literal and then an undefined opcode. A decoder that
    // went on would output "abcxyz" and stop for another reason; the right one consumes 12 bytes,
    // 4 for the literal and 8 for the end of stream.
    stream.insert(stream.end(), {0xE3, 'x', 'y', 'z', 0x1E});
    const decoded d = decode(stream, 16);
    EXPECT_EQ(d.result.stop, lzvn_stop::end_of_stream);
    EXPECT_EQ(d.result.sz_in, whole);
    EXPECT_EQ(d.out, abc);
}

// A stream that stops early: why, at which stream byte (the start of the
// instruction it did not carry out) and after how much output.
struct refusal_case {
    const char *name;
    bytes stream;
    lzvn_stop stop;
    uint32_t sz_in;
    uint32_t sz_out;
    bool continues;  // the stream may go on past the bad instruction
};

bytes cat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const bytes lit_abc = {0xE3, 'a', 'b', 'c'};  // 4 stream bytes, 3 out

// Most rows start with lit_abc, which is why 4 in and 3 out recur. Where 0x00 0x03 follows, a
// valid match of 3 at distance 3 brings both counts to 6 before the fault. In the last fixed row,
// the extra literal and the no-operation move the stop to byte 7 with 4 bytes out, and show that
// literals alone set no previous distance.
std::vector<refusal_case> refusal_cases() {
    std::vector<refusal_case> cases = {
        {"empty_stream", {}, lzvn_stop::truncated, 0, 0, false},
        {"no_end_of_stream", lit_abc, lzvn_stop::truncated, 4, 3, false},
        {"end_of_stream_cut", cat(lit_abc, {0x06, 0, 0, 0, 0, 0, 0}), lzvn_stop::truncated, 4, 3,
         false},
        {"small_literal_cut", {0xE5, 'a', 'b', 'c'}, lzvn_stop::truncated, 0, 0, false},
        {"large_literal_without_count", {0xE0}, lzvn_stop::truncated, 0, 0, false},
        {"large_literal_cut", cat({0xE0, 0x00}, bytes(15, 'x')), lzvn_stop::truncated, 0, 0, false},
        {"small_distance_cut", cat(lit_abc, {0x00}), lzvn_stop::truncated, 4, 3, false},
        {"small_distance_literals_cut", cat(lit_abc, {0xC0, 0x03, 'x', 'y'}), lzvn_stop::truncated,
         4, 3, false},
        {"medium_distance_cut", cat(lit_abc, {0xA0, 0x0C}), lzvn_stop::truncated, 4, 3, false},
        {"large_distance_cut", cat(lit_abc, {0x07, 0x03}), lzvn_stop::truncated, 4, 3, false},
        {"previous_distance_literals_cut", cat(lit_abc, {0x00, 0x03, 0xC6, 'x'}),
         lzvn_stop::truncated, 6, 6, false},
        {"large_match_without_count", cat(lit_abc, {0x00, 0x03, 0xF0}), lzvn_stop::truncated, 6, 6,
         false},
        {"small_distance_0", cat(lit_abc, {0x00, 0x00}), lzvn_stop::bad_distance, 4, 3, true},
        {"medium_distance_0", cat(lit_abc, {0xA0, 0x00, 0x00}), lzvn_stop::bad_distance, 4, 3,
         true},
        {"large_distance_0", cat(lit_abc, {0x07, 0x00, 0x00}), lzvn_stop::bad_distance, 4, 3, true},
        {"small_distance_before_the_first_byte", cat(lit_abc, {0x00, 0x04}),
         lzvn_stop::bad_distance, 4, 3, true},
        {"distance_past_the_literals_before_it", cat(lit_abc, {0x40, 0x05, 'd'}),
         lzvn_stop::bad_distance, 4, 3, true},
        {"medium_distance_before_the_first_byte", cat(lit_abc, {0xA0, 0x10, 0x00}),
         lzvn_stop::bad_distance, 4, 3, true},
        {"large_distance_before_the_first_byte", cat(lit_abc, {0x07, 0x04, 0x00}),
         lzvn_stop::bad_distance, 4, 3, true},
        {"distance_with_no_output", {0x00, 0x01}, lzvn_stop::bad_distance, 0, 0, true},
        {"previous_distance_before_any", cat(lit_abc, {0x46, 'd'}), lzvn_stop::bad_distance, 4, 3,
         true},
        {"small_match_before_any", cat(lit_abc, {0xF1}), lzvn_stop::bad_distance, 4, 3, true},
        {"large_match_before_any", cat(lit_abc, {0xF0, 0x00}), lzvn_stop::bad_distance, 4, 3, true},
        {"previous_distance_after_only_literals", cat(lit_abc, {0xE1, 'd', 0x0E, 0x46, 'e'}),
         lzvn_stop::bad_distance, 7, 4, true},
    };
    // Every undefined opcode, at the start and after some output.
    for (uint32_t b = 0; b < 256; ++b) {
        // These are 37 opcodes: five single ones and two blocks of 16. Each gives two cases, so 74
        // rows are added to the fixed ones.
        const bool undefined = b == 0x1E || b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E ||
                               (b >= 0x70 && b <= 0x7F) || (b >= 0xD0 && b <= 0xDF);
        if (undefined) {
            const auto op = static_cast<uint8_t>(b);
            // All opcodes share these two names; the last stream byte in the test's trace tells
            // them apart.
            cases.push_back({"undefined_first", {op}, lzvn_stop::undefined_opcode, 0, 0, true});
            cases.push_back({"undefined_after_output", cat(lit_abc, {op}),
                             lzvn_stop::undefined_opcode, 4, 3, true});
        }
    }
    return cases;
}

TEST(LzvnDecode, StopsWhereAndWhyTheStreamIsBroken) {
    for (const refusal_case &c : refusal_cases()) {
        SCOPED_TRACE(::testing::Message() << c.name << ", last byte 0x" << std::hex
                                          << (c.stream.empty() ? 0 : c.stream.back()));
        for (const bool pad : {false, true}) {
            // Padding a truncated stream would supply the bytes it lacks and turn the fault into
            // something else, so those cases run only as they are.
            if (pad && !c.continues) {
                continue;
            }
            SCOPED_TRACE(pad ? "fast loop" : "checked tail");
            // What follows the bad instruction must not matter.
            lzvn_builder after;
            for (uint32_t k = 0; pad && k < fast_padding; ++k) {
                put_no_operation(&after, 0x0E);
            }
            const bytes stream = cat(c.stream, finish(after, false));
            // Without padding the stream ends right after the bad instruction, with no end of
            // stream to fall back on.
            const bytes &used = pad ? stream : c.stream;
            // 1280 bytes are far more than any case produces, so a full output cannot be the
            // reason for a stop.
            const decoded d = decode(used, 4 * fast_padding);
            EXPECT_EQ(lzvn_stop_name(d.result.stop), std::string(lzvn_stop_name(c.stop)));
            EXPECT_EQ(d.result.sz_in, c.sz_in);
            EXPECT_EQ(d.result.sz_out, c.sz_out);
            expect_same(d, walk(used, 4 * fast_padding));
        }
    }
}

// A stream of every form, long enough that the fast loop runs over most of
// it: the input at every instruction.
lzvn_builder mixed_stream() {
    // The cases are built one after another into one stream. That works because output only grows,
    // so each distance stays in reach, and because each case that uses the previous distance sets
    // its own first.
    lzvn_builder b;
    for (const form_case &c : form_cases) {
        // The forms left out need 16 KiB or more of filler each. The tests on this stream decode
        // it once for every cut or every capacity, so their cost grows with the square of its
        // length.
        if (std::string(c.name).find("65535") == std::string::npos &&
            std::string(c.name).find("16383") == std::string::npos &&
            std::string(c.name).find("16384") == std::string::npos) {
            c.build(&b);
        }
    }
    put_end_of_stream(&b);
    return b;
}

TEST(LzvnDecode, CutAtEveryByteStopsAsTheWalkDoes) {
    const lzvn_builder b = mixed_stream();
    const auto size = static_cast<uint32_t>(b.image.size());
    // The longest cut still lacks the final byte of the end of stream, so truncation is the right
    // answer for each length, including zero. The spare capacity rules out a full output as the
    // earlier stop.
    for (size_t cut = 0; cut < b.stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        const bytes stream(b.stream.begin(), b.stream.begin() + static_cast<ptrdiff_t>(cut));
        const decoded d = decode(stream, size + 2 * fast_padding);
        EXPECT_EQ(d.result.stop, lzvn_stop::truncated);
        expect_same(d, walk(stream, size + 2 * fast_padding));
        // Stops at the first bad cut, since a single fault would likely repeat at thousands of
        // others.
        if (HasFailure()) {
            break;
        }
    }
}

TEST(LzvnDecode, EveryCapacityWritesWhatFitsAndNoMore) {
    const lzvn_builder b = mixed_stream();
    const auto size = static_cast<uint32_t>(b.image.size());
    // The loop includes the full size, the one capacity at which the stream can finish. Below it,
    // sz_out must equal the capacity exactly: a literal or match that does not fit is written in
    // part, unlike a truncated instruction or one with a bad distance, which adds nothing.
    for (uint32_t capacity = 0; capacity <= size; ++capacity) {
        SCOPED_TRACE(capacity);
        const decoded d = decode(b.stream, capacity);
        if (capacity < size) {
            EXPECT_EQ(d.result.stop, lzvn_stop::output_full);
            EXPECT_EQ(d.result.sz_out, capacity);
        } else {
            EXPECT_EQ(d.result.stop, lzvn_stop::end_of_stream);
        }
        // The three-iterator form reads as many image bytes as were output, which stays in range
        // because decode limits the output to the capacity and that is at most the image's size.
        EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), b.image.begin()));
        expect_same(d, walk(b.stream, capacity));
        if (HasFailure()) {
            break;
        }
    }
}

bytes read_vector(const std::string &name) {
    std::ifstream in(std::string(LZVN_VECTORS_DIR) + "/" + name, std::ios::binary);
    // An EXPECT, because the fatal ASSERT needs a function that returns void. An unreadable file
    // is recorded as a failure and the caller goes on with an empty vector.
    EXPECT_TRUE(in.good()) << "cannot read " << name;
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LzvnDecode, StreamsOfThePlatformsEncoder) {
    for (const char *name : {"counters-be", "distances", "empty", "executable-like", "one-byte",
                             "random-5000", "runs", "text", "zeros-100000"}) {
        SCOPED_TRACE(name);
        const bytes stream = read_vector(std::string(name) + ".lzvn");
        const bytes image = read_vector(std::string(name) + ".bin");
        const auto size = static_cast<uint32_t>(image.size());
        const decoded whole = decode(stream, size);
        EXPECT_EQ(whole.result.stop, lzvn_stop::end_of_stream);
        EXPECT_EQ(whole.result.sz_in, stream.size());
        EXPECT_TRUE(whole.out == image) << "the output differs from the image";
        expect_same(walk(stream, size), whole);
        // The empty image has no shorter capacity: size - 1 would wrap to the largest 32-bit
        // value.
        if (size != 0) {
            const decoded short_one = decode(stream, size - 1);
            EXPECT_EQ(short_one.result.stop, lzvn_stop::output_full);
            expect_same(short_one, walk(stream, size - 1));
        }
    }
}

// Random instructions, most of them valid, some bytes changed at random:
// every stop and every count the walk's.
TEST(LzvnDecode, RandomStreamsDecodeAsTheWalk) {
    // The fixed seed lets a failing round come up again when the same program is rerun.
    std::mt19937 rng(27);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        lzvn_builder b;
        // At least one byte must be out before the loop, because the distance below is taken
        // modulo the output size.
        put_filler(&b, 1 + rng() % 300, rng());
        uint32_t previous = 0;
        for (int k = 0; k < 200; ++k) {
            const auto out = static_cast<uint32_t>(b.image.size());
            // Measured before the instruction's literals are added, so the distance is within
            // reach whatever their number: with 10 bytes out it is between 1 and 10.
            const uint32_t dist = 1 + rng() % std::min<uint32_t>(out, 16383);
            const bytes lits(rng() % 4, static_cast<uint8_t>(rng()));
            switch (rng() % 6) {
                case 0:
                    // The modulus follows the limit that literals put on the length: none gives 3
                    // to 10, one 3 to 8, two 3 to 6 and three 3 or 4.
                    put_small_distance(&b, lits,
                                       3 + rng() % (8 - 2 * static_cast<uint32_t>(lits.size())),
                                       std::min<uint32_t>(dist, 1535));
                    previous = std::min<uint32_t>(dist, 1535);
                    break;
                case 1:
                    put_medium_distance(&b, lits, 3 + rng() % 32, dist);
                    previous = dist;
                    break;
                case 2:
                    put_filler(&b, 1 + rng() % 40, rng());
                    break;
                case 3:
                    // The match forms without a distance of their own need an earlier one. Until a
                    // distance instruction has been drawn, this step adds nothing to the stream.
                    if (previous != 0) {
                        put_small_match(&b, 1 + rng() % 15, previous);
                    }
                    break;
                case 4:
                    if (previous != 0) {
                        put_large_match(&b, 16 + rng() % 256, previous);
                    }
                    break;
                default:
                    put_no_operation(&b, 0x16);
                    break;
            }
        }
        put_end_of_stream(&b);
        bytes stream = b.stream;
        // Zero, one or two bytes are overwritten, the end of stream included. From here on the
        // builder's image may no longer be the right output, so only the walk can say what to
        // expect.
        for (uint32_t flips = rng() % 3; flips != 0; --flips) {
            stream[rng() % stream.size()] = static_cast<uint8_t>(rng());
        }
        const auto size = static_cast<uint32_t>(b.image.size());
        // About one round in four gets a capacity from 0 to the image's size; the others get up to
        // 599 bytes beyond it. Adding 1 to the modulus lets the exact size be drawn too.
        const uint32_t capacity = rng() % 4 == 0 ? rng() % (size + 1) : size + rng() % 600;
        expect_same(decode(stream, capacity), walk(stream, capacity));
        if (HasFailure()) {
            break;
        }
    }
}

}  // namespace
