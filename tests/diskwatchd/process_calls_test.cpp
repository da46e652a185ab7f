// SPDX-License-Identifier: MIT
// The real process calls: a wait that signals cannot shorten, a control
// script that starts with default signal handling, and a found line written
// to a standard error nobody reads any more.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process_calls.h"

namespace {

std::atomic<int> interruptions{0};

void count_interruption(int) { interruptions.fetch_add(1); }

// Installs a handler without SA_RESTART, so that a signal really breaks
// into a sleep, and puts the old one back afterwards.
struct interrupting_handler {
    int signal_number;
    struct sigaction previous {};

    explicit interrupting_handler(int number) : signal_number(number) {
        struct sigaction action {};
        action.sa_handler = count_interruption;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, &previous);
    }
    ~interrupting_handler() { sigaction(signal_number, &previous, nullptr); }
};

TEST(WholeSecondSleep, LastsItsWholeTimeWhenSignalsBreakIntoIt) {
    interrupting_handler handler(SIGUSR1);
    interruptions = 0;
    const pthread_t sleeper = pthread_self();
    std::thread interrupter([sleeper] {
        for (int round = 0; round < 3; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            pthread_kill(sleeper, SIGUSR1);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    process_sleep(1);
    const auto slept = std::chrono::steady_clock::now() - start;
    interrupter.join();
    EXPECT_GE(interruptions.load(), 1) << "no signal arrived during the sleep";
    EXPECT_GE(slept, std::chrono::seconds(1));
}

std::string scratch_path(const char *p_name) {
    const char *p_dir = std::getenv("TMPDIR");
    std::string path = std::string(p_dir != nullptr ? p_dir : "/tmp") + "/diskwatchd-" +
                       std::to_string(getpid()) + "-" + p_name;
    return path;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The hex mask after "<field>:" in /proc/<pid>/status text.
unsigned long long status_mask(const std::string &status, const std::string &field) {
    const auto at = status.find(field + ":");
    if (at == std::string::npos)
        return ~0ull;
    return std::strtoull(status.c_str() + at + field.size() + 1, nullptr, 16);
}

unsigned long long signal_bit(int signal_number) { return 1ull << (signal_number - 1); }

// As the daemon is: a broken pipe and a hang-up ignored, by its own call.
struct ignored_and_blocked {
    ignored_and_blocked() {
        process_ignore_stray_signals();
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);
    }
    ~ignored_and_blocked() {
        signal(SIGPIPE, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    }
    sigset_t previous_mask{};
};

TEST(ControlScriptStart, HasDefaultSignalsThoughTheDaemonIgnoresPipeAndHangUp) {
    const std::string output = scratch_path("signals");
    ignored_and_blocked daemon_like;
    const unsigned long long stray = signal_bit(SIGPIPE) | signal_bit(SIGHUP);
    ASSERT_EQ(status_mask(read_file("/proc/self/status"), "SigIgn") & stray, stray)
        << "the daemon's call did not ignore SIGPIPE and SIGHUP";
    // The shell copies its own status with builtins only.
    process_run_script(
        ("while IFS= read -r line; do echo \"$line\"; done </proc/self/status >'" + output + "'")
            .c_str(),
        {}, 0);
    const std::string child_status = read_file(output);
    std::remove(output.c_str());
    ASSERT_NE(child_status.find("SigIgn:"), std::string::npos) << "the command did not run";
    EXPECT_EQ(status_mask(child_status, "SigIgn") & stray, 0u);
    EXPECT_EQ(status_mask(child_status, "SigBlk") & signal_bit(SIGUSR2), 0u);
}

// A stray hang-up sent to the daemon must not end it.
TEST(ControlScriptStart, TheDaemonsOwnCallSurvivesAHangUp) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGHUP, SIG_DFL);
        process_ignore_stray_signals();
        raise(SIGHUP);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The variables replace inherited ones of the same name; everything else of
// the environment reaches the script unchanged.
TEST(ControlScriptStart, GetsTheDaemonsEnvironmentWithTheVariablesSet) {
    const std::string output = scratch_path("environment");
    setenv("DISKWATCHD_TEST_KEPT", "kept value", 1);
    setenv("ID_SERIAL_SHORT", "inherited", 1);
    setenv("DEVPATH_NOT_REPLACED", "also kept", 1);
    process_run_script(("printf '%s|%s|%s|%s\\n' \"$DISKWATCHD_TEST_KEPT\" \"$ID_SERIAL_SHORT\" "
                        "\"$DEVPATH_NOT_REPLACED\" \"$STORAGE_DEVICES\" >'" +
                        output + "'")
                           .c_str(),
                       {{"ID_SERIAL_SHORT", "4C530001"}, {"STORAGE_DEVICES", "/dev/sdb /dev/sdb1"}},
                       0);
    unsetenv("DISKWATCHD_TEST_KEPT");
    unsetenv("ID_SERIAL_SHORT");
    unsetenv("DEVPATH_NOT_REPLACED");
    EXPECT_EQ(read_file(output), "kept value|4C530001|also kept|/dev/sdb /dev/sdb1\n");
    std::remove(output.c_str());
}

TEST(ControlScriptStart, RunsThroughTheShellAndReturnsOnceItEnded) {
    const std::string output = scratch_path("waited");
    // A while of builtins, so that the line is written well after the start.
    process_run_script(
        ("i=0; while [ $i -lt 20000 ]; do i=$((i + 1)); done; echo ended >'" + output + "'")
            .c_str(),
        {}, 0);
    EXPECT_EQ(read_file(output), "ended\n");
    std::remove(output.c_str());
}

std::size_t open_descriptors() {
    DIR *p_dir = opendir("/proc/self/fd");
    if (p_dir == nullptr)
        return 0;
    std::size_t count = 0;
    while (const dirent *p_entry = readdir(p_dir))
        count += p_entry->d_name[0] != '.' ? 1 : 0;
    closedir(p_dir);
    // The listing's own descriptor.
    return count - 1;
}

bool file_exists(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

struct script_case {
    const char *p_name;
    // Empty: no script at the path at all.
    std::string body;
    mode_t mode;
    bool body_runs;
    // As /bin/sh reports the script: 127 not found, 126 not executable,
    // 128 + N killed by signal N (the shell itself goes on to its end).
    script_end end;
    int value;
    // A directory for the script in place of the scratch one.
    const char *p_directory = nullptr;
};

void PrintTo(const script_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class ControlScriptOutcome : public ::testing::TestWithParam<script_case> {};

// "@" in a body stands for the marker file's path. Whatever becomes of the
// script, the call returns once it is over, with the child reaped and no
// descriptor left behind.
TEST_P(ControlScriptOutcome, TheCallReturnsAfterItWithNothingLeftBehind) {
    const script_case &item = GetParam();
    const std::string script = item.p_directory != nullptr
                                   ? std::string(item.p_directory) + "/storagehook.sh"
                                   : scratch_path(item.p_name);
    const std::string marker = script + ".ran";
    if (!item.body.empty()) {
        std::string body = item.body;
        for (std::size_t at = body.find('@'); at != std::string::npos; at = body.find('@', at))
            body.replace(at, 1, "'" + marker + "'");
        std::ofstream(script) << body;
        ASSERT_EQ(chmod(script.c_str(), item.mode), 0);
    }
    const std::size_t descriptors = open_descriptors();
    const script_outcome outcome = process_run_script(script + " connect", {}, 0);
    EXPECT_EQ(outcome.end, item.end);
    EXPECT_EQ(outcome.value, item.value);
    EXPECT_EQ(open_descriptors(), descriptors);
    int status = 0;
    errno = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child is left";
    EXPECT_EQ(errno, ECHILD);
    if (item.body_runs) {
        EXPECT_EQ(read_file(marker), "connect\nended\n");
    } else {
        EXPECT_FALSE(file_exists(marker));
    }
    std::remove(marker.c_str());
    std::remove(script.c_str());
}

// A killed script still gets as far as its kill; "ended" is written by the
// script itself just before.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ControlScriptOutcome,
    ::testing::Values(
        script_case{"missing", "", 0, false, script_end::exited, 127},
        script_case{"missing_directory", "", 0, false, script_end::exited, 127, "/nonexistent"},
        script_case{"not_executable", "#!/bin/sh\necho \"$1\" >@\n", 0644, false,
                    script_end::exited, 126},
        script_case{"bad_interpreter", "#!/nonexistent/sh\necho \"$1\" >@\n", 0755, false,
                    script_end::exited, 127},
        script_case{"exits_non_zero", "#!/bin/sh\necho \"$1\" >@\necho ended >>@\nexit 3\n", 0755,
                    true, script_end::exited, 3},
        script_case{"killed_by_sigkill",
                    "#!/bin/sh\necho \"$1\" >@\necho ended >>@\nkill -KILL $$\necho after >>@\n",
                    0755, true, script_end::exited, 128 + SIGKILL},
        script_case{"killed_by_sigterm",
                    "#!/bin/sh\necho \"$1\" >@\necho ended >>@\nkill -TERM $$\necho after >>@\n",
                    0755, true, script_end::exited, 128 + SIGTERM},
        script_case{"runs_long",
                    "#!/bin/sh\necho \"$1\" >@\ni=0\nwhile [ $i -lt 200000 ]; do i=$((i + 1)); "
                    "done\necho ended >>@\n",
                    0755, true, script_end::exited, 0}),
    [](const auto &info) { return std::string(info.param.p_name); });

struct closed_stderr_case {
    const char *p_name;
    bool ignore_broken_pipe;
    bool survives;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const closed_stderr_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class ClosedStandardError : public ::testing::TestWithParam<closed_stderr_case> {};

// The case that does not ignore SIGPIPE shows the write really hits a
// broken pipe.
TEST_P(ClosedStandardError, AFoundLineEndsTheWriterOnlyIfSigpipeIsNotIgnored) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The read end is gone before the writer exists, so its write can only
    // meet a broken pipe, never an open one that is about to close.
    close(ends[0]);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        dup2(ends[1], STDERR_FILENO);
        close(ends[1]);
        signal(SIGPIPE, SIG_DFL);
        if (GetParam().ignore_broken_pipe)
            process_ignore_stray_signals();
        const char line[] = "Device found: vendor $0781, product $5567!\n";
        process_write_standard_error(line_priority::info, line, sizeof line - 1);
        _exit(0);
    }
    close(ends[1]);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    if (GetParam().survives) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
    }
}

INSTANTIATE_TEST_SUITE_P(Dispositions, ClosedStandardError,
                         ::testing::Values(closed_stderr_case{"ignored", true, true},
                                           closed_stderr_case{"default", false, false}),
                         [](const auto &info) { return std::string(info.param.p_name); });

std::string link_target(const std::string &path) {
    std::array<char, 256> target{};
    const ssize_t sz_target = readlink(path.c_str(), target.data(), target.size() - 1);
    return sz_target > 0 ? std::string(target.data(), static_cast<std::size_t>(sz_target)) : "";
}

struct closed_descriptors_case {
    const char *p_name;
    std::vector<int> closed;
};

void PrintTo(const closed_descriptors_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class ClosedStandardDescriptors : public ::testing::TestWithParam<closed_descriptors_case> {};

// Started with some of 0, 1 and 2 closed, the daemon opens /dev/null there
// first, so that a socket opened afterwards never becomes standard error.
TEST_P(ClosedStandardDescriptors, AreOpenedOnDevNullBeforeAnythingElse) {
    const std::string output = scratch_path(GetParam().p_name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int report = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int kept = fcntl(report, F_DUPFD_CLOEXEC, 10);
        close(report);
        for (const int fd : GetParam().closed) {
            close(fd);
        }
        process_open_standard_descriptors();
        const int later = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::string text = "socket " + std::to_string(later) + "\n";
        for (int fd = 0; fd <= 2; ++fd) {
            text += link_target("/proc/self/fd/" + std::to_string(fd)) + "\n";
        }
        _exit(write(kept, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string report = read_file(output);
    std::remove(output.c_str());
    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 4u) << report;
    EXPECT_GT(std::atoi(lines[0].c_str() + 7), 2) << "the socket took a standard descriptor";
    for (const int fd : GetParam().closed) {
        EXPECT_EQ(lines[1 + static_cast<std::size_t>(fd)], "/dev/null") << "descriptor " << fd;
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedStandardDescriptors,
                         ::testing::Values(closed_descriptors_case{"standard_error", {2}},
                                           closed_descriptors_case{"standard_output_and_error",
                                                                   {1, 2}},
                                           closed_descriptors_case{"all_three", {0, 1, 2}},
                                           closed_descriptors_case{"standard_input", {0}}),
                         [](const auto &info) { return std::string(info.param.p_name); });

}  // namespace
