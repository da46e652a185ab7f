// SPDX-License-Identifier: MIT
// The kernpack program encoding raw images as a user runs it: real files in,
// standard output, standard error, exit status and the container checked byte
// for byte, and containers taken back through decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "cli_messages.h"
#include "private_tmpfs.h"
#include "run_program.h"
#include "scratch_dir.h"
#include "test_container.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t header_size = 384;

const std::string refused = "Error compressing payload!\n";

std::string write_error(const std::string &path) {
    return "Error writing output file: '" + path + "'!\n";
}

void put_be32(uint32_t value, bytes *p_out) {
    for (const int shift : {24, 16, 8, 0}) {
        p_out->push_back(static_cast<uint8_t>(value >> shift));
    }
}

// The header the encoder must write for `image`, built here from the
// container's layout alone.
bytes expected_header(const bytes &image, size_t payload_size) {
    bytes header = to_bytes("complzss");
    put_be32(reference_adler32(image), &header);
    put_be32(static_cast<uint32_t>(image.size()), &header);
    put_be32(static_cast<uint32_t>(payload_size), &header);
    header.resize(128, 0);
    header.insert(header.end(), device_path_block.begin(), device_path_block.end());
    const bytes name = to_bytes("mach_kernel");
    header.insert(header.end(), name.begin(), name.end());
    header.resize(header_size, 0);
    return header;
}

bytes header_of(const bytes &container) {
    return bytes(container.begin(), container.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                            container.size(), header_size)));
}

bytes repeated(char c, size_t count) { return bytes(count, static_cast<uint8_t>(c)); }

bytes random_bytes(size_t count, uint32_t seed, uint32_t alphabet = 256) {
    std::mt19937 rng(seed);
    bytes b(count);
    for (uint8_t &byte : b) {
        byte = static_cast<uint8_t>(rng() % alphabet);
    }
    return b;
}

// Log-like text that repeats words far apart and near, so matches come from
// all over the window and the window wraps many times.
bytes text_image() {
    const char *words[] = {"kernel", "extension", "driver", "prelinked", "image",
                           "boot",   "partition", "window", "stream",    "match"};
    std::mt19937 rng(7);
    std::string text;
    for (unsigned line = 0; text.size() < 300000; ++line) {
        text += "line " + std::to_string(line) + ":";
        for (int w = 0; w < 8; ++w) {
            text += std::string(" ") + words[rng() % 10];
        }
        text += "\n";
    }
    return to_bytes(text);
}

// Encodes the file `in` (holding `image`) into a container in `dir`, checks
// every message and the header, then decodes the container and checks that
// the image comes back with no warning.
void expect_round_trip(const std::string &in, const bytes &image, const scratch_dir &dir) {
    const std::string container_path = dir.file("image.prelink");
    const std::string raw_path = dir.file("image.raw");
    const program_result enc = run({"-e", in, container_path});
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_EQ(enc.err, "");
    const bytes container = read_file(container_path);
    ASSERT_GE(container.size(), header_size);
    const size_t payload_size = container.size() - header_size;
    EXPECT_LE(payload_size, image.size());
    EXPECT_EQ(enc.out, banner + loaded(in, image.size()) + compressing(image.size()) +
                           compressed(payload_size) + wrote(container_path, container.size()));
    EXPECT_EQ(header_of(container), expected_header(image, payload_size));

    const program_result dec = run({"-d", container_path, raw_path});
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(dec.err, "") << "decoding warned";
    EXPECT_EQ(dec.out, banner + loaded(container_path, container.size()) +
                           decompressing(payload_size, image.size()) +
                           wrote(raw_path, image.size()));
    EXPECT_TRUE(same_bytes(read_file(raw_path), image));
}

// --- the container written for small images -------------------------------

struct stream_case {
    const char *name;
    bytes image;
    bytes payload;
};

void PrintTo(const stream_case &c, std::ostream *p_os) { *p_os << c.name; }

class EncodedContainer : public ::testing::TestWithParam<stream_case> {};

TEST_P(EncodedContainer, HeaderAndPayloadExactlyAndDecodesBack) {
    const stream_case &c = GetParam();
    scratch_dir dir;
    const std::string in = dir.file("kernel.raw");
    const std::string out = dir.file("kernel.prelink");
    write_file(in, c.image);
    const program_result res = run({"-e", in, out});
    EXPECT_EQ(res.out, banner + loaded(in, c.image.size()) + compressing(c.image.size()) +
                           compressed(c.payload.size()) +
                           wrote(out, header_size + c.payload.size()));
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 0);
    bytes expected = expected_header(c.image, c.payload.size());
    expected.insert(expected.end(), c.payload.begin(), c.payload.end());
    EXPECT_EQ(read_file(out), expected);
    EXPECT_EQ(read_file(in), c.image) << "the input was changed";
    expect_round_trip(in, c.image, dir);
}

INSTANTIATE_TEST_SUITE_P(
    Encode, EncodedContainer,
    ::testing::Values(
        stream_case{"run_overlapping_its_own_output", repeated('a', 19), {0x01, 0x61, 0xEE, 0xFF}},
        stream_case{"run_across_the_window_start",
                    repeated('a', 40),
                    {0x01, 0x61, 0xEE, 0xFF, 0x00, 0x0F, 0x04, 0x00}},
        stream_case{
            "spaces_from_the_initial_window", repeated(' ', 33), {0x00, 0xDC, 0xFF, 0xFD, 0xFC}},
        stream_case{"short_repeat", to_bytes("abcabcabcabc"), {0x07, 0x61, 0x62, 0x63, 0xEE, 0xF6}},
        stream_case{"text_with_a_repeat",
                    to_bytes("hello world hello world "),
                    {0xFF, 0x68, 0x65, 0x6C, 0x6C, 0x6F, 0x20, 0x77, 0x6F, 0x07, 0x72, 0x6C, 0x64,
                     0xED, 0xFA}},
        stream_case{"spaces_around_letters",
                    to_bytes("       x       x     "),
                    {0x02, 0xED, 0xF4, 0x78, 0xEE, 0xFA}},
        // Three literals behind their flag byte and one 3-byte match take
        // six bytes, exactly the image's own length: still accepted.
        stream_case{
            "payload_as_long_as_image", to_bytes("abcabc"), {0x07, 0x61, 0x62, 0x63, 0xEE, 0xF0}}),
    [](const ::testing::TestParamInfo<stream_case> &info) { return std::string(info.param.name); });

// The last mode option wins, also when decoding was asked for first.
TEST(EncodeCommandLine, LastModeOptionSelectsEncoding) {
    scratch_dir dir;
    const std::string in = dir.file("in");
    const std::string out = dir.file("out");
    const bytes image = repeated('a', 40);
    write_file(in, image);
    const program_result res = run({"-d", "-e", in, out});
    EXPECT_EQ(res.out, banner + loaded(in, image.size()) + compressing(40) + compressed(8) +
                           wrote(out, 392));
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(header_of(read_file(out)), expected_header(image, 8));
}

// --- round trips of real files ----------------------------------------------

TEST(EncodeRoundTrip, CompressibleText) {
    scratch_dir dir;
    const std::string in = dir.file("log.txt");
    const bytes image = text_image();
    write_file(in, image);
    expect_round_trip(in, image, dir);
}

TEST(EncodeRoundTrip, TheProgramItself) {
    scratch_dir dir;
    bool ok = false;
    const bytes image = read_file(kernpack_bin, &ok);
    ASSERT_TRUE(ok);
    expect_round_trip(kernpack_bin, image, dir);
}

struct found_file {
    std::string path;
    uintmax_t size;
};

bool starts_as_elf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::array<char, 4> magic{};
    in.read(magic.data(), magic.size());
    return in.gcount() == 4 && std::memcmp(magic.data(),
                                           "\x7f"
                                           "ELF",
                                           4) == 0;
}

// The `count` largest readable ELF files of `min_size` to `max_size` bytes
// under `root`, by a walk that follows no links and stops after a bounded
// number of entries, so a huge tree cannot stall the suite. Separate debug
// files are left out: their sections are mostly compressed already, so an
// encoder is right to refuse them.
std::vector<found_file> largest_elf_files(const std::string &root, uintmax_t min_size,
                                          uintmax_t max_size, size_t count) {
    namespace fs = std::filesystem;
    constexpr size_t max_entries = 300000;
    std::vector<found_file> candidates;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (size_t visited = 0;
         !ec && it != fs::recursive_directory_iterator() && visited < max_entries;
         it.increment(ec), ++visited) {
        std::error_code entry_ec;
        if (it->path().filename() == "debug" && it.depth() == 0) {
            it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(it->symlink_status(entry_ec))) {
            continue;
        }
        const uintmax_t size = it->file_size(entry_ec);
        if (!entry_ec && size >= min_size && size <= max_size) {
            candidates.push_back({it->path().string(), size});
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const found_file &a, const found_file &b) {
        return a.size != b.size ? a.size > b.size : a.path < b.path;
    });
    std::vector<found_file> chosen;
    for (const found_file &f : candidates) {
        if (chosen.size() < count && starts_as_elf(f.path)) {
            chosen.push_back(f);
        }
    }
    return chosen;
}

constexpr uintmax_t mib = uintmax_t{1} << 20;

// The sanitized program encodes about ten times slower, so it gets fewer and
// smaller files.
#ifdef KERNPACK_SANITIZED
constexpr uintmax_t largest_library = 4 * mib;
constexpr size_t library_count = 2;
#else
constexpr uintmax_t largest_library = 16 * mib;
constexpr size_t library_count = 3;
#endif

// Real machine code, read in place and never written: the container and the
// decoded copy go to the test's own directory.
TEST(EncodeRoundTrip, LargeElfFilesUnderUsrLib) {
    const std::vector<found_file> files =
        largest_elf_files("/usr/lib", mib, largest_library, library_count);
    if (files.empty()) {
        GTEST_SKIP() << "no ELF file of 1 MiB or more under /usr/lib";
    }
    for (const found_file &f : files) {
        SCOPED_TRACE(f.path);
        scratch_dir dir;
        bool ok = false;
        const bytes image = read_file(f.path, &ok);
        ASSERT_TRUE(ok);
        expect_round_trip(f.path, image, dir);
    }
}

// A compiler front end: tens of megabytes of varied code, so the window
// wraps thousands of times.
TEST(EncodeRoundTrip, CompilerFrontEnd) {
#ifdef KERNPACK_SANITIZED
    GTEST_SKIP() << "too slow for the sanitized program; the smaller files cover it there";
#else
    namespace fs = std::filesystem;
    std::vector<std::string> paths;
    std::error_code ec;
    for (const auto &target : fs::directory_iterator("/usr/lib/gcc", ec)) {
        std::error_code version_ec;
        for (const auto &version : fs::directory_iterator(target.path(), version_ec)) {
            const std::string path = (version.path() / "cc1plus").string();
            std::error_code size_ec;
            const uintmax_t size = fs::file_size(path, size_ec);
            if (!size_ec && size <= 64 * mib && starts_as_elf(path)) {
                paths.push_back(path);
            }
        }
    }
    if (paths.empty()) {
        GTEST_SKIP() << "no cc1plus of at most 64 MiB under /usr/lib/gcc";
    }
    std::sort(paths.begin(), paths.end());
    SCOPED_TRACE(paths.back());
    scratch_dir dir;
    bool ok = false;
    const bytes image = read_file(paths.back(), &ok);
    ASSERT_TRUE(ok);
    expect_round_trip(paths.back(), image, dir);
#endif
}

// --- images that are refused ------------------------------------------------

struct refused_case {
    const char *name;
    bytes image;
};

void PrintTo(const refused_case &c, std::ostream *p_os) { *p_os << c.name; }

class RefusedImage : public ::testing::TestWithParam<refused_case> {};

TEST_P(RefusedImage, ReportsAndLeavesTheOutputAlone) {
    const refused_case &c = GetParam();
    scratch_dir dir;
    const std::string in = dir.file("in");
    write_file(in, c.image);
    const bytes precious = to_bytes("an older container, kept");
    write_file(dir.file("existing"), precious);
    for (const char *name : {"fresh", "existing"}) {
        SCOPED_TRACE(name);
        const std::string out = dir.file(name);
        const program_result res = run({"-e", in, out});
        EXPECT_EQ(res.out, banner + loaded(in, c.image.size()) + compressing(c.image.size()));
        EXPECT_EQ(res.err, refused);
        EXPECT_EQ(res.status, 1);
    }
    EXPECT_EQ(read_file(dir.file("existing")), precious);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"existing", "in"}));
}

INSTANTIATE_TEST_SUITE_P(Encode, RefusedImage,
                         ::testing::Values(refused_case{"empty", {}},
                                           // a flag byte and the literal: two bytes for one
                                           refused_case{"one_byte", {'k'}},
                                           refused_case{"random_bytes", random_bytes(4096, 1)},
                                           // five literals behind a flag byte: one byte too many
                                           refused_case{"one_byte_short_of_break_even",
                                                        to_bytes("abcab")}),
                         [](const ::testing::TestParamInfo<refused_case> &info) {
                             return std::string(info.param.name);
                         });

// --- where the container goes -------------------------------------------------

const bytes small_image = repeated('a', 40);  // 8 payload bytes

TEST(EncodeOutputFile, PathThatCannotBeCreatedReportsAndCreatesNothing) {
    scratch_dir dir;
    const std::string in = dir.file("in");
    write_file(in, small_image);
    ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0755), 0);
    const struct {
        std::string out;
        const char *why;
    } cases[] = {
        {dir.file("missing/out"), "directory does not exist"},
        {dir.file("subdir"), "target is a directory"},
        {"", "empty name"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const program_result res = run({"-e", in, c.out});
        // Found before the image is encoded.
        EXPECT_EQ(res.out, banner + loaded(in, small_image.size()));
        EXPECT_EQ(res.err, write_error(c.out));
        EXPECT_EQ(res.status, 1);
    }
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"in", "subdir"}));
    EXPECT_TRUE(list_dir(dir.file("subdir")).empty());
}

// Root writes through permission bits, so the program runs as an unprivileged
// user. The directory is writable by all: only the target's own bits stand
// between the run and a rename over it.
TEST(EncodeOutputFile, ReadOnlyTargetIsKept) {
    std::string why_not;
    if (!runs_as_nobody(&why_not)) {
        GTEST_SKIP() << why_not;
    }
    scratch_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    const std::string in = dir.file("in");
    write_file(in, small_image);
    ASSERT_EQ(chmod(in.c_str(), 0644), 0);
    const std::string out = dir.file("kernel.prelink");
    const bytes precious = to_bytes("read-only container");
    write_file(out, precious);
    ASSERT_EQ(chmod(out.c_str(), 0444), 0);
    run_options options;
    options.as_nobody = true;
    const program_result res = run({"-e", in, out}, options);
    // Found before the image is encoded.
    EXPECT_EQ(res.out, banner + loaded(in, small_image.size()));
    EXPECT_EQ(res.err, write_error(out));
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(read_file(out), precious);
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"in", "kernel.prelink"}));
}

// A real "no space left" from a 64 KiB tmpfs while the container is written:
// the old file survives byte for byte and no temporary file stays behind.
TEST(EncodeOutputFile, FullDiskKeepsTheOldFile) {
    scratch_dir dir;
    scratch_dir mount_point;
    private_tmpfs fs;
    if (!start_private_tmpfs(mount_point.path, "64k", &fs)) {
        GTEST_SKIP() << fs.why_not;
    }
    const std::string in = dir.file("in");
    // Four letters at random compress, but not below the tmpfs's size.
    const bytes image = random_bytes(300000, 2, 4);
    write_file(in, image);
    const program_result sized_run = run({"-e", in, dir.file("sized.prelink")});
    ASSERT_EQ(sized_run.status, 0) << sized_run.err;
    const size_t payload_size = read_file(dir.file("sized.prelink")).size() - header_size;
    ASSERT_GT(payload_size, 64u * 1024u);

    const std::string out = fs.root + "/kernel.prelink";
    const bytes precious(2000, 'p');
    write_file(out, precious);
    const program_result res = run({"-e", in, out});
    EXPECT_EQ(res.out, banner + loaded(in, image.size()) + compressing(image.size()) +
                           compressed(payload_size));
    EXPECT_EQ(res.err, write_error(out));
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(read_file(out), precious);
    EXPECT_EQ(list_dir(fs.root), std::vector<std::string>{"kernel.prelink"});
    stop_private_tmpfs(&fs);
}

// The output buffer holds the whole image again, so under an address-space
// limit that lets the image load but not a second copy, its allocation fails.
TEST(EncodeOutputFile, OutputBufferThatCannotBeAllocatedIsReported) {
#ifdef KERNPACK_SANITIZED
    GTEST_SKIP() << "the sanitizers cannot run under an address-space limit";
#else
    if (program_runs_emulated()) {
        GTEST_SKIP() << "under qemu-user the address-space limit also holds the emulator's own "
                        "mappings, so it cannot let the image load and fail only the second buffer";
    }
    scratch_dir dir;
    const std::string in = dir.file("in");
    constexpr int64_t image_size = int64_t{256} << 20;
    if (!make_sparse_file(in, image_size)) {
        GTEST_SKIP() << "this file system cannot hold a sparse file of " << image_size << " bytes";
    }
    const std::string out = dir.file("out");
    const bytes precious = to_bytes("an older container, kept");
    write_file(out, precious);
    run_options options;
    options.address_space_limit = uint64_t{448} << 20;
    const program_result res = run({"-e", in, out}, options);
    EXPECT_EQ(res.out, banner + loaded(in, image_size));
    EXPECT_EQ(res.err, "Error allocating output buffer!\n");
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(read_file(out), precious);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"in", "out"}));
#endif
}

}  // namespace
