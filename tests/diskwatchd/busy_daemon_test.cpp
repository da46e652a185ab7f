// The daemon while it is busy: events that arrive during a wait or while the
// control script runs long, and a flood of attaches and removals. Nothing is
// lost, nothing is handled twice, and what the daemon holds afterwards is
// what it held before.
#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim_fixture.h"

namespace {

// Plays timed attaches and removals to the daemon on a simulated bus and checks what it wrote and
// ran, and when. Actions are queued with sim_at before run_daemon, which plays them; the
// expectations then read the finished log. A table of short scripts checks exact times and order,
// while the flood fixture schedules waves of drives, remembers which bus entry each one got, and
// compares the objects held before and after.
const std::string found_card_reader = "stderr Device found: vendor $0930, product $6545!\n";
// The bare command, as sim_command_takes wants it to pick the runs that last long; the expected
// log texts use connect_run and disconnect_run instead.
const std::string connect_command_line = "/usr/bin/storagehook.sh connect";
const std::string disconnect_command_line = "/usr/bin/storagehook.sh disconnect";

struct timed_output {
    std::uint64_t time;
    std::string text;
    // Time and text both count, so the right line at the wrong second fails the comparison.
    friend bool operator==(const timed_output &, const timed_output &) = default;
};

void PrintTo(const timed_output &item, std::ostream *p_out) {
    *p_out << item.time << ' ' << item.text;
}

// Keeps only the daemon's lines and commands, in log order; the bus's own records, such as "remove
// entry", are dropped.
std::vector<timed_output> timed_outputs() {
    std::vector<timed_output> outputs;
    for (const sim_event &event : sim_log()) {
        if (event.text.starts_with("stderr ") || event.text.starts_with("system "))
            outputs.push_back({event.time, event.text});
    }
    return outputs;
}

struct busy_case {
    const char *p_name;
    // A command run that lasts long, or none (empty) when the events come
    // during the five-second wait.
    std::string long_command;
    // Which run of long_command is slow, counted from 1; unused when long_command is empty.
    std::uint32_t long_run;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> events;
    std::vector<timed_output> expected;
};

void PrintTo(const busy_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class events_while_busy : public daemon_on_sim, public ::testing::WithParamInterface<busy_case> {};

// Entries: 1 the first flash drive, then one per attach in the order of the
// events.
TEST_P(events_while_busy, wait_in_their_ports_and_are_all_handled_afterwards_in_order) {
    const busy_case &item = GetParam();
    // The slow run lasts 30 seconds. In long_connect the first connect starts at 15 and ends at
    // 45, so kingston, attached at 20, is found only at 45.
    if (!item.long_command.empty())
        sim_command_takes(item.long_command, item.long_run, 30);
    // Found at 10, this drive keeps the daemon waiting until 15; events at 11 to 14 therefore fall
    // inside the wait.
    sim_at(10, [] { sim_attach(0x0781, 0x5567, {storage}); });
    for (const auto &[time, action] : item.events)
        sim_at(time, action);
    run_daemon();
    // The whole list is compared, so an extra or repeated line fails as well as a missing one.
    EXPECT_EQ(timed_outputs(), item.expected);
}

void attach_kingston() { sim_attach(0x0951, 0x1666, {storage}); }

void attach_card_reader() { sim_attach(0x0930, 0x6545, {storage}); }

// A keyboard yields no output but still uses up an entry number: in long_connect it is entry 3, so
// sim_remove(3) must add no removal line.
void attach_keyboard() { sim_attach(0x046d, 0xc31c, {keyboard}); }

// Same vendor and product as the first drive. In long_disconnect it arrives after that one left
// and must be found again, at 55.
void attach_sandisk() { sim_attach(0x0781, 0x5567, {storage}); }

// The attach walk takes every device that arrived before it ends, so a
// removal that waits behind it comes after the new devices' passes.
INSTANTIATE_TEST_SUITE_P(
    busy_spans, events_while_busy,
    ::testing::Values(busy_case{"five_second_wait",
                                "",
                                0,
                                {{11, attach_kingston},
                                 {12, [] { sim_remove(1); }},
                                 {13, attach_keyboard},
                                 {14, attach_card_reader}},
                                {{10, found_sandisk},
                                 {15, connect_run},
                                 {15, found_kingston},
                                 {20, connect_run},
                                 {20, found_card_reader},
                                 {25, connect_run},
                                 {25, removed_write},
                                 {25, disconnect_run}}},
                      busy_case{"long_connect",
                                connect_command_line,
                                1,
                                {{20, attach_kingston},
                                 {25, [] { sim_remove(1); }},
                                 {30, attach_keyboard},
                                 {35, attach_card_reader},
                                 {40, [] { sim_remove(3); }}},
                                {{10, found_sandisk},
                                 {15, connect_run},
                                 {45, found_kingston},
                                 {50, connect_run},
                                 {50, found_card_reader},
                                 {55, connect_run},
                                 {55, removed_write},
                                 {55, disconnect_run}}},
                      busy_case{"long_disconnect",
                                disconnect_command_line,
                                1,
                                {{20, [] { sim_remove(1); }},
                                 {25, attach_kingston},
                                 {30, attach_sandisk},
                                 {40, attach_keyboard},
                                 {45, [] { sim_remove(4); }}},
                                {{10, found_sandisk},
                                 {15, connect_run},
                                 {20, removed_write},
                                 {20, disconnect_run},
                                 {50, found_kingston},
                                 {55, connect_run},
                                 {55, found_sandisk},
                                 {60, connect_run}}},
                      // The new interface gives its device a second pass, in its turn.
                      busy_case{
                          "interface_added_during_a_long_connect",
                          connect_command_line,
                          1,
                          {{20, [] { sim_add_interface(1, storage); }}, {25, attach_kingston}},
                          {{10, found_sandisk},
                           {15, connect_run},
                           {45, found_sandisk},
                           {50, connect_run},
                           {50, found_kingston},
                           {55, connect_run}}}),
    [](const auto &info) { return std::string(info.param.p_name); });

// ---- a flood ---------------------------------------------------------------

struct held_by_kind {
    std::array<std::uint64_t, object_kind_count> live;
    std::size_t registrations;
    std::size_t pending;
    std::size_t devices;
    friend bool operator==(const held_by_kind &, const held_by_kind &) = default;
};

void PrintTo(const held_by_kind &held, std::ostream *p_out) {
    *p_out << "live";
    for (std::uint64_t live : held.live)
        *p_out << ' ' << live;
    *p_out << ", " << held.registrations << " registrations, " << held.pending << " pending, "
           << held.devices << " devices";
}

// Kinds are visited by number, so the values of object_kind must run from 0 to object_kind_count -
// 1 without a gap.
held_by_kind held_by_kind_now() {
    held_by_kind held{};
    for (std::size_t kind = 0; kind < object_kind_count; ++kind)
        held.live[kind] = core_live_objects(static_cast<object_kind>(kind));
    held.registrations = core_registration_count();
    held.pending = core_pending_notifications();
    held.devices = core_device_count();
    return held;
}

// The result is a lookup key for the found lines, so it must match the daemon's text exactly. It
// takes 50 characters and the terminating null, which fit in 64.
std::string found_text(std::uint16_t vendor, std::uint16_t product) {
    std::array<char, 64> line{};
    std::snprintf(line.data(), line.size(), "stderr Device found: vendor $%04x, product $%04x!\n",
                  static_cast<unsigned>(vendor), static_cast<unsigned>(product));
    return line.data();
}

constexpr std::uint32_t flood_waves = 6;
constexpr std::uint32_t drives_per_wave = 25;
constexpr std::uint32_t flood_drives = flood_waves * drives_per_wave;
// A wave arrives within 48 seconds, but its 25 waits of five seconds alone take 125, so a queue
// builds. With the slow runs added, a wave still needs less than 180 seconds, so its drives are
// connected before they start to leave.
constexpr std::uint64_t wave_spacing = 180;
constexpr std::uint64_t flood_start = 10;

// Wave 0 starts at 10 and wave 6, which only removes drives, at 10 + 6 * 180 = 1090.
std::uint64_t wave_start(std::uint32_t wave) { return flood_start + wave_spacing * wave; }

// Waves of drives that arrive faster than they are handled, so that a queue
// builds; the drives of the wave before leave meanwhile, and keyboards come
// and go among them. Some command runs last a few seconds, so that later
// waves also arrive during the script's runs. Every drive stays until long
// after its turn, so each one must be found and connected once, and removed
// and disconnected once.
class flood : public daemon_on_sim {
  protected:
    void schedule() {
        // One round more than there are waves to attach: the last one only takes away the drives
        // of the wave before.
        for (std::uint32_t wave = 0; wave <= flood_waves; ++wave) {
            for (std::uint32_t slot = 0; slot < drives_per_wave; ++slot)
                schedule_slot(wave, slot);
        }
        // Connect runs 1, 8, 15 and so on up to 148 last three seconds; below, disconnect runs 1,
        // 5, 9 up to 149 last two.
        for (std::uint32_t run = 1; run <= flood_drives; run += 7)
            sim_command_takes(connect_command_line, run, 3);
        for (std::uint32_t run = 1; run <= flood_drives; run += 4)
            sim_command_takes(disconnect_command_line, run, 2);
    }

    void schedule_slot(std::uint32_t wave, std::uint32_t slot) {
        const std::uint64_t at = wave_start(wave) + 2 * slot;
        if (wave > 0) {
            // The drive in the same slot one wave earlier: wave 2, slot 3 removes drive 28, which
            // was attached 181 seconds before.
            const std::uint32_t leaving = (wave - 1) * drives_per_wave + slot;
            sim_at(at + 1, [this, leaving] {
                // The entry number is looked up when the action runs, because it is not known
                // while scheduling. at() throws if the attach has not run yet.
                sim_remove(drive_entries.at(leaving));
                note_queue();
            });
        }
        if (wave == flood_waves)
            return;
        const std::uint32_t drive = wave * drives_per_wave + slot;
        sim_at(at, [this, drive] {
            drive_entries[drive] = sim_attach(drive_vendor(drive), drive_product(drive), {storage});
            // The reverse map lets removal_order turn the entry numbers in the log back into
            // drives.
            entry_drives[drive_entries[drive]] = drive;
            note_queue();
        });
        // Slots 0, 5, 10, 15 and 20 also bring a keyboard, which stays for two seconds.
        if (slot % 5 == 0) {
            sim_at(at + 1, [this, drive] {
                keyboard_entries[drive] = sim_attach(0x046d, 0xc31c, {keyboard});
            });
            sim_at(at + 3, [this, drive] { sim_remove(keyboard_entries.at(drive)); });
        }
    }

    // Sampled after a drive's attach or removal, when the queue has just had a chance to grow.
    void note_queue() { peak_pending = std::max(peak_pending, core_pending_notifications()); }

    // Vendor and product together are unique to a drive: drive 53 gets $1002 and $2003. A found
    // line therefore names one drive, which the test relies on.
    static std::uint16_t drive_vendor(std::uint32_t drive) {
        return static_cast<std::uint16_t>(0x1000 + drive / drives_per_wave);
    }

    static std::uint16_t drive_product(std::uint32_t drive) {
        return static_cast<std::uint16_t>(0x2000 + drive % drives_per_wave);
    }

    // The drives in the order the bus reported them gone.
    std::vector<std::uint32_t> removal_order() const {
        std::vector<std::uint32_t> order;
        for (const std::string &text : sim_log_texts()) {
            if (!text.starts_with("remove entry "))
                continue;
            // The prefix is 13 characters long, so the number starts at index 13. Keyboard entries
            // are not in entry_drives and are skipped.
            const auto found =
                entry_drives.find(static_cast<std::uint32_t>(std::stoul(text.substr(13))));
            if (found != entry_drives.end())
                order.push_back(found->second);
        }
        return order;
    }

    std::map<std::uint32_t, std::uint32_t> drive_entries;
    std::map<std::uint32_t, std::uint32_t> entry_drives;
    std::map<std::uint32_t, std::uint32_t> keyboard_entries;
    std::size_t peak_pending = 0;
};

TEST_F(flood, every_drive_is_connected_and_disconnected_once_and_nothing_is_kept) {
    held_by_kind before{};
    // Taken at 5, before the first attach at 10, as the baseline for an idle daemon. The locals
    // are captured by reference and must live until run_daemon returns.
    sim_at(5, [&] { before = held_by_kind_now(); });
    schedule();
    held_by_kind after{};
    // At 2090, long after the last drive leaves at 1139, so the remaining queue has been worked
    // off.
    sim_at(wave_start(flood_waves) + 1000, [&] { after = held_by_kind_now(); });
    run_daemon();
    // Guards the test itself: without a queue of at least one wave's size, the checks below would
    // say little about a busy daemon.
    EXPECT_GE(peak_pending, std::size_t{drives_per_wave}) << "the flood never queued up";

    const std::vector<std::string> output = sim_output();
    const auto &log = sim_log();
    // A found line is a pass: the connect follows it at once.
    std::map<std::string, std::size_t> found_at;
    std::vector<std::size_t> removals_at;
    for (std::size_t index = 0; index < output.size(); ++index) {
        if (output[index].starts_with("stderr Device found: ")) {
            EXPECT_EQ(found_at.count(output[index]), 0u) << "found twice: " << output[index];
            found_at[output[index]] = index;
            // Stops the test before the next line reads past the end, should the output end with a
            // found line.
            ASSERT_LT(index + 1, output.size());
            EXPECT_EQ(output[index + 1], connect_run) << "after " << output[index];
        } else if (output[index] == removed_write) {
            removals_at.push_back(index);
            ASSERT_LT(index + 1, output.size());
            EXPECT_EQ(output[index + 1], disconnect_run);
        }
    }
    // Counts distinct found lines; with the duplicate check above, this means one pass per drive.
    EXPECT_EQ(found_at.size(), flood_drives);
    EXPECT_EQ(count_output(connect_run), flood_drives);
    // Fatal, because the loop below indexes removals_at by the position in removal_order.
    ASSERT_EQ(removals_at.size(), flood_drives);
    EXPECT_EQ(count_output(disconnect_run), flood_drives);

    // Removals are reported in the order the drives left, each one after
    // its own drive's pass.
    const std::vector<std::uint32_t> left = removal_order();
    ASSERT_EQ(left.size(), flood_drives);
    // The removal line does not say which drive left, so the nth line is matched with the nth
    // drive the bus reported gone.
    for (std::size_t nth = 0; nth < left.size(); ++nth) {
        const std::string found = found_text(drive_vendor(left[nth]), drive_product(left[nth]));
        // Must come before the lookup below: operator[] would insert a missing line with index 0,
        // which could pass as an early find.
        ASSERT_EQ(found_at.count(found), 1u) << "drive " << left[nth] << " never found";
        EXPECT_LT(found_at[found], removals_at[nth]) << "drive " << left[nth];
    }
    // The bus's record of a removal comes before the daemon reports it.
    std::size_t reported = 0;
    // Running totals over the log: at no point may the daemon have reported more removals than
    // drives have left. Keyboards are not counted.
    std::size_t gone = 0;
    for (const sim_event &event : log) {
        if (event.text.starts_with("remove entry ") &&
            entry_drives.count(static_cast<std::uint32_t>(std::stoul(event.text.substr(13)))) != 0)
            ++gone;
        if (event.text == removed_write) {
            ++reported;
            EXPECT_LE(reported, gone) << "a removal reported before any drive left";
        }
    }

    // Compares live objects of every kind as well as registrations, queue and devices, so one
    // leaked object is enough to fail.
    EXPECT_EQ(after, before);
    EXPECT_EQ(after.registrations, 1u) << "only the attach watch is left";
    EXPECT_EQ(after.pending, 0u);
    // These two are read after run_daemon has returned, whereas the counts in after were taken
    // while the simulation was still running.
    EXPECT_EQ(remove_notify_port, nullptr);
    EXPECT_EQ(removed_iter, 0u);
}

}  // namespace
