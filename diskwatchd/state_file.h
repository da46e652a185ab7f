// SPDX-License-Identifier: MIT
// The daemon's records as a file, so that a stop and a start (a package
// upgrade, a restart after a failure) neither repeat a connect nor lose a
// disconnect. Only a reboot, which empties /run, clears them.
//
// The file is read as carefully as the control script is checked: values
// from it reach the environment of scripts that run as root, so a record
// holds only the names the daemon writes, each value in the form it writes
// it, and anything else makes the whole file damaged.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "usb_bus.h"

// A record is a few hundred bytes; a file above this is no file of ours.
inline constexpr std::size_t most_state_file_bytes = std::size_t{1} << 20;

// One storage interface whose connect has started, with what its
// disconnect will be given.
struct saved_interface {
    std::string device_path;
    usb_identity identity;
    // udev's form of the serial, as the connect got it.
    std::string serial_short;
    std::string interface_path;
    std::string storage_devices;
    friend bool operator==(const saved_interface &, const saved_interface &) = default;
};

// false, with `*p_saved` empty and the reason, for text that is not a
// whole state file of this daemon.
bool parsed_state(const std::string &text, std::vector<saved_interface> *p_saved,
                  std::string *p_reason);
std::string formatted_state(const std::vector<saved_interface> &saved);
