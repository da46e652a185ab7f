// How the attach watch handles devices: the steps of a pass, devices
// present at start, which interfaces count, and one pass after another.
#include <ostream>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace {

using attach_watch = daemon_on_sim;

// The device is there before the daemon starts, and the whole log is compared, so an extra or
// misplaced step fails the test too.
TEST_F(attach_watch, a_pass_stores_the_ids_arms_the_watch_writes_waits_and_connects) {
    sim_attach(0x0781, 0x5567, {storage});
    run_daemon();
    // The watch is armed for the pair, so the IDs were stored before it.
    EXPECT_EQ(sim_log_texts(), (texts{"attach 0781:5567 entry 1", arm_record("0781:5567", 1),
                                      found_sandisk, "sleep 5", connect_run}));
    EXPECT_EQ(vendor_id, 0x0781);
    EXPECT_EQ(product_id, 0x5567);
    const auto found = find_record(found_sandisk);
    const auto connect = find_record(connect_run);
    // Found at 0 and connected at 5: the wait lies between the two.
    EXPECT_EQ(time_of(connect) - time_of(found), 5u);
}

TEST_F(attach_watch, devices_present_at_start_are_handled_before_the_run_loop_waits) {
    sim_attach(0x0781, 0x5567, {storage});
    sim_at(100, [] { sim_attach(0x0951, 0x1666, {storage}); });
    run_daemon();
    const auto first_connect = find_record(connect_run);
    const auto idle = find_record("idle");
    // A missing record is -1, which would pass the less-than check below, so both are asserted
    // first. The later record needs no such check, since -1 is not greater than idle.
    ASSERT_GE(first_connect, 0);
    ASSERT_GE(idle, 0);
    EXPECT_LT(first_connect, idle);
    // The walk of the present devices armed the watch: a later device counts.
    const auto later = find_record(found_kingston);
    EXPECT_GT(later, idle);
    EXPECT_EQ(time_of(later), 100u);
}

// passes equals the number of storage entries in classes; other classes add nothing.
struct interface_case {
    const char *p_name;
    std::vector<std::uint8_t> classes;
    std::size_t passes;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const interface_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class interfaces_of_a_device : public daemon_on_sim,
                               public ::testing::WithParamInterface<interface_case> {};

// The device arrives at 10, after the start, so its interfaces come in as events. Two passes of 5
// seconds end by 20, long before the removal at 1000, which must give one disconnect for each
// pass.
TEST_P(interfaces_of_a_device, only_mass_storage_interfaces_give_a_pass) {
    const std::vector<std::uint8_t> classes = GetParam().classes;
    // classes is captured by value, so the step owns its list when it runs inside run_daemon.
    sim_at(10, [classes] { sim_attach(0x0781, 0x5567, classes); });
    sim_at(1000, [] { sim_remove(1); });
    run_daemon();
    const std::size_t passes = GetParam().passes;
    EXPECT_EQ(count_output(found_sandisk), passes);
    EXPECT_EQ(count_output(connect_run), passes);
    EXPECT_EQ(count_output(removed_write), passes);
    EXPECT_EQ(count_output(disconnect_run), passes);
    // Arming and waiting do not appear in the output, so they are counted in the full log, by
    // exact text.
    std::size_t armed = 0;
    std::size_t waits = 0;
    for (const std::string &text : sim_log_texts()) {
        armed += text == arm_record("0781:5567", 1) ? 1 : 0;
        waits += text == "sleep 5" ? 1 : 0;
    }
    EXPECT_EQ(armed, passes);
    EXPECT_EQ(waits, passes);
}

// The mixed cases show that a storage interface counts wherever it stands in the list. The last
// argument makes p_name the test's suffix, so names must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    classes, interfaces_of_a_device,
    ::testing::Values(interface_case{"none", {}, 0}, interface_case{"keyboard", {keyboard}, 0},
                      interface_case{"hub", {hub}, 0}, interface_case{"storage", {storage}, 1},
                      interface_case{"keyboard_and_storage", {keyboard, storage}, 1},
                      interface_case{"two_storage", {storage, storage}, 2},
                      interface_case{"storage_keyboard_storage", {storage, keyboard, storage}, 2}),
    [](const auto &info) { return std::string(info.param.p_name); });

TEST_F(attach_watch, two_interfaces_are_two_whole_passes_one_after_the_other) {
    sim_attach(0x0781, 0x5567, {storage, storage});
    run_daemon();
    // The second pass repeats all four steps, arming included, so the log holds 1 + 4 + 4 = 9
    // records.
    const texts pass = {arm_record("0781:5567", 1), found_sandisk, "sleep 5", connect_run};
    texts expected = {"attach 0781:5567 entry 1"};
    expected.insert(expected.end(), pass.begin(), pass.end());
    expected.insert(expected.end(), pass.begin(), pass.end());
    EXPECT_EQ(sim_log_texts(), expected);
}

// Both arrive at 10. The first is found at 10 and connected at 15; only then is the second found,
// at 15, and connected at 20.
TEST_F(attach_watch, devices_arriving_together_are_handled_one_after_the_other) {
    sim_at(10, [] {
        sim_attach(0x0781, 0x5567, {storage});
        sim_attach(0x0951, 0x1666, {storage});
    });
    run_daemon();
    EXPECT_EQ(sim_output(), (texts{found_sandisk, connect_run, found_kingston, connect_run}));
    const auto first_connect = find_record(connect_run);
    const auto second_found = find_record(found_kingston);
    EXPECT_EQ(time_of(first_connect), 15u);
    EXPECT_EQ(time_of(second_found), 15u);
    // The search starts at second_found, to skip the first device's connect.
    EXPECT_EQ(time_of(find_record(connect_run, second_found)), 20u);
}

TEST_F(attach_watch, a_device_arriving_during_a_wait_is_handled_after_the_connect) {
    sim_at(10, [] { sim_attach(0x0781, 0x5567, {storage}); });
    sim_at(12, [] { sim_attach(0x0951, 0x1666, {storage}); });
    run_daemon();
    EXPECT_EQ(sim_output(), (texts{found_sandisk, connect_run, found_kingston, connect_run}));
    // It arrived at 12, inside the wait from 10 to 15, and is found only when that wait and the
    // connect are over.
    EXPECT_EQ(time_of(find_record(found_kingston)), 15u);
}

// udev reports a device's interfaces after the device itself.
TEST_F(attach_watch, an_interface_appearing_after_its_device_gives_its_pass_then) {
    // Neither the bare device at 10 nor its keyboard at 20 gives a pass. The storage interfaces at
    // 30 and 40 give one each, and find_record returns the earlier.
    sim_at(10, [] { sim_attach(0x0781, 0x5567, {}); });
    sim_at(20, [] { sim_add_interface(1, keyboard); });
    sim_at(30, [] { sim_add_interface(1, storage); });
    sim_at(40, [] { sim_add_interface(1, storage); });
    run_daemon();
    EXPECT_EQ(sim_output(), (texts{found_sandisk, connect_run, found_sandisk, connect_run}));
    EXPECT_EQ(time_of(find_record(found_sandisk)), 30u);
}

struct id_case {
    std::uint16_t vendor;
    std::uint16_t product;
    const char *p_line;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const id_case &item, std::ostream *p_out) {
    *p_out << std::hex << item.vendor << ':' << item.product;
}

class found_line : public daemon_on_sim, public ::testing::WithParamInterface<id_case> {};

TEST_P(found_line, shows_each_id_as_four_lowercase_hex_digits) {
    sim_attach(GetParam().vendor, GetParam().product, {storage});
    run_daemon();
    // front() on an empty list is undefined, so the test stops here when nothing was written.
    ASSERT_FALSE(sim_output().empty());
    EXPECT_EQ(sim_output().front(), std::string("stderr ") + GetParam().p_line);
}

// The cases cover zero padding (000f), lowercase letters (abcd) and values with the top bit set:
// ffff and 8000 must stay four digits, not grow by sign extension.
INSTANTIATE_TEST_SUITE_P(
    ids, found_line,
    ::testing::Values(id_case{0x0000, 0x0000, "Device found: vendor $0000, product $0000!\n"},
                      id_case{0x0001, 0x000f, "Device found: vendor $0001, product $000f!\n"},
                      id_case{0x00ab, 0x0c0d, "Device found: vendor $00ab, product $0c0d!\n"},
                      id_case{0x0fff, 0x1000, "Device found: vendor $0fff, product $1000!\n"},
                      id_case{0xabcd, 0xef01, "Device found: vendor $abcd, product $ef01!\n"},
                      id_case{0xffff, 0x8000, "Device found: vendor $ffff, product $8000!\n"}));

}  // namespace
