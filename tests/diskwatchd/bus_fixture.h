// SPDX-License-Identifier: MIT
// A fresh scripted bus and fresh daemon records for every test, the devices
// the tests plug, and the lines and commands they expect.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon.h"
#include "event_loop.h"
#include "scripted_host.h"

inline constexpr std::uint8_t storage = 8;
inline constexpr std::uint8_t keyboard_class = 3;
inline constexpr std::uint8_t hub_class = 9;

inline const std::string connect_command = "/usr/bin/storagehook.sh connect";
inline const std::string disconnect_command = "/usr/bin/storagehook.sh disconnect";
inline const std::string connect_run = "system /usr/bin/storagehook.sh connect";
inline const std::string disconnect_run = "system /usr/bin/storagehook.sh disconnect";
inline const std::string removed_write = "stderr Device removed!\n";
inline const std::string watch_failed_write = "stderr diskwatchd: cannot watch the USB bus\n";

inline const scripted_device sandisk{"1-1", 0x0781, 0x5567, {storage}, "4C530001"};
inline const scripted_device kingston{"1-2", 0x0951, 0x1666, {storage}, "001A4D5F"};
inline const scripted_device keyboard{"1-3", 0x046d, 0xc31c, {keyboard_class}, ""};
inline const scripted_device card_reader{"1-4", 0x0930, 0x6545, {storage}, ""};

using texts = std::vector<std::string>;

// "stderr Device found: vendor $vvvv, product $pppp!\n"
std::string found_write(std::uint16_t vendor, std::uint16_t product);
std::string found_write(const scripted_device &device);
// The same device in another port, with another serial or product.
scripted_device in_port(scripted_device device, const char *p_port);

// The daemon's settings in the tests: its state file lives in the scripted
// bus's memory, where every test starts with one that holds no record.
inline const std::string test_state_path = "/run/diskwatchd-test/state";
inline const std::string empty_state = "diskwatchd state 1\n";
daemon_settings test_settings();

// The daemon the tests run on the scripted bus: its state outlives a run,
// so that cues can look at it while the daemon runs and a second start can
// follow a first.
daemon_state &test_daemon();
// Runs it with those settings: listen_for_device_attachment's result.
int watch_bus(const daemon_settings &settings);
// How many storage interfaces are on record (those that gave a found line
// and have not been reported gone) and on how many devices, and a clean
// slate, as a new process has it.
std::size_t recorded_interface_count();
std::size_t recorded_device_count();
void forget_recorded_devices();

class DaemonOnBus : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the daemon until the script has nothing more to play.
    void run_daemon();
    // Index of the first record with the text, from `from` on; -1 if none.
    static std::ptrdiff_t find_record(const std::string &text, std::size_t from = 0);
    static std::uint64_t time_of(std::size_t index);
    static std::size_t count_output(const std::string &text);
};

// A line or command with the fake time it came at.
struct timed_output {
    std::uint64_t time;
    std::string text;
    friend bool operator==(const timed_output &, const timed_output &) = default;
};
void PrintTo(const timed_output &item, std::ostream *p_out);
std::vector<timed_output> timed_outputs();
