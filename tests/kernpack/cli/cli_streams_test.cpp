// SPDX-License-Identifier: MIT
// The program in a pipeline, as compressors are scripted: "-" for standard
// input and output, the image or container alone on standard output with
// the progress on standard error; an output that is the input itself
// refused before anything is read; a standard output that does not take the
// result of -t, -l, the help or the version failing the run; and the list
// reading only what it lists, whatever the file's size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "cli_messages.h"
#include "pipe_fill.h"
#include "run_program.h"
#include "scratch_dir.h"
#include "test_container.h"
#include "test_wrappers.h"

namespace {

const bytes image = [] {
    bytes b;
    for (int i = 0; b.size() < 20000; ++i) {
        const std::string line = "line " + std::to_string(i % 97) + " of the image\n";
        b.insert(b.end(), line.begin(), line.end());
    }
    return b;
}();
const bytes container = honest_container(image);
const size_t sz_payload = container.size() - 384;

// A descriptor that reads `content`: a regular file, or a pipe that a
// thread fills and closes.
struct input_source {
    int fd = -1;
    std::thread writer;

    ~input_source() {
        if (writer.joinable()) {
            writer.join();
        }
        if (fd >= 0) {
            close(fd);
        }
    }
};

void open_file_source(const std::string &path, const bytes &content, input_source *p_src) {
    write_file(path, content);
    p_src->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

void open_pipe_source(const bytes &content, input_source *p_src) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return;
    }
    p_src->fd = ends[0];
    p_src->writer = fill_and_close(ends[1], content);
}

std::string progress_of_decode(const std::string &in, const std::string &out) {
    return banner + loaded(in, container.size()) + decompressing(sz_payload, image.size()) +
           wrote(out, image.size());
}

// --- "-" for standard input and output ---------------------------------------

enum class source { none, file, pipe };

struct stream_case {
    const char *name;
    std::vector<std::string> args;  // "IN" and "OUT" stand for files of the test
    source input;                   // what standard input reads: the container
    bool image_on_stdout;           // else the image is in OUT
    std::string in_name;            // as the load report shows it
};

void PrintTo(const stream_case &c, std::ostream *p_os) { *p_os << c.name; }

class StandardStream : public ::testing::TestWithParam<stream_case> {};

TEST_P(StandardStream, ImageAloneOnItsStreamAndProgressBeside) {
    const stream_case &c = GetParam();
    scratch_dir dir;
    const std::string in = dir.file("in.prelink");
    const std::string out = dir.file("out.bin");
    write_file(in, container);
    input_source src;
    if (c.input == source::file) {
        open_file_source(dir.file("stdin.prelink"), container, &src);
    } else if (c.input == source::pipe) {
        open_pipe_source(container, &src);
    }
    run_options options;
    if (src.fd >= 0) {
        options.descriptors.push_back({STDIN_FILENO, src.fd});
    }
    std::vector<std::string> args;
    for (const std::string &arg : c.args) {
        args.push_back(arg == "IN" ? in : arg == "OUT" ? out : arg);
    }
    const program_result res = run(args, options);
    const std::string in_name = c.in_name == "IN" ? in : c.in_name;
    if (c.image_on_stdout) {
        EXPECT_TRUE(same_bytes(to_bytes(res.out), image));
        EXPECT_EQ(res.err, progress_of_decode(in_name, "-"));
        EXPECT_FALSE(file_exists(out));
    } else {
        EXPECT_EQ(res.out, progress_of_decode(in_name, out));
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(read_file(out), image);
    }
    EXPECT_EQ(res.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pipeline, StandardStream,
    ::testing::Values(
        stream_case{"file_to_standard_output", {"-d", "IN", "-"}, source::none, true, "IN"},
        stream_case{"default_mode_to_standard_output", {"IN", "-"}, source::none, true, "IN"},
        stream_case{"standard_input_file_to_file", {"-d", "-", "OUT"}, source::file, false, "-"},
        stream_case{"standard_input_pipe_to_file", {"-", "OUT"}, source::pipe, false, "-"},
        stream_case{"pipe_to_pipe", {"-d", "-", "-"}, source::pipe, true, "-"},
        // Where more arguments follow than the names, a lone "-" is skipped,
        // as it always was.
        stream_case{
            "skipped_dash_then_standard_input", {"-", "-", "OUT"}, source::pipe, false, "-"},
        stream_case{
            "skipped_dash_then_files", {"-", "-d", "IN", "OUT"}, source::none, false, "IN"}),
    [](const auto &info) { return std::string(info.param.name); });

// The container on standard output decodes to the image, and the progress of
// the encode is all on standard error.
TEST(StandardStream, EncodeToStandardOutputAndBack) {
    scratch_dir dir;
    input_source src;
    open_pipe_source(image, &src);
    run_options options;
    options.descriptors.push_back({STDIN_FILENO, src.fd});
    const program_result packed = run({"-e", "-", "-"}, options);
    ASSERT_EQ(packed.status, 0) << packed.err;
    const bytes made = to_bytes(packed.out);
    ASSERT_GE(made.size(), 384u);
    EXPECT_EQ(bytes(made.begin(), made.begin() + 8), to_bytes("complzss"));
    EXPECT_EQ(packed.err, banner + loaded("-", image.size()) + compressing(image.size()) +
                              compressed(made.size() - 384) + wrote("-", made.size()));

    input_source again;
    open_file_source(dir.file("made.prelink"), made, &again);
    run_options test_options;
    test_options.descriptors.push_back({STDIN_FILENO, again.fd});
    const program_result tested = run({"-t", "-"}, test_options);
    EXPECT_EQ(tested.out,
              banner + loaded("-", made.size()) + decompressing(made.size() - 384, image.size()));
    EXPECT_EQ(tested.err, "");
    EXPECT_EQ(tested.status, 0);
}

// --- the output is the input -------------------------------------------------

enum class same_as { path, symlink, hard_link, descriptor, standard_input, standard_output };

struct same_file_case {
    const char *name;
    const char *mode;
    same_as how;
};

void PrintTo(const same_file_case &c, std::ostream *p_os) { *p_os << c.name; }

class SameFile : public ::testing::TestWithParam<same_file_case> {};

TEST_P(SameFile, RefusedBeforeTheInputIsRead) {
    const same_file_case &c = GetParam();
    scratch_dir dir;
    const std::string path = dir.file("kernel");
    const bytes input = std::string(c.mode) == "-e" ? image : container;
    write_file(path, input);
    std::vector<std::string> names;
    run_options options;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::string> listing{"kernel"};
    switch (c.how) {
        case same_as::path:
            names = {path, path};
            break;
        case same_as::symlink:
            ASSERT_EQ(symlink("kernel", dir.file("link").c_str()), 0);
            names = {path, dir.file("link")};
            listing.push_back("link");
            break;
        case same_as::hard_link:
            ASSERT_EQ(link(path.c_str(), dir.file("other name").c_str()), 0);
            names = {dir.file("other name"), path};
            listing.push_back("other name");
            break;
        case same_as::descriptor:
            options.descriptors.push_back({5, fd});
            names = {path, "/proc/self/fd/5"};
            break;
        case same_as::standard_input:
            options.descriptors.push_back({STDIN_FILENO, fd});
            names = {"-", path};
            break;
        case same_as::standard_output:
            options.descriptors.push_back({STDOUT_FILENO, fd});
            names = {path, "-"};
            break;
    }
    std::vector<std::string> args{c.mode};
    args.insert(args.end(), names.begin(), names.end());
    const program_result res = run(args, options);
    close(fd);
    const std::string refusal = "Error: output file '" + names[1] + "' is the input file itself!\n";
    // With the output on standard output, the banner is on standard error.
    if (c.how == same_as::standard_output) {
        EXPECT_EQ(res.err, banner + refusal);
    } else {
        EXPECT_EQ(res.out, banner);
        EXPECT_EQ(res.err, refusal);
    }
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(same_bytes(read_file(path), input)) << "the input was changed";
    std::sort(listing.begin(), listing.end());
    EXPECT_EQ(list_dir(dir.path), listing);
}

INSTANTIATE_TEST_SUITE_P(
    Pipeline, SameFile,
    ::testing::Values(same_file_case{"decode_same_path", "-d", same_as::path},
                      same_file_case{"encode_same_path", "-e", same_as::path},
                      same_file_case{"decode_through_a_symlink", "-d", same_as::symlink},
                      same_file_case{"encode_through_a_hard_link", "-e", same_as::hard_link},
                      same_file_case{"decode_to_its_own_descriptor", "-d", same_as::descriptor},
                      same_file_case{"decode_standard_input_onto_its_file", "-d",
                                     same_as::standard_input},
                      same_file_case{"encode_onto_standard_output_that_is_the_input", "-e",
                                     same_as::standard_output}),
    [](const auto &info) { return std::string(info.param.name); });

// Two files with the same bytes are two files.
TEST(SameFile, EqualContentIsNoRefusal) {
    scratch_dir dir;
    const std::string in = dir.file("in.prelink");
    const std::string out = dir.file("out.bin");
    write_file(in, container);
    write_file(out, container);
    const program_result res = run({"-d", in, out});
    EXPECT_EQ(res.out, progress_of_decode(in, out));
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(read_file(out), image);
}

// --- a standard output that does not take the result -------------------------

// A node with the numbers of the kernel's full device, made in the test's own
// directory: every write to it fails with "no space".
int open_full_device(const std::string &dir, std::string *p_why_not) {
    const std::string node = dir + "/full";
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
        *p_why_not = std::string("cannot create device nodes here (") + std::strerror(errno) +
                     "); needs CAP_MKNOD";
        return -1;
    }
    const int fd = open(node.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        *p_why_not = std::string("device nodes cannot be opened on this file system (") +
                     std::strerror(errno) + ")";
    }
    return fd;
}

struct result_case {
    const char *name;
    std::vector<std::string> args;  // "IN" is the container, "OUT" a new file
    int status;                     // when standard output takes nothing
};

void PrintTo(const result_case &c, std::ostream *p_os) { *p_os << c.name; }

std::vector<result_case> result_cases() {
    return {
        {"list", {"-l", "IN"}, 1},
        {"test", {"-t", "IN"}, 1},
        {"help", {"--help"}, 1},
        {"version", {"--version"}, 1},
        // The image is in its file: the progress lines are not the result.
        {"decode_to_a_file", {"-d", "IN", "OUT"}, 0},
    };
}

enum class stdout_kind { closed, full };

void expect_result_lost(const result_case &c, stdout_kind kind) {
    scratch_dir dir;
    const std::string in = dir.file("in.prelink");
    const std::string out = dir.file("out.bin");
    write_file(in, container);
    run_options options;
    int full_fd = -1;
    if (kind == stdout_kind::closed) {
        options.closed.push_back(STDOUT_FILENO);
    } else {
        std::string why_not;
        full_fd = open_full_device(dir.path, &why_not);
        if (full_fd < 0) {
            GTEST_SKIP() << why_not;
        }
        options.descriptors.push_back({STDOUT_FILENO, full_fd});
    }
    std::vector<std::string> args;
    for (const std::string &arg : c.args) {
        args.push_back(arg == "IN" ? in : arg == "OUT" ? out : arg);
    }
    const program_result res = run(args, options);
    if (full_fd >= 0) {
        close(full_fd);
    }
    EXPECT_EQ(res.err, c.status == 0 ? "" : "Error writing standard output!\n");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(file_exists(out), c.status == 0);
}

class LostResult : public ::testing::TestWithParam<result_case> {};

TEST_P(LostResult, ClosedStandardOutput) { expect_result_lost(GetParam(), stdout_kind::closed); }

TEST_P(LostResult, FullStandardOutput) { expect_result_lost(GetParam(), stdout_kind::full); }

INSTANTIATE_TEST_SUITE_P(Pipeline, LostResult, ::testing::ValuesIn(result_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The container would go to a closed standard output: found before the
// image is encoded, as for a path that cannot be created.
TEST(LostResult, EncodeToAClosedStandardOutputStopsBeforeEncoding) {
    scratch_dir dir;
    const std::string in = dir.file("image");
    write_file(in, image);
    run_options options;
    options.closed.push_back(STDOUT_FILENO);
    const program_result res = run({"-e", in, "-"}, options);
    EXPECT_EQ(res.err, banner + loaded(in, image.size()) + "Error writing output file: '-'!\n");
    EXPECT_EQ(res.status, 1);
}

// --- the list reads only what it lists ---------------------------------------

void put_file_bytes(const std::string &path, uint64_t offset, const bytes &data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(data.size()));
    close(fd);
}

// Files of several GiB, sparse so that they cost no disk: only their headers
// hold bytes. Loading them whole would be refused (2 GiB and more); the list
// maps them and reads its fields at once.
TEST(ListOfLargeFile, ReadsOnlyTheHeaders) {
    if (sizeof(void *) < 8) {
        GTEST_SKIP() << "a 32-bit process cannot map a file of several GiB";
    }
    scratch_dir dir;
    const std::string path = dir.file("large");
    constexpr uint64_t gib = uint64_t{1} << 30;
    constexpr uint64_t size = 6 * gib;
    if (!make_sparse_file(path, static_cast<int64_t>(size))) {
        GTEST_SKIP() << "this file system cannot hold a sparse file of " << size << " bytes";
    }
    const bytes header(container.begin(), container.begin() + 384);
    char adler[16];
    std::snprintf(adler, sizeof adler, "0x%x", reference_adler32(image));
    const std::string fields = std::string("signature:         comp\n") +
                               "compress_type:     lzss\n" + "adler32:           " + adler +
                               "\nuncompressed_size: " + hex_dec(image.size()) +
                               "\ncompressed_size:   " + hex_dec(sz_payload) + "\n";

    put_file_bytes(path, 0, header);
    const program_result bare = run({"-l", path});
    // loaded() counts in size_t, which a 32-bit build cannot hold this in.
    const std::string load_report =
        "Loaded input file: '" + path + "', size = " + std::to_string(size) + "\n";
    EXPECT_EQ(bare.out, banner + load_report + fields +
                            "payload length:    0x17ffffe80 (6442450560)\n"
                            "filename:          \n"
                            "reserved_1:        as kernpack writes it\n"
                            "reserved_2:        not as kernpack writes it\n");
    EXPECT_EQ(bare.err, "");
    EXPECT_EQ(bare.status, 0);

    // A universal file whose slice begins past 4 GiB.
    const uint64_t slice_at = 5 * gib;
    put_file_bytes(path, 0,
                   universal_table(true, 1, {{0x01000007, 3, slice_at, size - slice_at, 12, 0}}));
    put_file_bytes(path, slice_at, header);
    const program_result universal = run({"-l", path});
    EXPECT_NE(universal.out.find("slice 1:           x86_64, cpu type 0x1000007 (16777223), "
                                 "subtype 0x3 (3), offset 0x140000000 (5368709120), size "
                                 "0x40000000 (1073741824), container (listed below)\n"),
              std::string::npos)
        << universal.out;
    EXPECT_NE(universal.out.find("\npayload length:    0x3ffffe80 (1073741440)\n"),
              std::string::npos)
        << universal.out;
    EXPECT_EQ(universal.status, 0) << universal.err;

    // The decode needs the whole file in memory, and refuses it.
    const program_result tested = run({"-t", path});
    EXPECT_EQ(tested.err, "Error loading input file: '" + path + "'!\n");
    EXPECT_EQ(tested.status, 1);
}

}  // namespace
