// SPDX-License-Identifier: MIT
// The daemon's policy: one found line, wait and connect for every
// mass-storage interface that arrives, one removal line and disconnect for
// every one of them that leaves, in the order the bus reports them, with
// its records kept in a file so that a restart repeats nothing.
//
// Every step is handed the one state of the daemon.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "attachments.h"
#include "daemon_settings.h"
#include "usb_bus.h"

struct daemon_state {
    daemon_settings settings;
    // IDs of the device whose mass-storage interface was found last.
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    attachment_records records;
    // SIGTERM or SIGINT came: no further script is started.
    bool stopping = false;
};

// At start: the records of the state file, or none when it is missing,
// unsafe or damaged (one line then).
void take_up_records(daemon_state &state);
// One pass per mass-storage interface of the event not yet on record.
void device_added(daemon_state &state, const bus_event &event);
// Puts the interface on record, with what its disconnect will need.
void listen_for_device_removal(daemon_state &state, const bus_event &event,
                               const std::string &interface_path);
// A removal line and a disconnect for each interface on record that left.
void device_removed(daemon_state &state, const bus_event &event);
// After lost events: the records made to match what the bus holds now.
void reconcile_with(daemon_state &state, const std::vector<bus_event> &present);
