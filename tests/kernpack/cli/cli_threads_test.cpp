// SPDX-License-Identifier: MIT
// The kernpack program encoding on several threads: the container does not
// depend on the thread count, and the percentage shown during a long encode
// appears only on a terminal and is gone again before "Done".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "cli_messages.h"
#include "run_program.h"
#include "scratch_dir.h"
#include "test_container.h"

namespace {

using bytes = std::vector<uint8_t>;

// A few MiB that compress, of mixed kinds: large enough that the encoder
// shares it among its threads.
bytes mixed_image(size_t size) {
    std::mt19937 rng(20261218);
    bytes out;
    while (out.size() < size) {
        switch (rng() % 3) {
            case 0:
                for (int i = 0; i < 2000; ++i) {
                    out.push_back(static_cast<uint8_t>('a' + rng() % 6));
                }
                break;
            case 1:
                out.insert(out.end(), 1000 + rng() % 3000, 0);
                break;
            default:
                for (uint32_t v = rng(), i = 0; i < 500; ++i, ++v) {
                    for (const int shift : {24, 16, 8, 0}) {
                        out.push_back(static_cast<uint8_t>(v >> shift));
                    }
                }
        }
    }
    out.resize(size);
    return out;
}

// 8-byte big-endian counters, the slowest data for the coder (the tree of
// the zero byte holds six interleaved chains): about a second per MiB on
// one thread of a current machine.
bytes counters(size_t size) {
    bytes out;
    for (uint64_t v = 0; out.size() < size; ++v) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    out.resize(size);
    return out;
}

TEST(EncodeThreads, SameContainerForEveryThreadCount) {
    scratch_dir dir;
    const std::string in = dir.file("image");
    const bytes image = mixed_image((3u << 20) + 11);
    write_file(in, image);
    const std::string out = dir.file("image.prelink");
    bytes first;
    for (const char *option :
         {"--threads=1", "--threads=2", "--threads=3", "--threads=8", "--threads=64", "-e"}) {
        SCOPED_TRACE(option);
        const program_result res = run({"-e", option, in, out});
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.err, "");
        const bytes container = read_file(out);
        if (first.empty()) {
            first = container;
        }
        EXPECT_TRUE(same_bytes(container, first));
        EXPECT_EQ(res.out, banner + loaded(in, image.size()) + compressing(image.size()) +
                               compressed(container.size() - 384) + wrote(out, container.size()));
    }
    const std::string back = dir.file("image.back");
    const program_result dec = run({"-d", out, back});
    ASSERT_EQ(dec.status, 0);
    EXPECT_EQ(dec.err, "");
    EXPECT_TRUE(same_bytes(read_file(back), image));
}

struct terminal_run {
    int status = -1;
    std::string out;
    std::string terminal;  // what standard error wrote to the terminal
};

// Runs the program with standard error on a pseudo-terminal and standard
// output on a pipe. Both say little, so they are read once it has ended.
terminal_run run_on_terminal(const std::vector<std::string> &args) {
    terminal_run result;
    int master = -1;
    int slave = -1;
    int out_pipe[2] = {-1, -1};
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || pipe(out_pipe) != 0) {
        ADD_FAILURE() << "no pseudo-terminal or pipe";
        return result;
    }
    std::vector<std::string> argv = {kernpack_bin};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> c_argv;
    for (std::string &arg : argv) {
        c_argv.push_back(arg.data());
    }
    c_argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        execv(kernpack_bin.c_str(), c_argv.data());
        _exit(127);
    }
    close(slave);
    close(out_pipe[1]);
    int status = 0;
    waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    char buf[4096];
    ssize_t got = 0;
    while ((got = read(out_pipe[0], buf, sizeof buf)) > 0) {
        result.out.append(buf, static_cast<size_t>(got));
    }
    // Once the program has ended, the terminal gives what is left and then
    // an error.
    while ((got = read(master, buf, sizeof buf)) > 0) {
        result.terminal.append(buf, static_cast<size_t>(got));
    }
    close(out_pipe[0]);
    close(master);
    return result;
}

// What a terminal shows of `text` on one line: characters overwrite the
// cell under the cursor, a backspace moves it one cell back.
std::string visible(const std::string &text) {
    std::string line;
    size_t cursor = 0;
    for (const char c : text) {
        if (c == '\b') {
            cursor -= cursor > 0 ? 1 : 0;
            continue;
        }
        if (cursor == line.size()) {
            line.push_back(c);
        } else {
            line[cursor] = c;
        }
        ++cursor;
    }
    return line;
}

TEST(EncodeThreads, ProgressShowsOnlyOnATerminalAndIsErased) {
    if (program_runs_emulated()) {
        GTEST_SKIP() << "under an emulator the slow encode this needs takes minutes";
    }
    scratch_dir dir;
    const std::string in = dir.file("counters");
#ifdef KERNPACK_SANITIZED
    // The sanitized program is many times slower: a smaller image still
    // takes it several seconds, where the full one would take minutes.
    const bytes image = counters(512u << 10);
#else
    const bytes image = counters(2u << 20);
#endif
    write_file(in, image);
    const std::string out = dir.file("counters.prelink");

    const terminal_run shown = run_on_terminal({"-e", "--threads=1", in, out});
    ASSERT_EQ(shown.status, 0);
    const size_t payload_size = read_file(out).size() - 384;
    const std::string messages = banner + loaded(in, image.size()) + compressing(image.size()) +
                                 compressed(payload_size) + wrote(out, payload_size + 384);
    EXPECT_EQ(shown.out, messages);
    EXPECT_NE(shown.terminal.find('%'), std::string::npos)
        << "no percentage during an encode of several seconds";
    EXPECT_EQ(visible(shown.terminal).find_first_not_of(' '), std::string::npos)
        << "left on the terminal: '" << visible(shown.terminal) << "'";

    const program_result piped = run({"-e", "--threads=1", in, out});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, messages);
    EXPECT_EQ(piped.err, "");
}

}  // namespace
