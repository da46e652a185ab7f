// SPDX-License-Identifier: MIT
// The kernpack program against lying containers, inputs it cannot load and
// outputs that cannot be written, run as a user runs it. Every case checks the
// exact messages and the exit status, and that no file was lost: the input is
// unchanged, an old output is either replaced whole or kept byte for byte, and
// no temporary file stays behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "cli_messages.h"
#include "private_tmpfs.h"
#include "run_program.h"
#include "scratch_dir.h"
#include "test_container.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t header_size = 384;
constexpr size_t extra_room = 65536;
constexpr size_t stops = static_cast<size_t>(-1);

const bytes precious = to_bytes("an older output, which a failed run must keep");

const std::string mismatch = "ERROR: Header signature/compression type mismatch!\n";

std::string load_error(const std::string &path) {
    return "Error loading input file: '" + path + "'!\n";
}
std::string write_error(const std::string &path) {
    return "Error writing output file: '" + path + "'!\n";
}

bytes be32(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

bytes prefix(const bytes &b, size_t n) {
    return bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

bytes random_bytes(size_t count, uint32_t seed, uint32_t alphabet) {
    std::mt19937 rng(seed);
    bytes b(count);
    for (uint8_t &byte : b) {
        byte = static_cast<uint8_t>(rng() % alphabet);
    }
    return b;
}

bool is_device(const std::string &path, dev_t rdev) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev;
}

// --- a header that lies, one field at a time ------------------------------

// Longer than the decode buffer's extra room, so a stated size of 0 or 1
// cuts the image short.
const bytes image = [] {
    bytes b(70000);
    for (size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
    }
    return b;
}();
const bytes honest = honest_container(image);
const auto real_payload = static_cast<uint32_t>(honest.size() - header_size);
const auto real_size = static_cast<uint32_t>(image.size());
const uint32_t real_adler = reference_adler32(image);

struct lie_case {
    const char *name;
    size_t offset;  // where the lie is written over the honest container
    bytes lie;
    std::string err;
    size_t produced;  // image bytes decoded and written, or `stops`
};

void PrintTo(const lie_case &c, std::ostream *p_os) { *p_os << c.name; }

// No zero byte anywhere, so a field read as a string would run on.
bytes garbage(size_t count) {
    bytes b = random_bytes(count, static_cast<uint32_t>(count), 255);
    for (uint8_t &byte : b) {
        ++byte;
    }
    return b;
}

std::vector<lie_case> lie_cases() {
    // The decode buffer holds the stated size plus 65536 bytes.
    const auto uncompressed = [](const char *name, uint32_t stated, size_t produced) {
        std::string err = decompressed_size_warning(static_cast<uint32_t>(produced), stated);
        if (produced < real_size) {
            err += checksum_warning(reference_adler32(prefix(image, produced)), real_adler);
        }
        return lie_case{name, 12, be32(stated), err, produced};
    };
    const auto compressed = [](const char *name, uint32_t stated) {
        return lie_case{name, 16, be32(stated), compressed_size_warning(real_payload, stated),
                        real_size};
    };
    return {
        {"signature_last_byte", 3, to_bytes("q"), mismatch, stops},
        {"compress_type_first_byte", 4, to_bytes("L"), mismatch, stops},
        {"checksum_one_bit", 8, be32(real_adler ^ 0x00010000u),
         checksum_warning(real_adler, real_adler ^ 0x00010000u), real_size},
        uncompressed("uncompressed_size_0", 0, extra_room),
        uncompressed("uncompressed_size_1", 1, extra_room + 1),
        // A 4 GiB decode buffer, of which only the image's pages are used; a
        // 32-bit process cannot have it and reports the failed allocation.
        sizeof(void *) >= 8 ? uncompressed("uncompressed_size_max", 0xFFFFFFFFu, real_size)
                            : lie_case{"uncompressed_size_max", 12, be32(0xFFFFFFFFu),
                                       "Error allocating buffer for decompression!\n", stops},
        uncompressed("uncompressed_size_one_under", real_size - 1, real_size),
        uncompressed("uncompressed_size_one_over", real_size + 1, real_size),
        compressed("compressed_size_0", 0),
        compressed("compressed_size_1", 1),
        compressed("compressed_size_max", 0xFFFFFFFFu),
        compressed("compressed_size_one_under", real_payload - 1),
        compressed("compressed_size_one_over", real_payload + 1),
        // Never looked at: garbage there still decodes cleanly, also a
        // name with no terminating zero.
        {"reserved_1_garbage", 20, garbage(108), "", real_size},
        {"reserved_2_garbage", 128, garbage(72), "", real_size},
        {"filename_unterminated", 200, garbage(184), "", real_size},
    };
}

class HeaderLie : public ::testing::TestWithParam<lie_case> {};

TEST_P(HeaderLie, ReportsAndWritesWhatWasDecoded) {
    const lie_case &c = GetParam();
    scratch_dir dir;
    const std::string in = dir.file("in.prelink");
    const std::string out = dir.file("out.raw");
    bytes container = honest;
    std::copy(c.lie.begin(), c.lie.end(),
              container.begin() + static_cast<std::ptrdiff_t>(c.offset));
    write_file(in, container);
    write_file(out, precious);
    const program_result res = run({"-d", in, out});
    EXPECT_EQ(res.err, c.err);
    if (c.produced == stops) {
        EXPECT_EQ(res.out, banner + loaded(in, container.size()));
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(read_file(out), precious);
    } else {
        EXPECT_EQ(res.out, banner + loaded(in, container.size()) +
                               decompressing(real_payload, c.produced) + wrote(out, c.produced));
        EXPECT_EQ(res.status, 0);
        EXPECT_TRUE(same_bytes(read_file(out), prefix(image, c.produced)));
    }
    EXPECT_TRUE(same_bytes(read_file(in), container)) << "the input was changed";
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"in.prelink", "out.raw"}));
}

INSTANTIATE_TEST_SUITE_P(Hostile, HeaderLie, ::testing::ValuesIn(lie_cases()),
                         [](const ::testing::TestParamInfo<lie_case> &info) {
                             return std::string(info.param.name);
                         });

// --- a stream that produces more than the header says --------------------

// 500 groups of eight 18-byte matches make 72000 spaces; the decode buffer
// holds the stated size plus 65536, and nothing past it is written.
TEST(Hostile, ExpansionStopsAtTheDecodeCapacity) {
    constexpr size_t spaces = 500 * 144;
    const bytes stream = space_match_stream(500);
    const struct {
        uint32_t stated;
        size_t produced;
    } cases[] = {
        {4000, 4000 + extra_room},
        {spaces - extra_room - 1, spaces - 1},  // cut by one byte
        {spaces - extra_room, spaces},          // fits exactly
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stated);
        scratch_dir dir;
        const std::string in = dir.file("in.prelink");
        const std::string out = dir.file("out.raw");
        container_fields f;
        f.adler32 = reference_adler32(bytes(spaces, ' '));
        f.uncompressed_size = c.stated;
        f.compressed_size = static_cast<uint32_t>(stream.size());
        const bytes container = make_container(f, stream);
        write_file(in, container);
        write_file(out, precious);
        const program_result res = run({"-d", in, out});
        const auto produced = static_cast<uint32_t>(c.produced);
        std::string err = decompressed_size_warning(produced, c.stated);
        if (c.produced < spaces) {
            err += checksum_warning(reference_adler32(bytes(c.produced, ' ')), f.adler32);
        }
        EXPECT_EQ(res.out, banner + loaded(in, container.size()) +
                               decompressing(stream.size(), produced) + wrote(out, produced));
        EXPECT_EQ(res.err, err);
        EXPECT_EQ(res.status, 0);
        EXPECT_TRUE(same_bytes(read_file(out), bytes(c.produced, ' ')));
        EXPECT_EQ(read_file(in), container);
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"in.prelink", "out.raw"}));
    }
}

// --- inputs that cannot be loaded ------------------------------------------

const char *const modes[] = {"-d", "-e"};

// What every refused input must leave behind: the banner and the load error,
// status 1, the output never touched.
void expect_refused_input(const program_result &res, const std::string &in,
                          const std::string &out) {
    EXPECT_EQ(res.out, banner);
    EXPECT_EQ(res.err, load_error(in));
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(read_file(out), precious);
}

// Root reads through permission bits, so the program runs as uid 65534. The
// directory and the old output are open to everyone: only the input's own
// bits stop the run, and the output must not be touched.
TEST(UnloadableInput, UnreadableFile) {
    std::string why_not;
    if (!runs_as_nobody(&why_not)) {
        GTEST_SKIP() << why_not;
    }
    for (const char *mode : modes) {
        SCOPED_TRACE(mode);
        scratch_dir dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
        const std::string in = dir.file("secret");
        const std::string out = dir.file("out");
        const bytes container = honest_container(to_bytes("abcdefgh"));
        write_file(in, container);
        ASSERT_EQ(chmod(in.c_str(), 0600), 0);
        write_file(out, precious);
        ASSERT_EQ(chmod(out.c_str(), 0666), 0);
        run_options options;
        options.as_nobody = true;
        const program_result res = run({mode, in, out}, options);
        expect_refused_input(res, in, out);
        EXPECT_EQ(read_file(in), container);
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"out", "secret"}));
    }
}

// --- outputs that are device nodes ------------------------------------------

// A successful run of either mode: its messages and the bytes it wrote.
struct mode_run {
    const char *mode;
    bytes input;
    std::string progress;
    size_t written;
};

const bytes packable = bytes(40, 'a');  // 8 payload bytes

std::vector<mode_run> mode_runs() {
    return {
        {"-d", honest_container(to_bytes("abcdefgh")), decompressing(9, 8), 8},
        {"-e", packable, compressing(40) + compressed(8), header_size + 8},
    };
}

// Nodes with the numbers of the kernel's null device, which takes every byte,
// and of its full device, which refuses every write with "no space". Both
// are made here; neither may be unlinked or replaced by a regular file.
TEST(DeviceOutput, NodeIsWrittenInPlaceAndKept) {
    const struct {
        const char *name;
        unsigned minor;
        bool takes_bytes;
    } nodes[] = {{"null", 3, true}, {"full", 7, false}};
    for (const mode_run &m : mode_runs()) {
        for (const auto &node : nodes) {
            SCOPED_TRACE(std::string(m.mode) + " into " + node.name);
            scratch_dir dir;
            const std::string in = dir.file("in");
            const std::string out = dir.file(node.name);
            const dev_t rdev = makedev(1, node.minor);
            if (mknod(out.c_str(), S_IFCHR | 0666, rdev) != 0) {
                GTEST_SKIP() << "cannot create device nodes here (" << std::strerror(errno)
                             << "); needs CAP_MKNOD";
            }
            const int fd = open(out.c_str(), O_WRONLY);
            if (fd < 0) {
                GTEST_SKIP() << "device nodes cannot be opened on this file system ("
                             << std::strerror(errno) << ")";
            }
            close(fd);
            write_file(in, m.input);
            const program_result res = run({m.mode, in, out});
            const std::string before = banner + loaded(in, m.input.size()) + m.progress;
            if (node.takes_bytes) {
                EXPECT_EQ(res.out, before + wrote(out, m.written));
                EXPECT_EQ(res.err, "");
                EXPECT_EQ(res.status, 0);
            } else {
                EXPECT_EQ(res.out, before);
                EXPECT_EQ(res.err, write_error(out));
                EXPECT_EQ(res.status, 1);
            }
            EXPECT_TRUE(is_device(out, rdev)) << "the node was removed or replaced";
            EXPECT_EQ(read_file(in), m.input);
            std::vector<std::string> names{"in", node.name};
            std::sort(names.begin(), names.end());
            EXPECT_EQ(list_dir(dir.path), names);
        }
    }
}

// --- one path for input and output, where the write would fail -------------

// The output is the input itself: the run is refused before the input is
// read, whatever the write would have met.
void expect_input_survives(const program_result &res, const std::string &path, const bytes &input) {
    EXPECT_EQ(res.out, banner);
    EXPECT_EQ(res.err, "Error: output file '" + path + "' is the input file itself!\n");
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(same_bytes(read_file(path), input)) << "the input was lost";
}

// The input sits on a 64 KiB tmpfs that cannot hold it and its output side
// by side: the decode expands it past the free room, and the container of
// the encode needs room next to the image until it replaces it.
TEST(SamePathFailedWrite, FullDiskKeepsTheInput) {
    scratch_dir dir;
    const bytes expanding = [] {
        container_fields f;
        f.adler32 = reference_adler32(bytes(700 * 144, ' '));
        f.uncompressed_size = 700 * 144;
        f.compressed_size = 700 * 17;
        return make_container(f, space_match_stream(700));
    }();
    const bytes four_letters = random_bytes(50000, 3, 4);
    const struct {
        const char *mode;
        bytes input;
    } cases[] = {
        {"-d", expanding},
        {"-e", four_letters},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        scratch_dir mount_point;
        private_tmpfs fs;
        if (!start_private_tmpfs(mount_point.path, "64k", &fs)) {
            GTEST_SKIP() << fs.why_not;
        }
        const std::string path = fs.root + "/kernel";
        write_file(path, c.input);
        ASSERT_TRUE(same_bytes(read_file(path), c.input)) << "the tmpfs cannot hold the input";
        const program_result res = run({c.mode, path, path});
        expect_input_survives(res, path, c.input);
        EXPECT_EQ(list_dir(fs.root), std::vector<std::string>{"kernel"});
        stop_private_tmpfs(&fs);
    }
}

// A read-only input in a directory open to everyone, run as uid 65534: the
// directory would allow a rename over the file, its own bits do not.
TEST(SamePathFailedWrite, ReadOnlyInputIsKept) {
    std::string why_not;
    if (!runs_as_nobody(&why_not)) {
        GTEST_SKIP() << why_not;
    }
    for (const mode_run &m : mode_runs()) {
        SCOPED_TRACE(m.mode);
        scratch_dir dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
        const std::string path = dir.file("kernel");
        write_file(path, m.input);
        ASSERT_EQ(chmod(path.c_str(), 0444), 0);
        run_options options;
        options.as_nobody = true;
        const program_result res = run({m.mode, path, path}, options);
        expect_input_survives(res, path, m.input);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u);
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"kernel"});
    }
}

}  // namespace
