// SPDX-License-Identifier: MIT
// Which uevents the daemon listens to: udevd's processed ones where udevd
// runs, the kernel's own where it does not (a container, say), and whether
// the udevd that answers is still the one that answered before.
#pragma once

#include <cstdint>

inline constexpr char udevd_control_path[] = "/run/udev/control";

// Who answers on udevd's control socket. A udevd that restarts binds a new
// socket, or listens from a new process; either tells it from the one
// before, however short the gap between them was.
struct udevd_presence {
    bool answers = false;
    std::uint64_t socket_device = 0;
    std::uint64_t socket_inode = 0;
    // 0 when it could not be told (a full backlog).
    std::int32_t pid = 0;
};

udevd_presence look_for_udevd(const char *p_control_path);

// Both answer and are the same udevd: the same socket, listened on by the
// same process where both looks could tell it.
bool is_same_udevd(const udevd_presence &before, const udevd_presence &now);

// true when something accepts a connection on udevd's control socket at
// that path. A file left behind by a udevd that died does not.
bool udevd_answers(const char *p_control_path);

// "udev" or "kernel", the netlink source names of libudev.
const char *uevent_source_name(const char *p_control_path);
