// SPDX-License-Identifier: MIT
// Waiting for the control script, with an end to how long.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "process_calls.h"

// Waits for the child, which leads a process group of its own, and reaps
// it. With a timeout (seconds, 0 for none) the group gets SIGTERM once the
// time is over and SIGKILL if the child is still there `kill_grace_seconds`
// later. Signals that interrupt the wait do not shorten it. The child's
// wait status goes to `p_status`.
script_overrun wait_for_child(pid_t child, std::uint32_t timeout_seconds,
                              std::uint32_t kill_grace_seconds, int *p_status);
