// SPDX-License-Identifier: MIT
// The daemon's policy: one found line, wait and connect for every
// mass-storage interface that arrives, one removal line and disconnect for
// every one of them that leaves, in the order the bus reports them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "usb_bus.h"

inline constexpr char connect_command[] = "/usr/bin/storagehook.sh connect";
inline constexpr char disconnect_command[] = "/usr/bin/storagehook.sh disconnect";
inline constexpr char removal_line[] = "Device removed!\n";
inline constexpr char setup_failed_line[] = "diskwatchd: cannot watch the USB bus\n";
inline constexpr char fork_failed_line[] = "diskwatchd: cannot start in the background\n";
inline constexpr std::uint32_t connect_delay_seconds = 5;

// IDs of the device whose mass-storage interface was found last.
extern std::uint16_t vendor_id;
extern std::uint16_t product_id;

// Opens the bus, handles the devices already present and then every event.
// 0 when the bus cannot be watched, at start or once waiting for it fails,
// after writing one line on standard error; 1 if the bus ever closes.
int listen_for_device_attachment();
// One pass per mass-storage interface of the event not yet on record.
void device_added(const bus_event &event);
// Puts the interface on record, with what its disconnect will need.
void listen_for_device_removal(const bus_event &event, const std::string &interface_path);
// A removal line and a disconnect for each interface on record that left.
void device_removed(const bus_event &event);

// Storage interfaces on record: those that gave a found line and have not
// been reported gone.
std::size_t recorded_interface_count();
std::size_t recorded_device_count();
void forget_recorded_devices();

// Standard descriptors, fork, new session, signals, then the bus: the exit
// status for main.
int start_daemon();
