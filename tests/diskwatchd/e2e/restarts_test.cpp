// SPDX-License-Identifier: MIT
// Restarts of udevd and of the daemon itself, on the kernel's own uevent
// socket of the private network namespace of run_in_namespace.sh --kernel,
// with a stand-in udevd (a socket on /run/udev/control and messages in
// udevd's form on its multicast group): an outage of udevd shorter than the
// daemon's look at it loses neither the removal nor the arrival that fell
// into it; a steady trickle of unrelated uevents keeps the daemon off
// udevd's events no longer than its next look; and a stick swapped while
// the daemon was down is told by its IDs when nothing else tells it.
//
// The daemon's standard error and the script's lines go to one file, so
// that it holds both in the order they happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "e2e_common.h"
#include "kernel_bus.h"

namespace {

constexpr unsigned kernel_group = 1;
constexpr unsigned udevd_group = 2;
// Shorter than the daemon's three seconds between looks at udevd.
constexpr auto outage = std::chrono::seconds(1);
constexpr auto trickle_spacing = std::chrono::milliseconds(250);

const kernel_usb_device stick_a{"1-1", 0x0781, 0x5567, "A0001", 2, {mass_storage_class}, {}};
const kernel_usb_device stick_b{"1-2", 0x0951, 0x1666, "B0001", 3, {mass_storage_class}, {}};
const kernel_usb_device stick_c{"1-3", 0x0930, 0x6545, "C0001", 4, {mass_storage_class}, {}};

std::string found_line(const kernel_usb_device &device) {
    return found_text(device.vendor, device.product);
}

std::string hook_line(const char *p_argument, const kernel_usb_device &device) {
    std::array<char, 16> vendor{};
    std::snprintf(vendor.data(), vendor.size(), "%04x", device.vendor);
    return std::string("hook ") + p_argument + " " + vendor.data();
}

class Restarts : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why_not;
        const std::string work = open_kernel_case(&injector, &why_not);
        if (work.empty()) {
            GTEST_SKIP() << why_not;
        }
        sender = open_udevd_sender();
        ASSERT_GE(sender, 0);
        const int refusal = udevd_group_send_refusal(sender);
        if (refusal != 0) {
            GTEST_SKIP() << "the kernel refuses a send on udev's netlink group here ("
                         << std::strerror(refusal) << "): it takes CAP_NET_ADMIN";
        }
        control = open_udevd_control();
        ASSERT_GE(control, 0);
        tmp = work + "/tmp";
        log_path = tmp + "/restarts.log";
        std::remove(log_path.c_str());
        std::ofstream hook("/usr/bin/storagehook.sh");
        hook << "#!/bin/sh\necho \"hook $1 $ID_VENDOR_ID\" >&2\n";
        ASSERT_TRUE(hook.flush());
        hook.close();
        ASSERT_EQ(chmod("/usr/bin/storagehook.sh", 0755), 0);
    }

    void TearDown() override {
        kill_processes(DISKWATCHD_PATH);
        if (control >= 0) {
            close_udevd_control(control);
        }
        for (const int fd : {sender, injector}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    // In the background, with no wait before a connect; the starter must
    // end with status 0, and the daemon it leaves must follow udevd.
    void start_daemon() {
        program_start start;
        start.arguments = {"--delay=0"};
        start.environment = {std::string("LD_PRELOAD=") + DISKWATCHD_FAKE_SYSFS_PATH};
        ASSERT_NO_FATAL_FAILURE(expect_starter_succeeds(
            start_program(DISKWATCHD_PATH, log_path, log_path, start), log_path));
        ASSERT_TRUE(wait_until(
            [this] {
                const std::vector<pid_t> daemons = find_processes(DISKWATCHD_PATH);
                daemon_pid = daemons.size() == 1 ? daemons[0] : 0;
                return daemon_pid != 0 && listens_on(udevd_group);
            },
            step_timeout_s))
            << "the daemon never listened to udevd's events; the log:\n"
            << read_text_file(log_path);
    }

    bool listens_on(unsigned group) const {
        return listening_uevent_socket(daemon_pid, group) != 0;
    }

    void wait_until_listening_on(unsigned group) const {
        ASSERT_TRUE(wait_until([this, group] { return listens_on(group); }, step_timeout_s))
            << "the daemon never listened on group " << group;
    }

    // Sysfs and udevd's events only, as once udevd has processed the plug.
    void plug_as_udevd(const kernel_usb_device &device) const {
        ASSERT_TRUE(write_kernel_device(device));
        ASSERT_TRUE(announce_as_udevd(sender, device, "add"))
            << "cannot send on udevd's group: " << std::strerror(errno);
    }

    std::vector<std::string> log_lines() const { return lines_of(read_text_file(log_path)); }

    void wait_for_line(const std::string &line) const {
        ASSERT_TRUE(wait_until(
            [&] {
                const std::vector<std::string> lines = log_lines();
                return std::find(lines.begin(), lines.end(), line) != lines.end();
            },
            step_timeout_s))
            << "waited for \"" << line << "\"; the log:\n"
            << read_text_file(log_path);
    }

    int injector = -1;
    int sender = -1;
    int control = -1;
    std::string tmp;
    // The file of the daemon started last.
    std::string log_path;
    pid_t daemon_pid = 0;
};

// Udevd goes away for a second and comes back with a new socket: A's
// removal and B's arrival in between are told by the kernel only. Both are
// reported once, and C, told by udevd only afterwards, is found too.
TEST_F(Restarts, AnUdevdOutageShorterThanTheLookLosesNoRemovalAndNoArrival) {
    ASSERT_TRUE(write_kernel_device(stick_a));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_line("connect", stick_a)));

    close_udevd_control(control);
    ASSERT_TRUE(unplug_kernel_device(injector, stick_a));
    ASSERT_TRUE(plug_kernel_device(injector, stick_b));
    std::this_thread::sleep_for(outage);
    control = open_udevd_control();
    ASSERT_GE(control, 0);

    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_line("disconnect", stick_a)));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_line("connect", stick_b)));
    ASSERT_NO_FATAL_FAILURE(wait_until_listening_on(udevd_group));
    ASSERT_NO_FATAL_FAILURE(plug_as_udevd(stick_c));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_line("connect", stick_c)));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{found_line(stick_a), hook_line("connect", stick_a),
                                        removed_text, hook_line("disconnect", stick_a),
                                        found_line(stick_b), hook_line("connect", stick_b),
                                        found_line(stick_c), hook_line("connect", stick_c)}));
}

// Once udevd answers again, unrelated uevents keep coming four times a
// second, so the kernel's socket is never quiet; the daemon still goes back
// to udevd's events, and finds what udevd tells.
TEST_F(Restarts, ATrickleOfUnrelatedEventsKeepsTheDaemonOffUdevdNoLongerThanALook) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    close_udevd_control(control);
    control = -1;
    ASSERT_NO_FATAL_FAILURE(wait_until_listening_on(kernel_group));
    control = open_udevd_control();
    ASSERT_GE(control, 0);
    const double back_from = boot_seconds_now();
    std::uint32_t sent = 0;
    while (!listens_on(udevd_group) && boot_seconds_now() < back_from + step_timeout_s) {
        ASSERT_TRUE(send_block_change(injector, sent++));
        std::this_thread::sleep_for(trickle_spacing);
    }
    ASSERT_TRUE(listens_on(udevd_group))
        << "still on the kernel's events after " << sent << " unrelated uevents";
    RecordProperty("unrelated_uevents_until_back", static_cast<int>(sent));
    ASSERT_NO_FATAL_FAILURE(plug_as_udevd(stick_a));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_line("connect", stick_a)));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{found_line(stick_a), hook_line("connect", stick_a)}));
}

// Neither stick has a serial, and the port gave the new one the old one's
// number: only vendor and product tell them apart. The old one's removal
// and disconnect come first, with its values, then the new one's pass.
TEST_F(Restarts, AStickSwappedWhileTheDaemonWasDownIsToldByItsIds) {
    const kernel_usb_device old_stick{"1-1", 0x0781, 0x5567, "", 2, {mass_storage_class}, {}};
    const kernel_usb_device new_stick{"1-1", 0x0951, 0x1666, "", 2, {mass_storage_class}, {}};
    ASSERT_TRUE(write_kernel_device(old_stick));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_line("connect", old_stick)));
    const std::vector<std::string> before = log_lines();
    ASSERT_EQ(kill(daemon_pid, SIGTERM), 0);
    ASSERT_TRUE(wait_until([] { return find_processes(DISKWATCHD_PATH).empty(); }, step_timeout_s));
    erase_kernel_device(old_stick);
    ASSERT_TRUE(write_kernel_device(new_stick));

    log_path = tmp + "/restarts-again.log";
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_line("connect", new_stick)));
    EXPECT_EQ(before,
              (std::vector<std::string>{found_line(old_stick), hook_line("connect", old_stick)}));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{removed_text, hook_line("disconnect", old_stick),
                                        found_line(new_stick), hook_line("connect", new_stick)}));
}

}  // namespace
