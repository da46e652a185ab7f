// SPDX-License-Identifier: MIT
// The list mode: a container's header field by field, read from the header
// alone, whatever the payload holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "cli_messages.h"
#include "run_program.h"
#include "scratch_dir.h"
#include "test_container.h"

namespace {

using bytes = std::vector<uint8_t>;

// The sizes and checksum text in the cases below are derived from these eight bytes, so a change
// here means reworking 0x0e000325, the 8 and the 9 as well.
const bytes image8 = to_bytes("abcdefgh");
// The listing gives a verdict on each reserved field instead of its bytes; these two texts are the
// possible verdicts.
const std::string as_written = "as kernpack writes it";
const std::string not_as_written = "not as kernpack writes it";

// Filled by position, so the order of the members is the order of the listing. The numbers are
// ready-made text, which keeps the expected output independent of any formatting done here.
struct listed_fields {
    const char *adler32;
    const char *uncompressed_size;
    const char *compressed_size;
    const char *payload_length;
    std::string filename;
    std::string reserved_1;
    std::string reserved_2;
};

// The type line is fixed to lzss, so a container of another type that lists successfully can't use
// this helper.
std::string listing(const listed_fields &f) {
    return "signature:         comp\n"
           "compress_type:     lzss\n"
           "adler32:           " +
           std::string(f.adler32) + "\nuncompressed_size: " + f.uncompressed_size +
           "\ncompressed_size:   " + f.compressed_size +
           "\npayload length:    " + f.payload_length + "\nfilename:          " + f.filename +
           "\nreserved_1:        " + f.reserved_1 + "\nreserved_2:        " + f.reserved_2 + "\n";
}

struct list_case {
    // Also becomes the test's name suffix, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    bytes container;
    std::string out;  // after the load report
    std::string err;
    int status;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as a raw dump of the struct's bytes.
void PrintTo(const list_case &c, std::ostream *p_os) { *p_os << c.name; }

container_fields fields8(uint32_t compressed_size) {
    container_fields f;
    // Low half: 1 plus the byte values, 1 + 804 = 805 = 0x325. High half: the sum of the eight
    // running totals, 3584 = 0xe00. The listing drops the leading zero and shows 0xe000325.
    f.adler32 = 0x0e000325;  // "abcdefgh"
    f.uncompressed_size = 8;
    f.compressed_size = compressed_size;
    return f;
}

// Works on its own copy, which must hold a full 384-byte header. The name field is bytes 200 to
// 383, so a name may have at most 184 bytes; a longer one would overwrite the payload or run past
// the end.
bytes with_name(bytes container, const std::string &name) {
    // Clears the earlier name first, so that a shorter one leaves no tail of it behind. A zero
    // inside the new name is copied like any other byte.
    std::fill(container.begin() + 200, container.begin() + 384, 0);
    std::copy(name.begin(), name.end(), container.begin() + 200);
    return container;
}

// reserved_2 and the name as this program's encoder writes them.
container_fields encoders(container_fields f) {
    f.reserved_2.assign(device_path_block.begin(), device_path_block.end());
    f.filename = "mach_kernel";
    return f;
}

// Applied inside encoders(), the fill still shows in reserved_1, while reserved_2 and the name get
// their usual values; used alone, it shows in the name as well.
container_fields filled(container_fields f, uint8_t fill) {
    f.reserved_fill = fill;
    return f;
}

std::vector<list_case> list_cases() {
    const bytes stream8 = literal_stream(image8);
    // Eight literals make a 9-byte stream, hence the compressed size of 9 and the payload length
    // of 0x9 (9) in most cases.
    const bytes encoder_header = make_container(encoders(fields8(9)), stream8);
    const std::string mismatch = "ERROR: Header signature/compression type mismatch!\n";
    std::string filled_name;
    // A name field filled with 0xAA has no zero to end it, so all 184 bytes are listed, each as
    // the four characters \xaa.
    for (int i = 0; i < 184; ++i) {
        filled_name += "\\xaa";
    }
    return {
        {"encoders_header", encoder_header,
         listing(
             {"0xe000325", "0x8 (8)", "0x9 (9)", "0x9 (9)", "mach_kernel", as_written, as_written}),
         "", 0},
        {"zero_reserved_fields", make_container(fields8(9), stream8),
         listing({"0xe000325", "0x8 (8)", "0x9 (9)", "0x9 (9)", "", as_written, not_as_written}),
         "", 0},
        {"other_encoders_reserved_bytes", make_container(filled(fields8(9), 0xAA), stream8),
         listing({"0xe000325", "0x8 (8)", "0x9 (9)", "0x9 (9)", filled_name, not_as_written,
                  not_as_written}),
         "", 0},
        {"reserved_1_not_zero", make_container(encoders(filled(fields8(9), 0x01)), stream8),
         listing({"0xe000325", "0x8 (8)", "0x9 (9)", "0x9 (9)", "mach_kernel", not_as_written,
                  as_written}),
         "", 0},
        // Bytes that are not printable are shown by their value, and so is
        // the backslash that introduces them; the name ends at its zero.
        {"unprintable_name",
         with_name(encoder_header, std::string("my\tkernel\\\x7f\xe9", 13) + '\0' + "junk"),
         listing({"0xe000325", "0x8 (8)", "0x9 (9)", "0x9 (9)", "my\\x09kernel\\x5c\\x7f\\xe9",
                  as_written, as_written}),
         "", 0},
        {"name_fills_its_field", with_name(encoder_header, std::string(184, 'k')),
         listing({"0xe000325", "0x8 (8)", "0x9 (9)", "0x9 (9)", std::string(184, 'k'), as_written,
                  as_written}),
         "", 0},
        // What the header says, next to the payload's real length; nothing
        // is decoded, so nothing disagrees.
        {"payload_cut_short",
         make_container(encoders(fields8(9)), bytes(stream8.begin(), stream8.begin() + 5)),
         listing(
             {"0xe000325", "0x8 (8)", "0x9 (9)", "0x5 (5)", "mach_kernel", as_written, as_written}),
         "", 0},
        {"wrong_checksum_and_sizes_in_hex_and_decimal",
         [&] {
             // The largest 32-bit value, so the decimal column also proves that the size is
             // printed unsigned: 4294967295, not -1.
             container_fields f = encoders(fields8(0xFFFFFFFF));
             f.adler32 = 0x12345678;
             f.uncompressed_size = 1000;
             return make_container(f, stream8);
         }(),
         listing({"0x12345678", "0x3e8 (1000)", "0xffffffff (4294967295)", "0x9 (9)", "mach_kernel",
                  as_written, as_written}),
         "", 0},
        {"empty_payload", make_container(encoders(fields8(0)), {}),
         listing(
             {"0xe000325", "0x8 (8)", "0x0 (0)", "0x0 (0)", "mach_kernel", as_written, as_written}),
         "", 0},
        {"signature_little_endian",
         [&] {
             container_fields f = encoders(fields8(9));
             // The reversed signature is rejected before any field is listed, so only the load
             // report is expected on standard output.
             f.signature = "pmoc";
             return make_container(f, stream8);
         }(),
         "", mismatch, 1},
        {"type_other",
         [&] {
             container_fields f = encoders(fields8(9));
             f.compress_type = "zlib";
             return make_container(f, stream8);
         }(),
         "", mismatch, 1},
        {"one_short_of_header", bytes(encoder_header.begin(), encoder_header.begin() + 383), "",
         "Error: input is too short for a container header (383 < 384 bytes)!\n", 1},
        {"zero_bytes",
         {},
         "",
         "Error: input is too short for a container header (0 < 384 bytes)!\n",
         1},
    };
}

// The instantiation's prefix makes this suite Containers/ListMode, which keeps it apart from the
// plain TEST further down that uses the same suite name.
class ListMode : public ::testing::TestWithParam<list_case> {};

TEST_P(ListMode, FieldsByNameOrTheHeaderError) {
    const list_case &c = GetParam();
    scratch_dir dir;
    const std::string in = "in.prelink";
    write_file(dir.file(in), c.container);
    run_options options;
    // Running inside the scratch directory lets the program be given a bare file name, so the load
    // report repeats that name and not a temporary path.
    options.cwd = dir.path;
    const program_result res = run({"-l", in}, options);
    EXPECT_EQ(res.out, banner + loaded(in, c.container.size()) + c.out);
    EXPECT_EQ(res.err, c.err);
    EXPECT_EQ(res.status, c.status);
    // Listing must leave the directory as it was: the input still there and no output file beside
    // it.
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{in});
}

INSTANTIATE_TEST_SUITE_P(Containers, ListMode, ::testing::ValuesIn(list_cases()),
                         [](const ::testing::TestParamInfo<list_case> &info) {
                             return std::string(info.param.name);
                         });

// A container the program itself wrote lists as its own, with the image's
// checksum and both sizes.
TEST(ListMode, ContainerTheEncoderWrote) {
    scratch_dir dir;
    std::string text;
    // The phrase has 27 characters, so the loop stops after 186 rounds (185 give 4995) at 5022
    // bytes, the 0x139e expected below.
    while (text.size() < 5000) {
        text += "hello world, hello kernel; ";
    }
    const bytes image = to_bytes(text);
    write_file(dir.file("image"), image);
    ASSERT_EQ(run({"-e", dir.file("image"), dir.file("image.prelink")}).status, 0);
    const bytes container = read_file(dir.file("image.prelink"));
    // Stops the test before the subtractions below, which are unsigned and would wrap to a huge
    // length for a file shorter than the header.
    ASSERT_GT(container.size(), 384u);
    char adler[16];
    std::snprintf(adler, sizeof adler, "0x%x", reference_adler32(image));
    char payload[64];
    // One text serves both compressed_size and payload length, because the encoder's header must
    // state exactly the bytes that follow it.
    std::snprintf(payload, sizeof payload, "0x%zx (%zu)", container.size() - 384,
                  container.size() - 384);
    const program_result res = run({"-l", dir.file("image.prelink")});
    EXPECT_EQ(res.out, banner + loaded(dir.file("image.prelink"), container.size()) +
                           listing({adler, "0x139e (5022)", payload, payload, "mach_kernel",
                                    as_written, as_written}));
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 0);
}

}  // namespace
