// SPDX-License-Identifier: MIT
// Packing in the shape of another file: `kernpack -d orig img` then
// `kernpack -e --like=orig img new` gives a file that -t passes and whose
// listing differs from the original's only where the payload differs, its
// universal slices kept byte for byte; --format chooses the stream; signed
// wrappers and files without a container are refused before anything is
// encoded.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_messages.h"
#include "run_program.h"
#include "scratch_dir.h"
#include "test_container.h"
#include "test_wrappers.h"

namespace {

// Mach-O CPU type numbers. The 64-bit types carry the flag 0x01000000, so x86_64 is i386's 7 with
// that flag added.
constexpr uint32_t x86_64 = 0x01000007;
constexpr uint32_t arm64 = 0x0100000C;
constexpr uint32_t i386 = 7;
// The payload starts at this offset, so a container's payload length is its size less 384.
constexpr size_t header_size = 384;

// An image that compresses: what the original's own coder wrote for it is a
// literal-only stream, so the repacked payload is smaller.
const bytes image = [] {
    // A cycle of 41 lines takes 605 bytes (ten of 14, thirty-one of 15) and then repeats. Nine
    // cycles give 5445 bytes and 38 more lines bring the image to 6005, since the last line is
    // added whole.
    bytes b;
    for (int i = 0; b.size() < 6000; ++i) {
        const std::string line = "kernel line " + std::to_string(i % 41) + "\n";
        b.insert(b.end(), line.begin(), line.end());
    }
    return b;
}();

// A header whose reserved fields and name are not this program's.
container_fields foreign_fields(const char *p_type, size_t sz_payload) {
    container_fields f;
    f.compress_type = p_type;
    // The checksum and the uncompressed size describe the plain image, while the compressed size
    // is that of the stream handed in.
    f.adler32 = reference_adler32(image);
    f.uncompressed_size = static_cast<uint32_t>(image.size());
    f.compressed_size = static_cast<uint32_t>(sz_payload);
    // Distinctive nonzero fills: a repack that cleared these fields or wrote its own would fail
    // the comparison of the header from byte 20 on.
    f.reserved_fill = 0x5A;
    f.reserved_2.assign(72, 0xC3);
    f.filename = "kernelcache.release.t8103";
    return f;
}

// The type picks both the header's label and the stream's encoding, so the two agree. A type other
// than "lzvn" gets the stream of `literal_stream`.
bytes foreign_container(const char *p_type) {
    const bytes stream =
        std::string(p_type) == "lzvn" ? lzvn_literal_stream(image) : literal_stream(image);
    return make_container(foreign_fields(p_type, stream.size()), stream);
}

// Each byte is widened to uint32_t before the shift, because a byte such as 0xCA promoted to int
// would not fit when shifted by 24. Bounds are not checked: the caller must have four bytes at
// `at`.
uint32_t be32_at(const bytes &b, uint64_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

uint64_t be64_at(const bytes &b, uint64_t at) {
    return (uint64_t{be32_at(b, at)} << 32) | be32_at(b, at + 4);
}

// The slices of a universal file as its table says, read here on their own.
std::vector<slice_entry> table_of(const bytes &file) {
    std::vector<slice_entry> entries;
    if (file.size() < 8 || (be32_at(file, 0) != 0xCAFEBABE && be32_at(file, 0) != 0xCAFEBABF)) {
        return entries;
    }
    const bool wide = be32_at(file, 0) == 0xCAFEBABF;
    const uint32_t count = be32_at(file, 4);
    for (uint32_t i = 0; i < count; ++i) {
        // The table follows the 8-byte header, in entries of 20 bytes, or 32 when offsets and
        // sizes are 64-bit. In a narrow file entry 1 starts at 28 and its offset field is at 36.
        const uint64_t at = 8 + uint64_t{i} * (wide ? 32 : 20);
        slice_entry e;
        e.cpu_type = be32_at(file, at);
        e.cpu_subtype = be32_at(file, at + 4);
        e.offset = wide ? be64_at(file, at + 8) : be32_at(file, at + 8);
        e.size = wide ? be64_at(file, at + 16) : be32_at(file, at + 12);
        e.align = be32_at(file, at + (wide ? 24 : 16));
        entries.push_back(e);
    }
    return entries;
}

// The range must lie within the file, as the iterators are not checked. Callers take it from a
// slice table or check the size first.
bytes part(const bytes &file, uint64_t offset, uint64_t size) {
    return bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                 file.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Lines that name the file or state where the payload ends: what a new
// payload may change.
bool payload_dependent(const std::string &line) {
    for (const char *p_label : {"Loaded input file", "compressed_size:", "payload length:"}) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test and a label further into the line does not count.
        if (line.rfind(p_label, 0) == 0) {
            return true;
        }
    }
    return false;
}

// A slice line up to its offset: its architecture, cpu type and subtype.
std::string slice_identity(const std::string &line) {
    // A line without ", offset" comes back whole, since `find` then gives npos, and is compared in
    // full.
    return line.substr(0, line.find(", offset"));
}

// `taken` counts from 0, while the program's report counts from 1: a `taken` of 1 is expected as
// "slice 2 of 3".
struct like_case {
    const char *name;
    bytes original;
    std::vector<std::string> options;  // --arch
    int taken;                         // the slice replaced, or -1 for a bare original
};

void PrintTo(const like_case &c, std::ostream *p_os) { *p_os << c.name; }

std::vector<like_case> like_cases() {
    // Plain text, not a container, so that in the cases without --arch just one slice can be
    // taken.
    const bytes other = to_bytes("the other slice, which must be kept as it is");
    const bytes lzss = foreign_container("lzss");
    const bytes lzvn = foreign_container("lzvn");
    return {
        {"bare_lzss", lzss, {}, -1},
        {"bare_lzvn", lzvn, {}, -1},
        {"universal_32_lzss_between_others",
         make_universal(false, {{arm64, 0, 14, other}, {x86_64, 3, 12, lzss}, {i386, 3, 2, other}}),
         {},
         1},
        {"universal_64_lzvn_first",
         make_universal(true, {{x86_64, 3, 12, lzvn}, {arm64, 0, 14, other}}),
         {},
         0},
        // The slice named is replaced, the other container kept.
        {"universal_arch_chosen",
         make_universal(false, {{x86_64, 3, 12, lzss}, {arm64, 0, 14, lzvn}}),
         {"--arch=arm64"},
         1},
    };
}

class LikeRoundTrip : public ::testing::TestWithParam<like_case> {};

// Unpacks the original, packs the result again with the original as the like file, then compares
// the two files by their bytes, by -t and by their listings.
TEST_P(LikeRoundTrip, RepackDiffersOnlyWhereThePayloadDoes) {
    const like_case &c = GetParam();
    scratch_dir dir;
    const std::string orig = dir.file("orig");
    const std::string img = dir.file("img");
    const std::string repacked = dir.file("new");
    write_file(orig, c.original);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-d", orig, img});
    ASSERT_EQ(run(args).status, 0);
    // Ties the unpacked file to the known image, so the sizes expected below can be worked out
    // from `image`.
    ASSERT_EQ(read_file(img), image);

    args = c.options;
    args.insert(args.end(), {"--like=" + orig, "-e", img, repacked});
    const program_result packed = run(args);
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.err, "");
    const bytes made = read_file(repacked);
    const std::vector<slice_entry> old_table = table_of(c.original);
    const std::vector<slice_entry> new_table = table_of(made);

    // The progress: the like file, the encode, the slice the container took.
    bytes container = made;
    std::string slice_line;
    if (c.taken >= 0) {
        // Equal counts make `taken` and the loop index below valid in both tables, so this must
        // stop the test before either is indexed.
        ASSERT_EQ(new_table.size(), old_table.size());
        const slice_entry &e = new_table[static_cast<size_t>(c.taken)];
        container = part(made, e.offset, e.size);
        slice_line = "Universal file: slice " + std::to_string(c.taken + 1) + " of " +
                     std::to_string(new_table.size()) + " (" +
                     (e.cpu_type == arm64 ? "arm64" : "x86_64") + "), offset " + hex_dec(e.offset) +
                     ", size " + hex_dec(e.size) + "\n";
    }
    // Keeps the unsigned subtraction below from wrapping and the header comparisons within the
    // container.
    ASSERT_GE(container.size(), header_size);
    // The whole output is compared, so the order of the messages counts too. The compressed size
    // is the payload alone, but the size written is that of the entire file, other slices
    // included.
    EXPECT_EQ(packed.out, banner + loaded(img, image.size()) + "Loaded like file: '" + orig +
                              "', size = " + std::to_string(c.original.size()) + "\n" +
                              compressing(image.size()) +
                              compressed(container.size() - header_size) + slice_line +
                              wrote(repacked, made.size()));

    // The container takes the original's type, reserved fields and name.
    const bytes old_container =
        c.taken >= 0 ? part(c.original, old_table[static_cast<size_t>(c.taken)].offset,
                            old_table[static_cast<size_t>(c.taken)].size)
                     : c.original;
    // Bytes 4 to 7 are the compression type. Bytes 8 to 19, the checksum and the two sizes, are
    // left out because the compressed size changes with the new payload.
    EXPECT_EQ(part(container, 4, 4), part(old_container, 4, 4));
    EXPECT_EQ(part(container, 20, header_size - 20), part(old_container, 20, header_size - 20));

    // Every other slice is kept byte for byte, each at an offset its
    // alignment allows.
    for (size_t i = 0; i < new_table.size(); ++i) {
        const slice_entry &e = new_table[i];
        // `align` is an exponent: 14 asks for an offset that is a multiple of 16384. A smaller
        // payload may move later slices, so offsets are checked against the alignment and not
        // against the old table.
        EXPECT_EQ(e.offset % (uint64_t{1} << e.align), 0u) << "slice " << i;
        if (static_cast<int>(i) != c.taken) {
            EXPECT_EQ(part(made, e.offset, e.size),
                      part(c.original, old_table[i].offset, old_table[i].size))
                << "slice " << i;
        }
    }

    const program_result tested = run({"-t", repacked});
    EXPECT_EQ(tested.err, "");
    EXPECT_EQ(tested.status, 0);

    // The listings differ where the payload's length and place do.
    args = c.options;
    // The file name goes last so that `args.back()` can swap it for the second listing, with the
    // same options in both runs.
    args.push_back("-l");
    args.push_back(orig);
    const std::vector<std::string> old_list = lines_of(run(args).out);
    args.back() = repacked;
    const std::vector<std::string> new_list = lines_of(run(args).out);
    // Lines are paired by index below, so a line added or lost must end the test here.
    ASSERT_EQ(new_list.size(), old_list.size());
    for (size_t i = 0; i < old_list.size(); ++i) {
        if (payload_dependent(old_list[i])) {
            continue;
        }
        // The offset and size in a slice line may change with the payload, so just the part before
        // them is compared.
        if (old_list[i].rfind("slice ", 0) == 0) {
            EXPECT_EQ(slice_identity(new_list[i]), slice_identity(old_list[i]));
            continue;
        }
        EXPECT_EQ(new_list[i], old_list[i]);
    }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Like, LikeRoundTrip, ::testing::ValuesIn(like_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// --format chooses the stream, whatever the like file holds; the rest of its
// shape stays.
TEST(LikeFormat, FormatOverridesTheLikeFilesType) {
    scratch_dir dir;
    const std::string orig = dir.file("orig");
    const std::string img = dir.file("img");
    write_file(orig, foreign_container("lzss"));
    write_file(img, image);
    // The like file is lzss, so the first round overrides its type and the second asks for the
    // type it already has.
    for (const char *p_format : {"lzvn", "lzss"}) {
        SCOPED_TRACE(p_format);
        const std::string out = dir.file(std::string("new.") + p_format);
        const program_result res =
            run({"-e", "--like=" + orig, std::string("--format=") + p_format, img, out});
        ASSERT_EQ(res.status, 0) << res.err;
        const bytes made = read_file(out);
        ASSERT_GE(made.size(), header_size);
        // Signature and type together: "complzvn" or "complzss".
        EXPECT_EQ(part(made, 0, 8), to_bytes(std::string("comp") + p_format));
        EXPECT_EQ(part(made, 20, header_size - 20),
                  part(foreign_container("lzss"), 20, header_size - 20));
        // Decoding shows that the stream really is of the type the header now names, which the
        // label alone would not.
        const program_result decoded = run({"-d", out, dir.file("back")});
        EXPECT_EQ(decoded.status, 0) << decoded.err;
        EXPECT_EQ(read_file(dir.file("back")), image);
    }
}

// --- like files that are refused ---------------------------------------------

struct refused_like {
    const char *name;
    bytes like;  // empty: no such file
    std::vector<std::string> options;
    // "$LIKE" stands for the like file's path, which is known only once the test has made its
    // scratch directory.
    std::string err;
};

void PrintTo(const refused_like &c, std::ostream *p_os) { *p_os << c.name; }

std::vector<refused_like> refused_likes() {
    const bytes lzss = foreign_container("lzss");
    const std::string signed_file =
        ", which is signed: kernpack writes only bare containers and universal files!\n";
    // The 500 bytes of "no_container" are more than the 384 of a header, so that file is refused
    // for its signature and not for its length.
    return {
        {"missing", {}, {}, "Error loading like file: '$LIKE'!\n"},
        {"im4p", make_im4p({.payload = lzss}), {}, "Error: the like file is an IM4P" + signed_file},
        {"img4",
         make_img4(make_im4p({.payload = lzss}), true),
         {},
         "Error: the like file is an IMG4" + signed_file},
        {"im4p_in_a_universal_slice",
         make_universal(false, {{x86_64, 3, 12, make_im4p({.payload = lzss})}}),
         {"--arch=x86_64"},
         "Error: the like file is an IM4P" + signed_file},
        {"encrypted_im4p",
         make_im4p({.payload = lzss, .has_keybag = true}),
         {},
         "Error: the like file is an IM4P" + signed_file},
        {"no_container",
         bytes(500, 'x'),
         {},
         "ERROR: Header signature/compression type mismatch!\n"},
        {"no_slice_of_the_arch",
         make_universal(false, {{x86_64, 3, 12, lzss}}),
         {"--arch=arm64"},
         "Error: the universal file has no arm64 slice!\n"},
    };
}

class RefusedLike : public ::testing::TestWithParam<refused_like> {};

// Runs the encode with a valid image and a like file that must be refused, so the failure can come
// only from the like file.
TEST_P(RefusedLike, StopsBeforeEncoding) {
    const refused_like &c = GetParam();
    scratch_dir dir;
    const std::string like = dir.file("like");
    const std::string img = dir.file("img");
    const std::string out = dir.file("out");
    write_file(img, image);
    // The names expected in the directory afterwards, in the order `list_dir` is expected to give
    // them.
    std::vector<std::string> names{"img"};
    if (!c.like.empty()) {
        write_file(like, c.like);
        names.push_back("like");
    }
    std::vector<std::string> args = c.options;
    // Here --like and its value are separate arguments, where the round trip joins them with "=",
    // so both spellings are exercised.
    args.insert(args.end(), {"-e", "--like", like, img, out});
    const program_result res = run(args);
    // The image is reported before the like file, and a missing like file has no line of its own.
    // With no compressing line expected, an encode that began and reported itself would fail the
    // comparison.
    std::string expected_out = banner + loaded(img, image.size());
    if (!c.like.empty()) {
        expected_out +=
            "Loaded like file: '" + like + "', size = " + std::to_string(c.like.size()) + "\n";
    }
    std::string err = c.err;
    if (const size_t at = err.find("$LIKE"); at != std::string::npos) {
        err.replace(at, 5, like);
    }
    EXPECT_EQ(res.out, expected_out);
    EXPECT_EQ(res.err, err);
    EXPECT_EQ(res.status, 1);
    // An exact listing shows that neither the output nor a temporary file was left behind.
    EXPECT_EQ(list_dir(dir.path), names);
}

INSTANTIATE_TEST_SUITE_P(Like, RefusedLike, ::testing::ValuesIn(refused_likes()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
