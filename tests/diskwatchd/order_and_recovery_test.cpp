// SPDX-License-Identifier: MIT
// Events in the order they happened, also when they pile up during a wait
// or a long script run; interfaces that leave while their device stays;
// events lost to an overrun and the recovery from them; and a flood.
#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "bus_fixture.h"

namespace {

// The full command lines, script and argument, by which a slow run is set up. Connect and
// disconnect are separate strings, so one can be slowed while the other still takes no time.
const std::string connect_command_line = "/usr/bin/storagehook.sh connect";
const std::string disconnect_command_line = "/usr/bin/storagehook.sh disconnect";

using timed = std::vector<timed_output>;
using cue_list = std::vector<std::pair<std::uint64_t, std::function<void()>>>;

// One script of bus changes and the whole output it must give. Cue times and output times are
// seconds on the same scripted clock, so an expected time can be worked out from the cues by
// adding five for each wait and thirty for the slow run.
struct order_case {
    // Also becomes the last part of the test's name, where GoogleTest takes only letters, digits
    // and underscores and wants each name once in its suite.
    const char *p_name;
    // A command run that lasts 30 s, or none (empty).
    std::string long_command;
    // Which run of long_command is slow, counted from 1 over the runs of that command alone. In
    // the long disconnect case the connect at 15 does not count, and the disconnect at 20 is the
    // slow one.
    std::uint32_t long_run;
    cue_list cues;
    // Every output in order, each with the second at which it was written or its script run began.
    timed expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// order_case. Without it a failing case would be shown as raw bytes.
void PrintTo(const order_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class EventOrder : public DaemonOnBus, public ::testing::WithParamInterface<order_case> {};

TEST_P(EventOrder, IsTheOrderInWhichTheEventsHappened) {
    const order_case &item = GetParam();
    // An empty command means that no run is slow, and long_run is then not used.
    if (!item.long_command.empty()) {
        scripted_command_takes(item.long_command, item.long_run, 30);
    }
    // The whole script has to be laid down before run_daemon, because the cues fire while the
    // daemon runs.
    for (const auto &[time, action] : item.cues) {
        scripted_at(time, action);
    }
    run_daemon();
    // The complete list is compared, so an output too many, such as one for a keyboard, fails the
    // case just as a missing or late one does.
    EXPECT_EQ(timed_outputs(), item.expected);
}

// A cue holds a function without arguments, so each stick gets a small wrapper that can be named
// in the tables below. unplug needs a port and is therefore called from a lambda there.
void plug_sandisk() { scripted_plug(sandisk); }
void plug_kingston() { scripted_plug(kingston); }
void plug_keyboard() { scripted_plug(keyboard); }
void plug_card_reader() { scripted_plug(card_reader); }
void unplug(const char *p_port) { scripted_unplug(p_port); }

// The two phones share port, vendor and serial and differ only in the product id, 0x6860 against
// 0x6865, so only that id tells the daemon's output for one from the other.
const scripted_device phone{"1-5", 0x04e8, 0x6860, {storage}, "R58M"};
const scripted_device phone_as_camera{"1-5", 0x04e8, 0x6865, {storage}, "R58M"};

// Each case can be traced by hand, as the daemon does one thing at a time and a pass takes five
// seconds. In the first, the stick of second 10 connects at 15. The one plugged at 11 has waited
// until then, so it is found at 15 and connects at 20. The unplug of 12 comes next in the queue
// and is told at 20, and the card reader of 14 is found at 20 and connects at 25. A slow run
// delays what follows it: a connect begun at 15 that lasts 30 s puts the next found line at 45.
INSTANTIATE_TEST_SUITE_P(
    BusySpans, EventOrder,
    ::testing::Values(order_case{"events_during_the_five_second_wait",
                                 "",
                                 0,
                                 {{10, plug_sandisk},
                                  {11, plug_kingston},
                                  {12, [] { unplug("1-1"); }},
                                  {13, plug_keyboard},
                                  {14, plug_card_reader}},
                                 {{10, found_write(sandisk)},
                                  {15, connect_run},
                                  {15, found_write(kingston)},
                                  {20, connect_run},
                                  {20, removed_write},
                                  {20, disconnect_run},
                                  {20, found_write(card_reader)},
                                  {25, connect_run}}},
                      order_case{"events_during_a_long_connect",
                                 connect_command_line,
                                 1,
                                 {{10, plug_sandisk},
                                  {20, plug_kingston},
                                  {25, [] { unplug("1-1"); }},
                                  {30, plug_keyboard},
                                  {35, plug_card_reader},
                                  {40, [] { unplug("1-3"); }}},
                                 {{10, found_write(sandisk)},
                                  {15, connect_run},
                                  {45, found_write(kingston)},
                                  {50, connect_run},
                                  {50, removed_write},
                                  {50, disconnect_run},
                                  {50, found_write(card_reader)},
                                  {55, connect_run}}},
                      order_case{"events_during_a_long_disconnect",
                                 disconnect_command_line,
                                 1,
                                 {{10, plug_sandisk},
                                  {20, [] { unplug("1-1"); }},
                                  {25, plug_kingston},
                                  {30, plug_sandisk},
                                  {40, plug_keyboard},
                                  {45, [] { unplug("1-3"); }}},
                                 {{10, found_write(sandisk)},
                                  {15, connect_run},
                                  {20, removed_write},
                                  {20, disconnect_run},
                                  {50, found_write(kingston)},
                                  {55, connect_run},
                                  {55, found_write(sandisk)},
                                  {60, connect_run}}},
                      // A is connected, B's wait runs, A leaves and a new stick arrives
                      // every four seconds: A's removal comes right after B's pass.
                      order_case{"a_removal_behind_a_stream_of_arrivals",
                                 "",
                                 0,
                                 {{10, plug_sandisk},
                                  {20, plug_kingston},
                                  {22, [] { unplug("1-1"); }},
                                  {24, plug_card_reader},
                                  {28, [] { scripted_plug(in_port(card_reader, "1-6")); }}},
                                 {{10, found_write(sandisk)},
                                  {15, connect_run},
                                  {20, found_write(kingston)},
                                  {25, connect_run},
                                  {25, removed_write},
                                  {25, disconnect_run},
                                  {25, found_write(card_reader)},
                                  {30, connect_run},
                                  {30, found_write(card_reader)},
                                  {35, connect_run}}},
                      // A phone that comes back with another product id while another
                      // stick waits: connect, then disconnect, then connect.
                      order_case{"a_phone_that_changes_its_id_during_another_wait",
                                 "",
                                 0,
                                 {{5, [] { scripted_plug(phone); }},
                                  {11, plug_kingston},
                                  {12, [] { unplug("1-5"); }},
                                  {13, [] { scripted_plug(phone_as_camera); }}},
                                 {{5, found_write(phone)},
                                  {10, connect_run},
                                  {11, found_write(kingston)},
                                  {16, connect_run},
                                  {16, removed_write},
                                  {16, disconnect_run},
                                  {16, found_write(phone_as_camera)},
                                  {21, connect_run}}},
                      // The new interface gives its device a second pass, in its turn.
                      order_case{"an_interface_added_during_a_long_connect",
                                 connect_command_line,
                                 1,
                                 {{10, plug_sandisk},
                                  {20, [] { scripted_add_interface("1-1", storage); }},
                                  {25, plug_kingston}},
                                 {{10, found_write(sandisk)},
                                  {15, connect_run},
                                  {45, found_write(sandisk)},
                                  {50, connect_run},
                                  {50, found_write(kingston)},
                                  {55, connect_run}}},
                      // Deauthorised and authorised again: the interface leaves and comes
                      // back while the device stays, and every connect has its
                      // disconnect.
                      order_case{"an_interface_that_leaves_while_its_device_stays",
                                 "",
                                 0,
                                 {{10, plug_sandisk},
                                  {100, [] { scripted_remove_interface("1-1", 0); }},
                                  {200, [] { scripted_add_interface("1-1", storage); }},
                                  {300, [] { unplug("1-1"); }}},
                                 {{10, found_write(sandisk)},
                                  {15, connect_run},
                                  {100, removed_write},
                                  {100, disconnect_run},
                                  {200, found_write(sandisk)},
                                  {205, connect_run},
                                  {300, removed_write},
                                  {300, disconnect_run}}}),
    [](const auto &info) { return std::string(info.param.p_name); });

// ---- lost events ---------------------------------------------------------

struct loss_case {
    const char *p_name;
    // A cue that loses events makes the loss and the bus changes hidden by it in one function, so
    // they share one second.
    cue_list cues;
    // What the re-read turns up is stamped with the time of the re-read, not with a time of its
    // own, since the daemon never saw the event.
    timed expected;
};

void PrintTo(const loss_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class LostEvents : public DaemonOnBus, public ::testing::WithParamInterface<loss_case> {};

// Every case unplugs what is left at the end, so each connect must have
// exactly one disconnect.
TEST_P(LostEvents, AreRecoveredByReReadingTheBusAndNothingIsToldTwice) {
    // As in the tests of order, all cues are set before the daemon starts.
    for (const auto &[time, action] : GetParam().cues) {
        scripted_at(time, action);
    }
    run_daemon();
    EXPECT_EQ(timed_outputs(), GetParam().expected);
    // find_record gives -1 for a text that is not in the log. Without this check a case could pass
    // on ordinary events alone and prove nothing about recovery.
    EXPECT_NE(find_record("lost events"), -1) << "the case lost nothing";
}

void lose_events() { scripted_lose_events(); }

// Has the port, vendor and product of the first stick, so its found line reads the same. Only the
// removal and disconnect expected between the two found lines show that the daemon noticed the
// exchange.
const scripted_device sandisk_twin{"1-1", 0x0781, 0x5567, {storage}, "4C530002"};

// In these cases a loss at 20 meets an idle daemon, so the recovery is expected in that same
// second. The loss at 13 falls into the wait that began at 10 and has to stand behind the stick
// queued at 12, which is found at 15 and connects at 20. Only then does the re-read show the first
// stick gone and the card reader present, with the removal told before the arrival.
INSTANTIATE_TEST_SUITE_P(
    Overruns, LostEvents,
    ::testing::Values(loss_case{"a_lost_removal",
                                {{10, plug_sandisk},
                                 {20,
                                  [] {
                                      // The loss is called first in the cue, so that the bus
                                      // change after it is the one the daemon gets no event for.
                                      lose_events();
                                      unplug("1-1");
                                  }}},
                                {{10, found_write(sandisk)},
                                 {15, connect_run},
                                 {20, removed_write},
                                 {20, disconnect_run}}},
                      loss_case{"a_lost_arrival",
                                {{20,
                                  [] {
                                      // The stick is found at 20 although no arrival was reported.
                                      // Its later unplug at 100 comes as an ordinary event and
                                      // must match the record that the re-read made.
                                      lose_events();
                                      plug_sandisk();
                                  }},
                                 {100, [] { unplug("1-1"); }}},
                                {{20, found_write(sandisk)},
                                 {25, connect_run},
                                 {100, removed_write},
                                 {100, disconnect_run}}},
                      // The port is not left blind: the stick now in it is found, and
                      // so is the one after it.
                      loss_case{"a_new_stick_in_the_port_of_one_that_left_unseen",
                                {{10, plug_sandisk},
                                 {20,
                                  [] {
                                      // Two changes are hidden at once, and port 1-1 is occupied
                                      // both before and after them. A comparison by port alone
                                      // would see no difference here.
                                      lose_events();
                                      unplug("1-1");
                                      scripted_plug(sandisk_twin);
                                  }},
                                 {100, [] { unplug("1-1"); }},
                                 {200, [] { scripted_plug(in_port(kingston, "1-1")); }}},
                                {{10, found_write(sandisk)},
                                 {15, connect_run},
                                 {20, removed_write},
                                 {20, disconnect_run},
                                 {20, found_write(sandisk_twin)},
                                 {25, connect_run},
                                 {100, removed_write},
                                 {100, disconnect_run},
                                 {200, found_write(kingston)},
                                 {205, connect_run}}},
                      // What was queued before the loss is handled first, in order, and
                      // the bus re-read only then.
                      loss_case{"a_loss_behind_queued_events",
                                {{10, plug_sandisk},
                                 {12, plug_kingston},
                                 {13,
                                  [] {
                                      // Second 13 lies inside the first stick's wait, which ends
                                      // at 15, so the loss is met with the event of 12 still
                                      // unhandled.
                                      lose_events();
                                      unplug("1-1");
                                      plug_card_reader();
                                  }},
                                 {100, [] { unplug("1-2"); }},
                                 {101, [] { unplug("1-4"); }}},
                                {{10, found_write(sandisk)},
                                 {15, connect_run},
                                 {15, found_write(kingston)},
                                 {20, connect_run},
                                 {20, removed_write},
                                 {20, disconnect_run},
                                 {20, found_write(card_reader)},
                                 {25, connect_run},
                                 {100, removed_write},
                                 {100, disconnect_run},
                                 {101, removed_write},
                                 {101, disconnect_run}}},
                      loss_case{"a_lost_interface_removal",
                                {{10, plug_sandisk},
                                 {20,
                                  [] {
                                      // Only the interface goes, while the device stays on the
                                      // bus. The re-read therefore has to compare interfaces as
                                      // well as devices.
                                      lose_events();
                                      // The removal is told at 20, so the unplug of the whole
                                      // device at 100 must add nothing. A second disconnect there
                                      // would have no connect to go with it.
                                      scripted_remove_interface("1-1", 0);
                                  }},
                                 {100, [] { unplug("1-1"); }}},
                                {{10, found_write(sandisk)},
                                 {15, connect_run},
                                 {20, removed_write},
                                 {20, disconnect_run}}},
                      // A loss of events that changed nothing the daemon keeps.
                      loss_case{"a_loss_that_changed_nothing",
                                {{10, plug_sandisk},
                                 {20,
                                  [] {
                                      // The stick is still in its port when the bus is re-read at
                                      // 20 and must not get a second pass, nor may the keyboard
                                      // get one.
                                      lose_events();
                                      plug_keyboard();
                                  }},
                                 {100, [] { unplug("1-1"); }}},
                                {{10, found_write(sandisk)},
                                 {15, connect_run},
                                 {100, removed_write},
                                 {100, disconnect_run}}}),
    [](const auto &info) { return std::string(info.param.p_name); });

// Calls watch_bus directly, because its result is part of what is checked: 0 is what it gives when
// the watch ends in failure.
TEST_F(DaemonOnBus, ABusThatCannotBeReReadAfterALossIsTheLineAndAFailure) {
    scripted_plug(sandisk);
    scripted_at(20, [] {
        // Set inside the cue, so that the stick plugged before the start is still found and
        // connected in the normal way, at 0 and 5. Only the re-read after the loss at 20 fails.
        scripted_fail_reread(true);
        lose_events();
        unplug("1-1");
    });
    EXPECT_EQ(watch_bus(test_settings()), 0);
    // The stick has left, but no removal line and no disconnect are expected: once the bus cannot
    // be read, the failure line is the last output.
    EXPECT_EQ(scripted_output(), (texts{found_write(sandisk), connect_run, watch_failed_write}));
}

// ---- a flood ---------------------------------------------------------------

constexpr std::uint32_t flood_waves = 6;
// Drives come two seconds apart and each pass takes at least five, so the queue grows during a
// wave: the last drive arrives 48 s after the first, when at most ten passes can have begun.
constexpr std::uint32_t drives_per_wave = 25;
// 6 waves of 25 give 150 drives, which is also the number of connects and of disconnects.
constexpr std::uint32_t flood_drives = flood_waves * drives_per_wave;
// Has to be longer than the work of one wave. That is 25 waits of 5 s, at most 4 slow connects of
// 3 s and at most 7 slow disconnects of 2 s, together 151 s. With a shorter spacing the backlog
// could run over into the next wave, and a drive could leave before its turn and be skipped.
constexpr std::uint64_t wave_spacing = 180;
constexpr std::uint64_t flood_start = 10;

// Ports count from 1 while drives count from 0: drive 0 is in 2-1 and drive 149 in 2-150.
std::string drive_port(std::uint32_t drive) { return "2-" + std::to_string(drive + 1); }

// The wave goes into the vendor and the place in the wave into the product, so each drive has a
// found line of its own and two drives handled in the wrong order show up. Drive 27 is 0x1001 and
// 0x2002 in port 2-28. The casts are needed because braces do not allow narrowing to 16 bits.
scripted_device flood_drive(std::uint32_t drive) {
    return {drive_port(drive),
            static_cast<std::uint16_t>(0x1000 + drive / drives_per_wave),
            static_cast<std::uint16_t>(0x2000 + drive % drives_per_wave),
            {storage},
            ""};
}

// Waves of drives that arrive faster than they are handled, so that events
// queue up; the drives of the wave before leave meanwhile, keyboards come
// and go among them, and some script runs last a few seconds. Every drive
// stays until long after its turn, so the output must be, exactly, each
// drive's pass at its plug and each drive's removal at its unplug, in the
// order the bus changed.
TEST_F(DaemonOnBus, AFloodIsHandledInTheOrderOfTheBusAndLeavesNoRecord) {
    // Filled while the script is laid down and read after the run, to get from a port in the log
    // back to the drive that was in it.
    std::map<std::string, scripted_device> drives;
    // Runs one round more than there are waves, since each wave is unplugged in the round after
    // its own.
    for (std::uint32_t wave = 0; wave <= flood_waves; ++wave) {
        for (std::uint32_t slot = 0; slot < drives_per_wave; ++slot) {
            // Plugs fall on even seconds and unplugs on the odd ones between them. In wave 1, slot
            // 3 is plugged at 196 and the drive of wave 0 in that slot, port 2-4, leaves at 197,
            // which is 181 s after it came.
            const std::uint64_t at = flood_start + wave_spacing * wave + 2 * slot;
            if (wave > 0) {
                const std::string leaving = drive_port((wave - 1) * drives_per_wave + slot);
                // Captured by value, as the cue fires long after this round's variables are gone.
                scripted_at(at + 1, [leaving] { scripted_unplug(leaving); });
            }
            if (wave == flood_waves) {
                // The extra round only takes out the last wave and plugs nothing.
                continue;
            }
            const scripted_device drive = flood_drive(wave * drives_per_wave + slot);
            drives[drive.port] = drive;
            scripted_at(at, [drive] { scripted_plug(drive); });
            // Slots 0, 5, 10, 15 and 20 each add a keyboard that stays two seconds. Their ports
            // start with 3-, which keeps them apart from the drives when the log is read below.
            if (slot % 5 == 0) {
                const std::string port = "3-" + std::to_string(wave * drives_per_wave + slot);
                scripted_at(at + 1, [port] { scripted_plug(in_port(keyboard, port.c_str())); });
                scripted_at(at + 3, [port] { scripted_unplug(port); });
            }
        }
    }
    // Runs 1, 8, 15 and so on up to 148 are slow. The steps of 7 here and 4 below do not divide
    // the 25 drives of a wave, so the slow runs fall on different slots from wave to wave.
    for (std::uint32_t run = 1; run <= flood_drives; run += 7) {
        scripted_command_takes(connect_command_line, run, 3);
    }
    for (std::uint32_t run = 1; run <= flood_drives; run += 4) {
        scripted_command_takes(disconnect_command_line, run, 2);
    }
    // Captured by reference in the cues, which is sound only because the daemon runs and ends
    // within this function.
    std::size_t most_held = 0;
    // Samples every seven seconds to beyond the last unplug. The first wave is handled by about
    // second 147 and begins to leave at 191, so several samples fall where all 25 drives are on
    // record.
    for (std::uint64_t at = 0; at < flood_start + wave_spacing * (flood_waves + 1); at += 7) {
        scripted_at(at, [&] { most_held = std::max(most_held, recorded_interface_count()); });
    }
    run_daemon();

    // Built from the bus changes in the log and not from the schedule above, so the order of cues
    // due in the same second need not be known here.
    texts expected;
    for (const std::string &text : scripted_log_texts()) {
        // The test is on the start of the text, so an unplug does not count as a plug, and the
        // daemon's own records and the keyboards match neither.
        const bool plug = text.starts_with("plug 2-");
        const bool unplug_drive = text.starts_with("unplug 2-");
        if (plug) {
            // Five characters, the word plug and its space, are cut off to leave the port. at()
            // throws for a port that was never scripted, where operator[] would quietly make an
            // empty drive.
            expected.insert(expected.end(), {found_write(drives.at(text.substr(5))), connect_run});
        } else if (unplug_drive) {
            expected.insert(expected.end(), {removed_write, disconnect_run});
        }
    }
    // Two texts for each plug and two for each unplug make 600. If the log texts were worded
    // otherwise, the list would come out short or empty, and this stops the test before the
    // comparison.
    ASSERT_EQ(expected.size(), 4 * std::size_t{flood_drives});
    EXPECT_EQ(scripted_output(), expected);
    // Shows that the flood really built up records, so that the two counts of zero below mean
    // something.
    EXPECT_GE(most_held, std::size_t{drives_per_wave})
        << "a whole wave was never on record at once";
    EXPECT_EQ(recorded_device_count(), 0u);
    EXPECT_EQ(recorded_interface_count(), 0u);
}

}  // namespace
