// SPDX-License-Identifier: MIT
#include "bus_fixture.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ostream>

// Keeps one daemon state for the whole test process, runs the daemon's listen loop on it against
// the scripted host, and turns the host's log into texts and times that tests can compare. A test
// starts from a reset host, a state file without records and a blank daemon state. watch_bus
// replaces only the settings, so records carry over from one run to the next until
// forget_recorded_devices clears them.
std::string found_write(std::uint16_t vendor, std::uint16_t product) {
    std::array<char, 64> line{};
    std::snprintf(line.data(), line.size(), "stderr Device found: vendor $%04x, product $%04x!\n",
                  static_cast<unsigned>(vendor), static_cast<unsigned>(product));
    return line.data();
}

std::string found_write(const scripted_device &device) {
    return found_write(device.vendor, device.product);
}

// The device is taken by value, so the shared constants such as sandisk stay unchanged.
scripted_device in_port(scripted_device device, const char *p_port) {
    device.port = p_port;
    return device;
}

daemon_settings test_settings() {
    daemon_settings settings;
    settings.state_path = test_state_path;
    return settings;
}

namespace {

daemon_state the_daemon;

}  // namespace

daemon_state &test_daemon() { return the_daemon; }

int watch_bus(const daemon_settings &settings) {
    the_daemon.settings = settings;
    return listen_for_device_attachment(the_daemon);
}

std::size_t recorded_interface_count() { return recorded_interface_count(the_daemon.records); }

std::size_t recorded_device_count() { return recorded_device_count(the_daemon.records); }

void forget_recorded_devices() { the_daemon = daemon_state{}; }

void DaemonOnBus::SetUp() {
    scripted_reset();
    scripted_write_file(test_state_path, empty_state);
    forget_recorded_devices();
}

void DaemonOnBus::TearDown() {
    forget_recorded_devices();
    scripted_reset();
}

// A failed assertion here leaves only this helper; the calling test goes on.
void DaemonOnBus::run_daemon() { ASSERT_EQ(watch_bus(test_settings()), 1); }

// The result is signed so that -1 can mean "not found"; a start past the end also gives -1.
std::ptrdiff_t DaemonOnBus::find_record(const std::string &text, std::size_t from) {
    const auto &log = scripted_log();
    for (std::size_t index = from; index < log.size(); ++index) {
        if (log[index].text == text) {
            return static_cast<std::ptrdiff_t>(index);
        }
    }
    return -1;
}

// An index past the end throws, and so does a -1 from find_record once it is converted to
// std::size_t.
std::uint64_t DaemonOnBus::time_of(std::size_t index) { return scripted_log().at(index).time; }

std::size_t DaemonOnBus::count_output(const std::string &text) {
    const auto output = scripted_output();
    return static_cast<std::size_t>(std::count(output.begin(), output.end(), text));
}

void PrintTo(const timed_output &item, std::ostream *p_out) {
    *p_out << item.time << ' ' << item.text;
}

std::vector<timed_output> timed_outputs() {
    std::vector<timed_output> outputs;
    for (const scripted_record &item : scripted_log()) {
        if (item.text.starts_with("stderr ") || item.text.starts_with("system ")) {
            outputs.push_back({item.time, item.text});
        }
    }
    return outputs;
}
