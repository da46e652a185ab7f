// SPDX-License-Identifier: MIT
// Which uevents the daemon listens to: udevd's processed ones where udevd
// runs, the kernel's own where it does not (a container, say).
#pragma once

inline constexpr char udevd_control_path[] = "/run/udev/control";

// true when something accepts a connection on udevd's control socket at
// that path. A file left behind by a udevd that died does not.
bool udevd_answers(const char *p_control_path);

// "udev" or "kernel", the netlink source names of libudev.
const char *uevent_source_name(const char *p_control_path);
