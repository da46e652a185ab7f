// How removal watches report: each one for its own device, once, and only
// after the pass that armed it is over.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace {

using removal_watch = daemon_on_sim;

// The device is there before the daemon starts, so its five-second wait runs from 0 to 5. The
// removal at 2 falls inside it, yet the report carries time 5 because the connect script has to
// run first.
TEST_F(removal_watch, a_removal_during_the_wait_is_reported_after_the_connect) {
    sim_attach(0x0781, 0x5567, {storage});
    sim_at(2, [] { sim_remove(1); });
    run_daemon();
    EXPECT_EQ(sim_output(), (texts{found_sandisk, connect_run, removed_write, disconnect_run}));
    EXPECT_EQ(time_of(find_record(removed_write)), 5u);
}

// Compares the full log rather than sim_output, which leaves out the attach, arm, sleep and remove
// records. Only the full log shows that the device went after the connect command had started and
// before the report.
TEST_F(removal_watch, a_removal_during_the_connect_is_reported_after_it) {
    sim_attach(0x0781, 0x5567, {storage});
    sim_during_command("/usr/bin/storagehook.sh connect", 1, [] { sim_remove(1); });
    run_daemon();
    const texts expected = {"attach 0781:5567 entry 1",
                            arm_record("0781:5567", 1),
                            found_sandisk,
                            "sleep 5",
                            connect_run,
                            "remove entry 1",
                            removed_write,
                            disconnect_run};
    EXPECT_EQ(sim_log_texts(), expected);
}

// Entries are numbered in order of attachment, so sim_remove(1) takes the device plugged in at 10.
// Both waits are over by 25, well before the first removal, so the reports carry the removal times
// themselves. The report text is the same for both devices; the times tell them apart.
TEST_F(removal_watch, removing_a_first_leaves_the_watch_of_b_armed) {
    sim_at(10, [] { sim_attach(0x0781, 0x5567, {storage}); });
    sim_at(20, [] { sim_attach(0x0951, 0x1666, {storage}); });
    sim_at(100, [] { sim_remove(1); });
    sim_at(200, [] { sim_remove(2); });
    run_daemon();
    EXPECT_EQ(sim_output(), (texts{found_sandisk, connect_run, found_kingston, connect_run,
                                   removed_write, disconnect_run, removed_write, disconnect_run}));
    const auto first = find_record(removed_write);
    EXPECT_EQ(time_of(first), 100u);
    EXPECT_EQ(time_of(find_record(removed_write, first + 1)), 200u);
}

// Here the watch armed last ends first, so the older one must still report although
// remove_notify_port and removed_iter last named the other.
TEST_F(removal_watch, removing_b_first_leaves_the_watch_of_a_armed) {
    sim_at(10, [] { sim_attach(0x0781, 0x5567, {storage}); });
    sim_at(20, [] { sim_attach(0x0951, 0x1666, {storage}); });
    sim_at(100, [] { sim_remove(2); });
    sim_at(200, [] { sim_remove(1); });
    run_daemon();
    const auto first = find_record(removed_write);
    // find_record gives -1 when nothing matches. Going on with that would start the second search
    // at 0 again, so the test stops here.
    ASSERT_GE(first, 0);
    EXPECT_EQ(time_of(first), 100u);
    const auto second = find_record(removed_write, first + 1);
    ASSERT_GE(second, 0);
    EXPECT_EQ(time_of(second), 200u);
    EXPECT_EQ(count_output(disconnect_run), 2u);
}

// The two times belong to entries 1 and 2, not to the earlier and the later removal: in
// "newer_first" entry 1 goes at 200 and entry 2 at 100.
struct pair_removal_case {
    const char *p_name;
    std::uint64_t first_removal;
    std::uint64_t second_removal;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const pair_removal_case &item, std::ostream *p_out) { *p_out << item.p_name; }

// The fixture already brings the gtest Test base, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class identical_pair : public daemon_on_sim,
                       public ::testing::WithParamInterface<pair_removal_case> {};

// Twins share vendor and product; each still has a watch of its own.
TEST_P(identical_pair, each_device_is_reported_once_when_it_goes) {
    sim_at(10, [] { sim_attach(0x0781, 0x5567, {storage}); });
    sim_at(20, [] { sim_attach(0x0781, 0x5567, {storage}); });
    sim_at(GetParam().first_removal, [] { sim_remove(1); });
    sim_at(GetParam().second_removal, [] { sim_remove(2); });
    run_daemon();
    // The pair is the same in both records, so only the entry number proves that each twin was
    // armed separately.
    EXPECT_NE(find_record(arm_record("0781:5567", 1)), -1);
    EXPECT_NE(find_record(arm_record("0781:5567", 2)), -1);
    EXPECT_EQ(count_output(removed_write), 2u);
    EXPECT_EQ(count_output(disconnect_run), 2u);
    const auto first = find_record(removed_write);
    ASSERT_GE(first, 0);
    // The expected times are sorted because the report does not say which twin left: 200 and 100
    // give 100, then 200. For "together" both are 100, and the search from first + 1 still has to
    // find a second record.
    const std::uint64_t earlier = std::min(GetParam().first_removal, GetParam().second_removal);
    const std::uint64_t later = std::max(GetParam().first_removal, GetParam().second_removal);
    EXPECT_EQ(time_of(first), earlier);
    EXPECT_EQ(time_of(find_record(removed_write, first + 1)), later);
}

INSTANTIATE_TEST_SUITE_P(removals, identical_pair,
                         ::testing::Values(pair_removal_case{"older_first", 100, 200},
                                           pair_removal_case{"newer_first", 200, 100},
                                           pair_removal_case{"together", 100, 100}),
                         [](const auto &info) { return std::string(info.param.p_name); });

TEST_F(removal_watch, every_plug_in_gets_a_fresh_watch_and_one_report) {
    constexpr std::uint32_t cycles = 3;
    for (std::uint32_t cycle = 0; cycle < cycles; ++cycle) {
        sim_at(100 * cycle + 10, [] { sim_attach(0x0781, 0x5567, {storage}); });
        // The cycle is captured by value because the action runs inside run_daemon, after the loop
        // has ended. Entry numbers go on counting across plug-ins: the third cycle attaches at 210
        // and removes entry 3 at 250.
        sim_at(100 * cycle + 50, [cycle] { sim_remove(cycle + 1); });
    }
    run_daemon();
    texts expected;
    for (std::uint32_t cycle = 0; cycle < cycles; ++cycle) {
        EXPECT_NE(find_record(arm_record("0781:5567", cycle + 1)), -1) << "cycle " << cycle;
        expected.insert(expected.end(),
                        {found_sandisk, connect_run, removed_write, disconnect_run});
    }
    EXPECT_EQ(sim_output(), expected);
}

// Entry 3 shares vendor and product with the watched entry 1. A watch that matched by that pair
// would report at 110; the single report at 200 shows that it follows the device itself.
TEST_F(removal_watch, a_device_no_watch_names_goes_unreported) {
    sim_at(10, [] { sim_attach(0x0781, 0x5567, {storage}); });
    sim_at(20, [] { sim_attach(0x046d, 0xc31c, {keyboard}); });
    // A keyboard that happens to carry the storage device's pair.
    sim_at(30, [] { sim_attach(0x0781, 0x5567, {keyboard}); });
    sim_at(100, [] { sim_remove(2); });
    sim_at(110, [] { sim_remove(3); });
    sim_at(200, [] { sim_remove(1); });
    run_daemon();
    EXPECT_EQ(sim_output(), (texts{found_sandisk, connect_run, removed_write, disconnect_run}));
    EXPECT_EQ(time_of(find_record(removed_write)), 200u);
}

// The device leaves during the first pass's wait; the second pass arms a
// watch for a device already gone.
TEST_F(removal_watch, a_device_gone_before_its_arming_is_reported_within_the_arming) {
    // Two storage interfaces give two passes over one entry, and each pass arms a watch. The
    // second watch reports during its own arming, before its pass prints the found line; the first
    // is reported last, after that pass has waited and run the connect script. Hence two removal
    // reports for one device.
    sim_attach(0x0781, 0x5567, {storage, storage});
    sim_at(2, [] { sim_remove(1); });
    run_daemon();
    EXPECT_EQ(sim_log_texts(),
              (texts{"attach 0781:5567 entry 1", arm_record("0781:5567", 1), found_sandisk,
                     "sleep 5", "remove entry 1", connect_run, arm_record("0781:5567", 1),
                     removed_write, disconnect_run, found_sandisk, "sleep 5", connect_run,
                     removed_write, disconnect_run}));
}

// Samples the two globals while the daemon runs: at 15 they name the first watch, at 30 the
// second, and at 110, after the first device has gone, they must still name the second. The locals
// captured by reference stay valid because the actions run within run_daemon.
TEST_F(removal_watch, the_records_name_the_watch_armed_last_until_it_ends) {
    sim_at(10, [] { sim_attach(0x0781, 0x5567, {storage}); });
    notification_port_ref p_first_port = nullptr;
    sim_at(15, [&] { p_first_port = remove_notify_port; });
    sim_at(20, [] { sim_attach(0x0951, 0x1666, {storage}); });
    notification_port_ref p_second_port = nullptr;
    io_iterator_t second_iter = 0;
    sim_at(30, [&] {
        p_second_port = remove_notify_port;
        second_iter = removed_iter;
    });
    sim_at(100, [] { sim_remove(1); });
    bool second_still_current = false;
    sim_at(110, [&] {
        second_still_current = remove_notify_port == p_second_port && removed_iter == second_iter;
    });
    sim_at(200, [] { sim_remove(2); });
    run_daemon();
    EXPECT_NE(p_first_port, nullptr);
    EXPECT_NE(p_second_port, nullptr);
    EXPECT_NE(p_first_port, p_second_port);
    // Rules out an empty comparison: with an iterator of zero at 30, the check at 110 could pass
    // without any watch being recorded.
    EXPECT_NE(second_iter, 0u);
    EXPECT_TRUE(second_still_current);
    // The watch named last ended at 200, so both records must be cleared by the time the daemon
    // returns.
    EXPECT_EQ(remove_notify_port, nullptr);
    EXPECT_EQ(removed_iter, 0u);
}

}  // namespace
