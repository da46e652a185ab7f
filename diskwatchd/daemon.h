// SPDX-License-Identifier: MIT
// The daemon's policy: one found line, wait and connect for every
// mass-storage interface that arrives, one removal line and disconnect for
// every one of them that leaves, in the order the bus reports them, with
// its records kept in a file so that a restart repeats nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "state_file.h"
#include "usb_bus.h"

inline constexpr char default_script_path[] = "/usr/bin/storagehook.sh";
inline constexpr std::uint32_t default_connect_delay_seconds = 5;
inline constexpr char removal_line[] = "Device removed!\n";
inline constexpr char setup_failed_line[] = "diskwatchd: cannot watch the USB bus\n";
inline constexpr char fork_failed_line[] = "diskwatchd: cannot start in the background\n";

// What a start of the daemon may be given; the defaults are the daemon
// without arguments.
struct daemon_settings {
    std::string script_path = default_script_path;
    std::uint32_t connect_delay_seconds = default_connect_delay_seconds;
    std::string state_path = default_state_path;
    // 0: the daemon waits for the script as long as it runs.
    std::uint32_t script_timeout_seconds = 0;
    // No fork and no new session, for a service manager; it is told when
    // the daemon is ready and when it stops.
    bool foreground = false;
};

// IDs of the device whose mass-storage interface was found last.
extern std::uint16_t vendor_id;
extern std::uint16_t product_id;

// Opens the bus, takes up the records of the state file, reconciles them
// with the devices present, and then handles every event. 0 when the bus
// cannot be watched, at start or once waiting for it fails, after writing
// one line on standard error; 1 on SIGTERM or SIGINT, or if the bus ever
// closes.
int listen_for_device_attachment(const daemon_settings &settings);
// One pass per mass-storage interface of the event not yet on record.
void device_added(const bus_event &event);
// Puts the interface on record, with what its disconnect will need.
void listen_for_device_removal(const bus_event &event, const std::string &interface_path);
// A removal line and a disconnect for each interface on record that left.
void device_removed(const bus_event &event);

// For the tests, which start the daemon many times in one process: how many
// storage interfaces are on record (those that gave a found line and have
// not been reported gone) and on how many devices, and a clean slate.
std::size_t recorded_interface_count();
std::size_t recorded_device_count();
void forget_recorded_devices();

// What udev makes of a value the device gives (its serial).
std::string udev_identity_form(const std::string &value);

// Descriptors, fork, new session, signals, then the bus: the exit status
// for main.
int start_daemon(const daemon_settings &settings);
