// SPDX-License-Identifier: MIT
// The real process calls behind the daemon as a service: the journal's
// stream recognised and its priorities written, a script ended when it
// runs over, and no descriptor of the starter's or the daemon's reaching a
// script.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "journal_stream.h"
#include "process_calls.h"

namespace {

std::string scratch_path(const std::string &name) {
    const char *p_dir = std::getenv("TMPDIR");
    return std::string(p_dir != nullptr ? p_dir : "/tmp") + "/diskwatchd-service-" +
           std::to_string(getpid()) + "-" + name;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string stream_name(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        return "";
    }
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// A file the test holds open, removed at the end.
struct scratch_file {
    std::string path;
    int fd;
    explicit scratch_file(const std::string &name)
        : path(scratch_path(name)),
          fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
    ~scratch_file() {
        close(fd);
        std::remove(path.c_str());
    }
};

// ---- the journal's stream ------------------------------------------------

struct stream_case {
    const char *p_name;
    // "@" stands for the file's own "<device>:<inode>"; null for unset.
    const char *p_value;
    bool is_journal;
};

void PrintTo(const stream_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class JournalStream : public ::testing::TestWithParam<stream_case> {};

TEST_P(JournalStream, IsOnlyTheFileItNames) {
    scratch_file file("stream");
    ASSERT_GE(file.fd, 0);
    const stream_case &item = GetParam();
    std::string value = item.p_value != nullptr ? item.p_value : "";
    const std::size_t at = value.find('@');
    if (at != std::string::npos) {
        value.replace(at, 1, stream_name(file.fd));
    }
    EXPECT_EQ(is_journal_stream(item.p_value != nullptr ? value.c_str() : nullptr, file.fd),
              item.is_journal);
}

INSTANTIATE_TEST_SUITE_P(
    Values, JournalStream,
    ::testing::Values(
        stream_case{"Unset", nullptr, false}, stream_case{"ItsOwn", "@", true},
        stream_case{"AnotherInode", "@0", false}, stream_case{"AnotherDevice", "9@", false},
        stream_case{"Empty", "", false}, stream_case{"OnlySeparator", ":", false},
        stream_case{"NoInode", "64769:", false}, stream_case{"NoDevice", ":1234", false},
        stream_case{"NoSeparator", "647691234", false}, stream_case{"Trailing", "@x", false},
        stream_case{"Leading", " @", false}, stream_case{"Signed", "-@", false},
        stream_case{"Overflow", "99999999999999999999999:1", false}),
    [](const auto &info) { return std::string(info.param.p_name); });

struct priority_case {
    const char *p_name;
    bool journal_stream_set;
    // Standard error is redirected after the service manager set it.
    bool redirected;
    std::string written;
};

void PrintTo(const priority_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class JournalPriority : public ::testing::TestWithParam<priority_case> {};

// The decision is made once, so a line written later keeps it.
TEST_P(JournalPriority, PrefixesEachLineOnlyOnTheJournal) {
    const priority_case &item = GetParam();
    scratch_file journal("journal");
    scratch_file other("other");
    ASSERT_GE(journal.fd, 0);
    ASSERT_GE(other.fd, 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        dup2(journal.fd, STDERR_FILENO);
        if (item.journal_stream_set) {
            setenv("JOURNAL_STREAM", stream_name(journal.fd).c_str(), 1);
        } else {
            unsetenv("JOURNAL_STREAM");
        }
        if (item.redirected) {
            dup2(other.fd, STDERR_FILENO);
        }
        process_find_journal();
        const char found[] = "Device found: vendor $0781, product $5567!\n";
        const char failed[] = "diskwatchd: cannot watch the USB bus\n";
        process_write_standard_error(line_priority::info, found, sizeof found - 1);
        process_write_standard_error(line_priority::error, failed, sizeof failed - 1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_EQ(read_file(item.redirected ? other.path : journal.path), item.written);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, JournalPriority,
    ::testing::Values(priority_case{"Journal", true, false,
                                    "<6>Device found: vendor $0781, product $5567!\n"
                                    "<3>diskwatchd: cannot watch the USB bus\n"},
                      priority_case{"NoJournal", false, false,
                                    "Device found: vendor $0781, product $5567!\n"
                                    "diskwatchd: cannot watch the USB bus\n"},
                      priority_case{"RedirectedSince", true, true,
                                    "Device found: vendor $0781, product $5567!\n"
                                    "diskwatchd: cannot watch the USB bus\n"}),
    [](const auto &info) { return std::string(info.param.p_name); });

// ---- the script timeout --------------------------------------------------

// "@" in a command stands for the report file's path, quoted.
std::string with_report(std::string command, const std::string &report) {
    for (std::size_t at = command.find('@'); at != std::string::npos; at = command.find('@', at)) {
        command.replace(at, 1, "'" + report + "'");
    }
    return command;
}

// Members that outlived the script are reaped by init, a little later; the
// bound is generous and no measure of speed.
bool group_is_gone(pid_t group) {
    for (int round = 0; round < 200; ++round) {
        if (kill(-group, 0) != 0 && errno == ESRCH) {
            return true;
        }
        usleep(50 * 1000);
    }
    return false;
}

pid_t first_number(const std::string &text) { return static_cast<pid_t>(std::atol(text.c_str())); }

struct overrun_case {
    const char *p_name;
    const char *p_command;
    std::uint32_t timeout;
    script_overrun overrun;
    // How the shell of "sh -c" ended: its status, or the signal.
    script_end end;
    int value;
    // What the script wrote after its pid, before it ended.
    std::string after_pid;
};

void PrintTo(const overrun_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class ScriptOverrun : public ::testing::TestWithParam<overrun_case> {};

// The script writes its pid first, which is also its group's; whatever
// ends it, nothing of the group is left afterwards and the child is reaped.
TEST_P(ScriptOverrun, EndsTheWholeGroupAsLateAsItMust) {
    const overrun_case &item = GetParam();
    const std::string report = scratch_path(item.p_name);
    const script_outcome outcome =
        process_run_script(with_report(item.p_command, report), {}, item.timeout, 2);
    const std::string written = read_file(report);
    std::remove(report.c_str());
    EXPECT_EQ(outcome.overrun, item.overrun);
    EXPECT_EQ(outcome.end, item.end);
    EXPECT_EQ(outcome.value, item.value);
    const pid_t script = first_number(written);
    ASSERT_GT(script, 0) << "the script did not start: '" << written << "'";
    EXPECT_EQ(written.substr(written.find('\n') + 1), item.after_pid);
    EXPECT_TRUE(group_is_gone(script)) << "a process of the script's group is left";
    int status = 0;
    errno = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child is left";
    EXPECT_EQ(errno, ECHILD);
}

// A grace of 2 s stands in for the daemon's ten. The background sleep
// shares the script's group and must go with it.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptOverrun,
    ::testing::Values(
        overrun_case{"WithinTheTime", "echo $$ >@; echo done >>@", 30, script_overrun::none,
                     script_end::exited, 0, "done\n"},
        overrun_case{"NoTimeout", "echo $$ >@; sleep 1; echo done >>@", 0, script_overrun::none,
                     script_end::exited, 0, "done\n"},
        overrun_case{"Sleeping", "echo $$ >@; sleep 300; echo done >>@", 1,
                     script_overrun::terminated, script_end::killed, SIGTERM, ""},
        overrun_case{"SleepingInTheBackground",
                     "echo $$ >@; sleep 300 & echo started >>@; wait; echo done >>@", 1,
                     script_overrun::terminated, script_end::killed, SIGTERM, "started\n"},
        overrun_case{"EndsOnSigtermAfterCleaningUp",
                     "echo $$ >@; trap 'echo cleaned >>@; exit 0' TERM; while :; do sleep 0.1; "
                     "done",
                     1, script_overrun::terminated, script_end::exited, 0, "cleaned\n"},
        overrun_case{"ItsOwnChildIgnoresSigterm",
                     "echo $$ >@; sh -c \"trap '' TERM; sleep 300\"; echo done >>@", 1,
                     script_overrun::killed, script_end::killed, SIGTERM, ""},
        overrun_case{"IgnoresSigterm",
                     "echo $$ >@; trap '' TERM; while :; do sleep 0.1; done; echo done >>@", 1,
                     script_overrun::killed, script_end::killed, SIGKILL, ""}),
    [](const auto &info) { return std::string(info.param.p_name); });

// ---- the script's process group and descriptors --------------------------

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp.
pid_t group_in_stat(const std::string &stat) {
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    fields >> state >> parent >> group;
    return group;
}

TEST(ScriptStart, LeadsAProcessGroupOfItsOwn) {
    const std::string report = scratch_path("group");
    process_run_script(with_report("echo $$ >@; cat /proc/$$/stat >>@", report).c_str(), {}, 0, 2);
    const std::string written = read_file(report);
    std::remove(report.c_str());
    const pid_t script = first_number(written);
    ASSERT_GT(script, 0) << written;
    EXPECT_EQ(group_in_stat(written.substr(written.find('\n') + 1)), script);
    EXPECT_NE(script, getpgrp());
}

// A descriptor the caller holds without close-on-exec, low and high, is
// not among what a program started by the script has open.
TEST(ScriptStart, SeesNoDescriptorAboveStandardError) {
    scratch_file held("held");
    ASSERT_GE(held.fd, 0);
    const int low = fcntl(held.fd, F_DUPFD, 3);
    const int high = fcntl(held.fd, F_DUPFD, 300);
    ASSERT_GE(low, 3);
    ASSERT_GE(high, 300);
    const std::string report = scratch_path("descriptors");
    process_run_script(with_report("ls -l /proc/self/fd/ >@", report), {}, 0);
    close(low);
    close(high);
    const std::string listed = read_file(report);
    std::remove(report.c_str());
    ASSERT_NE(listed.find(" 2 -> "), std::string::npos) << "the script did not run: " << listed;
    EXPECT_EQ(listed.find(held.path), std::string::npos) << listed;
}

// Started with descriptors of its starter's open, the daemon closes them
// first; the standard ones stay.
TEST(DaemonStart, ClosesEveryInheritedDescriptorAboveStandardError) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int low = open("/dev/null", O_RDONLY);
        const int high = fcntl(low, F_DUPFD, 200);
        process_close_inherited_descriptors();
        const bool low_closed = fcntl(low, F_GETFD) < 0 && errno == EBADF;
        const bool high_closed = fcntl(high, F_GETFD) < 0 && errno == EBADF;
        const bool standard_open = fcntl(STDIN_FILENO, F_GETFD) >= 0 &&
                                   fcntl(STDOUT_FILENO, F_GETFD) >= 0 &&
                                   fcntl(STDERR_FILENO, F_GETFD) >= 0;
        _exit(low > STDERR_FILENO && high >= 200 && low_closed && high_closed && standard_open ? 0
                                                                                               : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
