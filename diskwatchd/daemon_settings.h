// SPDX-License-Identifier: MIT
// What a start of the daemon may be given; the defaults are the daemon
// without arguments.
#pragma once

#include <cstdint>
#include <string>

inline constexpr char default_script_path[] = "/usr/bin/storagehook.sh";
inline constexpr std::uint32_t default_connect_delay_seconds = 5;
inline constexpr char default_state_path[] = "/run/diskwatchd/state";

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
