// SPDX-License-Identifier: MIT
// The daemon's process: its start (descriptors, fork, session, signals)
// and the loop that hands each event of the bus to the policy.
#pragma once

#include "daemon.h"
#include "daemon_settings.h"

// Opens the bus, takes up the records of the state file, reconciles them
// with the devices present, and then handles every event. 0 when the bus
// cannot be watched, at start or once waiting for it fails, after writing
// one line on standard error; 1 on SIGTERM or SIGINT, or if the bus ever
// closes.
int listen_for_device_attachment(daemon_state &state);

// Descriptors, fork, new session, signals, a look at the script, then the
// bus: the exit status for main.
int start_daemon(const daemon_settings &settings);
