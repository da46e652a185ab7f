// What the daemon holds over time, devices that vanish halfway, and the
// start of the process.
#include <ostream>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace {

using daemon_objects = daemon_on_sim;

// A snapshot of what the daemon holds. The table size is kept beside the live count because a
// table could grow with each cycle even though its objects are released.
struct held_objects {
    std::uint64_t live;
    std::size_t table_size;
    std::size_t devices;
};

held_objects held_now() {
    return {core_live_objects(), core_object_table_size(), core_device_count()};
}

// Everything a device's handling takes is given back once it is done.
void expect_no_device_objects_held() {
    // Ports, notification iterators and dictionaries are not in this list, because the watches
    // keep them after a pass has ended.
    for (const object_kind kind :
         {object_kind::service, object_kind::plug_in, object_kind::device_interface,
          object_kind::interface_iterator, object_kind::interface, object_kind::number,
          object_kind::master_port}) {
        EXPECT_EQ(core_live_objects(kind), 0u) << "object kind " << static_cast<int>(kind);
    }
}

TEST_F(daemon_objects, a_pass_gives_back_all_it_took_but_its_watch) {
    // The keyboard interface makes this a device with two functions, yet it gets one removal
    // watch.
    sim_attach(0x0781, 0x5567, {storage, keyboard});
    run_daemon();
    // Attach watch (port, source, iterator, dictionary) and one removal watch.
    EXPECT_EQ(core_live_objects(), 8u);
    expect_no_device_objects_held();
    // One iterator belongs to the attach watch and one to the removal watch. The total of 8 above
    // is four objects for each of the two.
    EXPECT_EQ(core_live_objects(object_kind::notification_iterator), 2u);
}

// Cycle n attaches at 100n + 10 and removes at 100n + 50, so each device is gone before the next
// one comes. The first cycle runs from 10 to 50 and the snapshot at 99 falls before the second
// attach at 110, which makes it the measure for the state after all cycles.
TEST_F(daemon_objects, ten_thousand_plug_cycles_hold_no_more_than_one) {
    constexpr std::uint32_t cycles = 10000;
    for (std::uint32_t cycle = 0; cycle < cycles; ++cycle) {
        sim_at(100 * cycle + 10, [] { sim_attach(0x0781, 0x5567, {storage}); });
        // Entries are numbered from 1 in the order of attaching, so cycle 0 removes entry 1. The
        // number is captured by value because the cue runs after the loop has ended.
        sim_at(100 * cycle + 50, [cycle] { sim_remove(cycle + 1); });
    }
    held_objects after_one{};
    sim_at(99, [&] { after_one = held_now(); });
    run_daemon();
    const held_objects after_all = held_now();
    EXPECT_EQ(after_all.live, after_one.live);
    EXPECT_EQ(after_all.table_size, after_one.table_size);
    // No device is left, while the live count need not be zero, as the attach watch stays.
    EXPECT_EQ(after_all.devices, 0u);
    EXPECT_EQ(count_output(connect_run), cycles);
    EXPECT_EQ(count_output(disconnect_run), cycles);
}

// Also supplies the test names of the suite below, so the texts must be unique and valid in an
// identifier.
std::string step_name(device_step step) {
    switch (step) {
        case device_step::plug_in:
            return "plug_in";
        case device_step::device_interface:
            return "device_interface";
        case device_step::interface_iterator:
            return "interface_iterator";
    }
    return "unknown";
}

}  // namespace

// Stands outside the unnamed namespace because GoogleTest looks for PrintTo in the namespace of
// the type it prints.
void PrintTo(device_step step, std::ostream *p_out) { *p_out << step_name(step); }

namespace {

class vanishing_device : public daemon_on_sim, public ::testing::WithParamInterface<device_step> {};

// The second device goes away just as the daemon asks for one of its
// objects; the daemon skips it and goes on with the next.
TEST_P(vanishing_device, is_skipped_and_what_was_obtained_is_given_back) {
    sim_attach(0x0781, 0x5567, {storage});
    // The returned entry number ties the planned disappearance to this device and leaves the first
    // one alone.
    const std::uint32_t vanishing = sim_attach(0x0951, 0x1666, {storage});
    sim_vanish_at(vanishing, GetParam());
    // A device attached later shows that the daemon still watches after the skip, and not just
    // that it finished the current pass.
    sim_at(100, [] { sim_attach(0x0781, 0x5567, {storage}); });
    run_daemon();
    // The vanished device leaves neither a found line nor a connect between those of the other
    // two.
    EXPECT_EQ(sim_output(), (texts{found_sandisk, connect_run, found_sandisk, connect_run}));
    EXPECT_EQ(core_live_objects(object_kind::service), 0u);
    EXPECT_EQ(core_live_objects(object_kind::plug_in), 0u);
    EXPECT_EQ(core_live_objects(object_kind::device_interface), 0u);
    EXPECT_EQ(core_live_objects(object_kind::interface_iterator), 0u);
}

INSTANTIATE_TEST_SUITE_P(steps, vanishing_device,
                         ::testing::Values(device_step::plug_in, device_step::device_interface,
                                           device_step::interface_iterator),
                         [](const auto &info) { return step_name(info.param); });

TEST_F(daemon_objects, a_device_removed_during_another_ones_wait_is_skipped) {
    // Both devices arrive at 10 and the first one's wait of 5 lasts until 15. The removal of entry
    // 2 at 12 falls into that wait, so the second device is gone when its turn comes.
    sim_at(10, [] {
        sim_attach(0x0781, 0x5567, {storage});
        sim_attach(0x0951, 0x1666, {storage});
    });
    sim_at(12, [] { sim_remove(2); });
    run_daemon();
    EXPECT_EQ(sim_output(), (texts{found_sandisk, connect_run}));
}

TEST_F(daemon_objects, a_bus_that_cannot_be_watched_is_one_line_and_a_failure) {
    sim_fail_bus(true);
    sim_attach(0x0781, 0x5567, {storage});
    // A return of 0 is the failure here. start_daemon turns it into the exit status 1, as the
    // start cases below show.
    EXPECT_EQ(listen_for_device_attachment(), 0);
    EXPECT_EQ(sim_output(), (texts{std::string("stderr ") + setup_failed_line}));
    EXPECT_EQ(core_live_objects(), 0u);
}

// Devices handled before the failure keep their removal watches, as they
// would had the loop gone on; everything a pass took is back, and the
// script's later cue is never played.
TEST_F(daemon_objects, a_wait_that_fails_later_is_the_line_and_a_failure) {
    sim_attach(0x0781, 0x5567, {storage});
    // The attach and the failure are set at the same moment, but it is the next wait that fails.
    // The second drive is therefore still handled in full, as the expected output shows.
    sim_at(50, [] {
        sim_attach(0x0951, 0x1666, {storage});
        sim_fail_next_wait();
    });
    sim_at(200, [] { sim_remove(1); });
    EXPECT_EQ(listen_for_device_attachment(), 0);
    const std::string failed_write = std::string("stderr ") + setup_failed_line;
    EXPECT_EQ(sim_output(),
              (texts{found_sandisk, connect_run, found_kingston, connect_run, failed_write}));
    const std::ptrdiff_t failed_wait = find_record("wait fails");
    // The position is used in the next check, where -1 + 1 would point at the first record.
    ASSERT_NE(failed_wait, -1);
    // The line must follow the failed wait directly, with no other action recorded in between.
    EXPECT_EQ(find_record(failed_write), failed_wait + 1);
    EXPECT_EQ(find_record("remove entry 1"), -1);
    expect_no_device_objects_held();
    // The attach watch and the two removal watches.
    EXPECT_EQ(core_live_objects(object_kind::notification_iterator), 3u);
    // Each watch has a port of its own, so the count equals that of the iterators.
    EXPECT_EQ(core_live_objects(object_kind::notification_port), 3u);
    EXPECT_EQ(core_object_counts().stale_uses, 0u);
}

struct refusal_case {
    const char *p_name;
    object_kind kind;
    // Counts requests of this kind from 1, over the whole run and not per device.
    std::uint32_t nth;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const refusal_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class refused_attach_setup : public daemon_on_sim,
                             public ::testing::WithParamInterface<refusal_case> {};

// The device is present from the start, yet the one line of output is the failure: without an
// attach watch no device is handled.
TEST_P(refused_attach_setup, is_one_line_a_failure_and_nothing_held) {
    sim_refuse(GetParam().kind, GetParam().nth);
    sim_attach(0x0781, 0x5567, {storage});
    EXPECT_EQ(listen_for_device_attachment(), 0);
    EXPECT_EQ(sim_output(), (texts{std::string("stderr ") + setup_failed_line}));
    EXPECT_EQ(core_live_objects(), 0u);
}

// Each of these is the first request of its kind, made while the attach watch is set up. A refused
// registration is expressed as a refused notification iterator.
INSTANTIATE_TEST_SUITE_P(
    first_requests, refused_attach_setup,
    ::testing::Values(refusal_case{"master_port", object_kind::master_port, 1},
                      refusal_case{"dictionary", object_kind::dictionary, 1},
                      refusal_case{"notification_port", object_kind::notification_port, 1},
                      refusal_case{"registration", object_kind::notification_iterator, 1}),
    [](const auto &info) { return std::string(info.param.p_name); });

class refused_removal_arming : public daemon_on_sim,
                               public ::testing::WithParamInterface<refusal_case> {};

// The pass goes on without a watch, gives back what the arming took, and
// later devices are watched as ever.
TEST_P(refused_removal_arming, leaves_that_pass_unwatched_and_the_next_one_whole) {
    // The refusal hits the first device's removal watch. Its removal at 100 goes unnoticed, while
    // the second device is armed and its removal at 300 is reported.
    sim_refuse(GetParam().kind, GetParam().nth);
    sim_attach(0x0781, 0x5567, {storage});
    sim_at(100, [] { sim_remove(1); });
    sim_at(200, [] { sim_attach(0x0951, 0x1666, {storage}); });
    sim_at(300, [] { sim_remove(2); });
    run_daemon();
    EXPECT_EQ(find_record(arm_record("0781:5567", 1)), -1);
    // Both devices are connected, since a missing removal watch does not stop the script from
    // running. The single disconnect belongs to the second device, which the time of 300 confirms.
    EXPECT_EQ(sim_output(), (texts{found_sandisk, connect_run, found_kingston, connect_run,
                                   removed_write, disconnect_run}));
    EXPECT_EQ(time_of(find_record(removed_write)), 300u);
}

// The attach watch has already used the first master port, dictionary, notification port and
// iterator, so the arming makes the second request for each. It needs no numbers, so the numbers 1
// to 3 all fall into the first arming: vendor, product and entry.
INSTANTIATE_TEST_SUITE_P(
    arming_requests, refused_removal_arming,
    ::testing::Values(refusal_case{"master_port", object_kind::master_port, 2},
                      refusal_case{"dictionary", object_kind::dictionary, 2},
                      refusal_case{"vendor_number", object_kind::number, 1},
                      refusal_case{"product_number", object_kind::number, 2},
                      refusal_case{"entry_number", object_kind::number, 3},
                      refusal_case{"notification_port", object_kind::notification_port, 2},
                      refusal_case{"registration", object_kind::notification_iterator, 2}),
    [](const auto &info) { return std::string(info.param.p_name); });

struct start_case {
    const char *p_name;
    // As with fork itself: a positive value is the child's pid in the starter, 0 is the new
    // process and -1 is a failure.
    std::int32_t fork_result;
    bool bus_fails;
    bool wait_fails;
    int status;
    // The complete log in order, including steps that write no output, so an added or moved step
    // fails the case.
    texts record;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const start_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class daemon_start : public daemon_on_sim, public ::testing::WithParamInterface<start_case> {};

TEST_P(daemon_start, forks_and_only_the_new_process_watches) {
    sim_set_fork_result(GetParam().fork_result);
    sim_fail_bus(GetParam().bus_fails);
    if (GetParam().wait_fails)
        sim_fail_next_wait();
    // Attached before the start, so this is the first record in each case, and the daemon finds
    // the device already present.
    sim_attach(0x0781, 0x5567, {storage});
    EXPECT_EQ(start_daemon(), GetParam().status);
    EXPECT_EQ(sim_log_texts(), GetParam().record);
}

// The starter's record ends at "fork", which shows that it watches nothing itself. In the new
// process setsid and the handling of broken pipes come before the bus is touched, so they appear
// even when the bus fails. The removal watch is armed before the found line and the wait of 5, so
// a removal during that wait is not missed. A later failed wait adds its line after the connect
// and changes the status from 0 to 1.
INSTANTIATE_TEST_SUITE_P(
    forks, daemon_start,
    ::testing::Values(
        start_case{"starter", 4321, false, false, 0, {"attach 0781:5567 entry 1", "fork"}},
        start_case{"failed_fork",
                   -1,
                   false,
                   false,
                   1,
                   {"attach 0781:5567 entry 1", "fork",
                    "stderr diskwatchd: cannot start in the background\n"}},
        start_case{"daemon",
                   0,
                   false,
                   false,
                   0,
                   {"attach 0781:5567 entry 1", "fork", "setsid", "ignore broken pipe",
                    "arm 0781:5567 entry 1", "stderr Device found: vendor $0781, product $5567!\n",
                    "sleep 5", "system /usr/bin/storagehook.sh connect"}},
        start_case{"daemon_whose_wait_fails",
                   0,
                   false,
                   true,
                   1,
                   {"attach 0781:5567 entry 1", "fork", "setsid", "ignore broken pipe",
                    "arm 0781:5567 entry 1", "stderr Device found: vendor $0781, product $5567!\n",
                    "sleep 5", "system /usr/bin/storagehook.sh connect", "wait fails",
                    "stderr diskwatchd: cannot watch the USB bus\n"}},
        start_case{"daemon_without_bus",
                   0,
                   true,
                   false,
                   1,
                   {"attach 0781:5567 entry 1", "fork", "setsid", "ignore broken pipe",
                    "stderr diskwatchd: cannot watch the USB bus\n"}}),
    [](const auto &info) { return std::string(info.param.p_name); });

}  // namespace
