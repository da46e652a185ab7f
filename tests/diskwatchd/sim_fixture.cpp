/*
 * Puts the simulated platform and the daemon's globals back to a blank state around each test, and
 * gives the tests lookups into the simulator's log. After the test body, teardown removes the
 * entries still present, runs the loop once more so that the daemon can react, and only then
 * compares the live objects with what the attach watch accounts for.
 */
#include "sim_fixture.h"

#include <algorithm>

void daemon_on_sim::SetUp() {
    sim_reset();
    vendor_id = 0;
    product_id = 0;
    device_entry_id = 0;
    added_iter = 0;
    remove_notify_port = nullptr;
    removed_iter = 0;
}

void daemon_on_sim::TearDown() {
    for (std::uint32_t entry_id : core_present_entries())
        sim_remove(entry_id);
    run_loop_run();
    // A test that never started the daemon leaves added_iter at 0, so all counts expected below
    // are 0; otherwise one object of each of these kinds stays, 4 in total.
    const bool watching = added_iter != 0;
    const std::uint64_t attach_watch = watching ? 1 : 0;
    EXPECT_EQ(core_live_objects(object_kind::notification_port), attach_watch);
    EXPECT_EQ(core_live_objects(object_kind::run_loop_source), attach_watch);
    EXPECT_EQ(core_live_objects(object_kind::notification_iterator), attach_watch);
    EXPECT_EQ(core_live_objects(object_kind::dictionary), attach_watch);
    // The total also catches a leaked object of a kind not counted above.
    EXPECT_EQ(core_live_objects(), 4 * attach_watch) << "objects not given back";
    EXPECT_EQ(core_object_counts().stale_uses, 0u) << "an object used after it was given back";
    EXPECT_EQ(remove_notify_port, nullptr);
    EXPECT_EQ(removed_iter, 0u);
    sim_reset();
}

void daemon_on_sim::run_daemon() { ASSERT_EQ(listen_for_device_attachment(), 1); }

std::ptrdiff_t daemon_on_sim::find_record(const std::string &text, std::size_t from) {
    const auto &log = sim_log();
    for (std::size_t index = from; index < log.size(); ++index) {
        if (log[index].text == text)
            return static_cast<std::ptrdiff_t>(index);
    }
    return -1;
}

std::uint64_t daemon_on_sim::time_of(std::size_t index) { return sim_log().at(index).time; }

std::size_t daemon_on_sim::count_output(const std::string &text) {
    const auto output = sim_output();
    return static_cast<std::size_t>(std::count(output.begin(), output.end(), text));
}

std::string arm_record(const char *p_pair, std::uint32_t entry_id) {
    return std::string("arm ") + p_pair + " entry " + std::to_string(entry_id);
}
