// SPDX-License-Identifier: MIT
// The real daemon as a service sees it: the script gets no NOTIFY_SOCKET
// (it must not speak for the service) but keeps JOURNAL_STREAM; a script
// that would be refused is one warning at start, before any device; and
// help or the version that cannot be written end with status 1. Every case
// runs through run_in_namespace.sh on a mocked bus; the scripts go into
// its private overlay of /usr/bin.
#include "daemon_process.h"
#include "e2e_common.h"
#include "notify_listener.h"
#include "usb_testbed.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr char hook_path[] = "/usr/bin/diskwatchd-environment-hook";

const usb_device_desc flash_drive{"1-1", 0x0781, 0x5567, {mass_storage_class}};

class ServiceEnvironment : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *p_work = std::getenv("DISKWATCHD_E2E_WORK");
        if (p_work == nullptr || !usr_bin_is_the_private_overlay()) {
            GTEST_SKIP() << "run through run_in_namespace.sh, which gives the case a private "
                            "/usr/bin";
        }
        work = p_work;
        err_path = work + "/environment.err";
        out_path = work + "/environment.out";
        log_path = work + "/environment-hook.log";
        std::remove(log_path.c_str());
        std::remove(hook_path);
        p_bed = umockdev_testbed_new();
        ASSERT_TRUE(umockdev_in_mock_environment()) << "not running under umockdev-wrapper";
    }

    void TearDown() override {
        kill_processes(DISKWATCHD_PATH);
        std::remove(hook_path);
        if (p_bed != nullptr) {
            g_object_unref(p_bed);
        }
    }

    void write_hook(const std::string &body, mode_t mode) const {
        std::ofstream hook(hook_path);
        hook << "#!/bin/sh\n" << body;
        ASSERT_TRUE(hook.flush());
        hook.close();
        ASSERT_EQ(chmod(hook_path, mode), 0);
    }

    // In the foreground, with no wait before a connect, telling `manager`.
    pid_t start_service(const notify_listener &manager,
                        const std::vector<std::string> &environment = {}) const {
        program_start start;
        start.arguments = {"--foreground", "--delay=0", std::string("--script=") + hook_path};
        start.environment = environment;
        start.environment.push_back(manager.variable());
        return start_program(DISKWATCHD_PATH, out_path, err_path, start);
    }

    void stop(pid_t daemon, const notify_listener &manager) const {
        ASSERT_EQ(kill(daemon, SIGTERM), 0);
        EXPECT_EQ(manager.receive(step_timeout_s), "STOPPING=1");
        int status = 0;
        ASSERT_TRUE(wait_for_status(daemon, step_timeout_s, &status)) << "SIGTERM did not end it";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "it " << describe_wait_status(status) << "; its stderr: " << daemon_stderr();
    }

    std::string daemon_stderr() const { return read_text_file(err_path); }

    UMockdevTestbed *p_bed = nullptr;
    std::string work;
    std::string err_path;
    std::string out_path;
    std::string log_path;
};

std::string stream_of(const std::string &path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return "";
    }
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// The service manager still hears READY=1 and STOPPING=1 from the daemon.
TEST_F(ServiceEnvironment, TheScriptGetsNoNotifySocketAndKeepsTheJournalStream) {
    ASSERT_NO_FATAL_FAILURE(write_hook(
        "echo \"$1 ${NOTIFY_SOCKET-unset} ${JOURNAL_STREAM-unset}\" >>'" + log_path + "'\n", 0755));
    std::ofstream(err_path).flush();
    const std::string journal_stream = stream_of(err_path);
    ASSERT_NE(journal_stream, "");
    plug_usb_device(p_bed, flash_drive);
    notify_listener manager(work + "/environment-notify");
    ASSERT_TRUE(manager.is_open());
    const pid_t daemon = start_service(manager, {"JOURNAL_STREAM=" + journal_stream});
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(manager.receive(step_timeout_s), "READY=1");
    ASSERT_TRUE(
        wait_until([&] { return !lines_of(read_text_file(log_path)).empty(); }, step_timeout_s))
        << "the script never ran; the daemon's stderr: " << daemon_stderr();
    EXPECT_EQ(lines_of(read_text_file(log_path)),
              std::vector<std::string>{"connect unset " + journal_stream});
    ASSERT_NO_FATAL_FAILURE(stop(daemon, manager));
}

struct unusable_case {
    const char *p_name;
    // Empty: no script at all.
    std::string text;
    mode_t mode;
    std::string reason;
};

void PrintTo(const unusable_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class UnusableScript : public ServiceEnvironment,
                       public ::testing::WithParamInterface<unusable_case> {};

// The warning is there before READY=1 and before any device; the daemon
// then runs as always and refuses each run with its own line.
TEST_P(UnusableScript, IsOneWarningAtStartAndTheDaemonRunsOn) {
    const unusable_case &item = GetParam();
    if (!item.text.empty()) {
        ASSERT_NO_FATAL_FAILURE(write_hook(item.text, item.mode));
    }
    notify_listener manager(work + "/environment-notify");
    ASSERT_TRUE(manager.is_open());
    const pid_t daemon = start_service(manager);
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(manager.receive(step_timeout_s), "READY=1");
    const std::string warning = std::string("diskwatchd: control script ") + hook_path + ": " +
                                item.reason + "; no connect or disconnect runs until it is mended";
    EXPECT_EQ(daemon_stderr(), warning + "\n");

    plug_usb_device(p_bed, flash_drive);
    ASSERT_TRUE(wait_until([&] { return lines_of(daemon_stderr()).size() >= 3; }, step_timeout_s))
        << "stderr stopped at \"" << daemon_stderr() << "\"";
    const std::vector<std::string> lines = lines_of(daemon_stderr());
    ASSERT_EQ(lines.size(), 3u) << daemon_stderr();
    EXPECT_EQ(lines[0], warning);
    EXPECT_EQ(lines[1], found_text(flash_drive));
    EXPECT_TRUE(lines[2].starts_with(std::string("diskwatchd: not running ") + hook_path +
                                     " connect for vendor $0781, product $5567 at ") &&
                lines[2].ends_with(": " + item.reason))
        << lines[2];
    ASSERT_NO_FATAL_FAILURE(stop(daemon, manager));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, UnusableScript,
    ::testing::Values(unusable_case{"Missing", "", 0, "No such file or directory"},
                      unusable_case{"NotExecutable", "exit 0\n", 0644, "it is not executable"},
                      unusable_case{"WritableByOthers", "exit 0\n", 0757,
                                    std::string(hook_path) + " is writable by group or others"}),
    [](const auto &info) { return std::string(info.param.p_name); });

class FullOutput : public ServiceEnvironment, public ::testing::WithParamInterface<const char *> {};

// Standard output is a device node of the test's own with the numbers of
// /dev/full: every write to it fails with ENOSPC.
TEST_P(FullOutput, MakesHelpAndTheVersionEndWithStatus1) {
    const std::string full = work + "/full";
    std::remove(full.c_str());
    ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    program_start start;
    start.arguments = {GetParam()};
    const pid_t program = start_program(DISKWATCHD_PATH, full, err_path, start);
    ASSERT_GT(program, 0);
    int status = 0;
    ASSERT_TRUE(wait_for_status(program, step_timeout_s, &status)) << "it did not end";
    ASSERT_TRUE(WIFEXITED(status))
        << "it " << describe_wait_status(status) << "; its stderr: " << daemon_stderr();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(daemon_stderr(), "");
    std::remove(full.c_str());
}

INSTANTIATE_TEST_SUITE_P(Requests, FullOutput, ::testing::Values("--version", "--help"));

}  // namespace
