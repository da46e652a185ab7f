// SPDX-License-Identifier: MIT
// The real daemon when things go wrong or pile up: a control script that is
// missing, cannot run, fails or is killed; events that arrive during the
// five-second wait or while the script runs long; and a flood of drives.
// Every case runs through run_in_namespace.sh and writes its own
// /usr/bin/storagehook.sh into the private overlay there. The scripts write
// "hook <argument>" lines to the standard error they share with the daemon,
// so that one file holds the daemon's lines and the script's runs in the
// order they happened.

#include "daemon_process.h"
#include "e2e_common.h"
#include "usb_testbed.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr char hook_path[] = "/usr/bin/storagehook.sh";

const usb_device_desc drive_a{"1-1", 0x0781, 0x5567, {mass_storage_class}};
const usb_device_desc keyboard{"1-2", 0x046d, 0xc31c, {hid_class}};
const usb_device_desc drive_b{"1-3", 0x0951, 0x1666, {mass_storage_class}};
const usb_device_desc drive_c{"1-4", 0x0930, 0x6545, {mass_storage_class}};

std::size_t count_of(const std::vector<std::string> &lines, const std::string &wanted) {
    std::size_t count = 0;
    for (const std::string &line : lines) {
        count += line == wanted ? 1 : 0;
    }
    return count;
}

// The shell's own complaints about a script it cannot run are left out.
bool is_daemon_or_hook_line(const std::string &line) {
    return line.starts_with("Device ") || line.starts_with("hook ");
}

class BusyHotplug : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *p_work = std::getenv("DISKWATCHD_E2E_WORK");
        if (p_work == nullptr || !usr_bin_is_the_private_overlay()) {
            GTEST_SKIP() << "run through run_in_namespace.sh, which puts a private overlay over "
                            "/usr/bin for the control script";
        }
        work = p_work;
        err_path = work + "/daemon.err";
        out_path = work + "/daemon.out";
        std::remove(err_path.c_str());
        std::remove((work + "/released").c_str());
        p_bed = umockdev_testbed_new();
        ASSERT_TRUE(umockdev_in_mock_environment()) << "not running under umockdev-wrapper";
    }

    void TearDown() override {
        kill_processes(DISKWATCHD_PATH);
        if (p_bed != nullptr) {
            g_object_unref(p_bed);
        }
    }

    void write_hook(const std::string &text, mode_t mode = 0755) const {
        std::remove(hook_path);
        std::ofstream(hook_path) << text;
        ASSERT_EQ(chmod(hook_path, mode), 0) << "cannot write " << hook_path;
    }

    // Starts the daemon and waits until it listens for uevents.
    void start_daemon() {
        ASSERT_NO_FATAL_FAILURE(
            expect_starter_succeeds(start_program(DISKWATCHD_PATH, out_path, err_path), err_path));
        const std::vector<pid_t> daemons = find_processes(DISKWATCHD_PATH);
        ASSERT_EQ(daemons.size(), 1u);
        daemon_pid = daemons[0];
        ASSERT_TRUE(wait_until([this] { return has_uevent_listener(p_bed) != 0; }, step_timeout_s))
            << "the daemon never listened for uevents";
    }

    std::vector<std::string> all_lines() const { return lines_of(read_text_file(err_path)); }

    std::vector<std::string> daemon_and_hook_lines() const {
        std::vector<std::string> kept;
        for (const std::string &line : all_lines()) {
            if (is_daemon_or_hook_line(line)) {
                kept.push_back(line);
            }
        }
        return kept;
    }

    void wait_for_line(const std::string &line, std::size_t count = 1,
                       double timeout_s = step_timeout_s) const {
        ASSERT_TRUE(wait_until([&] { return count_of(all_lines(), line) >= count; }, timeout_s))
            << "waited for \"" << line << "\" " << count << " times; the daemon's stderr:\n"
            << read_text_file(err_path);
    }

    // The daemon is still there and has no script run left over, ended or
    // not.
    void expect_idle_and_alive() const {
        EXPECT_TRUE(
            wait_until([this] { return child_processes(daemon_pid).empty(); }, step_timeout_s))
            << "the daemon still has " << child_processes(daemon_pid).size() << " children";
        process_ids ids{};
        ASSERT_TRUE(read_process_ids(daemon_pid, &ids)) << "the daemon is gone";
        EXPECT_NE(ids.state, 'Z') << "the daemon ended";
    }

    // Its descriptors are counted only while it waits for the next event,
    // the same before and after the count: otherwise it may hold the state
    // file, a directory of sysfs or a socket to udevd open for a moment, in
    // its own time after it began to listen, after a script, or when it
    // looks for udevd again.
    int descriptors_while_waiting() const {
        int count = -1;
        EXPECT_TRUE(wait_until(
            [&] {
                if (!sleeps_on_descriptors(daemon_pid)) {
                    return false;
                }
                count = count_open_descriptors(daemon_pid);
                return sleeps_on_descriptors(daemon_pid) &&
                       count_open_descriptors(daemon_pid) == count;
            },
            step_timeout_s))
            << "the daemon never came to wait for the next event";
        return count;
    }

    UMockdevTestbed *p_bed = nullptr;
    std::string work;
    std::string err_path;
    std::string out_path;
    pid_t daemon_pid = 0;
};

// ---- a control script that does not do its job ---------------------------

struct outcome_case {
    const char *p_name;
    // Empty: no script at all.
    std::string text;
    mode_t mode;
    bool runs;
};

void PrintTo(const outcome_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class ScriptOutcome : public BusyHotplug, public ::testing::WithParamInterface<outcome_case> {};

// Each removal line comes only once the connect before it is over, so a
// drive unplugged during its wait shows the daemon went on past the script.
TEST_P(ScriptOutcome, TheDaemonGoesOnWithEveryEventAndKeepsNothing) {
    const outcome_case &item = GetParam();
    if (item.text.empty()) {
        ASSERT_TRUE(unlink(hook_path) == 0 || errno == ENOENT);
    } else {
        ASSERT_NO_FATAL_FAILURE(write_hook(item.text, item.mode));
    }
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const int descriptors_before = descriptors_while_waiting();

    const usb_plugged_device first = plug_usb_device(p_bed, drive_a);
    ASSERT_NO_FATAL_FAILURE(wait_for_line(found_text(drive_a)));
    unplug_usb_device(p_bed, first);
    ASSERT_NO_FATAL_FAILURE(wait_for_line(removed_text));
    const usb_plugged_device second = plug_usb_device(p_bed, drive_b);
    ASSERT_NO_FATAL_FAILURE(wait_for_line(found_text(drive_b)));
    unplug_usb_device(p_bed, second);
    ASSERT_NO_FATAL_FAILURE(wait_for_line(removed_text, 2));
    ASSERT_NO_FATAL_FAILURE(expect_idle_and_alive());

    const std::vector<std::string> expected =
        item.runs
            ? std::vector<std::string>{found_text(drive_a), "hook connect",      removed_text,
                                       "hook disconnect",   found_text(drive_b), "hook connect",
                                       removed_text,        "hook disconnect"}
            : std::vector<std::string>{found_text(drive_a), removed_text, found_text(drive_b),
                                       removed_text};
    EXPECT_EQ(daemon_and_hook_lines(), expected);
    EXPECT_EQ(descriptors_while_waiting(), descriptors_before);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptOutcome,
    ::testing::Values(
        outcome_case{"missing", "", 0, false},
        outcome_case{"not_executable", "#!/bin/sh\necho \"hook $1\" >&2\n", 0644, false},
        outcome_case{"bad_interpreter", "#!/nonexistent/sh\necho \"hook $1\" >&2\n", 0755, false},
        outcome_case{"exits_non_zero", "#!/bin/sh\necho \"hook $1\" >&2\nexit 3\n", 0755, true},
        outcome_case{"killed_by_sigkill", "#!/bin/sh\necho \"hook $1\" >&2\nkill -KILL $$\n", 0755,
                     true},
        outcome_case{"killed_by_sigterm", "#!/bin/sh\necho \"hook $1\" >&2\nkill -TERM $$\n", 0755,
                     true}),
    [](const auto &info) { return std::string(info.param.p_name); });

// ---- events while the daemon is busy ---------------------------------------

enum class bus_step { plug_b, plug_c, plug_keyboard, unplug_a, unplug_keyboard };

struct busy_case {
    const char *p_name;
    // The command whose first run is held until the test lets it end; empty
    // when the events come during the five-second wait.
    std::string held;
    std::vector<bus_step> steps;
    std::vector<std::string> expected;
};

void PrintTo(const busy_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class EventsWhileBusy : public BusyHotplug, public ::testing::WithParamInterface<busy_case> {
  protected:
    // Holds its first run for the argument until the file "released"
    // exists; bounded, so that a lost release cannot hang the case.
    std::string holding_hook(const std::string &held) const {
        return "#!/bin/sh\n"
               "echo \"hook $1 begin\" >&2\n"
               "if [ \"$1\" = '" +
               held + "' ] && [ ! -e '" + work +
               "/released' ]; then\n"
               "  n=0\n"
               "  while [ ! -e '" +
               work +
               "/released' ] && [ $n -lt 1200 ]; do\n"
               "    sleep 0.05; n=$((n + 1))\n"
               "  done\n"
               "fi\n"
               "echo \"hook $1 end\" >&2\n";
    }

    void take(bus_step step) {
        switch (step) {
            case bus_step::plug_b:
                plug_usb_device(p_bed, drive_b);
                break;
            case bus_step::plug_c:
                plug_usb_device(p_bed, drive_c);
                break;
            case bus_step::plug_keyboard:
                plugged_keyboard = plug_usb_device(p_bed, keyboard);
                break;
            case bus_step::unplug_a:
                unplug_usb_device(p_bed, plugged_a);
                break;
            case bus_step::unplug_keyboard:
                unplug_usb_device(p_bed, plugged_keyboard);
                break;
        }
    }

    usb_plugged_device plugged_a;
    usb_plugged_device plugged_keyboard;
};

TEST_P(EventsWhileBusy, WaitAndAreAllHandledAfterwardsInOrder) {
    const busy_case &item = GetParam();
    ASSERT_NO_FATAL_FAILURE(write_hook(holding_hook(item.held)));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    plugged_a = plug_usb_device(p_bed, drive_a);
    if (item.held.empty()) {
        // The found line is written just before the wait begins.
        ASSERT_NO_FATAL_FAILURE(wait_for_line(found_text(drive_a)));
    } else {
        if (item.held == "disconnect") {
            ASSERT_NO_FATAL_FAILURE(wait_for_line("hook connect end"));
            take(bus_step::unplug_a);
        }
        ASSERT_NO_FATAL_FAILURE(wait_for_line("hook " + item.held + " begin"));
    }
    for (const bus_step step : item.steps) {
        take(step);
    }
    std::ofstream(work + "/released").flush();
    ASSERT_TRUE(wait_until([&] { return daemon_and_hook_lines().size() >= item.expected.size(); },
                           step_timeout_s))
        << "the daemon's stderr:\n"
        << read_text_file(err_path);
    ASSERT_NO_FATAL_FAILURE(expect_idle_and_alive());
    EXPECT_EQ(daemon_and_hook_lines(), item.expected);
}

// Events are handled in the order they happened: the removal of A comes
// between the passes of B and C, as it did on the bus.
INSTANTIATE_TEST_SUITE_P(
    BusySpans, EventsWhileBusy,
    ::testing::Values(
        busy_case{
            "five_second_wait",
            "",
            {bus_step::plug_b, bus_step::unplug_a, bus_step::plug_keyboard, bus_step::plug_c},
            {found_text(drive_a), "hook connect begin", "hook connect end", found_text(drive_b),
             "hook connect begin", "hook connect end", removed_text, "hook disconnect begin",
             "hook disconnect end", found_text(drive_c), "hook connect begin", "hook connect end"}},
        busy_case{
            "connect_runs_long",
            "connect",
            {bus_step::plug_b, bus_step::unplug_a, bus_step::plug_keyboard, bus_step::plug_c},
            {found_text(drive_a), "hook connect begin", "hook connect end", found_text(drive_b),
             "hook connect begin", "hook connect end", removed_text, "hook disconnect begin",
             "hook disconnect end", found_text(drive_c), "hook connect begin", "hook connect end"}},
        busy_case{"disconnect_runs_long",
                  "disconnect",
                  {bus_step::plug_b, bus_step::plug_keyboard, bus_step::unplug_keyboard,
                   bus_step::plug_c},
                  {found_text(drive_a), "hook connect begin", "hook connect end", removed_text,
                   "hook disconnect begin", "hook disconnect end", found_text(drive_b),
                   "hook connect begin", "hook connect end", found_text(drive_c),
                   "hook connect begin", "hook connect end"}}),
    [](const auto &info) { return std::string(info.param.p_name); });

// ---- a flood ----------------------------------------------------------------

constexpr unsigned flood_drives = 120;

struct flood_case {
    const char *p_name;
    // Drives plugged ahead of the one whose connect is waited for.
    unsigned window;
    // All drives leave together once every one is connected, instead of
    // each one as soon as its own connect has run.
    bool leave_together;
};

void PrintTo(const flood_case &item, std::ostream *p_out) { *p_out << item.p_name; }

// Kernel names are never used twice: a name plugged again would find the
// links the mock left behind.
std::string flood_name(const char *p_bus, unsigned number) {
    return std::string(p_bus) + "-" + std::to_string(number + 1);
}

class Flood : public BusyHotplug, public ::testing::WithParamInterface<flood_case> {
  protected:
    // The daemon's wait is shortened by the preload; everything else is as
    // in any other case. Only the daemon is started with it.
    void start_daemon_with_short_wait() {
        const char *p_preload = std::getenv("LD_PRELOAD");
        const std::string previous = p_preload != nullptr ? p_preload : "";
        struct restore_preload {
            const std::string &value;
            ~restore_preload() {
                if (value.empty()) {
                    unsetenv("LD_PRELOAD");
                } else {
                    setenv("LD_PRELOAD", value.c_str(), 1);
                }
            }
        } restore{previous};
        const std::string preload = previous.empty() ? DISKWATCHD_SHORT_WAIT_PATH
                                                     : previous + ":" + DISKWATCHD_SHORT_WAIT_PATH;
        setenv("LD_PRELOAD", preload.c_str(), 1);
        start_daemon();
    }

    void plug_drive(unsigned drive) {
        const std::string name = flood_name("2", drive);
        const usb_device_desc desc{name.c_str(),
                                   static_cast<std::uint16_t>(0x2000 + drive),
                                   static_cast<std::uint16_t>(0x3000 + drive),
                                   {mass_storage_class}};
        plugged.push_back(plug_usb_device(p_bed, desc));
        found_lines.push_back(found_text(desc));
    }

    usb_plugged_device plug_keyboard(unsigned number) {
        const std::string name = flood_name("3", number);
        const usb_device_desc desc{name.c_str(), keyboard.vendor, keyboard.product, {hid_class}};
        return plug_usb_device(p_bed, desc);
    }

    std::vector<usb_plugged_device> plugged;
    std::vector<std::string> found_lines;
};

// A drive leaves only once its connect has run, so each one must give one
// found line and connect, and one removal line and disconnect. Keyboards come
// and go in between. Afterwards the daemon holds as many descriptors as
// before the flood.
TEST_P(Flood, EveryDriveIsAccountedForAndNoDescriptorIsKept) {
    const flood_case &item = GetParam();
    ASSERT_NO_FATAL_FAILURE(write_hook("#!/bin/sh\necho \"hook $1\" >&2\n"));
    ASSERT_NO_FATAL_FAILURE(start_daemon_with_short_wait());
    const int descriptors_before = descriptors_while_waiting();
    ASSERT_GT(descriptors_before, 0);

    for (unsigned drive = 0; drive < item.window; ++drive) {
        plug_drive(drive);
    }
    usb_plugged_device board;
    for (unsigned drive = 0; drive < flood_drives; ++drive) {
        if (!item.leave_together) {
            ASSERT_NO_FATAL_FAILURE(wait_for_line("hook connect", drive + 1, step_timeout_s));
            unplug_usb_device(p_bed, plugged[drive]);
        }
        if (drive + item.window < flood_drives) {
            plug_drive(drive + item.window);
        }
        if (drive % 10 == 0) {
            board = plug_keyboard(drive / 10);
        } else if (drive % 10 == 5) {
            unplug_usb_device(p_bed, board);
        }
    }
    if (item.leave_together) {
        ASSERT_NO_FATAL_FAILURE(wait_for_line("hook connect", flood_drives, step_timeout_s));
        for (const usb_plugged_device &device : plugged) {
            unplug_usb_device(p_bed, device);
        }
    }
    ASSERT_NO_FATAL_FAILURE(wait_for_line("hook disconnect", flood_drives, step_timeout_s));
    ASSERT_NO_FATAL_FAILURE(expect_idle_and_alive());

    const std::vector<std::string> lines = all_lines();
    std::size_t founds = 0;
    std::size_t removals = 0;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string &line = lines[index];
        const std::string next = index + 1 < lines.size() ? lines[index + 1] : "";
        if (line.starts_with("Device found: ")) {
            ++founds;
            EXPECT_EQ(next, "hook connect") << "after " << line;
        } else if (line == removed_text) {
            ++removals;
            EXPECT_EQ(next, "hook disconnect") << "after line " << index;
            EXPECT_LE(removals, founds) << "a removal reported before its drive was found";
        } else {
            EXPECT_TRUE(line == "hook connect" || line == "hook disconnect")
                << "unexpected: " << line;
        }
    }
    for (const std::string &line : found_lines) {
        EXPECT_EQ(count_of(lines, line), 1u) << line;
    }
    EXPECT_EQ(founds, std::size_t{flood_drives});
    EXPECT_EQ(removals, std::size_t{flood_drives});
    EXPECT_EQ(count_of(lines, "hook connect"), std::size_t{flood_drives});
    EXPECT_EQ(count_of(lines, "hook disconnect"), std::size_t{flood_drives});
    const int descriptors_after = descriptors_while_waiting();
    RecordProperty("descriptors_before", descriptors_before);
    RecordProperty("descriptors_after", descriptors_after);
    EXPECT_EQ(descriptors_after, descriptors_before);
}

INSTANTIATE_TEST_SUITE_P(Patterns, Flood,
                         ::testing::Values(flood_case{"interleaved", 8, false},
                                           flood_case{"all_at_once", flood_drives, true}),
                         [](const auto &info) { return std::string(info.param.p_name); });

}  // namespace
