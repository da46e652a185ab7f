// SPDX-License-Identifier: MIT
// The start of the process, the failures of the bus, what the daemon keeps
// over many cycles, and the device's identity in the script's environment.
#include <ostream>
#include <string>
#include <vector>

#include "bus_fixture.h"

namespace {

// One way the start can go. fork_result is what the scripted fork returns: a positive number makes
// this process the starter, 0 makes it the daemon and -1 is a failed fork. record is the complete
// log in its order, not a selection from it.
struct start_case {
    const char *p_name;
    std::int32_t fork_result;
    bool open_fails;
    bool wait_fails;
    int status;
    texts record;
};

// GoogleTest finds PrintTo through the namespace of its argument, so it has to stand beside the
// type. Failures then show the case's name in place of the raw bytes of the struct.
void PrintTo(const start_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class DaemonStart : public DaemonOnBus, public ::testing::WithParamInterface<start_case> {};

TEST_P(DaemonStart, OpensTheStandardDescriptorsForksAndOnlyTheNewProcessWatches) {
    scripted_set_fork_result(GetParam().fork_result);
    scripted_fail_open(GetParam().open_fails);
    if (GetParam().wait_fails) {
        // Armed before the start, because in the daemon cases start_daemon returns only when the
        // whole watch is over.
        scripted_fail_next_wait();
    }
    // The stick is on the bus before the daemon starts, so each log begins with "plug 1-1" and the
    // daemon meets the device in its first re-read, not through an event.
    scripted_plug(sandisk);
    EXPECT_EQ(start_daemon(test_settings()), GetParam().status);
    // Whole logs are compared, so a step too many, one missing or two swapped all fail the case.
    EXPECT_EQ(scripted_log_texts(), GetParam().record);
}

// The starter's log ends at "fork": everything from "setsid" on belongs to the new process. A wait
// that fails comes after the present stick has had its connect run, while a bus that cannot be
// opened ends the log before "re-read". Both give the same line on stderr and status 1. The names
// become part of the test names, where GoogleTest takes only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Forks, DaemonStart,
    ::testing::Values(
        start_case{"starter",
                   4321,
                   false,
                   false,
                   0,
                   {"plug 1-1", "close inherited descriptors", "open standard descriptors",
                    "find journal", "fork"}},
        start_case{"failed_fork",
                   -1,
                   false,
                   false,
                   1,
                   {"plug 1-1", "close inherited descriptors", "open standard descriptors",
                    "find journal", "fork", "stderr diskwatchd: cannot start in the background\n"}},
        start_case{"daemon",
                   0,
                   false,
                   false,
                   0,
                   {"plug 1-1", "close inherited descriptors", "open standard descriptors",
                    "find journal", "fork", "setsid", "ignore stray signals", "hold stop signals",
                    "re-read", "stderr Device found: vendor $0781, product $5567!\n", "sleep 5",
                    "system /usr/bin/storagehook.sh connect"}},
        start_case{"daemon_whose_wait_fails",
                   0,
                   false,
                   true,
                   1,
                   {"plug 1-1", "close inherited descriptors", "open standard descriptors",
                    "find journal", "fork", "setsid", "ignore stray signals", "hold stop signals",
                    "re-read", "stderr Device found: vendor $0781, product $5567!\n", "sleep 5",
                    "system /usr/bin/storagehook.sh connect", "wait fails",
                    "stderr diskwatchd: cannot watch the USB bus\n"}},
        start_case{"daemon_without_bus",
                   0,
                   true,
                   false,
                   1,
                   {"plug 1-1", "close inherited descriptors", "open standard descriptors",
                    "find journal", "fork", "setsid", "ignore stray signals", "hold stop signals",
                    "stderr diskwatchd: cannot watch the USB bus\n"}}),
    [](const auto &info) { return std::string(info.param.p_name); });

using BusFailures = DaemonOnBus;

// Devices handled before the failure were handled whole; the script's
// later cue is never played.
TEST_F(BusFailures, AWaitThatFailsLaterIsTheLineAndAFailure) {
    scripted_plug(sandisk);
    // The failure is armed in the same cue as the second plug. The second device must still get
    // its found line and its connect run before the failure line appears.
    scripted_at(50, [] {
        scripted_plug(kingston);
        scripted_fail_next_wait();
    });
    scripted_at(200, [] { scripted_unplug("1-1"); });
    // In watch_bus 0 stands for the failure, whereas start_daemon reports a failed wait as status
    // 1.
    EXPECT_EQ(watch_bus(test_settings()), 0);
    EXPECT_EQ(scripted_output(), (texts{found_write(sandisk), connect_run, found_write(kingston),
                                        connect_run, watch_failed_write}));
    // The line has to follow the failed wait directly. Were it missing, find_record would give -1,
    // which cannot be one more than an index.
    EXPECT_EQ(find_record(watch_failed_write), find_record("wait fails") + 1);
    EXPECT_EQ(find_record("unplug 1-1"), -1);
}

// What the daemon holds is its records: one per storage interface on the
// bus, and none once the device has left, however often that happens.
TEST_F(BusFailures, TenThousandPlugCyclesKeepNoRecord) {
    constexpr std::uint32_t cycles = 10000;
    std::size_t most_held = 0;
    std::size_t held_between = 0;
    // Each cycle has its own 100 units of time. Cycle 2, for example, plugs at 210, counts at 230,
    // unplugs at 250 and counts again at 299, before cycle 3 plugs at 310. The last time is
    // 999999, well within 32 bits.
    for (std::uint32_t cycle = 0; cycle < cycles; ++cycle) {
        scripted_at(100 * cycle + 10, [] { scripted_plug(sandisk); });
        // The cues run inside run_daemon, while the counters they hold by reference are still
        // alive. The highest count is kept here, so that the expected 1 also proves that a record
        // was there when the probe looked.
        scripted_at(100 * cycle + 30,
                    [&] { most_held = std::max(most_held, recorded_interface_count()); });
        scripted_at(100 * cycle + 50, [] { scripted_unplug("1-1"); });
        // Summing instead of keeping the last count makes a record left over after any single
        // cycle show at the end.
        scripted_at(100 * cycle + 99, [&] { held_between += recorded_interface_count(); });
    }
    run_daemon();
    EXPECT_EQ(most_held, 1u);
    EXPECT_EQ(held_between, 0u);
    EXPECT_EQ(count_output(connect_run), cycles);
    EXPECT_EQ(count_output(disconnect_run), cycles);
}

// ---- the device's identity in the script's environment -----------------

using Identity = DaemonOnBus;

// The order here is the order of the values that values_of returns, so the expected lists must
// follow it. The number of names also enters the check on the size of the environment.
const texts variable_names{"ID_VENDOR_ID", "ID_MODEL_ID", "DEVPATH",         "DEVNAME",
                           "BUSNUM",       "DEVNUM",      "ID_SERIAL_SHORT", "STORAGE_DEVICES"};

texts values_of(const script_run &run) {
    texts values;
    for (const std::string &name : variable_names) {
        values.push_back(script_variable_value(run, name.c_str()));
    }
    return values;
}

// The disks appear during the wait; the disconnect, after sysfs is gone,
// gets what the connect got. The command lines never carry a value.
TEST_F(Identity, ConnectAndDisconnectGetTheDevicesValues) {
    scripted_at(10, [] { scripted_plug(sandisk); });
    scripted_at(12, [] {
        // The partition is added before its disk, yet "/dev/sdb /dev/sdb1" is expected: the list
        // does not follow the order in which the nodes appeared.
        scripted_add_block_device("1-1", 0, "/dev/sdb1");
        scripted_add_block_device("1-1", 0, "/dev/sdb");
    });
    scripted_at(100, [] { scripted_unplug("1-1"); });
    run_daemon();
    const std::vector<script_run> &runs = scripted_script_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].command, connect_command);
    EXPECT_EQ(runs[1].command, disconnect_command);
    // DEVPATH is the sysfs path without its leading "/sys". BUSNUM and DEVNUM are padded to three
    // digits, the same form they have in DEVNAME: bus 1 and device 2 give 001/002.
    const texts expected{"0781",
                         "5567",
                         "/devices/pci0000:00/0000:00:14.0/usb1/1-1",
                         "/dev/bus/usb/001/002",
                         "001",
                         "002",
                         "4C530001",
                         "/dev/sdb /dev/sdb1"};
    EXPECT_EQ(values_of(runs[0]), expected);
    EXPECT_EQ(values_of(runs[1]), expected);
    // Eight names and ACTION make nine variables. values_of looks only at the names it knows, so
    // without this count an additional variable would go unnoticed.
    EXPECT_EQ(runs[0].environment.size(), variable_names.size() + 1) << "only ACTION is added";
}

// The event's name as udev gives it, whichever way the daemon learnt of
// the change: a removal it saw, or one it found after lost events.
TEST_F(Identity, ConnectIsActionAddAndDisconnectActionRemove) {
    scripted_plug(sandisk);
    scripted_plug(kingston);
    scripted_at(100, [] { scripted_unplug("1-1"); });
    // 1-1 leaves with its event seen, 1-2 in the cue that loses events, so the second "remove" has
    // to come from the daemon finding the device missing.
    scripted_at(200, [] {
        scripted_lose_events();
        scripted_unplug("1-2");
    });
    run_daemon();
    // Command and action are kept as pairs, so a connect that carried "remove" would fail even if
    // both actions occurred the right number of times.
    std::vector<std::pair<std::string, std::string>> actions;
    for (const script_run &run : scripted_script_runs()) {
        actions.emplace_back(run.command, script_variable_value(run, "ACTION"));
    }
    const std::vector<std::pair<std::string, std::string>> expected{{connect_command, "add"},
                                                                    {connect_command, "add"},
                                                                    {disconnect_command, "remove"},
                                                                    {disconnect_command, "remove"}};
    EXPECT_EQ(actions, expected);
}

TEST_F(Identity, ADeviceWithoutSerialOrDiskYetGetsThemEmpty) {
    scripted_plug(card_reader);
    run_daemon();
    ASSERT_EQ(scripted_script_runs().size(), 1u);
    const script_run &run = scripted_script_runs()[0];
    EXPECT_EQ(script_variable_value(run, "ID_SERIAL_SHORT"), "");
    EXPECT_EQ(script_variable_value(run, "STORAGE_DEVICES"), "");
    // A filled value beside the two empty ones shows that this run did get the device's identity.
    EXPECT_EQ(script_variable_value(run, "ID_VENDOR_ID"), "0930");
}

// Each pass names the disks below its own interface.
TEST_F(Identity, TwoInterfacesEachNameTheirOwnDisks) {
    // One device with two storage interfaces, numbered 0 and 1, gives two runs of the script, in
    // the order of the interfaces.
    scripted_plug({"1-1", 0x0781, 0x5567, {storage, storage}, ""});
    scripted_at(1, [] {
        scripted_add_block_device("1-1", 0, "/dev/sdb");
        scripted_add_block_device("1-1", 1, "/dev/sdc");
    });
    run_daemon();
    ASSERT_EQ(scripted_script_runs().size(), 2u);
    EXPECT_EQ(script_variable_value(scripted_script_runs()[0], "STORAGE_DEVICES"), "/dev/sdb");
    EXPECT_EQ(script_variable_value(scripted_script_runs()[1], "STORAGE_DEVICES"), "/dev/sdc");
}

// serial is what the device reports, serial_seen what the script must find in ID_SERIAL_SHORT.
struct identity_form_case {
    const char *p_name;
    std::string serial;
    std::string serial_seen;
};

void PrintTo(const identity_form_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class IdentityForm : public DaemonOnBus,
                     public ::testing::WithParamInterface<identity_form_case> {};

// udev's form of a serial: outer white space dropped, inner runs one "_",
// ASCII letters, digits, "#+-.:=@_" and whole UTF-8 characters kept, every
// other byte "_". The node the kernel names goes through as it is.
TEST_P(IdentityForm, SerialIsWhatUdevMakesOfItAndNodesPassUnchanged) {
    const identity_form_case &item = GetParam();
    scripted_plug({"1-1", 0x0781, 0x5567, {storage}, item.serial});
    // The space and the "$" would both turn into "_" under the rule for serials, so finding them
    // unchanged shows that a node does not go through that rule.
    scripted_add_block_device("1-1", 0, "/dev/sd b$");
    run_daemon();
    ASSERT_EQ(scripted_script_runs().size(), 1u);
    const script_run &run = scripted_script_runs()[0];
    EXPECT_EQ(run.command, connect_command);
    EXPECT_EQ(script_variable_value(run, "ID_SERIAL_SHORT"), item.serial_seen);
    EXPECT_EQ(script_variable_value(run, "STORAGE_DEVICES"), "/dev/sd b$");
}

// Only white space collapses; other bytes are replaced one for one. In ShellWords "$(" gives two
// "_", ")`" two more and the five characters after "id" five. In InvalidUtf8 the lone c3 and the
// "(" give "__", ff c0 af gives "___" and the encoded surrogate ed a0 80 another "___". A
// character cut at the end leaves one "_" for each of its bytes. Some literals are split because a
// hex escape takes in every hex digit that follows: "\x01B" would be a single escape.
INSTANTIATE_TEST_SUITE_P(
    Serials, IdentityForm,
    ::testing::Values(identity_form_case{"Plain", "4C530001", "4C530001"},
                      identity_form_case{"KeptPunctuation", "a#b+c=d@e:f.g-h_i",
                                         "a#b+c=d@e:f.g-h_i"},
                      identity_form_case{"PathClimb", "../../etc/cron.d/x", ".._.._etc_cron.d_x"},
                      identity_form_case{"OuterWhiteSpace", " \t S1 \n", "S1"},
                      identity_form_case{"InnerRuns", "A  B\t\tC D", "A_B_C_D"},
                      identity_form_case{"OnlyWhiteSpace", "   ", ""},
                      identity_form_case{"ShellWords", "$(reboot)`id`;'\"\\", "__reboot__id_____"},
                      identity_form_case{"ControlBytes",
                                         "A\x01"
                                         "B\x7f",
                                         "A_B_"},
                      identity_form_case{"Utf8Kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe",
                                         "caf\xc3\xa9_\xe2\x82\xac_\xf0\x9f\x92\xbe"},
                      identity_form_case{"InvalidUtf8",
                                         "a\xc3(b\xff\xc0\xaf"
                                         "c\xed\xa0\x80",
                                         "a__b___c___"},
                      identity_form_case{"CutUtf8AtTheEnd", "ab\xe2\x82", "ab__"}),
    [](const auto &info) { return std::string(info.param.p_name); });

// A device-tree machine's sysfs path holds "@"; the script gets the path
// that names the device.
TEST_F(Identity, DevpathWithAtSignIsPassedAsTheKernelGivesIt) {
    // The root is set before the stick is plugged in. The expected DEVPATH is this root without
    // "/sys", followed by the device's name 1-1.
    scripted_set_device_root("/sys/devices/platform/soc@0/38200000.usb/xhci-hcd.1.auto/usb1/");
    scripted_plug(sandisk);
    run_daemon();
    ASSERT_EQ(scripted_script_runs().size(), 1u);
    EXPECT_EQ(script_variable_value(scripted_script_runs()[0], "DEVPATH"),
              "/devices/platform/soc@0/38200000.usb/xhci-hcd.1.auto/usb1/1-1");
}

}  // namespace
