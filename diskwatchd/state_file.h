// SPDX-License-Identifier: MIT
// The daemon's records as a file, so that a stop and a start (a package
// upgrade, a restart after a failure) neither repeat a connect nor lose a
// disconnect. Only a reboot, which empties /run, clears them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "process_calls.h"

inline constexpr char default_state_path[] = "/run/diskwatchd/state";

// One storage interface whose connect has started.
struct saved_interface {
    std::string device_path;
    std::uint32_t devnum = 0;
    std::string serial;
    std::string interface_path;
    script_environment environment;
};

// false, with `*p_saved` empty and the reason, for text that is not a
// whole state file.
bool parsed_state(const std::string &text, std::vector<saved_interface> *p_saved,
                  std::string *p_reason);
std::string formatted_state(const std::vector<saved_interface> &saved);
