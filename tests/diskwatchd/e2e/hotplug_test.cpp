// SPDX-License-Identifier: MIT
// The real daemon on a mocked USB bus. Every case runs through
// run_in_namespace.sh, which puts a recording /usr/bin/storagehook.sh in place
// and ends every process of the case, the detached daemon included.
//
// A case that must show that something did NOT happen plugs in a storage
// "sentinel" afterwards: the daemon handles events in order, so once the
// sentinel's found line is there, everything before it has been handled.

#include "daemon_process.h"
#include "e2e_common.h"
#include "usb_testbed.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <umockdev.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// A connect comes five seconds after its found line.
constexpr double storage_wait_s = 5.0;

// The script's clock has steps of 10 ms, and a file's modification time
// follows the kernel's coarse clock.
constexpr double observation_slack_s = 1.0;

constexpr std::uint64_t sigpipe_bit = std::uint64_t{1} << (SIGPIPE - 1);

// Vendors below 0x1000 show the leading zero; 0x058f a lowercase digit.
const usb_device_desc flash_drive{"1-1", 0x0781, 0x5567, {mass_storage_class}};
const usb_device_desc card_reader{"1-1", 0x058f, 0x6387, {mass_storage_class}};
const usb_device_desc keyboard{"1-2", 0x046d, 0xc31c, {hid_class}};
const usb_device_desc sentinel_drive{"1-3", 0x0951, 0x1666, {mass_storage_class}};
const usb_device_desc second_sentinel_drive{"1-4", 0x0930, 0x6545, {mass_storage_class}};

const std::string removed_line = removed_text + "\n";

std::string found_line(const usb_device_desc &desc) { return found_text(desc) + "\n"; }

std::vector<std::string> arguments_of(const std::vector<hook_call> &calls) {
    std::vector<std::string> arguments;
    for (const hook_call &call : calls) {
        arguments.push_back(call.argument);
    }
    return arguments;
}

const std::vector<std::string> no_command{};
const std::vector<std::string> connect_only{"connect"};
const std::vector<std::string> connect_then_disconnect{"connect", "disconnect"};

// The script must start as a fresh process would: the daemon ignoring
// SIGPIPE for its own sake must not leak into it.
void expect_clean_signals(const std::vector<hook_call> &calls) {
    for (const hook_call &call : calls) {
        EXPECT_EQ(call.ignored_signals & sigpipe_bit, 0u)
            << "storagehook.sh " << call.argument << " started with SIGPIPE ignored";
        EXPECT_EQ(call.blocked_signals, 0u)
            << "storagehook.sh " << call.argument << " started with blocked signals";
    }
}

class Hotplug : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *p_log = std::getenv("DISKWATCHD_E2E_HOOK_LOG");
        const char *p_work = std::getenv("DISKWATCHD_E2E_WORK");
        if (p_log == nullptr || p_work == nullptr) {
            GTEST_SKIP() << "run through run_in_namespace.sh, which places the recording "
                            "control script";
        }
        hook_log = p_log;
        // Cases run one after the other in one namespace share the log.
        std::FILE *p_truncated = std::fopen(p_log, "w");
        ASSERT_NE(p_truncated, nullptr) << "cannot empty " << p_log;
        std::fclose(p_truncated);
        err_path = std::string(p_work) + "/daemon.err";
        out_path = std::string(p_work) + "/daemon.out";
        p_bed = umockdev_testbed_new();
        // Only true once a testbed exists.
        ASSERT_TRUE(umockdev_in_mock_environment()) << "not running under umockdev-wrapper";
    }

    void TearDown() override {
        kill_processes(DISKWATCHD_PATH);
        if (p_bed != nullptr) {
            g_object_unref(p_bed);
        }
    }

    // Starts the daemon; the starter must end with status 0 on its own.
    void run_starter(pid_t *p_starter = nullptr) {
        const pid_t starter = start_program(DISKWATCHD_PATH, out_path, err_path);
        ASSERT_GT(starter, 0) << "cannot start " << DISKWATCHD_PATH;
        if (p_starter != nullptr) {
            *p_starter = starter;
        }
        int status = 0;
        ASSERT_TRUE(wait_for_status(starter, starter_timeout_s, &status))
            << "the starter did not return; its stderr: " << daemon_stderr();
        ASSERT_TRUE(WIFEXITED(status)) << "the starter " << describe_wait_status(status)
                                       << "; its stderr: " << daemon_stderr();
        EXPECT_EQ(WEXITSTATUS(status), 0) << "its stderr: " << daemon_stderr();
    }

    void wait_until_listening() const {
        ASSERT_TRUE(wait_until([this] { return has_uevent_listener(p_bed) != 0; }, step_timeout_s))
            << "the daemon never listened for uevents; its stderr: " << daemon_stderr();
    }

    void start_daemon_and_wait_until_listening() {
        ASSERT_NO_FATAL_FAILURE(run_starter());
        ASSERT_NO_FATAL_FAILURE(wait_until_listening());
    }

    std::string daemon_stderr() const { return read_text_file(err_path); }

    std::vector<hook_call> hook_calls() const { return read_hook_calls(hook_log); }

    // Waits until the daemon has written as much as `expected`; then it must
    // be exactly that.
    void expect_stderr_becomes(const std::string &expected) const {
        ASSERT_TRUE(
            wait_until([&] { return daemon_stderr().size() >= expected.size(); }, step_timeout_s))
            << "the daemon's stderr stopped at \"" << daemon_stderr() << "\"; expected \""
            << expected << "\"";
        ASSERT_EQ(daemon_stderr(), expected);
    }

    void wait_for_calls(std::size_t count) const {
        ASSERT_TRUE(wait_until([&] { return hook_calls().size() >= count; }, step_timeout_s))
            << "storagehook.sh ran " << hook_calls().size() << " times, expected " << count;
    }

    // When the daemon last wrote its standard error, on the script's clock:
    // the file's modification time, not the moment the test came to see
    // the line, which load can put off.
    double stderr_written_at() const {
        struct stat written {};
        timespec real_now{};
        if (stat(err_path.c_str(), &written) != 0 ||
            clock_gettime(CLOCK_REALTIME, &real_now) != 0) {
            return boot_seconds_now();
        }
        const double age = static_cast<double>(real_now.tv_sec - written.st_mtim.tv_sec) +
                           static_cast<double>(real_now.tv_nsec - written.st_mtim.tv_nsec) / 1e9;
        return boot_seconds_now() - age;
    }

    // The found line is the last the daemon wrote; the connect must follow,
    // not sooner than five seconds after it.
    void expect_connect_after_wait(std::size_t calls_before) const {
        const double found_at = stderr_written_at();
        ASSERT_NO_FATAL_FAILURE(wait_for_calls(calls_before + 1));
        const std::vector<hook_call> calls = hook_calls();
        ASSERT_EQ(calls.size(), calls_before + 1);
        EXPECT_EQ(calls.back().argument, "connect");
        EXPECT_GE(calls.back().boot_seconds, found_at + storage_wait_s - observation_slack_s)
            << "connect came less than five seconds after the found line";
    }

    UMockdevTestbed *p_bed = nullptr;
    std::string hook_log;
    std::string err_path;
    std::string out_path;
};

TEST_F(Hotplug, StarterReturnsZeroAndTheDaemonLeadsItsOwnSession) {
    pid_t starter = 0;
    ASSERT_NO_FATAL_FAILURE(run_starter(&starter));

    const std::vector<pid_t> daemons = find_processes(DISKWATCHD_PATH);
    ASSERT_EQ(daemons.size(), 1u) << "exactly one daemon goes on after the starter ended";
    EXPECT_NE(daemons[0], starter);

    // The daemon calls setsid in its own time after the starter has ended;
    // by the time it listens, it has.
    ASSERT_NO_FATAL_FAILURE(wait_until_listening());
    process_ids ids{};
    ASSERT_TRUE(read_process_ids(daemons[0], &ids));
    EXPECT_EQ(ids.session, ids.pid) << "the daemon leads a session of its own";
    EXPECT_EQ(ids.pgrp, ids.pid);
    EXPECT_NE(ids.state, 'Z') << "the daemon ended on an empty bus";
    EXPECT_EQ(daemon_stderr(), "") << "nothing is written while no device is there";
    EXPECT_EQ(arguments_of(hook_calls()), no_command);
}

TEST_F(Hotplug, StorageDevicePresentAtStartIsFoundThenConnectedOnce) {
    plug_usb_device(p_bed, keyboard);
    plug_usb_device(p_bed, flash_drive);

    ASSERT_NO_FATAL_FAILURE(run_starter());
    EXPECT_EQ(arguments_of(hook_calls()), no_command) << "the starter returned only after the wait";

    ASSERT_NO_FATAL_FAILURE(expect_stderr_becomes(found_line(flash_drive)));
    ASSERT_NO_FATAL_FAILURE(expect_connect_after_wait(0));

    plug_usb_device(p_bed, sentinel_drive);
    ASSERT_NO_FATAL_FAILURE(
        expect_stderr_becomes(found_line(flash_drive) + found_line(sentinel_drive)));
    EXPECT_EQ(arguments_of(hook_calls()), connect_only);
    expect_clean_signals(hook_calls());
}

TEST_F(Hotplug, StorageDeviceAttachedThenRemovedIsConnectedThenDisconnectedOnce) {
    ASSERT_NO_FATAL_FAILURE(start_daemon_and_wait_until_listening());

    const usb_plugged_device reader = plug_usb_device(p_bed, card_reader);
    ASSERT_NO_FATAL_FAILURE(expect_stderr_becomes(found_line(card_reader)));
    ASSERT_NO_FATAL_FAILURE(expect_connect_after_wait(0));

    unplug_usb_device(p_bed, reader);
    ASSERT_NO_FATAL_FAILURE(expect_stderr_becomes(found_line(card_reader) + removed_line));
    ASSERT_NO_FATAL_FAILURE(wait_for_calls(2));
    EXPECT_EQ(arguments_of(hook_calls()), connect_then_disconnect);

    plug_usb_device(p_bed, sentinel_drive);
    ASSERT_NO_FATAL_FAILURE(
        expect_stderr_becomes(found_line(card_reader) + removed_line + found_line(sentinel_drive)));
    EXPECT_EQ(arguments_of(hook_calls()), connect_then_disconnect);
    expect_clean_signals(hook_calls());
}

// The daemon is meant to run until it is killed: a monitor that can no
// longer be waited on is a failure its service manager must see. The mock's
// monitor is a socket that can be shut down from outside while the daemon
// keeps its descriptor; the kernel's own never hangs up.
TEST_F(Hotplug, AMonitorThatHangsUpEndsTheDaemonWithTheLineAndStatus1) {
    // Adopted once its starter has ended, so that its status comes to us.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct subreaper_guard {
        ~subreaper_guard() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } guard;
    ASSERT_NO_FATAL_FAILURE(start_daemon_and_wait_until_listening());
    const std::vector<pid_t> daemons = find_processes(DISKWATCHD_PATH);
    ASSERT_EQ(daemons.size(), 1u);

    const int hung_up = hang_up_uevent_socket(daemons[0]);
    if (hung_up < 0) {
        GTEST_SKIP() << "pidfd_getfd is not available to reach the daemon's monitor";
    }
    ASSERT_EQ(hung_up, 1) << "the daemon's monitor socket was not found";
    int status = 0;
    ASSERT_TRUE(wait_for_status(daemons[0], step_timeout_s, &status))
        << "the daemon went on after its monitor hung up; its stderr: " << daemon_stderr();
    ASSERT_TRUE(WIFEXITED(status))
        << "the daemon " << describe_wait_status(status) << "; its stderr: " << daemon_stderr();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(daemon_stderr(), "diskwatchd: cannot watch the USB bus\n");
    EXPECT_EQ(arguments_of(hook_calls()), no_command);
}

TEST_F(Hotplug, KeyboardAttachedAndRemovedGivesNoLineAndNoCommand) {
    ASSERT_NO_FATAL_FAILURE(start_daemon_and_wait_until_listening());

    // The first sentinel's line shows the keyboard's arrival was handled
    // while the keyboard was still there.
    const usb_plugged_device board = plug_usb_device(p_bed, keyboard);
    plug_usb_device(p_bed, sentinel_drive);
    ASSERT_NO_FATAL_FAILURE(expect_stderr_becomes(found_line(sentinel_drive)));

    unplug_usb_device(p_bed, board);
    plug_usb_device(p_bed, second_sentinel_drive);
    ASSERT_NO_FATAL_FAILURE(
        expect_stderr_becomes(found_line(sentinel_drive) + found_line(second_sentinel_drive)));
    EXPECT_EQ(arguments_of(hook_calls()), connect_only)
        << "only the first sentinel's connect may have run";
}

}  // namespace
