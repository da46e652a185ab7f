// SPDX-License-Identifier: MIT
// The state file across a restart (present, gone, replaced, damaged,
// missing), when it is written, and SIGTERM during the wait, a script and
// an idle wait.
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "bus_fixture.h"

namespace {

const std::string port_path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
const std::string interface_0 = port_path + "/1-1:1.0";
const std::string interface_1 = port_path + "/1-1:1.1";

const std::string device_root = "/sys/devices/pci0000:00/0000:00:14.0/usb1/";

// A record as the daemon writes it for a device in that port; device
// number 0 is none, with no node.
struct record_fields {
    const char *p_port = "1-1";
    const char *p_vendor = "0781";
    const char *p_product = "5567";
    const char *p_serial = "4C530001";
    const char *p_devnum = "2";
    const char *p_disks = "";
};

std::string record_line(const record_fields &fields) {
    const std::string path = device_root + fields.p_port;
    const std::string devnum = fields.p_devnum;
    const std::string devnum_3 =
        devnum == "0" ? "" : std::string(3 - devnum.size(), '0') + fields.p_devnum;
    const std::string node = devnum == "0" ? "" : "/dev/bus/usb/001/" + devnum_3;
    return path + "\t" + devnum + "\t" + fields.p_serial + "\t" + path + "/" + fields.p_port +
           ":1.0\tID_VENDOR_ID=" + fields.p_vendor + "\tID_MODEL_ID=" + fields.p_product +
           "\tID_SERIAL_SHORT=" + fields.p_serial + "\tDEVPATH=" + path.substr(4) +
           "\tDEVNAME=" + node + "\tBUSNUM=001\tDEVNUM=" + devnum_3 +
           "\tSTORAGE_DEVICES=" + fields.p_disks + "\n";
}

// The record of the first device plugged in port 1-1 (device number 2).
std::string saved_line(const std::string &interface_path, const char *p_serial = "4C530001",
                       const char *p_devnum = "2", const char *p_disks = "") {
    std::string line = record_line({"1-1", "0781", "5567", p_serial, p_devnum, p_disks});
    const std::string recorded_interface = port_path + "/1-1:1.0";
    return line.replace(line.find(recorded_interface), recorded_interface.size(), interface_path);
}

const std::string state_with_sandisk = empty_state + saved_line(interface_0);

std::string state_text() { return scripted_file(test_state_path); }

// ---- what the file says at start -------------------------------------------

struct restart_case {
    const char *p_name;
    std::string state;
    // Whether the stick is in port 1-1 at start, and as which device.
    bool present;
    scripted_device device;
    texts output;
    std::string state_after;
};

void PrintTo(const restart_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class Restart : public DaemonOnBus, public ::testing::WithParamInterface<restart_case> {};

TEST_P(Restart, RepeatsNothingAndLosesNothing) {
    const restart_case &item = GetParam();
    if (item.state == "(missing)") {
        scripted_make_unreadable(test_state_path, ENOENT);
    } else {
        scripted_write_file(test_state_path, item.state);
    }
    if (item.present) {
        scripted_plug(item.device);
    }
    run_daemon();
    EXPECT_EQ(scripted_output(), item.output);
    EXPECT_EQ(state_text(), item.state_after);
}

const std::string state_note = "stderr diskwatchd: state file " + test_state_path + ": ";
const std::string no_record = "; starting with no device on record\n";

scripted_device sandisk_as(std::uint32_t devnum, const char *p_serial) {
    scripted_device device = sandisk;
    device.devnum = devnum;
    device.serial = p_serial;
    return device;
}

INSTANTIATE_TEST_SUITE_P(
    States, Restart,
    ::testing::Values(
        restart_case{"StillPresent", state_with_sandisk, true, sandisk, {}, state_with_sandisk},
        restart_case{"GoneWhileDown",
                     state_with_sandisk,
                     false,
                     {},
                     {removed_write, disconnect_run},
                     empty_state},
        restart_case{"ReplacedByAnotherDevnum",
                     state_with_sandisk,
                     true,
                     sandisk_as(7, "4C530001"),
                     {removed_write, disconnect_run, found_write(sandisk), connect_run},
                     empty_state + saved_line(interface_0, "4C530001", "7")},
        restart_case{"ReplacedByAnotherSerial",
                     state_with_sandisk,
                     true,
                     sandisk_as(2, "OTHER"),
                     {removed_write, disconnect_run, found_write(sandisk), connect_run},
                     empty_state + saved_line(interface_0, "OTHER", "2")},
        // Neither has a serial and the number is the same: the IDs tell.
        restart_case{
            "ReplacedByAnotherProductWithTheSameNumber",
            empty_state + record_line({.p_serial = ""}),
            true,
            {"1-1", 0x0951, 0x1666, {storage}, "", 2},
            {removed_write, disconnect_run, found_write(0x0951, 0x1666), connect_run},
            empty_state + record_line({.p_vendor = "0951", .p_product = "1666", .p_serial = ""})},
        // A record without a number says nothing against the one the bus
        // shows now.
        restart_case{"RecordWithoutADeviceNumber",
                     empty_state + record_line({.p_devnum = "0"}),
                     true,
                     sandisk,
                     {},
                     empty_state + record_line({.p_devnum = "0"})},
        restart_case{"OneOfTwoInterfacesGone",
                     state_with_sandisk + saved_line(interface_1),
                     true,
                     sandisk,
                     {removed_write, disconnect_run},
                     state_with_sandisk},
        // As after every reboot: nothing to report.
        restart_case{"Missing",
                     "(missing)",
                     true,
                     sandisk,
                     {found_write(sandisk), connect_run},
                     state_with_sandisk},
        restart_case{
            "DamagedLine",
            empty_state + "/sys/devices/x\tnot a number\n",
            true,
            sandisk,
            {state_note + "line 2 is damaged" + no_record, found_write(sandisk), connect_run},
            state_with_sandisk},
        restart_case{
            "CutShort",
            state_with_sandisk.substr(0, state_with_sandisk.size() - 9),
            true,
            sandisk,
            {state_note + "it is not a state file of this daemon, or it is cut short" + no_record,
             found_write(sandisk), connect_run},
            state_with_sandisk},
        restart_case{
            "SomeoneElsesFile",
            "[Unit]\n",
            false,
            {},
            {state_note + "it is not a state file of this daemon, or it is cut short" + no_record},
            "[Unit]\n"}),
    [](const auto &info) { return std::string(info.param.p_name); });

TEST_F(DaemonOnBus, AnUnreadableStateFileIsReportedAndTreatedAsEmpty) {
    scripted_make_unreadable(test_state_path, EACCES);
    scripted_plug(sandisk);
    run_daemon();
    EXPECT_EQ(scripted_output(), (texts{state_note + "Permission denied" + no_record,
                                        found_write(sandisk), connect_run}));
}

// What left while the daemon was down is reported before anything new is
// found, wherever its port sorts: the stick in 1-4 was replaced, and the
// one in 1-1 is new.
TEST_F(DaemonOnBus, ADeviceSwappedWhileDownIsReportedBeforeTheNewDevicesConnects) {
    scripted_write_file(test_state_path, empty_state + record_line({.p_port = "1-4",
                                                                    .p_vendor = "0930",
                                                                    .p_product = "6545",
                                                                    .p_serial = ""}));
    scripted_plug(sandisk);
    scripted_plug({"1-4", 0x0930, 0x6545, {storage}, "", 9});
    run_daemon();
    EXPECT_EQ(scripted_output(), (texts{removed_write, disconnect_run, found_write(sandisk),
                                        connect_run, found_write(card_reader), connect_run}));
    ASSERT_EQ(scripted_script_runs().size(), 3u);
    EXPECT_EQ(script_variable_value(scripted_script_runs()[0], "DEVNUM"), "002");
    EXPECT_EQ(script_variable_value(scripted_script_runs()[2], "DEVNUM"), "009");
}

// The disconnect of a restart gets what the connect got before it.
TEST_F(DaemonOnBus, ADisconnectAfterARestartGetsTheRecordedValues) {
    scripted_write_file(test_state_path,
                        empty_state + saved_line(interface_0, "S%25 1", "2", "/dev/sdb /dev/sdb1"));
    run_daemon();
    ASSERT_EQ(scripted_script_runs().size(), 1u);
    const script_run &run = scripted_script_runs()[0];
    EXPECT_EQ(run.command, disconnect_command);
    EXPECT_EQ(script_variable_value(run, "ID_SERIAL_SHORT"), "S% 1");
    EXPECT_EQ(script_variable_value(run, "STORAGE_DEVICES"), "/dev/sdb /dev/sdb1");
    EXPECT_EQ(script_variable_value(run, "DEVNAME"), "/dev/bus/usb/001/002");
}

// On record from the moment its connect has started, and off it once its
// disconnect has ended; a failed write is reported and changes nothing
// else.
TEST_F(DaemonOnBus, TheFileHoldsAnInterfaceFromItsConnectToTheEndOfItsDisconnect) {
    std::vector<std::string> seen;
    scripted_plug(sandisk);
    scripted_at(3, [&] { seen.push_back(state_text()); });
    scripted_during_command(connect_command, 1, [&] { seen.push_back(state_text()); });
    scripted_at(100, [] { scripted_unplug("1-1"); });
    scripted_during_command(disconnect_command, 1, [&] { seen.push_back(state_text()); });
    run_daemon();
    seen.push_back(state_text());
    EXPECT_EQ(seen, (texts{empty_state, state_with_sandisk, state_with_sandisk, empty_state}));
}

TEST_F(DaemonOnBus, AStateFileThatCannotBeWrittenIsReportedAndTheWorkGoesOn) {
    scripted_fail_file_writes("cannot create the new file: Read-only file system");
    scripted_plug(sandisk);
    scripted_at(100, [] { scripted_unplug("1-1"); });
    run_daemon();
    const std::string failed = "stderr diskwatchd: cannot write the state file " + test_state_path +
                               ": cannot create the new file: Read-only file system\n";
    EXPECT_EQ(scripted_output(), (texts{found_write(sandisk), connect_run, failed, removed_write,
                                        disconnect_run, failed}));
}

// ---- a crash around the connect's start -------------------------------------

struct crash_case {
    const char *p_name;
    // The file as a crash at that moment leaves it.
    bool after_the_start;
    std::size_t connects_after_the_restart;
};

void PrintTo(const crash_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class CrashAroundTheConnect : public DaemonOnBus,
                              public ::testing::WithParamInterface<crash_case> {};

// Before the connect has started the interface is not on record, so the
// next start connects it: never lost. After it, the record may not be
// written yet either, so the next start may connect it once more, never
// twice more.
TEST_P(CrashAroundTheConnect, LosesNoConnectAndRepeatsItAtMostOnce) {
    std::string left_behind = "(not reached)";
    const auto keep_the_file = [&] { left_behind = state_text(); };
    if (GetParam().after_the_start) {
        scripted_during_command(connect_command, 1, keep_the_file);
    } else {
        scripted_as_command_starts(connect_command, 1, keep_the_file);
    }
    scripted_plug(sandisk);
    run_daemon();
    ASSERT_EQ(count_output(connect_run), 1u);

    forget_recorded_devices();
    scripted_write_file(test_state_path, left_behind);
    run_daemon();
    EXPECT_EQ(count_output(connect_run), 1 + GetParam().connects_after_the_restart);
    EXPECT_EQ(count_output(disconnect_run), 0u);
    EXPECT_EQ(state_text(), state_with_sandisk);
}

INSTANTIATE_TEST_SUITE_P(Moments, CrashAroundTheConnect,
                         ::testing::Values(crash_case{"JustBeforeTheStart", false, 1},
                                           crash_case{"JustAfterTheStart", true, 0}),
                         [](const auto &info) { return std::string(info.param.p_name); });

// ---- stopping ----------------------------------------------------------------

using Stop = DaemonOnBus;

void restart_daemon() {
    scripted_clear_stop();
    forget_recorded_devices();
    ASSERT_EQ(watch_bus(test_settings()), 1);
}

// The connect is not run and the interface not on record, so the next
// start connects it.
TEST_F(Stop, DuringTheWaitEndsAtOnceAndTheNextStartConnects) {
    scripted_plug(sandisk);
    scripted_at(2, [] { scripted_stop(); });
    run_daemon();
    EXPECT_EQ(scripted_output(), (texts{found_write(sandisk)}));
    EXPECT_EQ(scripted_now(), 2u);
    EXPECT_EQ(state_text(), empty_state);
    restart_daemon();
    EXPECT_EQ(scripted_output(), (texts{found_write(sandisk), found_write(sandisk), connect_run}));
}

// The script ends, its outcome is recorded, and nothing more is started,
// though a removal and an arrival wait; the next start takes them up.
TEST_F(Stop, DuringAConnectLetsItFinishRecordsItAndStops) {
    scripted_plug(sandisk);
    scripted_command_takes(connect_command, 1, 30);
    scripted_during_command(connect_command, 1, [] {
        scripted_stop();
        scripted_plug(kingston);
    });
    run_daemon();
    EXPECT_EQ(scripted_output(), (texts{found_write(sandisk), connect_run}));
    EXPECT_EQ(scripted_now(), 35u);
    EXPECT_EQ(state_text(), state_with_sandisk);
    restart_daemon();
    EXPECT_EQ(scripted_output(),
              (texts{found_write(sandisk), connect_run, found_write(kingston), connect_run}));
}

// Of a device with two interfaces, the one whose disconnect ran is off
// record; the other's removal comes with the next start.
TEST_F(Stop, DuringADisconnectLeavesTheOtherInterfaceForTheNextStart) {
    scripted_plug({"1-1", 0x0781, 0x5567, {storage, storage}, "4C530001"});
    scripted_at(100, [] { scripted_unplug("1-1"); });
    scripted_during_command(disconnect_command, 1, [] { scripted_stop(); });
    run_daemon();
    EXPECT_EQ(scripted_output(), (texts{found_write(sandisk), connect_run, found_write(sandisk),
                                        connect_run, removed_write, disconnect_run}));
    EXPECT_EQ(state_text(), empty_state + saved_line(interface_1));
    restart_daemon();
    EXPECT_EQ(count_output(disconnect_run), 2u);
    EXPECT_EQ(state_text(), empty_state);
}

TEST_F(Stop, WhileWaitingForEventsEndsTheDaemonWithSuccess) {
    scripted_plug(sandisk);
    scripted_at(50, [] { scripted_stop(); });
    scripted_at(100, [] { scripted_unplug("1-1"); });
    run_daemon();
    EXPECT_EQ(scripted_output(), (texts{found_write(sandisk), connect_run}));
    EXPECT_NE(find_record("interrupted"), -1);
    EXPECT_EQ(find_record("unplug 1-1"), -1);
}

}  // namespace
