// SPDX-License-Identifier: MIT
// Containers whose compression type is "lzvn", decoded and tested by the
// program: the same lines, checks, warnings and statuses as for "lzss", and
// for a stream that stops before its end-of-stream instruction one more
// warning that says where and why (streams assembled here, an instruction
// at a time); the streams of the platform's own encoder; and the encode of
// --format=lzvn: its header, its stream walked on its own, the same
// container on every thread count, and the images it refuses.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cli_messages.h"
#include "lzvn_walk.h"
#include "run_program.h"
#include "sanitized_build.h"
#include "scratch_dir.h"
#include "test_container.h"

namespace {

const bytes image8 = to_bytes("abcdefgh");
constexpr uint32_t extra_room = 0x10000;

std::string stop_warning(uint32_t payload_at, uint32_t output_at, const std::string &why) {
    return "WARNING: LZVN stream stopped at payload offset " + hex_dec(payload_at) +
           ", output offset " + hex_dec(output_at) + ": " + why + "!\n";
}

bytes cat(std::vector<bytes> parts) {
    bytes out;
    for (const bytes &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A header that states `image` truthfully, and `compressed_size`.
container_fields lzvn_fields(const bytes &image, uint32_t compressed_size) {
    container_fields f;
    f.compress_type = "lzvn";
    f.adler32 = reference_adler32(image);
    f.uncompressed_size = static_cast<uint32_t>(image.size());
    f.compressed_size = compressed_size;
    return f;
}

// The first instruction sets the distance the later ones use.
const bytes one_x_then_matches = [] {
    // "x", then 3 bytes at distance 1: 01 000 000, 00000001.
    bytes stream = {0x40, 0x01, 'x'};
    for (int i = 0; i < 250; ++i) {
        stream.insert(stream.end(), {0xF0, 0xFF});  // 271 bytes at the previous distance
    }
    return cat({stream, lzvn_end_of_stream});
}();

struct lzvn_case {
    const char *name;
    bytes container;
    std::string progress;  // after the load report, "Wrote" excepted
    std::string err;
    int status;  // of -d; -t gives 2 where the decode warns
    bytes output;
};

void PrintTo(const lzvn_case &c, std::ostream *p_os) { *p_os << c.name; }

std::vector<lzvn_case> lzvn_cases() {
    const bytes literals8 = cat({{0xE8}, image8});  // eight literals, no end
    const bytes stream8 = lzvn_literal_stream(image8);
    // "abc", then 3 bytes at distance 3 (11 000 000, 00000011), then 3 more
    // at that distance (F3).
    const bytes abc_repeated = cat({{0xC0, 0x03, 'a', 'b', 'c', 0xF3}, lzvn_end_of_stream});
    const bytes image9 = to_bytes("abcabcabc");
    const bytes x_image(extra_room, 'x');
    container_fields wrong_sum = lzvn_fields(image8, 17);
    wrong_sum.adler32 = 0x12345678;
    container_fields upper = lzvn_fields(image8, 17);
    upper.compress_type = "LZVN";
    container_fields nothing = lzvn_fields({}, 0);
    return {
        {"honest", honest_lzvn_container(image8), decompressing(17, 8), "", 0, image8},
        {"matches_at_a_distance_and_the_previous_one", honest_lzvn_container(image9, abc_repeated),
         decompressing(14, 9), "", 0, image9},
        {"checksum_only", make_container(wrong_sum, stream8), decompressing(17, 8),
         checksum_warning(0x0e000325, 0x12345678), 0, image8},
        // compressed_size counts the stream through its end: bytes after it
        // are not read.
        {"bytes_after_the_end",
         make_container(lzvn_fields(image8, 17), cat({stream8, {0xE1, 'Z'}})), decompressing(19, 8),
         compressed_size_warning(19, 17), 0, image8},
        {"no_end_of_stream", make_container(lzvn_fields(image8, 17), literals8),
         decompressing(9, 8),
         compressed_size_warning(9, 17) + stop_warning(9, 8, "no end-of-stream instruction"), 0,
         image8},
        {"cut_inside_the_literals",
         make_container(lzvn_fields(image8, 17), bytes(literals8.begin(), literals8.begin() + 5)),
         decompressing(5, 0),
         compressed_size_warning(5, 17) + decompressed_size_warning(0, 8) +
             stop_warning(0, 0, "the payload ends inside an instruction") +
             checksum_warning(1, 0x0e000325),
         0,
         {}},
        // The stream stops after what the header states: the stop alone is
        // the warning.
        {"undefined_opcode",
         make_container(lzvn_fields(to_bytes("abc"), 13),
                        cat({{0xE3, 'a', 'b', 'c', 0x70}, lzvn_end_of_stream})),
         decompressing(13, 3), stop_warning(4, 3, "undefined opcode 0x70"), 0, to_bytes("abc")},
        {"match_before_any_distance",
         make_container(lzvn_fields(image8, 9), cat({{0xF1}, lzvn_end_of_stream})),
         decompressing(9, 0),
         decompressed_size_warning(0, 8) + stop_warning(0, 0, "match distance out of range") +
             checksum_warning(1, 0x0e000325),
         0,
         {}},
        // 67,754 bytes into the stated size plus 65,536: the buffer fills at
        // the instruction that no longer fits, whose bytes that fit are kept.
        {"past_the_decode_buffer",
         make_container(lzvn_fields({}, static_cast<uint32_t>(one_x_then_matches.size())),
                        one_x_then_matches),
         decompressing(one_x_then_matches.size(), extra_room),
         decompressed_size_warning(extra_room, 0) +
             stop_warning(3 + 241 * 2, extra_room, "the decode buffer is full") +
             checksum_warning(reference_adler32(x_image), 1),
         0, x_image},
        {"empty_payload",
         make_container(nothing, {}),
         decompressing(0, 0),
         stop_warning(0, 0, "no end-of-stream instruction"),
         0,
         {}},
        {"type_upper_case",
         make_container(upper, stream8),
         "",
         "ERROR: Header signature/compression type mismatch!\n",
         1,
         {}},
    };
}

class LzvnReports : public ::testing::TestWithParam<lzvn_case> {};

TEST_P(LzvnReports, DecodeMessagesStatusAndOutput) {
    const lzvn_case &c = GetParam();
    scratch_dir dir;
    const std::string in = dir.file("in.prelink");
    const std::string out = dir.file("out.bin");
    write_file(in, c.container);
    const program_result res = run({"-d", in, out});
    const bool writes = c.status == 0;
    EXPECT_EQ(res.out, banner + loaded(in, c.container.size()) + c.progress +
                           (writes ? wrote(out, c.output.size()) : ""));
    EXPECT_EQ(res.err, c.err);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(file_exists(out), writes);
    if (writes) {
        EXPECT_TRUE(same_bytes(read_file(out), c.output));
    }
}

TEST_P(LzvnReports, TestModeStatusTellsWarnings) {
    const lzvn_case &c = GetParam();
    scratch_dir dir;
    const std::string in = dir.file("in.prelink");
    write_file(in, c.container);
    const program_result res = run({"-t", in});
    EXPECT_EQ(res.out, banner + loaded(in, c.container.size()) + c.progress);
    EXPECT_EQ(res.err, c.err);
    EXPECT_EQ(res.status, c.status != 0 ? 1 : c.err.empty() ? 0 : 2);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"in.prelink"});
}

INSTANTIATE_TEST_SUITE_P(Containers, LzvnReports, ::testing::ValuesIn(lzvn_cases()),
                         [](const ::testing::TestParamInfo<lzvn_case> &info) {
                             return std::string(info.param.name);
                         });

// --- the platform's own streams ---------------------------------------------

// Each stream of the platform's encoder, in a container that states its image
// truthfully, decodes to that image with no warning.
TEST(LzvnPlatformStreams, DecodeToTheirImages) {
    scratch_dir dir;
    for (const char *name : {"executable-like", "text", "distances", "counters-be", "runs",
                             "zeros-100000", "random-5000", "one-byte"}) {
        SCOPED_TRACE(name);
        bool ok = false;
        const bytes stream =
            read_file(std::string(KERNPACK_LZVN_VECTORS) + "/" + name + ".lzvn", &ok);
        ASSERT_TRUE(ok);
        const bytes want = read_file(std::string(KERNPACK_LZVN_VECTORS) + "/" + name + ".bin", &ok);
        ASSERT_TRUE(ok);
        const std::string in = dir.file(std::string(name) + ".prelink");
        const std::string out = dir.file(std::string(name) + ".raw");
        write_file(in, honest_lzvn_container(want, stream));
        const program_result res = run({"-d", in, out});
        EXPECT_EQ(res.out, banner + loaded(in, stream.size() + 384) +
                               decompressing(stream.size(), want.size()) + wrote(out, want.size()));
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(res.status, 0);
        EXPECT_TRUE(same_bytes(read_file(out), want));
    }
}

// --- the encode --------------------------------------------------------------

bytes part(const bytes &b, size_t at, size_t size) {
    return bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                 b.begin() + static_cast<std::ptrdiff_t>(at + size));
}

bytes be32(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// Text with repeats near and far, over several of the encoder's chunks.
bytes several_chunks_of_text(size_t size) {
    bytes b;
    std::mt19937 random(27);
    while (b.size() < size) {
        const std::string line = "symbol_" + std::to_string(random() % 5000) + " = 0x" +
                                 std::to_string(random() % 100000) + ";\n";
        b.insert(b.end(), line.begin(), line.end());
    }
    b.resize(size);
    return b;
}

// The container's header as this program writes it, "lzvn" for the type; a
// stream the walk of the test support finds valid; the same bytes on every
// thread count; and the image back from -d, with -t content.
TEST(LzvnEncode, SameValidContainerOnEveryThreadCount) {
    const bytes image = several_chunks_of_text(sanitized_build ? (1u << 20) + 4000 : 3u << 20);
    scratch_dir dir;
    const std::string in = dir.file("image");
    write_file(in, image);
    bytes first;
    for (const char *threads : {"1", "2", "3", "0"}) {
        SCOPED_TRACE(threads);
        const std::string out = dir.file(std::string("lzvn.") + threads);
        const program_result res =
            run({"-e", "--format=lzvn", std::string("--threads=") + threads, in, out});
        const bytes container = read_file(out);
        ASSERT_GE(container.size(), 384u);
        EXPECT_EQ(res.out, banner + loaded(in, image.size()) + compressing(image.size()) +
                               compressed(container.size() - 384) + wrote(out, container.size()));
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(res.status, 0);
        if (first.empty()) {
            first = container;
            continue;
        }
        EXPECT_TRUE(same_bytes(container, first));
    }
    ASSERT_GE(first.size(), 384u);
    EXPECT_EQ(part(first, 0, 8), to_bytes("complzvn"));
    EXPECT_EQ(part(first, 8, 4), be32(reference_adler32(image)));
    EXPECT_EQ(part(first, 12, 4), be32(static_cast<uint32_t>(image.size())));
    EXPECT_EQ(part(first, 16, 4), be32(static_cast<uint32_t>(first.size() - 384)));
    EXPECT_EQ(part(first, 20, 108), bytes(108, 0));
    EXPECT_EQ(part(first, 128, 72), bytes(device_path_block.begin(), device_path_block.end()));
    bytes name = to_bytes("mach_kernel");
    name.resize(184, 0);
    EXPECT_EQ(part(first, 200, 184), name);
    EXPECT_EQ(check_lzvn_stream(part(first, 384, first.size() - 384), image, 0), "");

    const std::string back = dir.file("back");
    const program_result decoded = run({"-d", dir.file("lzvn.1"), back});
    EXPECT_EQ(decoded.err, "");
    EXPECT_TRUE(same_bytes(read_file(back), image));
    EXPECT_EQ(run({"-t", dir.file("lzvn.1")}).status, 0);
}

// The payload may take as many bytes as the image and not one more, as for
// LZSS: the end-of-stream instruction alone is longer than an empty or
// one-byte image, and literals cost more than they hold.
TEST(LzvnEncode, ImagesTheStreamCannotShrinkAreRefused) {
    std::mt19937 random(5);
    bytes noise(4096);
    for (uint8_t &b : noise) {
        b = static_cast<uint8_t>(random());
    }
    const bytes images[] = {{}, {'k'}, to_bytes("abcdefghijkl"), noise};
    scratch_dir dir;
    const std::string in = dir.file("image");
    const std::string out = dir.file("out");
    for (const bytes &image : images) {
        SCOPED_TRACE(image.size());
        write_file(in, image);
        const program_result res = run({"-e", "--format=lzvn", in, out});
        EXPECT_EQ(res.out, banner + loaded(in, image.size()) + compressing(image.size()));
        EXPECT_EQ(res.err, "Error compressing payload!\n");
        EXPECT_EQ(res.status, 1);
        EXPECT_FALSE(file_exists(out));
    }
}

}  // namespace
