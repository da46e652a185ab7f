// SPDX-License-Identifier: MIT
// Each event is about one attachment, its port and device number: a port
// re-used without its removal being seen, a quick switch of one port
// through several attachments, and lost events over a re-used port.
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "bus_fixture.h"

namespace {

// A removal and a new device in the same port, neither seen as it happened.
const scripted_device stick_a{"1-1", 0x0781, 0x5567, {storage}, "A0001"};
const scripted_device stick_b{"1-1", 0x0951, 0x1666, {storage}, "B0001"};

std::string devnum_of(const script_run &run) { return script_variable_value(run, "DEVNUM"); }
std::string serial_of(const script_run &run) {
    return script_variable_value(run, "ID_SERIAL_SHORT");
}

struct reuse_case {
    const char *p_name;
    // Between A's connect and the end; A is plugged first.
    std::function<void()> reuse;
    scripted_device second;
};

void PrintTo(const reuse_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class ReusedPort : public DaemonOnBus, public ::testing::WithParamInterface<reuse_case> {};

// A's disconnect gets A's values, then B has its own pass; when B leaves,
// its disconnect names B.
TEST_P(ReusedPort, EndsTheOldAttachmentThenGivesTheNewOneItsPass) {
    scripted_plug(stick_a);
    scripted_at(100, GetParam().reuse);
    scripted_at(300, [] { scripted_unplug("1-1"); });
    run_daemon();
    const scripted_device &second = GetParam().second;
    EXPECT_EQ(scripted_output(),
              (texts{found_write(stick_a), connect_run, removed_write, disconnect_run,
                     found_write(second), connect_run, removed_write, disconnect_run}));
    const std::vector<script_run> &runs = scripted_script_runs();
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(serial_of(runs[1]), "A0001");
    EXPECT_EQ(devnum_of(runs[1]), devnum_of(runs[0]));
    EXPECT_EQ(serial_of(runs[2]), second.serial);
    EXPECT_NE(runs[2].environment, runs[1].environment);
    EXPECT_EQ(serial_of(runs[3]), second.serial);
    EXPECT_EQ(devnum_of(runs[3]), devnum_of(runs[2]));
    EXPECT_EQ(recorded_interface_count(), 0u);
}

scripted_device with_devnum(scripted_device device, std::uint32_t devnum) {
    device.devnum = devnum;
    return device;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReusedPort,
                         ::testing::Values(
                             // The device's add is seen: another device number.
                             reuse_case{"DevnumChangedOnAdd",
                                        [] {
                                            scripted_hide_uevents(2);
                                            scripted_unplug("1-1");
                                            scripted_plug(stick_b);
                                        },
                                        stick_b},
                             // Same device number (the counter came round), another serial.
                             reuse_case{"SerialChangedOnAdd",
                                        [] {
                                            scripted_hide_uevents(2);
                                            scripted_unplug("1-1");
                                            scripted_plug(with_devnum(in_port(kingston, "1-1"), 2));
                                        },
                                        with_devnum(in_port(kingston, "1-1"), 2)},
                             // Only the interface's add is seen.
                             reuse_case{"OnTheInterfaceEvent",
                                        [] {
                                            scripted_hide_uevents(3);
                                            scripted_unplug("1-1");
                                            scripted_plug(stick_b);
                                        },
                                        stick_b},
                             // Events lost with a report: the re-read finds another attachment.
                             reuse_case{"AfterLostEvents",
                                        [] {
                                            scripted_lose_events();
                                            scripted_unplug("1-1");
                                            scripted_plug(stick_b);
                                        },
                                        stick_b},
                             // The same make and serial in the same port, seen only by its number.
                             reuse_case{
                                 "TwinAfterLostEvents",
                                 [] {
                                     scripted_lose_events();
                                     scripted_unplug("1-1");
                                     scripted_plug({"1-1", 0x0781, 0x5567, {storage}, "A0001"});
                                 },
                                 scripted_device{"1-1", 0x0781, 0x5567, {storage}, "A0001"}}),
                         [](const auto &info) { return std::string(info.param.p_name); });

// A stale add read after the port holds the next device is skipped, and
// the stale removals that follow leave the new device's record alone.
TEST_F(DaemonOnBus, StaleAddsAndRemovalsOfAnEarlierAttachmentChangeNothing) {
    scripted_command_takes(connect_command, 1, 100);
    scripted_plug(kingston);
    scripted_at(50, [] {
        scripted_plug(stick_a);
        scripted_unplug("1-1");
        scripted_plug(stick_b);
    });
    run_daemon();
    EXPECT_EQ(scripted_output(),
              (texts{found_write(kingston), connect_run, found_write(stick_b), connect_run}));
    EXPECT_EQ(recorded_interface_count(), 2u);
}

// ---- what the stream leaves out ---------------------------------------------

// A serial that reads empty says nothing against the record: the device
// is the same attachment, and only its real removal is reported.
TEST_F(DaemonOnBus, AReReadInWhichTheSerialReadsEmptyKeepsTheDevice) {
    scripted_plug(stick_a);
    scripted_at(50, [] {
        scripted_set_serial("1-1", "");
        scripted_lose_events();
        scripted_plug(keyboard);
    });
    scripted_at(100, [] { scripted_unplug("1-1"); });
    run_daemon();
    EXPECT_NE(find_record("lost events"), -1);
    EXPECT_EQ(timed_outputs(), (std::vector<timed_output>{{0, found_write(stick_a)},
                                                          {5, connect_run},
                                                          {100, removed_write},
                                                          {100, disconnect_run}}));
}

// A's removal carries no device number, so it ends whatever add came
// before it; B's own add cannot be read, so B's interface removal is about
// B, whose pass came from its interface's add.
TEST_F(DaemonOnBus, AnInterfaceRemovalAfterAnUnnumberedRemovalIsAboutTheNewDevice) {
    scripted_plug(stick_a);
    scripted_at(100, [] {
        scripted_drop_device_numbers(2);
        scripted_unplug("1-1");
    });
    scripted_at(200, [] {
        scripted_make_uevents_unreadable(1);
        scripted_plug(stick_b);
    });
    scripted_at(300, [] { scripted_remove_interface("1-1", 0); });
    run_daemon();
    EXPECT_EQ(scripted_output(),
              (texts{found_write(stick_a), connect_run, removed_write, disconnect_run,
                     found_write(stick_b), connect_run, removed_write, disconnect_run}));
    ASSERT_EQ(scripted_script_runs().size(), 4u);
    EXPECT_EQ(serial_of(scripted_script_runs()[3]), "B0001");
    EXPECT_EQ(recorded_interface_count(), 0u);
}

// ---- a phone switching modes on one port ----------------------------------

const scripted_device phone_storage{"1-1", 0x18d1, 0x4ee1, {storage}, "PHONE1"};
const scripted_device phone_other{"1-1", 0x18d1, 0x4ee2, {0xff}, "PHONE1"};
const scripted_device phone_storage_again{"1-1", 0x18d1, 0x4ee7, {storage}, "PHONE1"};

using step_list = std::vector<std::function<void()>>;

step_list switch_steps() {
    return {[] { scripted_unplug("1-1"); }, [] { scripted_plug(phone_other); },
            [] { scripted_unplug("1-1"); }, [] { scripted_plug(phone_storage_again); }};
}

struct switch_case {
    const char *p_name;
    // How many of the four steps happen while the first connect runs (from
    // 5 to 105); each later one at an idle moment of its own.
    std::size_t during_connect;
    // The steps after the first happen while the disconnect runs instead.
    bool rest_during_disconnect;
};

void PrintTo(const switch_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class QuickSwitch : public DaemonOnBus, public ::testing::WithParamInterface<switch_case> {};

// Storage, then a short-lived attachment without storage, then storage
// again with another product: one disconnect for the first, one pass for
// the last, and no disconnect for an attachment that is still there.
TEST_P(QuickSwitch, GivesOneDisconnectForTheFirstAndOnePassForTheLast) {
    const switch_case &item = GetParam();
    scripted_command_takes(connect_command, 1, 100);
    scripted_command_takes(disconnect_command, 1, 100);
    scripted_plug(phone_storage);
    const step_list steps = switch_steps();
    std::uint64_t idle_time = 200;
    for (std::size_t step = 0; step < steps.size(); ++step) {
        if (step < item.during_connect) {
            scripted_at(50, steps[step]);
        } else if (item.rest_during_disconnect && step > 0) {
            scripted_during_command(disconnect_command, 1, steps[step]);
        } else {
            scripted_at(idle_time, steps[step]);
            idle_time += 100;
        }
    }
    run_daemon();
    EXPECT_EQ(scripted_output(),
              (texts{found_write(phone_storage), connect_run, removed_write, disconnect_run,
                     found_write(phone_storage_again), connect_run}));
    const std::vector<script_run> &runs = scripted_script_runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(script_variable_value(runs[1], "ID_MODEL_ID"), "4ee1");
    EXPECT_EQ(script_variable_value(runs[2], "ID_MODEL_ID"), "4ee7");
    EXPECT_EQ(recorded_interface_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Interleavings, QuickSwitch,
                         ::testing::Values(switch_case{"EachStepSeenAlone", 0, false},
                                           switch_case{"FirstDuringTheConnect", 1, false},
                                           switch_case{"TwoDuringTheConnect", 2, false},
                                           switch_case{"ThreeDuringTheConnect", 3, false},
                                           switch_case{"AllDuringTheConnect", 4, false},
                                           switch_case{"RestDuringTheDisconnect", 0, true}),
                         [](const auto &info) { return std::string(info.param.p_name); });

}  // namespace
