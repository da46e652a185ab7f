// SPDX-License-Identifier: MIT
// A run of the control script for one device: checked first, started with
// the device's identity in its environment, waited for, and reported.
#pragma once

#include <string>

#include "daemon_settings.h"
#include "process_calls.h"
#include "usb_bus.h"

// The script's argument, and ACTION as udev names the event, for scripts
// written for udev rules.
struct script_request {
    const char *p_argument;
    const char *p_action;
};
inline constexpr script_request connect_request{"connect", "add"};
inline constexpr script_request disconnect_request{"disconnect", "remove"};

// The identity a run is given: what the device's add brought, its serial
// in udev's form, and the block devices below the interface.
struct script_device {
    const usb_identity &identity;
    const std::string &serial_short;
    const std::string &storage_devices;
};

struct script_run {
    // "<script> <argument>" and the device, as the lines name them.
    std::string command;
    std::string device;
    // Refused by the check: nothing was started.
    bool refused = false;
    script_child child;
};

// The script runs as the daemon's user, root as a rule: one that another
// user could have changed is not run, and one line says so. Otherwise it
// is started. From here on the run counts as begun, refused or not, so
// that every connect still gets its disconnect.
script_run start_control_script(const daemon_settings &settings, const script_request &request,
                                const script_device &device);
// Waits for a started run to end and reports how it went.
void finish_control_script(const daemon_settings &settings, const script_run &run);

// One line when the script would be refused now, so that it shows before
// the first device arrives; each run is checked again.
void warn_of_unusable_script(const daemon_settings &settings);
