// SPDX-License-Identifier: MIT
// How the daemon handles devices: the steps of a pass, devices present at
// start, which interfaces count, and the removal of each device it found.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "bus_fixture.h"

namespace {

using Passes = DaemonOnBus;

// The stick is there before the daemon starts, so the log holds a single reading of the bus and no
// event.
TEST_F(Passes, APassWritesTheFoundLineWaitsFiveSecondsAndConnects) {
    scripted_plug(sandisk);
    run_daemon();
    // The whole log is compared and not just the output, because the wait shows up only as a
    // record of its own between the found line and the connect.
    EXPECT_EQ(scripted_log_texts(),
              (texts{"plug 1-1", "re-read", found_write(sandisk), "sleep 5", connect_run}));
    // The ids of the device last handled stay in the daemon's state after the pass.
    EXPECT_EQ(test_daemon().vendor_id, 0x0781);
    EXPECT_EQ(test_daemon().product_id, 0x5567);
    EXPECT_EQ(time_of(find_record(connect_run)) - time_of(find_record(found_write(sandisk))), 5u);
    // The connect does not end the record: it is kept while the stick is present, for the removal
    // to be matched against later.
    EXPECT_EQ(recorded_interface_count(), 1u);
}

TEST_F(Passes, DevicesPresentAtStartAreHandledBeforeAnyEvent) {
    scripted_plug(sandisk);
    scripted_at(100, [] { scripted_plug(kingston); });
    run_daemon();
    // find_record gives a position in the log, so comparing two of them compares their order.
    const auto first_connect = find_record(connect_run);
    const auto idle = find_record("idle");
    // A missing record is -1, which would pass as earlier than idle in the comparison below. Both
    // are therefore checked first.
    ASSERT_GE(first_connect, 0);
    ASSERT_GE(idle, 0);
    EXPECT_LT(first_connect, idle);
    const auto later = find_record(found_write(kingston));
    // Needs no check of its own for a missing record, as -1 could not be greater than idle.
    EXPECT_GT(later, idle);
    EXPECT_EQ(time_of(later), 100u);
}

// The interface classes of one device, in order, and how many of them must give a pass.
struct interface_case {
    const char *p_name;
    std::vector<std::uint8_t> classes;
    std::size_t passes;
};

void PrintTo(const interface_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class InterfacesOfADevice : public DaemonOnBus,
                            public ::testing::WithParamInterface<interface_case> {};

// One removal line and disconnect for each interface that gave a connect.
TEST_P(InterfacesOfADevice, OnlyMassStorageInterfacesGiveAPassAndARemoval) {
    // A copy, which the cue then copies again, so the list is still there when the cue fires at
    // 10.
    const std::vector<std::uint8_t> classes = GetParam().classes;
    // Carries the ids of the sandisk stick, so the found line can be counted with that device's
    // text whatever the classes are.
    scripted_at(10, [classes] { scripted_plug({"1-1", 0x0781, 0x5567, classes, ""}); });
    // Far behind the last pass: two storage interfaces are done at 20, so the removal never meets
    // a pass still running.
    scripted_at(1000, [] { scripted_unplug("1-1"); });
    run_daemon();
    const std::size_t expected = GetParam().passes;
    // A single unplug has to give as many removal lines and disconnects as there were connects.
    // With two storage interfaces all four counts are 2, and with a keyboard alone all are 0.
    EXPECT_EQ(count_output(found_write(sandisk)), expected);
    EXPECT_EQ(count_output(connect_run), expected);
    EXPECT_EQ(count_output(removed_write), expected);
    EXPECT_EQ(count_output(disconnect_run), expected);
    // Held in a variable so that begin and end belong to the same container.
    const auto texts_now = scripted_log_texts();
    EXPECT_EQ(static_cast<std::size_t>(std::count(texts_now.begin(), texts_now.end(), "sleep 5")),
              expected);
    EXPECT_EQ(recorded_device_count(), 0u);
}

// The mixed devices show that an interface of another class, whether first or in the middle,
// neither gives a pass nor stops the search for the storage interfaces behind it.
INSTANTIATE_TEST_SUITE_P(
    Classes, InterfacesOfADevice,
    ::testing::Values(
        interface_case{"none", {}, 0}, interface_case{"keyboard", {keyboard_class}, 0},
        interface_case{"hub", {hub_class}, 0}, interface_case{"storage", {storage}, 1},
        interface_case{"keyboard_and_storage", {keyboard_class, storage}, 1},
        interface_case{"two_storage", {storage, storage}, 2},
        interface_case{"storage_keyboard_storage", {storage, keyboard_class, storage}, 2}),
    [](const auto &info) { return std::string(info.param.p_name); });

// The second interface does not share the first one's wait: the log must show found, sleep and
// connect twice in full, after one reading of the bus.
TEST_F(Passes, TwoInterfacesAreTwoWholePassesOneAfterTheOther) {
    scripted_plug({"1-1", 0x0781, 0x5567, {storage, storage}, ""});
    run_daemon();
    const texts pass = {found_write(sandisk), "sleep 5", connect_run};
    texts expected = {"plug 1-1", "re-read"};
    expected.insert(expected.end(), pass.begin(), pass.end());
    expected.insert(expected.end(), pass.begin(), pass.end());
    EXPECT_EQ(scripted_log_texts(), expected);
}

TEST_F(Passes, DevicesArrivingTogetherAreHandledOneAfterTheOther) {
    scripted_at(10, [] {
        scripted_plug(sandisk);
        scripted_plug(kingston);
    });
    run_daemon();
    // The second stick is there from 10 but is found only at 15, when the first one's connect is
    // done, and its own five seconds begin then.
    EXPECT_EQ(timed_outputs(), (std::vector<timed_output>{{10, found_write(sandisk)},
                                                          {15, connect_run},
                                                          {15, found_write(kingston)},
                                                          {20, connect_run}}));
}

// The kernel reports a device's interfaces after the device itself.
TEST_F(Passes, AnInterfaceAppearingAfterItsDeviceGivesItsPassThen) {
    // At 10 the device has no interface at all, so nothing is written until the storage interface
    // comes at 30. The one added at 40 gives one more pass, and the interface already handled is
    // not passed again.
    scripted_at(10, [] { scripted_plug({"1-1", 0x0781, 0x5567, {}, ""}); });
    scripted_at(20, [] { scripted_add_interface("1-1", keyboard_class); });
    scripted_at(30, [] { scripted_add_interface("1-1", storage); });
    scripted_at(40, [] { scripted_add_interface("1-1", storage); });
    run_daemon();
    EXPECT_EQ(timed_outputs(), (std::vector<timed_output>{{30, found_write(sandisk)},
                                                          {35, connect_run},
                                                          {40, found_write(sandisk)},
                                                          {45, connect_run}}));
}

struct id_case {
    std::uint16_t vendor;
    std::uint16_t product;
    // Written out in full and not made with found_write, so that the format of the line itself is
    // under test.
    const char *p_line;
};

void PrintTo(const id_case &item, std::ostream *p_out) {
    *p_out << std::hex << item.vendor << ':' << item.product;
}

class FoundLine : public DaemonOnBus, public ::testing::WithParamInterface<id_case> {};

TEST_P(FoundLine, ShowsEachIdAsFourLowercaseHexDigits) {
    scripted_plug({"1-1", GetParam().vendor, GetParam().product, {storage}, ""});
    run_daemon();
    // front() on an empty list is undefined, so the test has to stop here if nothing was written.
    ASSERT_FALSE(scripted_output().empty());
    // The output text starts with the stream it went to, so this also checks that the line goes to
    // stderr.
    EXPECT_EQ(scripted_output().front(), std::string("stderr ") + GetParam().p_line);
}

// The small ids need leading zeros, abcd and ef01 need lowercase letters, and ffff and 8000 have
// the top bit set, where a signed conversion would print more than four digits. The suite has no
// name function, so the cases are numbered from 0.
INSTANTIATE_TEST_SUITE_P(
    Ids, FoundLine,
    ::testing::Values(id_case{0x0000, 0x0000, "Device found: vendor $0000, product $0000!\n"},
                      id_case{0x0001, 0x000f, "Device found: vendor $0001, product $000f!\n"},
                      id_case{0x00ab, 0x0c0d, "Device found: vendor $00ab, product $0c0d!\n"},
                      id_case{0x0fff, 0x1000, "Device found: vendor $0fff, product $1000!\n"},
                      id_case{0xabcd, 0xef01, "Device found: vendor $abcd, product $ef01!\n"},
                      id_case{0xffff, 0x8000, "Device found: vendor $ffff, product $8000!\n"}));

// ---- removals ------------------------------------------------------------

using Removals = DaemonOnBus;

// Both sticks are queued at the start, so the removal of second 2 stands behind the second stick's
// pass and is told at 10, not at 5.
TEST_F(Removals, ARemovalDuringTheWaitOrTheConnectIsReportedAfterTheConnect) {
    scripted_plug(sandisk);
    scripted_plug(in_port(kingston, "1-2"));
    scripted_at(2, [] { scripted_unplug("1-1"); });
    // Fires inside the second connect, which is the one for the stick in 1-2.
    scripted_during_command("/usr/bin/storagehook.sh connect", 2, [] { scripted_unplug("1-2"); });
    run_daemon();
    EXPECT_EQ(timed_outputs(), (std::vector<timed_output>{{0, found_write(sandisk)},
                                                          {5, connect_run},
                                                          {5, found_write(kingston)},
                                                          {10, connect_run},
                                                          {10, removed_write},
                                                          {10, disconnect_run},
                                                          {10, removed_write},
                                                          {10, disconnect_run}}));
}

TEST_F(Removals, OnlyTheDeviceThatLeftIsReported) {
    scripted_at(10, [] { scripted_plug(sandisk); });
    scripted_at(20, [] { scripted_plug(kingston); });
    scripted_at(100, [] { scripted_unplug("1-1"); });
    scripted_at(200, [] { scripted_plug(keyboard); });
    scripted_at(300, [] { scripted_unplug("1-3"); });
    run_daemon();
    // The removal line is the same text for every device, so the output alone does not say which
    // stick left. The time, and the one record remaining, do.
    EXPECT_EQ(timed_outputs(), (std::vector<timed_output>{{10, found_write(sandisk)},
                                                          {15, connect_run},
                                                          {20, found_write(kingston)},
                                                          {25, connect_run},
                                                          {100, removed_write},
                                                          {100, disconnect_run}}));
    EXPECT_EQ(recorded_device_count(), 1u) << "the second stick is still there";
}

// The keyboard has the stick's vendor and product. A removal matched by ids and not by the device
// itself would be told at 110, when the keyboard leaves, instead of at 200.
TEST_F(Removals, ANonStorageDeviceWithTheSameIdsGoesUnreported) {
    scripted_at(10, [] { scripted_plug(sandisk); });
    scripted_at(30, [] { scripted_plug({"1-5", 0x0781, 0x5567, {keyboard_class}, ""}); });
    scripted_at(110, [] { scripted_unplug("1-5"); });
    scripted_at(200, [] { scripted_unplug("1-1"); });
    run_daemon();
    EXPECT_EQ(scripted_output(),
              (texts{found_write(sandisk), connect_run, removed_write, disconnect_run}));
    EXPECT_EQ(time_of(find_record(removed_write)), 200u);
}

// When each of two sticks leaves, in seconds. Both are connected by 25, so all the times lie
// behind both passes.
struct twin_case {
    const char *p_name;
    std::uint64_t first_leaves;
    std::uint64_t second_leaves;
};

void PrintTo(const twin_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class Twins : public DaemonOnBus, public ::testing::WithParamInterface<twin_case> {};

// Twins share vendor and product; each one's disconnect names its own
// serial.
TEST_P(Twins, EachIsReportedOnceWhenItLeavesWithItsOwnSerial) {
    scripted_at(10, [] { scripted_plug({"1-1", 0x0781, 0x5567, {storage}, "TWIN0001"}); });
    scripted_at(20, [] { scripted_plug({"1-2", 0x0781, 0x5567, {storage}, "TWIN0002"}); });
    scripted_at(GetParam().first_leaves, [] { scripted_unplug("1-1"); });
    scripted_at(GetParam().second_leaves, [] { scripted_unplug("1-2"); });
    run_daemon();
    // Time and serial of each disconnect, taken from the variables handed to the script, since the
    // output lines do not tell twins apart.
    std::vector<std::pair<std::uint64_t, std::string>> disconnects;
    for (const script_run &run : scripted_script_runs()) {
        if (run.command == disconnect_command) {
            disconnects.emplace_back(run.time, script_variable_value(run, "ID_SERIAL_SHORT"));
        }
    }
    std::vector<std::pair<std::uint64_t, std::string>> expected{
        {GetParam().first_leaves, "TWIN0001"}, {GetParam().second_leaves, "TWIN0002"}};
    // Puts the pairs in the order of leaving. With 200 and 100 the second twin comes first. With
    // 100 for both, the stable sort keeps TWIN0001 in front, which is the order in which the
    // unplugs were scripted.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    EXPECT_EQ(disconnects, expected);
    EXPECT_EQ(count_output(removed_write), 2u);
}

INSTANTIATE_TEST_SUITE_P(Removals, Twins,
                         ::testing::Values(twin_case{"older_first", 100, 200},
                                           twin_case{"newer_first", 200, 100},
                                           twin_case{"together", 100, 100}),
                         [](const auto &info) { return std::string(info.param.p_name); });

// The same stick returns to the same port each time, so a record left over from an earlier stay
// would show as a missing pass or a second report.
TEST_F(Removals, EveryPlugInIsAFreshPassAndOneReport) {
    constexpr std::uint32_t cycles = 3;
    texts expected;
    for (std::uint32_t cycle = 0; cycle < cycles; ++cycle) {
        // Plugged at 10, 110 and 210 and unplugged forty seconds later, so every pass is finished
        // before its removal.
        scripted_at(100 * cycle + 10, [] { scripted_plug(sandisk); });
        scripted_at(100 * cycle + 50, [] { scripted_unplug("1-1"); });
        expected.insert(expected.end(),
                        {found_write(sandisk), connect_run, removed_write, disconnect_run});
    }
    run_daemon();
    EXPECT_EQ(scripted_output(), expected);
}

// The device leaves during the first pass's wait: the second interface's
// pass is skipped, and the one connect gets its one disconnect.
TEST_F(Removals, ADeviceGoneBeforeItsSecondPassIsReportedOnce) {
    scripted_plug({"1-1", 0x0781, 0x5567, {storage, storage}, ""});
    // Second 2 lies in the first wait, which ends with the connect at 5. Had the device stayed,
    // the second pass would have begun then.
    scripted_at(2, [] { scripted_unplug("1-1"); });
    run_daemon();
    // The number of reports follows the connects made and not the storage interfaces the device
    // had, which were two.
    EXPECT_EQ(scripted_output(),
              (texts{found_write(sandisk), connect_run, removed_write, disconnect_run}));
}

// Came and went while the daemon was busy with another device.
TEST_F(Removals, ADeviceThatCameAndWentDuringAWaitIsSkipped) {
    scripted_at(10, [] {
        scripted_plug(sandisk);
        scripted_plug(kingston);
    });
    // The first stick's wait lasts from 10 to 15, so by the time the arrival of the second is
    // looked at, it has already left. It gets no found line and, having had no connect, no
    // disconnect either.
    scripted_at(12, [] { scripted_unplug("1-2"); });
    run_daemon();
    EXPECT_EQ(scripted_output(), (texts{found_write(sandisk), connect_run}));
    // The one record is the first stick, which is still plugged in. The skipped one must leave
    // nothing behind.
    EXPECT_EQ(recorded_device_count(), 1u);
}

}  // namespace
