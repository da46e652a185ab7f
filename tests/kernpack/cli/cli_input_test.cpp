// SPDX-License-Identifier: MIT
// Inputs that cannot be sized by seeking, as scripts hand them over: a pipe
// on standard input or another descriptor, a FIFO, a character device. Each
// is read to its end and must give what the same bytes in a file give.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "cli_messages.h"
#include "fifo_waits.h"
#include "run_program.h"
#include "sanitized_build.h"
#include "scratch_dir.h"
#include "test_container.h"

namespace {

constexpr bool sanitized = sanitized_build;

using bytes = std::vector<uint8_t>;

// Text with repeats, longer than the first few steps by which the input's
// buffer grows.
bytes sample_image() {
    bytes image;
    for (uint32_t i = 0; image.size() < 300000; ++i) {
        const std::string line = "line " + std::to_string(i % 977) + " of the kernel image\n";
        image.insert(image.end(), line.begin(), line.end());
    }
    return image;
}

// Writes `content` to `fd`, then closes it. A reader that goes away early
// makes the write fail instead of raising SIGPIPE, which stays blocked on
// this thread.
void write_and_close(int fd, const bytes *p_content, uint64_t repeat_zeros) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    size_t at = 0;
    while (at < p_content->size()) {
        const ssize_t n = write(fd, p_content->data() + at, p_content->size() - at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        at += static_cast<size_t>(n);
    }
    const bytes zeros(1 << 20, 0);
    for (uint64_t sent = 0; sent < repeat_zeros;) {
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(zeros.size(), repeat_zeros - sent));
        const ssize_t n = write(fd, zeros.data(), want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        sent += static_cast<uint64_t>(n);
    }
    close(fd);
}

enum class source { pipe_on_stdin, pipe_on_fd_3, fifo };

struct input_case {
    const char *name;
    source kind;
    std::string path;  // what the program is given; "FIFO" is the test's FIFO
};

void PrintTo(const input_case &c, std::ostream *p_os) { *p_os << c.name; }

bool program_waits_for_a_writer() {
    for (const pid_t child : children_of_this_process()) {
        if (sleeps_in_fifo_open(child)) {
            return true;
        }
    }
    return false;
}

// Opens the FIFO for writing once the program holds it open for reading,
// and writes `content` into it; gives up when `*p_stop` is set.
void feed_fifo(const std::string &fifo, const bytes *p_content, const std::atomic<bool> *p_stop) {
    // The writer comes late, once the program sleeps in its open: it must
    // wait for the writer, not take the FIFO for empty.
    const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!p_stop->load() && !program_waits_for_a_writer()) {
        if (std::chrono::steady_clock::now() > given_up) {
            ADD_FAILURE() << "the program never came to wait in its open of the FIFO";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (!p_stop->load()) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            write_and_close(fd, p_content, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs the program with `args`, the input's name (stored in *p_name) and
// `tail`, `content` handed over as `c` says.
program_result run_on(const input_case &c, const scratch_dir &dir, const bytes &content,
                      const std::vector<std::string> &args, const std::vector<std::string> &tail,
                      std::string *p_name) {
    run_options options;
    std::thread writer;
    std::atomic<bool> stop{false};
    int read_end = -1;
    *p_name = c.path;
    if (c.kind == source::fifo) {
        *p_name = dir.file("fifo");
        EXPECT_EQ(mkfifo(p_name->c_str(), 0600), 0);
        writer = std::thread(feed_fifo, *p_name, &content, &stop);
    } else {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read_end = fds[0];
        options.descriptors = {{c.kind == source::pipe_on_stdin ? 0 : 3, read_end}};
        writer = std::thread(write_and_close, fds[1], &content, 0);
    }
    std::vector<std::string> all = args;
    all.push_back(*p_name);
    all.insert(all.end(), tail.begin(), tail.end());
    const program_result res = run(all, options);
    // A writer still blocked on a full pipe fails and ends.
    if (read_end >= 0) {
        close(read_end);
    }
    stop = true;
    writer.join();
    return res;
}

class StreamInput : public ::testing::TestWithParam<input_case> {};

// The run on the stream says what the run on a file says, but for the name
// in the load report, and writes the same bytes.
TEST_P(StreamInput, GivesWhatAFileGives) {
    const input_case &c = GetParam();
    const bytes image = sample_image();
    scratch_dir dir;
    write_file(dir.file("image"), image);
    const std::string out = dir.file("out");
    const program_result by_file = run({"-e", dir.file("image"), out});
    ASSERT_EQ(by_file.status, 0) << by_file.err;
    const bytes container = read_file(out);
    const std::string after_load =
        by_file.out.substr((banner + loaded(dir.file("image"), image.size())).size());

    struct mode {
        std::vector<std::string> args;
        const bytes *p_input;
        std::string expected_after_load;
        const bytes *p_output;
    };
    const std::string decoded =
        decompressing(container.size() - 384, image.size()) + wrote(out, image.size());
    const mode modes[] = {
        {{"-e"}, &image, after_load, &container},
        {{"-d"}, &container, decoded, &image},
        {{"-t"}, &container, decompressing(container.size() - 384, image.size()), nullptr},
    };
    for (const mode &m : modes) {
        SCOPED_TRACE(m.args[0]);
        unlink(out.c_str());
        unlink(dir.file("fifo").c_str());
        std::string name;
        const std::vector<std::string> tail =
            m.p_output != nullptr ? std::vector<std::string>{out} : std::vector<std::string>{};
        const program_result res = run_on(c, dir, *m.p_input, m.args, tail, &name);
        EXPECT_EQ(res.out, banner + loaded(name, m.p_input->size()) + m.expected_after_load);
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(res.status, 0);
        if (m.p_output != nullptr) {
            EXPECT_TRUE(same_bytes(read_file(out), *m.p_output));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, StreamInput,
    ::testing::Values(input_case{"dev_stdin", source::pipe_on_stdin, "/dev/stdin"},
                      input_case{"proc_self_fd_0", source::pipe_on_stdin, "/proc/self/fd/0"},
                      input_case{"dev_fd_3", source::pipe_on_fd_3, "/dev/fd/3"},
                      input_case{"fifo", source::fifo, "FIFO"}),
    [](const ::testing::TestParamInfo<input_case> &info) { return std::string(info.param.name); });

// An empty pipe is an empty input, as an empty file is.
TEST(StreamInput, EmptyPipeLoadsAsZeroBytes) {
    scratch_dir dir;
    const bytes nothing;
    std::string name;
    const program_result res = run_on({"dev_stdin", source::pipe_on_stdin, "/dev/stdin"}, dir,
                                      nothing, {"-d"}, {dir.file("out")}, &name);
    EXPECT_EQ(res.out, banner + loaded("/dev/stdin", 0));
    EXPECT_EQ(res.err, "Error: input is too short for a container header (0 < 384 bytes)!\n");
    EXPECT_EQ(res.status, 1);
    EXPECT_FALSE(file_exists(dir.file("out")));
}

uint64_t available_memory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    while (meminfo >> key >> kib) {
        if (key == "MemAvailable:") {
            return kib * 1024;
        }
        meminfo.ignore(64, '\n');
    }
    return 0;
}

// 2 GiB is one byte past what an input may hold: a pipe of it and the
// kernel's zero device (a node made here), whose seek succeeds and tells
// nothing, are refused with the load error, as a file of that size is.
TEST(StreamInput, InputOverTheLimitIsRefused) {
    if (sanitized) {
        GTEST_SKIP() << "2 GiB through a sanitized program's reads takes far longer than its fault "
                        "needs; the limit's edge is covered by the load's own tests";
    }
    if (program_runs_emulated()) {
        GTEST_SKIP() << "a 2 GiB input under qemu-user takes far longer than its fault needs; the "
                        "limit's edge is covered by the load's own tests";
    }
    constexpr uint64_t over = uint64_t{1} << 31;
    if (available_memory() < 2 * over) {
        GTEST_SKIP() << "the program would hold 2 GiB; this machine has less than 4 GiB available";
    }
    scratch_dir dir;
    const std::string out = dir.file("out");
    const bytes precious = to_bytes("kept");
    write_file(out, precious);
    {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const bytes nothing;
        std::thread writer(write_and_close, fds[1], &nothing, over);
        run_options options;
        options.descriptors = {{0, fds[0]}};
        const program_result res = run({"-e", "/dev/stdin", out}, options);
        close(fds[0]);
        writer.join();
        EXPECT_EQ(res.out, banner);
        EXPECT_EQ(res.err, "Error loading input file: '/dev/stdin'!\n");
        EXPECT_EQ(res.status, 1);
    }
    const std::string zero = dir.file("zero");
    if (mknod(zero.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0) {
        const program_result res = run({"-e", zero, out});
        EXPECT_EQ(res.out, banner);
        EXPECT_EQ(res.err, "Error loading input file: '" + zero + "'!\n");
        EXPECT_EQ(res.status, 1);
    }
    EXPECT_EQ(read_file(out), precious);
}

}  // namespace
