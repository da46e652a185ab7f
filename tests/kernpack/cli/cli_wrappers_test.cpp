// SPDX-License-Identifier: MIT
// Kernel files whose container is wrapped, decoded, tested and listed by the
// program: universal files of both forms, IM4P and IMG4, each layer passed
// through shown on a progress line of its own, and every wrapper that cannot
// be decoded refused with one error line and nothing written. The files are
// built field by field in the test support.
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
#include "test_wrappers.h"

namespace {

// Runs the kernpack program on files built in memory and compares its output, error text and exit
// status with expected text put together from the same data. The tables wrapped_cases and
// refused_cases each feed one parameterized test, while the two listing tests build files of their
// own. Slice offsets reported by make_universal and offsets found by offset_of go into the
// expected lines, so these follow the layout the support code chose. The images and containers
// defined first are shared by both tables and the listings, and changing their length changes
// sizes spelled out further down.
constexpr uint32_t x86_64 = 0x01000007;
constexpr uint32_t arm64 = 0x0100000C;
// The 64-bit types are a 32-bit type with the bit 0x01000000 added: 7 becomes 0x01000007 for
// x86_64.
constexpr uint32_t i386 = 7;

// The two images differ in content and in length, so both the decoded bytes and the printed sizes
// tell which container the program took.
const bytes image8 = to_bytes("abcdefgh");
const bytes image10 = to_bytes("ABCDEFGHIJ");
// These must stay below the images: objects at namespace scope in one file are initialized in the
// order of their definition, and each container is built from its image.
const bytes kernel8 = honest_container(image8);    // 393 bytes, a 9-byte payload
const bytes kernel10 = honest_container(image10);  // 396 bytes, a 12-byte payload

// `number` counts from 1, as the program prints it, while the tables index slices from 0. The
// spelling of `arch` comes from the caller and is not derived from the entry's cpu type.
std::string slice_line(uint32_t number, uint32_t count, const std::string &arch,
                       const slice_entry &entry) {
    return "Universal file: slice " + std::to_string(number) + " of " + std::to_string(count) +
           " (" + arch + "), offset " + hex_dec(entry.offset) + ", size " + hex_dec(entry.size) +
           "\n";
}

// Gives the first place where `part` occurs, counted from the start of the whole file and not of
// the layer around it. If it is missing, the expectation fails but the function still returns,
// with the file's size as the offset. The case tables call this while gtest registers the tests,
// so a failure there belongs to no single case.
uint64_t offset_of(const bytes &file, const bytes &part) {
    const auto at = std::search(file.begin(), file.end(), part.begin(), part.end());
    EXPECT_NE(at, file.end());
    return static_cast<uint64_t>(at - file.begin());
}

// The size is that of the container alone, even where the IM4P payload goes on after it.
std::string im4p_line(const std::string &type, const bytes &file, const bytes &container) {
    return "IM4P '" + type + "': container at offset " + hex_dec(offset_of(file, container)) +
           ", size " + hex_dec(container.size()) + "\n";
}

std::string img4_line(const bytes &file, const bytes &im4p) {
    return "IMG4: IM4P at offset " + hex_dec(offset_of(file, im4p)) + ", size " +
           hex_dec(im4p.size()) + "\n";
}

// `a` is taken by value, so the caller's bytes, such as the shared kernel8, stay as they are.
bytes join(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- files that decode ------------------------------------------------------

struct wrapped_case {
    // Also becomes the gtest name of the case, so it must be unique within the table and hold only
    // letters, digits and underscores.
    const char *name;
    bytes file;
    // Put before the mode on the command line, and kept for both the -d and the -t run.
    std::vector<std::string> options;
    std::string layers;  // the layer lines, before the decode's progress
    bytes image;         // what the container holds: image8 or image10
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the type.
// Without it, gtest would print a failing case as raw bytes.
void PrintTo(const wrapped_case &c, std::ostream *p_os) { *p_os << c.name; }

// `taken` is the index from 0 of the slice the program should pick, and must be below the number
// of slices. Nothing ties it to `options` or `image`: a case with --arch=arm64 has to give the
// index, the name and the image of that slice itself. With `taken` 1 of two slices the expected
// line says "slice 2 of 2".
wrapped_case universal_case(const char *name, bool wide, const std::vector<slice_part> &slices,
                            std::vector<std::string> options, uint32_t taken,
                            const std::string &arch, const bytes &image) {
    std::vector<slice_entry> entries;
    // Fills `entries` in the order of `slices`, so this call has to come before the expected line
    // reads the offset and size from entries[taken].
    const bytes file = make_universal(wide, slices, &entries);
    return {name, file, std::move(options),
            slice_line(taken + 1, static_cast<uint32_t>(slices.size()), arch, entries[taken]),
            image};
}

// The nested files are built once as locals because each is used twice: as the input, and as the
// bytes searched for the offsets in its expected lines.
std::vector<wrapped_case> wrapped_cases() {
    const bytes other = to_bytes("no kernel here, other bytes");
    const bytes im4p = make_im4p({.payload = kernel8});
    const bytes im4p_second_image = make_im4p({.payload = join(kernel8, to_bytes("second"))});
    const bytes img4 = make_img4(im4p, true);
    const bytes im4p10 = make_im4p({.type = "rkrn", .payload = kernel10});
    // Filled by make_universal below; the expected line of the slice holding an IM4P reads the
    // second entry.
    std::vector<slice_entry> entries;
    const bytes universal_im4p =
        make_universal(false, {{x86_64, 3, 12, kernel8}, {arm64, 0, 14, im4p10}}, &entries);
    // Without --arch the first slice that holds a container is taken, even if it is not the first
    // slice; with it, the slice whose type and subtype match. The two arm64 slices differ only in
    // subtype, 0 against 0x80000002, and arm64e must pick the second. In nested files the lines
    // run from the outer layer to the inner one, and each container offset counts from the start
    // of the file.
    return {
        universal_case("universal_32", false, {{x86_64, 3, 12, kernel8}}, {}, 0, "x86_64", image8),
        universal_case("universal_64_first_slice_with_a_container", true,
                       {{arm64, 0, 14, other}, {x86_64, 3, 12, kernel8}}, {}, 1, "x86_64", image8),
        universal_case("universal_first_of_two_containers", false,
                       {{x86_64, 3, 12, kernel8}, {arm64, 0, 14, kernel10}}, {}, 0, "x86_64",
                       image8),
        universal_case("universal_arch_chosen", true,
                       {{x86_64, 3, 12, kernel8}, {arm64, 0, 14, kernel10}}, {"--arch=arm64"}, 1,
                       "arm64", image10),
        universal_case("universal_arch_as_two_arguments", false,
                       {{x86_64, 3, 12, kernel8}, {arm64, 0, 14, kernel10}}, {"--arch", "arm64"}, 1,
                       "arm64", image10),
        universal_case("universal_arch_by_subtype", true,
                       {{arm64, 0, 14, kernel8}, {arm64, 0x80000002, 14, kernel10}},
                       {"--arch=arm64e"}, 1, "arm64e", image10),
        universal_case("universal_unnamed_cpu_type", false, {{0x1234, 0, 12, kernel8}}, {}, 0,
                       "cpu type 0x1234", image8),
        {"universal_slice_holding_an_im4p",
         universal_im4p,
         {"--arch=arm64"},
         slice_line(2, 2, "arm64", entries[1]) + im4p_line("rkrn", universal_im4p, kernel10),
         image10},
        {"im4p", im4p, {}, im4p_line("krnl", im4p, kernel8), image8},
        // The container's own length ends it; what follows in the payload
        // is not decoded.
        {"im4p_with_a_second_image",
         im4p_second_image,
         {},
         im4p_line("krnl", im4p_second_image, kernel8),
         image8},
        {"img4", img4, {}, img4_line(img4, im4p) + im4p_line("krnl", img4, kernel8), image8},
        {"arch_ignored_without_slices", kernel8, {"--arch=arm64"}, "", image8},
    };
}

class WrappedFile : public ::testing::TestWithParam<wrapped_case> {};

// Decodes the file to disk, then tests it without an output, and expects the same layer lines both
// times.
TEST_P(WrappedFile, DecodesThroughEachLayer) {
    const wrapped_case &c = GetParam();
    scratch_dir dir;
    const std::string in = dir.file("kernel");
    const std::string out = dir.file("image");
    write_file(in, c.file);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-d", in, out});
    const program_result res = run(args);
    // An LZSS flag byte covers eight items, and every image byte counts here as one literal, so
    // the payload is the image plus one flag byte for each started group of eight: 8 + 15 / 8 = 9
    // for image8 and 10 + 17 / 8 = 12 for image10. An image stored with back references would not
    // fit this sum.
    const size_t sz_payload = c.image.size() + (c.image.size() + 7) / 8;
    EXPECT_EQ(res.out, banner + loaded(in, c.file.size()) + c.layers +
                           decompressing(sz_payload, c.image.size()) + wrote(out, c.image.size()));
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(read_file(out), c.image);

    // Cuts the arguments back to the options, dropping -d and both paths, so that -t starts from
    // the same options.
    args.resize(c.options.size());
    args.insert(args.end(), {"-t", in});
    const program_result tested = run(args);
    // The same text as for -d but without the last line, since -t writes no file.
    EXPECT_EQ(tested.out, banner + loaded(in, c.file.size()) + c.layers +
                              decompressing(sz_payload, c.image.size()));
    EXPECT_EQ(tested.err, "");
    EXPECT_EQ(tested.status, 0);
}

// The lambda turns the case name into the test's suffix, so a failing case can be picked by name
// with a gtest filter.
INSTANTIATE_TEST_SUITE_P(Wrappers, WrappedFile, ::testing::ValuesIn(wrapped_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// --- files that are refused -------------------------------------------------

struct refused_case {
    const char *name;
    bytes file;
    std::vector<std::string> options;
    // The whole of standard error, compared exactly, so a second line or a changed offset fails
    // the case.
    std::string err;
    // Left empty where the file is refused before a layer line is printed; a case sets it only if
    // the program passes a layer first.
    std::string layers = "";  // the layer lines of -d and -t before the error
};

void PrintTo(const refused_case &c, std::ostream *p_os) { *p_os << c.name; }

// The four bytes after the magic would read as a count of 52 slices, yet the expected error is the
// one for a bad header and not for a bad table. The 400 bytes exceed the 384 of a container
// header, so the length check does not answer first.
bytes java_class() {
    bytes file = {0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x34};
    file.resize(400, 0x01);
    return file;
}

// Only place and size vary between the malformed tables; type, subtype and alignment stay fixed,
// so that these two fields alone cause the error.
slice_entry at(uint64_t offset, uint64_t size) { return {x86_64, 3, offset, size, 12, 0}; }

// A universal file whose table is written as given, a container after it.
bytes universal_with(bool wide, uint32_t count, const std::vector<slice_entry> &entries) {
    // `count` is handed on separately from the number of entries, so a table can claim more or
    // fewer slices than it lists.
    bytes file = universal_table(wide, count, entries);
    put_at(file, 0x1000, kernel8);
    return file;
}

// Each case has one defect, and the offset in its message points at the field that holds it. In
// the 64-bit table the second entry starts at 8 + 32 = 40, hence 0x28. In the IM4P with the
// overlong payload, a 4-byte sequence header and elements of 6, 6 and 3 bytes come first, hence
// 19.
std::vector<refused_case> refused_cases() {
    const std::string mismatch = "ERROR: Header signature/compression type mismatch!\n";
    // The file's length, 4096 + 393 = 4489, used as a slice size. The size alone does not exceed
    // the file; only added to the offset 0x1000 does it run past the end.
    const uint64_t end = 0x1000 + kernel8.size();
    std::vector<slice_entry> short_entries;
    // The eight bytes "complzss" are enough for the slice to be taken as a container, so its layer
    // line is printed, but far too few for the 384-byte header. The entries are filled here,
    // before the table below reads them.
    const bytes short_slice =
        make_universal(false, {{x86_64, 3, 12, to_bytes("complzss")}}, &short_entries);
    // The limits are tested closely. A count of 44 is still treated as a slice table, unlike the
    // 52 in java_class. The overlapping slice starts at 0x1000 + 299, the last byte of a 300-byte
    // slice. The five length bytes encode just 6, which would fit, so it is their number that is
    // refused.
    return {
        // A Java class file has the magic of a universal file, and is no
        // container.
        {"java_class_file", java_class(), {}, mismatch},
        {"universal_no_slices",
         universal_with(false, 0, {}),
         {},
         "Error: malformed universal file slice count: no slices, at offset 0x4 (4)!\n"},
        {"universal_count_past_the_table",
         universal_table(false, 44, {at(0x1000, 400)}),
         {},
         "Error: malformed universal file slice count: count too large, at offset 0x4 (4)!\n"},
        {"slice_past_the_end",
         universal_with(false, 1, {at(0x1000, end)}),
         {},
         "Error: malformed universal file slice offset and size (slice 1): length past the end, "
         "at offset 0x8 (8)!\n"},
        {"slices_overlapping",
         universal_with(true, 2, {at(0x1000, 300), at(0x1000 + 299, 1)}),
         {},
         "Error: malformed universal file slice placement (slice 2): overlapping bytes, at "
         "offset 0x28 (40)!\n"},
        {"no_slice_holds_a_container",
         make_universal(false, {{i386, 3, 12, to_bytes("data")}, {arm64, 0, 12, to_bytes("x")}}),
         {},
         "Error: no slice of the universal file holds a container!\n"},
        {"no_slice_of_the_arch",
         make_universal(true, {{x86_64, 3, 12, kernel8}}),
         {"--arch=i386"},
         "Error: the universal file has no i386 slice!\n"},
        {"arch_slice_without_a_container",
         make_universal(false, {{x86_64, 3, 12, kernel8}, {arm64, 0, 12, to_bytes("data")}}),
         {"--arch=arm64"},
         "Error: the arm64 slice of the universal file holds no container!\n"},
        {"im4p_encrypted",
         make_im4p({.payload = kernel8, .has_keybag = true}),
         {},
         "Error: the IM4P payload is encrypted (it has a keybag)!\n"},
        {"im4p_other_format",
         make_im4p({.payload = to_bytes("bvx2 and then its blocks")}),
         {},
         "Error: the IM4P payload is not a container: it begins 'bvx2'!\n"},
        {"im4p_short_unprintable_payload",
         make_im4p({.payload = {0x00, 0xFF}}),
         {},
         "Error: the IM4P payload is not a container: it begins '\\x00\\xff'!\n"},
        {"im4p_indefinite_length",
         der_raw(0x30, {0x80}, der_ia5("IM4P")),
         {},
         "Error: malformed IM4P sequence: indefinite length, at offset 0x0 (0)!\n"},
        {"im4p_five_length_bytes",
         der_raw(0x30, {0x85, 0, 0, 0, 0, 6}, der_ia5("IM4P")),
         {},
         "Error: malformed IM4P sequence: length of more than 4 bytes, at offset 0x0 (0)!\n"},
        {"im4p_payload_length_past_the_end",
         der_sequence({der_ia5("IM4P"), der_ia5("krnl"), der_ia5("d"),
                       der_raw(0x04, {0x84, 0xFF, 0, 0, 0}, kernel8)}),
         {},
         "Error: malformed IM4P payload: length past the end, at offset 0x13 (19)!\n"},
        {"img4_holding_no_im4p",
         der_sequence({der_ia5("IMG4"), der_ia5("none")}),
         {},
         "Error: malformed IMG4 payload: unexpected element, at offset 0x8 (8)!\n"},
        // A slice the header's checks refuse, as they refuse a bare file,
        // once the layer is passed.
        {"slice_shorter_than_a_header",
         short_slice,
         {},
         "Error: input is too short for a container header (8 < 384 bytes)!\n",
         slice_line(1, 1, "x86_64", short_entries[0])},
    };
}

class RefusedWrapper : public ::testing::TestWithParam<refused_case> {};

// Decoding, testing and listing must end in the same error and exit status for a given file.
TEST_P(RefusedWrapper, OneErrorLineAndNothingWritten) {
    const refused_case &c = GetParam();
    scratch_dir dir;
    const std::string in = dir.file("kernel");
    const std::string out = dir.file("image");
    write_file(in, c.file);
    for (const char *mode : {"-d", "-t", "-l"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {mode, in});
        // Only -d takes an output path, and that file must not exist afterwards.
        if (std::string(mode) == "-d") {
            args.push_back(out);
        }
        const program_result res = run(args);
        // The listing shows the wrappers it could read before the error.
        if (std::string(mode) != "-l") {
            // Compared in full, so nothing may follow the layer lines, such as a progress line of
            // a decode that should not have begun.
            EXPECT_EQ(res.out, banner + loaded(in, c.file.size()) + c.layers);
        }
        EXPECT_EQ(res.err, c.err);
        EXPECT_EQ(res.status, 1);
    }
    // Checked once after all three modes: the input is the only file left, so neither an output
    // nor a temporary file remains in the directory.
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"kernel"});
}

INSTANTIATE_TEST_SUITE_P(Wrappers, RefusedWrapper, ::testing::ValuesIn(refused_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// --- the listing ------------------------------------------------------------

std::string header_fields(const char *p_type, const bytes &image, size_t sz_payload) {
    // Narrowed to 32 bits, the width of the size field in the header.
    const auto size = static_cast<uint32_t>(image.size());
    char adler[16];
    // The checksum is taken over the uncompressed image. It is printed without leading zeros, and
    // at most "0x", eight digits and the end mark go into the 16 bytes.
    std::snprintf(adler, sizeof adler, "0x%x", reference_adler32(image));
    // `sz_payload` stands for both the size the header states and the length found, so this suits
    // only containers where the two agree. Bytes after the container are not counted in either.
    return std::string("signature:         comp\ncompress_type:     ") + p_type +
           "\nadler32:           " + adler + "\nuncompressed_size: " + hex_dec(size) +
           "\ncompressed_size:   " + hex_dec(sz_payload) +
           "\npayload length:    " + hex_dec(sz_payload) +
           "\nfilename:          \nreserved_1:        as kernpack writes it\n"
           "reserved_2:        not as kernpack writes it\n";
}

// Every slice with its cpu type and subtype by name and number, where it
// lies and whether it holds a container; then the container of the slice
// taken.
TEST(WrappedListing, EverySliceThenTheContainerTaken) {
    // One file is listed three times with different --arch options; only the mark "(listed below)"
    // and the fields after the table may change.
    scratch_dir dir;
    const std::string in = dir.file("kernel");
    std::vector<slice_entry> e;
    const bytes file = make_universal(
        true, {{x86_64, 3, 12, kernel8}, {arm64, 0x80000002, 14, kernel10}, {i386, 3, 0, {1, 2}}},
        &e);
    write_file(in, file);
    // `i` counts from 0 and selects the entry for offset and size, while the printed number is one
    // higher. The names, types and subtypes are passed in and must match the slices given to
    // make_universal.
    const auto slice = [&](int i, const char *arch, uint32_t type, uint32_t subtype,
                           const char *holds) {
        return "slice " + std::to_string(i + 1) + ":           " + arch + ", cpu type " +
               hex_dec(type) + ", subtype " + hex_dec(subtype) + ", offset " +
               hex_dec(e[i].offset) + ", size " + hex_dec(e[i].size) + ", " + holds + "\n";
    };
    const std::string table = "universal file:    64-bit table, 3 slices\n";
    // With no --arch the mark falls on the first slice with a container, and the 9-byte payload of
    // kernel8 is listed.
    const program_result first = run({"-l", in});
    EXPECT_EQ(first.out, banner + loaded(in, file.size()) + table +
                             slice(0, "x86_64", x86_64, 3, "container (listed below)") +
                             slice(1, "arm64e", arm64, 0x80000002, "container") +
                             slice(2, "i386", i386, 3, "no container") +
                             header_fields("lzss", image8, 9));
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.status, 0);

    // The mark moves to the second slice, and the fields are now those of kernel10, with its
    // 12-byte payload.
    const program_result chosen = run({"--arch=arm64e", "-l", in});
    EXPECT_EQ(chosen.out, banner + loaded(in, file.size()) + table +
                              slice(0, "x86_64", x86_64, 3, "container") +
                              slice(1, "arm64e", arm64, 0x80000002, "container (listed below)") +
                              slice(2, "i386", i386, 3, "no container") +
                              header_fields("lzss", image10, 12));
    EXPECT_EQ(chosen.status, 0);

    // Without the slice asked for, the slices are still listed.
    const program_result missing = run({"--arch=arm64", "-l", in});
    // The arm64e slice does not answer to arm64, though their cpu type is the same. No slice
    // carries the mark and no header fields follow.
    EXPECT_EQ(missing.out, banner + loaded(in, file.size()) + table +
                               slice(0, "x86_64", x86_64, 3, "container") +
                               slice(1, "arm64e", arm64, 0x80000002, "container") +
                               slice(2, "i386", i386, 3, "no container"));
    EXPECT_EQ(missing.err, "Error: the universal file has no arm64 slice!\n");
    EXPECT_EQ(missing.status, 1);
}

// An IMG4's IM4P and manifest, the IM4P's fields, then the container.
TEST(WrappedListing, Img4AndIm4pFields) {
    scratch_dir dir;
    const std::string in = dir.file("kernel");
    // These 14 bytes make the IM4P payload 393 + 14 = 407 bytes, while the container in it still
    // lists a 9-byte payload; the rest appears under "after container".
    const bytes trailer = to_bytes("a second image");
    // The tab in the description is there to be escaped: the listing must show it as the four
    // characters \x09, which keeps the field on one line.
    const bytes im4p = make_im4p({.description = "Kernel\tCache 1",
                                  .payload = join(kernel8, trailer),
                                  .has_compression = true,
                                  .compression_algorithm = 1,
                                  .compression_size = 0x1234});
    // The manifest is five bytes including its tag and length bytes, and the listing counts all
    // five, not just the three of content.
    const bytes file = make_img4(im4p, true, {0x31, 0x03, 1, 2, 3});
    write_file(in, file);
    const program_result res = run({"-l", in});
    // The same bytes as the IM4P's payload, searched for as a whole to get the offset the listing
    // should print.
    const bytes payload = join(kernel8, trailer);
    EXPECT_EQ(res.out, banner + loaded(in, file.size()) + "IMG4:              IM4P at offset " +
                           hex_dec(offset_of(file, im4p)) + ", size " + hex_dec(im4p.size()) +
                           ", manifest of 0x5 (5) bytes\n"
                           "IM4P type:         krnl\n"
                           "IM4P description:  Kernel\\x09Cache 1\n"
                           "IM4P payload:      " +
                           hex_dec(payload.size()) + " bytes at offset " +
                           hex_dec(offset_of(file, payload)) +
                           "\n"
                           "IM4P keybag:       none\n"
                           "IM4P compression:  algorithm 1, size 0x1234 (4660)\n"
                           "after container:   " +
                           hex_dec(trailer.size()) + " bytes\n" + header_fields("lzss", image8, 9));
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 0);

    // An encrypted one is listed with its keybag, then refused.
    const bytes keybag = {0x30, 0x02, 0x04, 0x00};
    const bytes encrypted = make_im4p({.payload = kernel8, .has_keybag = true, .keybag = keybag});
    // Replaces the IMG4 under the same name, so the checks of the first listing have to be done by
    // now.
    write_file(in, encrypted);
    const program_result refused = run({"-l", in});
    // The leading line break in the searched text makes sure the field starts a line of its own.
    // The size counts all four keybag bytes.
    EXPECT_NE(refused.out.find("\nIM4P keybag:       present, 0x4 (4) bytes\n"), std::string::npos)
        << refused.out;
    // "signature:" opens the container's fields, so its absence shows that the listing stopped at
    // the IM4P's own fields, even though the payload here is a plain container.
    EXPECT_EQ(refused.out.find("signature:"), std::string::npos) << refused.out;
    EXPECT_EQ(refused.err, "Error: the IM4P payload is encrypted (it has a keybag)!\n");
    EXPECT_EQ(refused.status, 1);
}

}  // namespace
