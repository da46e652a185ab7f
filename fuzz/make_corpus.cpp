// SPDX-License-Identifier: MIT
// Writes the seed corpus of the fuzzers: hand-made streams, raw images and
// containers, valid and broken, each a few hundred bytes at most but for a
// few raw images of some KiB that cross the parallel encoder's chunks. It uses
// the standard library and the tests' container and LZVN stream writers only, so the seeds
// do not come from the codec they test. Run it by hand when the seeds change and commit the output:
//   fuzz_make_corpus fuzz/corpus
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lzvn_builder.h"
#include "test_container.h"
#include "test_wrappers.h"

namespace {

using bytes = std::vector<uint8_t>;

// The text goes in without a terminating zero. A literal passed here becomes a std::string first
// and would end at its first zero byte, so data with zeros in it is written as a byte list
// instead.
bytes from_text(const std::string &s) { return bytes(s.begin(), s.end()); }

// The length is unit.size() * times, so the 7-byte period taken 60 times makes 420 bytes; zero
// times gives an empty vector.
bytes repeat(const bytes &unit, size_t times) {
    bytes out;
    for (size_t i = 0; i < times; ++i) {
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// `a` is taken by value, so the append works on a copy and the caller's vector stays as it was.
// This is what lets the seeds nest calls and reuse one payload in several joins.
bytes join(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A fixed pseudo-random filler, so the seeds are the same on every run.
bytes noise(size_t n, uint32_t seed) {
    bytes out(n);
    for (auto &b : out) {
        // A linear congruential step. Unsigned arithmetic wraps modulo 2^32 by definition, so the
        // sequence does not depend on the platform. From seed 1 the first state is 1103527590.
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after short
        // periods; the lowest one merely alternates. The state 1103527590 gives 0xC6.
        b = static_cast<uint8_t>(seed >> 16);
    }
    return out;
}

// The fuzzers that take a parameter read it from two little-endian bytes
// in front of their data.
bytes with_param(uint16_t param, const bytes &data) {
    // Low byte first, as split_param reads it: 4000 is 0x0FA0 and becomes A0 0F. The casts are
    // needed because an int inside the braces would be a narrowing conversion.
    return join({static_cast<uint8_t>(param & 0xFF), static_cast<uint8_t>(param >> 8)}, data);
}

// Every seed container carries a name, by default the one kernpack -e writes.
bytes container(container_fields h, const bytes &payload) {
    // An empty name counts as not set, so a container with an empty name field cannot be made
    // through this function.
    if (h.filename.empty()) {
        h.filename = "mach_kernel";
    }
    return make_container(h, payload);
}

// A container that states exactly what its payload decodes to.
container_fields honest(const bytes &image, const bytes &payload) {
    // Checksum and uncompressed size come from the image, the compressed size from the payload.
    // For hello_world that is 24 and 15 bytes. Fields not named here keep the defaults of
    // container_fields.
    return {.adler32 = reference_adler32(image),
            .uncompressed_size = static_cast<uint32_t>(image.size()),
            .compressed_size = static_cast<uint32_t>(payload.size())};
}

struct seed {
    // Becomes the file name, so it has to be unique within one list: a second seed of the same
    // name would overwrite the first. The pointer is not owned; string literals outlive the
    // temporary vectors the names are copied from.
    const char *name;
    bytes content;
};

// Streams with the images they decode to, written by hand from the format.
struct known_stream {
    const char *name;
    bytes stream;
    // Must be exactly what `stream` decodes to. honest() takes the checksum and the size from it,
    // and nothing in this program decodes the stream to check it.
    bytes image;
};

// A set flag bit, lowest first, means a literal, a clear one a two-byte match whose low nibble in
// the second byte is the length minus 3. In overlapping_match one 'Z' is followed by a match of 5
// + 3 = 8 bytes that reads its own output, 9 in total. hello_world has 8 + 3 literals and a match
// of 10 + 3, together 24 bytes. decode_operation_seeds takes the last entry as its base, so
// hello_world has to stay at the end.
std::vector<known_stream> known_streams() {
    const bytes hello = from_text("hello world hello world ");
    return {
        {"literal_group", {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, from_text("abcdefgh")},
        {"spaces_from_window", {0x00, 0x00, 0x0F}, bytes(18, ' ')},
        {"last_space_then_own_output", {0x00, 0xED, 0xFF}, bytes(18, ' ')},
        {"overlapping_match", {0x01, 'Z', 0xEE, 0xF5}, bytes(9, 'Z')},
        {"match_across_window_end", {0x00, 0xDC, 0xFF, 0xFA, 0xF9}, bytes(30, ' ')},
        {"repeat_abc", {0x07, 'a', 'b', 'c', 0xEE, 0xF6}, from_text("abcabcabcabc")},
        {"hello_world",
         {0xFF, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 0x07, 'r', 'l', 'd', 0xED, 0xFA},
         hello},
    };
}

// Decoder seeds: capacity in front of the stream.
std::vector<seed> decoder_seeds() {
    std::vector<seed> seeds;
    // Capacity 100 is above the longest of these images, 30 bytes, so here the end of the stream
    // ends the decoding and not the capacity.
    for (const auto &k : known_streams()) {
        seeds.push_back({k.name, with_param(100, k.stream)});
    }
    // A zero flag byte announces eight matches, each of 15 + 3 = 18 bytes, so one group of 17
    // stream bytes stands for 144 output bytes. Ten groups make 1440, which runs past the capacity
    // of 1000 in the middle of the stream.
    const bytes group_of_long_matches = join({0x00}, repeat({0xEE, 0xFF}, 8));
    const std::vector<seed> edges = {
        {"empty_stream", with_param(0, {})},
        {"flag_byte_only", with_param(16, {0xFF})},
        {"trailing_flag_byte", with_param(8, {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xFF})},
        {"capacity_one_short", with_param(7, {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'})},
        {"capacity_zero", with_param(0, {0x01, 'Z', 0xEE, 0xF5})},
        {"match_cut_after_first_byte", with_param(100, {0x01, 'Z', 0xEE})},
        {"literal_missing", with_param(100, {0x03, 'Z'})},
        {"unwritten_window_tail", with_param(100, {0x00, 0xEE, 0xF0})},
        {"long_matches_past_capacity", with_param(1000, repeat(group_of_long_matches, 10))},
        {"noise", with_param(4000, noise(200, 1))},
    };
    seeds.insert(seeds.end(), edges.begin(), edges.end());
    return seeds;
}

// Round-trip seeds: the short-capacity pick in front of the raw image.
// The round-trip fuzzer reads two more bytes after the capacity's: the
// parallel encoder's thread count and its chunk layout.
bytes with_encoder(uint16_t param, uint8_t threads, uint8_t layout, const bytes &data) {
    // The order in the file is capacity, threads, layout, image. with_encoder(5000, 3, 0x4A, ...)
    // starts with 88 13 03 4A, since 5000 is 0x1388.
    return with_param(param, join({threads, layout}, data));
}

// 4-byte big-endian counters from `first` on.
bytes counters(uint32_t first, size_t count) {
    bytes out;
    // `first + count` has to stay below 2^32, because `v` has 32 bits and would wrap before
    // reaching a larger bound.
    for (uint32_t v = first; v < first + count; ++v) {
        // `shift` is signed because the loop ends when it drops below zero. The value 70000, or
        // 0x00011170, is written as 00 01 11 70.
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    return out;
}

std::vector<seed> round_trip_seeds() {
    // 7 spaces, x, 7 spaces, x, 5 spaces: 21 bytes in which the runs of spaces are broken up by
    // single other bytes.
    const bytes spaces_x =
        join(join(join(bytes(7, ' '), from_text("x")), join(bytes(7, ' '), from_text("x"))),
             bytes(5, ' '));
    const bytes text = from_text(
        "The window starts filled with spaces, and every reference names an absolute position in "
        "it. "
        "Equal strings repeat, and a repeat costs two bytes where a literal costs one and a flag "
        "bit. ");
    // The first number goes through picked_capacity, where its remainder modulo 4 decides. 0 and
    // 100 leave 0 and ask for exactly the stream's length, 5 and 17 leave 1 and ask for one byte
    // less, and 3 or 6 is itself taken modulo the worst case. Changing a number can therefore
    // change which case a seed covers.
    return {
        {"one_byte", with_encoder(0, 1, 0, from_text("a"))},
        {"three_literals", with_encoder(3, 2, 0, from_text("abc"))},
        {"eight_literals", with_encoder(8, 3, 0, from_text("abcdefgh"))},
        {"run_of_40", with_encoder(5, 1, 0, bytes(40, 'a'))},
        {"spaces_33", with_encoder(2, 1, 0, bytes(33, ' '))},
        {"spaces_and_x", with_encoder(4, 1, 0, spaces_x)},
        {"repeat_abc", with_encoder(6, 1, 0, from_text("abcabcabcabc"))},
        {"hello_world", with_encoder(10, 1, 0, from_text("hello world hello world "))},
        {"text", with_encoder(100, 1, 0, text)},
        {"zeros", with_encoder(17, 1, 0, bytes(300, 0))},
        {"period_7", with_encoder(50, 1, 0, repeat({1, 2, 3, 4, 5, 6, 7}, 60))},
        {"noise", with_encoder(200, 1, 0, noise(300, 2))},
        // Several 1 KiB chunks: a run of zeros across two boundaries with a
        // cold start right at each, counters, text, and noise that does
        // not fit its own length.
        {"run_across_chunks",
         with_encoder(3000, 1, 0x00, join(join(noise(700, 5), bytes(2500, 0)), noise(900, 6)))},
        {"counters_in_chunks", with_encoder(0, 2, 0x21, counters(70000, 1200))},
        {"text_in_chunks", with_encoder(5000, 3, 0x4A, repeat(text, 40))},
        {"noise_in_chunks", with_encoder(6000, 1, 0x08, noise(6000, 7))},
    };
}

// LZVN decoder seeds: capacity in front of the stream, every form, every
// reason to stop.
std::vector<seed> lzvn_decoder_seeds() {
    // The builder collects the stream and the image it stands for side by side, so the order of
    // the calls is part of the seed: matches refer to output put before them.
    lzvn_builder forms;
    put_small_literal(&forms, from_text("abcdefgh"));
    put_small_distance(&forms, {}, 3, 8);
    // This form and the two matches after it carry no distance in the stream and reuse the last
    // one, so they have to name the same 8 as the instruction before.
    put_previous_distance(&forms, from_text("1"), 8, 8);
    put_small_match(&forms, 15, 8);
    put_large_match(&forms, 40, 8);
    put_no_operation(&forms, 0x0E);
    // The filler has to come before the next two matches. Their distances, 1536 and 1700, reach
    // back further than the few dozen bytes made so far.
    put_filler(&forms, 1600, 1);
    put_medium_distance(&forms, from_text("xy"), 34, 1536);
    put_large_distance(&forms, from_text("z"), 8, 1700);
    put_large_literal(&forms, noise(40, 4));
    put_no_operation(&forms, 0x16);
    put_end_of_stream(&forms);
    // The exact image size serves as a capacity that just fits, and one less as a capacity that is
    // full too early. It travels in two bytes, so the image has to stay below 65536 bytes.
    const auto size = static_cast<uint16_t>(forms.image.size());
    // One literal, then 10 and 271 bytes at distance 1, make 282 equal bytes, which fit the
    // capacity of 300 given below.
    lzvn_builder run;
    put_small_literal(&run, from_text("r"));
    put_small_distance(&run, {}, 10, 1);
    put_large_match(&run, 271, 1);
    put_end_of_stream(&run);
    // Three bytes of valid output in front of a broken instruction, so the decoder has non-zero
    // counts to report when it stops. In distance_before_output the distance is 4 while just these
    // 3 bytes exist.
    const bytes lit_abc = {0xE3, 'a', 'b', 'c'};
    return {
        {"every_form", with_param(size, forms.stream)},
        {"every_form_output_full", with_param(size - 1, forms.stream)},
        {"every_form_cut", with_param(size, bytes(forms.stream.begin(), forms.stream.end() - 5))},
        {"run_of_one", with_param(300, run.stream)},
        {"empty_stream", with_param(0, {})},
        {"end_of_stream_only", with_param(0, {0x06, 0, 0, 0, 0, 0, 0, 0})},
        {"end_of_stream_cut", with_param(10, join(lit_abc, {0x06, 0, 0}))},
        {"undefined_opcode", with_param(10, join(lit_abc, {0x1E}))},
        {"distance_zero", with_param(10, join(lit_abc, {0x00, 0x00}))},
        {"distance_before_output", with_param(10, join(lit_abc, {0x07, 0x04, 0x00}))},
        {"previous_before_any", with_param(10, join(lit_abc, {0xF3}))},
        {"literals_cut", with_param(10, {0xE9, 'a', 'b'})},
        {"noise", with_param(4000, noise(300, 8))},
    };
}

// LZVN round-trip seeds: the short-capacity pick and the chunk and thread
// pick in front of the raw image.
std::vector<seed> lzvn_round_trip_seeds() {
    const bytes text = from_text(
        "A stream of instructions: literals, then a match at a distance, or at the one before. ");
    // take_pick splits the second argument: the low two bits index the chunk sizes, the bits above
    // give the threads as 1 + value % 3. So 0x07 is the program's own chunk size with 2 threads,
    // and 0x09 is 700 bytes with 3 threads.
    auto with_pick = [](uint16_t param, uint8_t chunk_and_threads, const bytes &image) {
        return with_param(param, join({chunk_and_threads}, image));
    };
    // The images stay below the 8192 bytes the fuzzer uses, so none is cut. In
    // repeats_across_chunks the period is 900 bytes and the chunk 700, so the copy one period back
    // lies in an earlier chunk.
    return {
        {"empty", with_pick(0, 0, {})},
        {"one_byte", with_pick(1, 3, from_text("a"))},
        {"run", with_pick(2, 0x07, bytes(3000, 'r'))},
        {"text", with_pick(3, 0x01, repeat(text, 30))},
        {"counters", with_pick(4, 0x02, counters(9000, 1500))},
        {"noise", with_pick(5, 0x06, noise(3000, 9))},
        {"repeats_across_chunks", with_pick(6, 0x09, repeat(noise(900, 10), 7))},
    };
}

// Containers, whole; the decode operation reads no parameter.
std::vector<seed> decode_operation_seeds() {
    std::vector<seed> seeds;
    for (const auto &k : known_streams()) {
        seeds.push_back({k.name, container(honest(k.image, k.stream), k.stream)});
    }
    // A copy, not a reference: the vector returned by known_streams() is gone at the end of this
    // statement.
    const known_stream hello = known_streams().back();
    // 12 of the 15 bytes remain. In payload_cut_short the header still states 15.
    const bytes cut(hello.stream.begin(), hello.stream.end() - 3);
    // Each call starts again from honest fields and applies one change, so a seed differs from the
    // valid container in what its lambda sets and one change cannot leak into the next seed.
    auto with = [&](auto change) {
        container_fields h = honest(hello.image, hello.stream);
        change(h);
        return h;
    };
    const container_fields valid = honest(hello.image, hello.stream);
    const bytes full = container(valid, hello.stream);
    const std::vector<seed> broken = {
        {"empty_file", {}},
        {"header_cut_short", bytes(full.begin(), full.begin() + 383)},
        {"signature_only", from_text("complzss")},
        {"empty_payload",
         container({.adler32 = 1, .uncompressed_size = 0, .compressed_size = 0}, {})},
        {"empty_payload_sizes_lie",
         container({.adler32 = 7, .uncompressed_size = 24, .compressed_size = 15}, {})},
        {"signature_little_endian",
         container(with([](auto &h) { h.signature = "pmoc"; }), hello.stream)},
        {"type_little_endian",
         container(with([](auto &h) { h.compress_type = "sszl"; }), hello.stream)},
        {"upper_case", container(with([](auto &h) {
                                     h.signature = "COMP";
                                     h.compress_type = "LZSS";
                                 }),
                                 hello.stream)},
        {"other_type", container(with([](auto &h) { h.compress_type = "zlib"; }), hello.stream)},
        {"payload_cut_short", container(valid, cut)},
        {"extra_bytes_after_payload", join(full, {0x01, 'Z'})},
        {"wrong_adler32", container(with([](auto &h) { h.adler32 ^= 1; }), hello.stream)},
        {"uncompressed_size_max",
         container(with([](auto &h) { h.uncompressed_size = 0xFFFFFFFF; }), hello.stream)},
        {"uncompressed_size_near_wrap",
         container(with([](auto &h) { h.uncompressed_size = 0xFFFF0001; }), hello.stream)},
        {"uncompressed_size_zero",
         container(with([](auto &h) { h.uncompressed_size = 0; }), hello.stream)},
        {"compressed_size_max",
         container(with([](auto &h) { h.compressed_size = 0xFFFFFFFF; }), hello.stream)},
        {"compressed_size_zero",
         container(with([](auto &h) { h.compressed_size = 0; }), hello.stream)},
        {"reserved_and_name_filled", container(with([](auto &h) {
                                                   h.reserved_fill = 0xFF;
                                                   // A name that is set passes through container()
                                                   // unchanged, so these 184 letters are not replaced
                                                   // by the default.
                                                   h.filename = std::string(184, 'k');
                                               }),
                                               hello.stream)},
        {"noise_payload",
         container({.adler32 = 0, .uncompressed_size = 1000, .compressed_size = 200},
                   noise(200, 3))},
        // The container inside wrappers, and the other payload type.
        {"universal_slice", make_universal(false, {{0x0100000C, 0, 4, from_text("other")},
                                                   {0x01000007, 3, 12, full}})},
        {"img4_im4p", make_img4(make_im4p({.payload = join(full, from_text("tail"))}), true)},
        {"im4p_encrypted", make_im4p({.payload = full, .has_keybag = true})},
        {"lzvn_literals", honest_lzvn_container(hello.image)},
        {"lzvn_cut_short", [&] {
             bytes c = honest_lzvn_container(hello.image);
             // The cut comes after the container is built, so the header keeps the sizes of the
             // whole payload. Nine bytes are one more than the 8 of an end-of-stream instruction.
             c.resize(c.size() - 9);
             return c;
         }()},
    };
    seeds.insert(seeds.end(), broken.begin(), broken.end());
    return seeds;
}

// The wrapper fuzzer's first byte picks the arch (0 none, 1 x86_64, 2 arm64,
// 3 i386, 4 arm64e), its second the length of the new slice.
std::vector<seed> wrappers_seeds() {
    const bytes lzss = small_container("lzss", 16, 16);
    const bytes lzvn = small_container("lzvn", 8, 8);
    const bytes im4p = make_im4p({.payload = lzss});
    bytes long_lengths = der_raw(0x30, {0x84, 0, 0, 0, 0}, {});
    {
        // DER lengths in the long form, with more bytes than the values need: 0x81 announces one
        // length byte, 0x82 two, 0x83 three and 0x84 four. Each stated length still has to match
        // its text, for example 8 for "complzvn".
        const bytes content = join(join(der_raw(0x16, {0x81, 4}, from_text("IM4P")),
                                        der_raw(0x16, {0x82, 0, 4}, from_text("krnl"))),
                                   join(der_raw(0x16, {0x84, 0, 0, 0, 1}, from_text("d")),
                                        der_raw(0x04, {0x83, 0, 0, 8}, from_text("complzvn"))));
        // The outer length depends on the elements, so they are built first. They come to 7 + 8 +
        // 7 + 13 = 35 bytes; just the last of the four length bytes is filled in, so the content
        // has to stay below 256 bytes.
        long_lengths =
            der_raw(0x30, {0x84, 0, 0, 0, static_cast<uint8_t>(content.size())}, content);
    }
    const std::vector<slice_part> two = {{0x01000007, 3, 8, lzss}, {0x0100000C, 2, 9, lzvn}};
    // The slices cover 0x40 to 0x5F and 0x50 to 0x6F and share 16 bytes. The resize to 0x80 pads
    // the table with zeros so that both ranges lie inside the file.
    bytes overlapping =
        universal_table(false, 2, {{7, 3, 0x40, 0x20, 4}, {0x0100000C, 0, 0x50, 0x20, 4}});
    overlapping.resize(0x80);
    // The first entry points to 0x200 and the second to 0x100, so table order and file order
    // disagree. Each slice is 8 bytes long, just the signature text placed there below.
    bytes out_of_order = universal_table(
        true, 2, {{0x0100000C, 0, 0x200, 8, 6, 7}, {0x01000007, 3, 0x100, 8, 8, 0}});
    put_at(out_of_order, 0x100, from_text("complzss"));
    put_at(out_of_order, 0x200, from_text("complzvn"));
    // A Java class file begins with the same magic number, CAFEBABE, as a 32-bit universal file.
    // Read as a slice count, the next four bytes would mean 52 entries, far more than these 12
    // bytes can hold.
    const bytes java = {0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x34, 0x00, 0x10, 0x0A, 0x00};
    // The low byte of each parameter is the arch and the high byte the slice length, as with_param
    // writes the low one first: 0x2004 means arm64e with 32 bytes, 0x0802 arm64 with 8.
    const std::vector<seed> seeds = {
        {"bare_lzss", with_param(0, lzss)},
        {"bare_lzvn", with_param(0, lzvn)},
        {"universal_32", with_param(0x1000, make_universal(false, two))},
        {"universal_64_arm64e", with_param(0x2004, make_universal(true, two))},
        {"universal_64_out_of_order", with_param(0x1001, out_of_order)},
        {"universal_slice_im4p",
         with_param(0x0802, make_universal(false, {{0x0100000C, 0, 4, im4p}}))},
        {"universal_no_container",
         with_param(3, make_universal(false, {{7, 3, 2, from_text("data")}}))},
        {"universal_overlapping", with_param(0, overlapping)},
        {"universal_count_past_table",
         with_param(0, universal_table(false, 3, {{7, 3, 0x40, 4, 0}}))},
        {"java_class", with_param(0, java)},
        {"im4p", with_param(0, im4p)},
        {"im4p_second_image", with_param(0, make_im4p({.payload = join(lzss, from_text("more"))}))},
        {"im4p_keybag", with_param(0, make_im4p({.payload = lzss, .has_keybag = true}))},
        {"im4p_compression", with_param(0, make_im4p({.payload = from_text("bvx2...."),
                                                      .has_compression = true,
                                                      .compression_size = 0x123456}))},
        {"im4p_long_lengths", with_param(0, long_lengths)},
        {"im4p_indefinite", with_param(0, der_raw(0x30, {0x80}, der_ia5("IM4P")))},
        {"im4p_five_length_bytes",
         with_param(0, der_raw(0x30, {0x85, 0, 0, 0, 0, 6}, der_ia5("IM4P")))},
        {"img4_manifest", with_param(0, make_img4(im4p, true))},
        {"img4_lzvn", with_param(0, make_img4(make_im4p({.payload = lzvn}), false))},
    };
    return seeds;
}

bool write_seeds(const std::filesystem::path &dir, const std::vector<seed> &seeds) {
    // An existing directory is fine, and a failure here throws instead of returning false. Files
    // already in it stay, so a seed that was renamed or dropped has to be deleted by hand.
    std::filesystem::create_directories(dir);
    for (const auto &s : seeds) {
        // A failed open is not tested here: the stream then ignores the write and the flush below
        // reports it. For empty content the open alone creates the file.
        std::ofstream out(dir / s.name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(s.content.data()),
                  static_cast<std::streamsize>(s.content.size()));
        // The explicit flush brings a write error out while it can still be reported; the
        // destructor would close the file without a word. The first failure ends the run, with the
        // earlier seeds already written.
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", (dir / s.name).c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus_dir\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    // The && chain builds and writes one directory after the other and stops at the first that
    // fails, which gives exit code 1; a wrong argument count gives 2.
    const bool ok = write_seeds(root / "decoder", decoder_seeds()) &&
                    write_seeds(root / "round_trip", round_trip_seeds()) &&
                    write_seeds(root / "decode_operation", decode_operation_seeds()) &&
                    write_seeds(root / "wrappers", wrappers_seeds()) &&
                    write_seeds(root / "lzvn_decoder", lzvn_decoder_seeds()) &&
                    write_seeds(root / "lzvn_round_trip", lzvn_round_trip_seeds());
    return ok ? 0 : 1;
}
