// SPDX-License-Identifier: MIT
// The real daemon on the kernel's own uevent socket, in the private network
// namespace of run_in_namespace.sh --kernel, with an empty
// /run/udev/control as a udevd that died leaves it: events in the order
// they happened, the device's identity for the script, a start with
// standard error closed, and events really lost to an overrun and then
// recovered.
//
// The daemon's standard error and the script's lines go to one file, so
// that it holds both in the order they happened.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "e2e_common.h"
#include "kernel_bus.h"

namespace {

constexpr uid_t nobody = 65534;
constexpr std::uint32_t most_burst_events = 400000;

struct start_options {
    bool as_nobody = false;
    bool standard_error_closed = false;
    // It is to listen to udevd's group rather than the kernel's.
    bool follows_udevd = false;
};

std::string found_text(const kernel_usb_device &device) {
    return ::found_text(device.vendor, device.product);
}

// The line the recording script writes when a run begins.
std::string hook_begin(const char *p_argument, const kernel_usb_device &device,
                       const std::string &disks = "") {
    std::array<char, 64> ids{};
    std::snprintf(ids.data(), ids.size(), "%04x %04x", device.vendor, device.product);
    const std::string devpath = kernel_device_path(device.port).substr(4);
    std::array<char, 64> numbers{};
    std::snprintf(numbers.data(), numbers.size(), "/dev/bus/usb/001/%03u bus=001 dev=%03u",
                  device.devnum, device.devnum);
    return std::string("hook ") + p_argument + " " + ids.data() + " serial=" + device.serial +
           " devpath=" + devpath + " devname=" + numbers.data() + " disks=" + disks;
}

std::string hook_end(const char *p_argument) { return std::string("hook ") + p_argument + " end"; }

class KernelUevents : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why_not;
        const std::string work = open_kernel_case(&injector, &why_not);
        if (work.empty()) {
            GTEST_SKIP() << why_not;
        }
        tmp = work + "/tmp";
        log_path = tmp + "/events.log";
        hold_path = tmp + "/hold";
        ASSERT_NO_FATAL_FAILURE(write_hook());
    }

    void TearDown() override {
        kill_processes(daemon_path);
        if (udevd_control >= 0) {
            close_udevd_control(udevd_control);
        }
        if (injector >= 0) {
            close(injector);
        }
    }

    // Logs each run with the variables it got, and holds while the hold
    // file exists; bounded, so that a lost release cannot hang the case.
    void write_hook() const {
        std::ofstream hook("/usr/bin/storagehook.sh");
        hook << "#!/bin/sh\n"
                "echo \"hook $1 $ID_VENDOR_ID $ID_MODEL_ID serial=$ID_SERIAL_SHORT "
                "devpath=$DEVPATH devname=$DEVNAME bus=$BUSNUM dev=$DEVNUM "
                "disks=$STORAGE_DEVICES\" >>'"
             << log_path
             << "'\n"
                "n=0\n"
                "while [ -e '"
             << hold_path
             << "' ] && [ $n -lt 2400 ]; do sleep 0.05; n=$((n + 1)); done\n"
                "echo \"hook $1 end\" >>'"
             << log_path << "'\n";
        ASSERT_TRUE(hook.flush());
        hook.close();
        ASSERT_EQ(chmod("/usr/bin/storagehook.sh", 0755), 0);
    }

    void hold() const { std::ofstream(hold_path).flush(); }
    void release() const { std::remove(hold_path.c_str()); }

    // The build may lie under a home of mode 0700: the daemon and its
    // preload run from copies that uid 65534 can reach. false, with the
    // reason, where none can be made.
    bool use_copies_within_reach_of_nobody(std::string *p_why_not) {
        const std::string dir = tmp + "/programs";
        const std::string daemon = copy_within_reach_of(nobody, DISKWATCHD_PATH, dir, p_why_not);
        const std::string preload =
            daemon.empty()
                ? ""
                : copy_within_reach_of(nobody, DISKWATCHD_FAKE_SYSFS_PATH, dir, p_why_not);
        if (preload.empty()) {
            return false;
        }
        daemon_path = daemon;
        preload_path = preload;
        return true;
    }

    // Forks the starter with clean signals; it must end with status 0, and
    // the daemon it leaves must come to listen on the kernel's group.
    void start_daemon(const start_options &options) {
        if (options.as_nobody) {
            // The daemon trusts only its own user's or root's directory.
            ASSERT_EQ(chown("/run/diskwatchd", nobody, nobody), 0);
            ASSERT_EQ(chown("/run/diskwatchd/state", nobody, nobody), 0);
        }
        const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        ASSERT_GE(log_fd, 0);
        ASSERT_EQ(fchmod(log_fd, 0666), 0);
        const pid_t starter = fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            run_starter(options, daemon_path, preload_path, log_fd);
        }
        close(log_fd);
        int status = 0;
        ASSERT_TRUE(wait_for_status(starter, step_timeout_s, &status))
            << "the starter did not end; the log:\n"
            << read_text_file(log_path);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the starter " << describe_wait_status(status) << "; the log:\n"
            << read_text_file(log_path);
        const unsigned group = options.follows_udevd ? 2 : 1;
        ASSERT_TRUE(wait_until(
            [this, group] {
                const std::vector<pid_t> daemons = find_processes(daemon_path);
                daemon_pid = daemons.size() == 1 ? daemons[0] : 0;
                return daemon_pid != 0 && listening_uevent_socket(daemon_pid, group) != 0;
            },
            step_timeout_s))
            << "the daemon never listened on the kernel's group; the log:\n"
            << read_text_file(log_path);
    }

    // A step that fails says so in the log, which a failed case shows.
    [[noreturn]] static void give_up(const std::string &step) {
        const std::string line = "starter: cannot " + step + ": " + std::strerror(errno) + "\n";
        [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, line.data(), line.size());
        _exit(127);
    }

    [[noreturn]] static void run_starter(const start_options &options, const std::string &daemon,
                                         const std::string &preload, int log_fd) {
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        dup2(log_fd, STDOUT_FILENO);
        if (options.standard_error_closed) {
            close(STDERR_FILENO);
        } else {
            dup2(log_fd, STDERR_FILENO);
        }
        for (int fd = 3; fd < 1024; ++fd) {
            close(fd);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int number = 1; number < NSIG; ++number) {
            signal(number, SIG_DFL);
        }
        if (options.as_nobody &&
            (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) {
            give_up("become uid " + std::to_string(nobody));
        }
        setenv("LD_PRELOAD", preload.c_str(), 1);
        execl(daemon.c_str(), daemon.c_str(), static_cast<char *>(nullptr));
        give_up("execute " + daemon);
    }

    std::vector<std::string> log_lines() const { return lines_of(read_text_file(log_path)); }

    void wait_for_line(const std::string &line, std::size_t count = 1) const {
        ASSERT_TRUE(wait_until(
            [&] {
                const std::vector<std::string> lines = log_lines();
                return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) >=
                       count;
            },
            step_timeout_s))
            << "waited for \"" << line << "\" " << count << " times; the log:\n"
            << read_text_file(log_path);
    }

    void plug(const kernel_usb_device &device) const {
        ASSERT_TRUE(plug_kernel_device(injector, device)) << "cannot plug " << device.port;
    }

    void unplug(const kernel_usb_device &device) const {
        ASSERT_TRUE(unplug_kernel_device(injector, device)) << "cannot unplug " << device.port;
    }

    int injector = -1;
    int udevd_control = -1;
    std::string tmp;
    std::string log_path;
    std::string hold_path;
    std::string daemon_path = DISKWATCHD_PATH;
    std::string preload_path = DISKWATCHD_FAKE_SYSFS_PATH;
    pid_t daemon_pid = 0;
};

const kernel_usb_device stick_a{"1-1", 0x0781, 0x5567, "A0001", 2, {mass_storage_class}, {}};
const kernel_usb_device stick_b{"1-2", 0x0951, 0x1666, "B0001", 3, {mass_storage_class}, {}};
const kernel_usb_device stick_c{"1-3", 0x0930, 0x6545, "C0001", 4, {mass_storage_class}, {}};
const kernel_usb_device keyboard{"1-4", 0x046d, 0xc31c, "", 5, {hid_class}, {}};

// A file left behind by a udevd that died must not make the daemon wait
// for udevd's events: the stick present at start and the hot-plugged one
// are both found, and the keyboard is not.
TEST_F(KernelUevents, AStaleControlFileLeavesTheDaemonOnTheKernelsEvents) {
    struct stat control {};
    ASSERT_EQ(stat("/run/udev/control", &control), 0);
    ASSERT_TRUE(S_ISREG(control.st_mode));
    ASSERT_TRUE(write_kernel_device(stick_a));
    ASSERT_NO_FATAL_FAILURE(start_daemon({}));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("connect")));
    ASSERT_NO_FATAL_FAILURE(plug(keyboard));
    ASSERT_NO_FATAL_FAILURE(plug(stick_b));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("connect"), 2));
    ASSERT_NO_FATAL_FAILURE(unplug(stick_b));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("disconnect")));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  found_text(stick_a), hook_begin("connect", stick_a), hook_end("connect"),
                  found_text(stick_b), hook_begin("connect", stick_b), hook_end("connect"),
                  removed_text, hook_begin("disconnect", stick_b), hook_end("disconnect")}));
}

// A is connected; while B's connect runs, A leaves and C arrives. A's
// removal comes before C's found line, as on the bus.
TEST_F(KernelUevents, EventsAreHandledInTheOrderTheyHappened) {
    ASSERT_NO_FATAL_FAILURE(start_daemon({}));
    ASSERT_NO_FATAL_FAILURE(plug(stick_a));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("connect")));
    hold();
    ASSERT_NO_FATAL_FAILURE(plug(stick_b));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_begin("connect", stick_b)));
    ASSERT_NO_FATAL_FAILURE(unplug(stick_a));
    ASSERT_NO_FATAL_FAILURE(plug(stick_c));
    release();
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("connect"), 3));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  found_text(stick_a), hook_begin("connect", stick_a), hook_end("connect"),
                  found_text(stick_b), hook_begin("connect", stick_b), hook_end("connect"),
                  removed_text, hook_begin("disconnect", stick_a), hook_end("disconnect"),
                  found_text(stick_c), hook_begin("connect", stick_c), hook_end("connect")}));
}

// Two sticks with the same IDs and different serials, each with its disk:
// each run names its own stick, and a disconnect names the one that left,
// with what its connect got.
TEST_F(KernelUevents, TwinsGetTheirOwnIdentityOnConnectAndDisconnect) {
    const kernel_usb_device first{"1-1",  0x0781, 0x5567, "TWIN-1", 7, {mass_storage_class},
                                  {"sdb"}};
    const kernel_usb_device second{"1-2",  0x0781, 0x5567, "TWIN-2", 8, {mass_storage_class},
                                   {"sdc"}};
    ASSERT_NO_FATAL_FAILURE(start_daemon({}));
    ASSERT_NO_FATAL_FAILURE(plug(first));
    ASSERT_NO_FATAL_FAILURE(plug(second));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("connect"), 2));
    ASSERT_NO_FATAL_FAILURE(unplug(second));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("disconnect")));
    ASSERT_NO_FATAL_FAILURE(unplug(first));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("disconnect"), 2));
    EXPECT_EQ(
        log_lines(),
        (std::vector<std::string>{
            found_text(first), hook_begin("connect", first, "/dev/sdb"), hook_end("connect"),
            found_text(second), hook_begin("connect", second, "/dev/sdc"), hook_end("connect"),
            removed_text, hook_begin("disconnect", second, "/dev/sdc"), hook_end("disconnect"),
            removed_text, hook_begin("disconnect", first, "/dev/sdb"), hook_end("disconnect")}));
}

// Started with standard error closed, the daemon puts /dev/null there
// before it opens its socket: the found line goes nowhere, and the socket
// is none of the standard descriptors.
TEST_F(KernelUevents, AClosedStandardErrorIsDevNullAndNeverTheSocket) {
    start_options options;
    options.standard_error_closed = true;
    ASSERT_NO_FATAL_FAILURE(start_daemon(options));
    const unsigned long inode = listening_uevent_socket(daemon_pid);
    for (int fd = 0; fd <= 2; ++fd) {
        const std::string link =
            "/proc/" + std::to_string(daemon_pid) + "/fd/" + std::to_string(fd);
        std::array<char, 64> target{};
        const ssize_t sz_target = readlink(link.c_str(), target.data(), target.size() - 1);
        ASSERT_GT(sz_target, 0) << "descriptor " << fd << " is closed";
        EXPECT_NE(std::string(target.data()), "socket:[" + std::to_string(inode) + "]");
        if (fd == STDERR_FILENO) {
            EXPECT_STREQ(target.data(), "/dev/null");
        }
    }
    ASSERT_NO_FATAL_FAILURE(plug(stick_a));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("connect")));
    ASSERT_NO_FATAL_FAILURE(unplug(stick_a));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("disconnect")));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               hook_begin("connect", stick_a), hook_end("connect"),
                               hook_begin("disconnect", stick_a), hook_end("disconnect")}));
}

// As a user whose receive buffer is capped by net.core.rmem_max, the daemon
// is held in its connect while a burst of block "change" uevents fills its
// buffer; then A leaves and D takes its port, and the drop count proves
// that those uevents were lost. Once released, the daemon re-reads the bus:
// A's removal and disconnect with A's values, D found and connected. The
// port is not blind afterwards: D leaves and E arrives there, both seen.
TEST_F(KernelUevents, ARealOverrunIsRecoveredAndThePortStaysWatched) {
    const kernel_usb_device stick_d{"1-1", 0x0781, 0x5567, "D0001", 9, {mass_storage_class}, {}};
    const kernel_usb_device stick_e{"1-1", 0x0951, 0x1666, "E0001", 10, {mass_storage_class}, {}};
    std::string why_not;
    if (!use_copies_within_reach_of_nobody(&why_not)) {
        GTEST_SKIP() << why_not;
    }
    ASSERT_TRUE(write_kernel_device(stick_a));
    hold();
    start_options options;
    options.as_nobody = true;
    ASSERT_NO_FATAL_FAILURE(start_daemon(options));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_begin("connect", stick_a)));
    const unsigned long inode = listening_uevent_socket(daemon_pid);
    ASSERT_NE(inode, 0u);

    std::uint32_t sent = 0;
    while (netlink_drops(inode) <= 0 && sent < most_burst_events) {
        for (std::uint32_t batch = 0; batch < 256; ++batch, ++sent) {
            ASSERT_TRUE(send_block_change(injector, sent));
        }
    }
    const long drops_before = netlink_drops(inode);
    ASSERT_GT(drops_before, 0) << sent << " uevents never overran the daemon's buffer";
    ASSERT_NO_FATAL_FAILURE(unplug(stick_a));
    ASSERT_NO_FATAL_FAILURE(plug(stick_d));
    const long drops_after = netlink_drops(inode);
    RecordProperty("burst_uevents", static_cast<int>(sent));
    RecordProperty("dropped_uevents", static_cast<int>(drops_after));
    ASSERT_GE(drops_after - drops_before, 4) << "the unplug and the plug were not all dropped";

    release();
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("connect"), 2));
    ASSERT_NO_FATAL_FAILURE(unplug(stick_d));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("disconnect"), 2));
    ASSERT_NO_FATAL_FAILURE(plug(stick_e));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("connect"), 3));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  found_text(stick_a), hook_begin("connect", stick_a), hook_end("connect"),
                  removed_text, hook_begin("disconnect", stick_a), hook_end("disconnect"),
                  found_text(stick_d), hook_begin("connect", stick_d), hook_end("connect"),
                  removed_text, hook_begin("disconnect", stick_d), hook_end("disconnect"),
                  found_text(stick_e), hook_begin("connect", stick_e), hook_end("connect")}));
}

// A leaves without a removal anyone saw (udevd was down, say) and B takes
// its port: A's removal and disconnect with A's values come before B's
// pass, and B's own removal names B.
TEST_F(KernelUevents, PortReusedWithoutItsRemovalEndsTheOldStickFirst) {
    const kernel_usb_device stick_b_in_a_s_port{
        "1-1", 0x0951, 0x1666, "B0001", 11, {mass_storage_class}, {}};
    ASSERT_NO_FATAL_FAILURE(start_daemon({}));
    ASSERT_NO_FATAL_FAILURE(plug(stick_a));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("connect")));
    erase_kernel_device(stick_a);
    ASSERT_NO_FATAL_FAILURE(plug(stick_b_in_a_s_port));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("connect"), 2));
    ASSERT_NO_FATAL_FAILURE(unplug(stick_b_in_a_s_port));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("disconnect"), 2));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  found_text(stick_a), hook_begin("connect", stick_a), hook_end("connect"),
                  removed_text, hook_begin("disconnect", stick_a), hook_end("disconnect"),
                  found_text(stick_b_in_a_s_port), hook_begin("connect", stick_b_in_a_s_port),
                  hook_end("connect"), removed_text, hook_begin("disconnect", stick_b_in_a_s_port),
                  hook_end("disconnect")}));
}

// Stopped with SIGTERM and started again: A, still in, gets nothing again;
// C, removed while the daemon was down, gets its removal and disconnect
// with the values of its connect.
TEST_F(KernelUevents, RestartRepeatsNoConnectAndCatchesUpARemoval) {
    ASSERT_TRUE(write_kernel_device(stick_a));
    ASSERT_TRUE(write_kernel_device(stick_c));
    ASSERT_NO_FATAL_FAILURE(start_daemon({}));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("connect"), 2));
    ASSERT_EQ(kill(daemon_pid, SIGTERM), 0);
    ASSERT_TRUE(wait_until([this] { return find_processes(daemon_path).empty(); }, step_timeout_s));
    erase_kernel_device(stick_c);
    ASSERT_NO_FATAL_FAILURE(start_daemon({}));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("disconnect")));
    ASSERT_NO_FATAL_FAILURE(unplug(stick_a));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("disconnect"), 2));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  found_text(stick_a), hook_begin("connect", stick_a), hook_end("connect"),
                  found_text(stick_c), hook_begin("connect", stick_c), hook_end("connect"),
                  removed_text, hook_begin("disconnect", stick_c), hook_end("disconnect"),
                  removed_text, hook_begin("disconnect", stick_a), hook_end("disconnect")}));
}

// Following a stand-in udevd, the daemon sees B arrive. The stand-in stops
// (its socket gone, an empty file left): A leaves and C arrives, told by
// the kernel only, and both are seen. It comes back: the daemon follows it
// again and sees B leave, told by it only.
TEST_F(KernelUevents, UdevdStoppingAndComingBackLosesNoRemovalAndNoArrival) {
    udevd_control = open_udevd_control();
    ASSERT_GE(udevd_control, 0);
    const int sender = open_udevd_sender();
    ASSERT_GE(sender, 0);
    const int refusal = udevd_group_send_refusal(sender);
    if (refusal != 0) {
        close(sender);
        GTEST_SKIP() << "the kernel refuses a send on udev's netlink group here ("
                     << std::strerror(refusal) << "): it takes CAP_NET_ADMIN";
    }
    ASSERT_TRUE(write_kernel_device(stick_a));
    start_options options;
    options.follows_udevd = true;
    ASSERT_NO_FATAL_FAILURE(start_daemon(options));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("connect")));
    ASSERT_NO_FATAL_FAILURE(plug(stick_b));
    ASSERT_TRUE(announce_as_udevd(sender, stick_b, "add"));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("connect"), 2));

    close_udevd_control(udevd_control);
    udevd_control = -1;
    ASSERT_NO_FATAL_FAILURE(unplug(stick_a));
    ASSERT_NO_FATAL_FAILURE(plug(stick_c));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("connect"), 3));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("disconnect")));
    EXPECT_NE(listening_uevent_socket(daemon_pid, 1), 0u) << "not on the kernel's events";

    udevd_control = open_udevd_control();
    ASSERT_GE(udevd_control, 0);
    ASSERT_TRUE(
        wait_until([this] { return listening_uevent_socket(daemon_pid, 2) != 0; }, step_timeout_s))
        << "the daemon never went back to udevd's events";
    erase_kernel_device(stick_b);
    ASSERT_TRUE(announce_as_udevd(sender, stick_b, "remove"));
    ASSERT_NO_FATAL_FAILURE(wait_for_line(hook_end("disconnect"), 2));
    close(sender);
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  found_text(stick_a), hook_begin("connect", stick_a), hook_end("connect"),
                  found_text(stick_b), hook_begin("connect", stick_b), hook_end("connect"),
                  removed_text, hook_begin("disconnect", stick_a), hook_end("disconnect"),
                  found_text(stick_c), hook_begin("connect", stick_c), hook_end("connect"),
                  removed_text, hook_begin("disconnect", stick_b), hook_end("disconnect")}));
}

}  // namespace
