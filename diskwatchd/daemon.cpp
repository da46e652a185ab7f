// SPDX-License-Identifier: MIT
// What the daemon decides, in the order it decides it: what a start takes
// up, what an add and a removal do, and what a re-read after lost events
// makes of the records. The lines, the identity's forms, the script's runs
// and the records themselves are each in a file of their own.
#include "daemon.h"

#include <algorithm>

#include "control_script.h"
#include "identity_forms.h"
#include "messages.h"
#include "process_calls.h"
#include "state_file.h"

namespace {

void run_storage_pass(daemon_state &state, const bus_event &event,
                      const std::string &interface_path);
void report_device_gone(daemon_state &state, const std::string &device_path);
void report_interface_gone(daemon_state &state, const std::string &device_path,
                           const std::string &interface_path);
void save_records(const daemon_state &state);
void note_stop_after_script(daemon_state &state);

}  // namespace

// ---- a start ------------------------------------------------------------

// Records that cannot be read are no reason to stop: the daemon then starts
// as after a reboot. None at all is what every start after a reboot finds,
// and is nothing to report.
void take_up_records(daemon_state &state) {
    std::string text;
    std::string reason;
    std::vector<saved_interface> saved;
    const state_read read =
        process_read_state_file(state.settings.state_path, most_state_file_bytes, &text, &reason);
    if (read == state_read::whole && parsed_state(text, &saved, &reason)) {
        take_up_saved(state.records, saved);
    } else if (read != state_read::missing) {
        report_unread_state_file(state.settings.state_path, reason);
    }
}

// ---- an add ---------------------------------------------------------------

// An add whose device number is no longer the one at its path came and
// went while the daemon was busy. One for a recorded path that shows
// another device is a new device in that port: the old one left unseen.
// An interface already on record is not news: the enumeration, a device's
// event and its interface's event may all name it; one that is gone by the
// time its turn comes is skipped.
void device_added(daemon_state &state, const bus_event &event) {
    const std::uint32_t devnum = attachment_of(state.records, event);
    note_added_in_stream(state.records, event, devnum);
    if (state.stopping || (devnum != 0 && read_device_number(event.device_path) != devnum)) {
        return;
    }
    bus_event attachment = event;
    attachment.identity.devnum = devnum;
    auto device = state.records.devices_by_path.find(event.device_path);
    if (device != state.records.devices_by_path.end() &&
        is_other_attachment(attachment.identity, true, device->second)) {
        report_device_gone(state, event.device_path);
    }
    for (const std::string &interface_path : event.interface_paths) {
        std::vector<std::string> nodes;
        if (state.stopping ||
            find_armed(state.records, event.device_path, interface_path) != nullptr ||
            !read_storage_interface(interface_path, &nodes)) {
            continue;
        }
        run_storage_pass(state, attachment, interface_path);
    }
}

namespace {

// The wait is whole seconds; the block devices are read after it, when the
// disk has usually appeared. A stop during the wait ends the pass before
// its connect. The interface goes into the file once its connect has
// started, and not before: a crash or a stop before the start leaves it
// out, so the next start connects it, and a crash after the start may
// connect it once more. At least once, never lost.
void run_storage_pass(daemon_state &state, const bus_event &event,
                      const std::string &interface_path) {
    state.vendor_id = event.identity.vendor_id;
    state.product_id = event.identity.product_id;
    listen_for_device_removal(state, event, interface_path);
    write_found_line(state.vendor_id, state.product_id);
    if (!process_sleep(state.settings.connect_delay_seconds)) {
        state.stopping = true;
        return;
    }
    std::vector<std::string> nodes;
    read_storage_interface(interface_path, &nodes);
    armed_interface *p_armed = find_armed(state.records, event.device_path, interface_path);
    if (p_armed == nullptr) {
        return;
    }
    p_armed->storage_devices = joined_nodes(nodes);
    const device_record &device = state.records.devices_by_path.at(event.device_path);
    const script_run run =
        start_control_script(state.settings, connect_request,
                             {device.identity, device.serial_short, p_armed->storage_devices});
    p_armed->connected = true;
    save_records(state);
    finish_control_script(state.settings, run);
    note_stop_after_script(state);
}

}  // namespace

void listen_for_device_removal(daemon_state &state, const bus_event &event,
                               const std::string &interface_path) {
    arm_interface(state.records, event.device_path, event.identity, interface_path);
}

// ---- a removal --------------------------------------------------------------

// A removal ends only its own attachment's record. Its event no longer
// has the device's sysfs to read, so only the device number tells.
void device_removed(daemon_state &state, const bus_event &event) {
    const std::uint32_t devnum = attachment_of(state.records, event);
    note_removed_in_stream(state.records, event, devnum);
    auto device = state.records.devices_by_path.find(event.device_path);
    if (state.stopping || device == state.records.devices_by_path.end()) {
        return;
    }
    usb_identity seen = event.identity;
    seen.devnum = devnum;
    if (is_other_attachment(seen, false, device->second)) {
        return;
    }
    if (event.interface_paths.empty()) {
        report_device_gone(state, event.device_path);
        return;
    }
    for (const std::string &interface_path : event.interface_paths) {
        if (!state.stopping) {
            report_interface_gone(state, event.device_path, interface_path);
        }
    }
}

namespace {

// One interface at a time, so that a stop leaves those not yet
// disconnected on record.
void report_device_gone(daemon_state &state, const std::string &device_path) {
    for (;;) {
        auto device = state.records.devices_by_path.find(device_path);
        if (state.stopping || device == state.records.devices_by_path.end()) {
            return;
        }
        if (device->second.interfaces.empty()) {
            state.records.devices_by_path.erase(device);
            return;
        }
        report_interface_gone(state, device_path, device->second.interfaces.front().path);
    }
}

// The interface leaves the record before its disconnect runs and the file
// follows after it, so that a stop in between repeats no disconnect but a
// crash may. The disconnect gets what the connect got.
void report_interface_gone(daemon_state &state, const std::string &device_path,
                           const std::string &interface_path) {
    disarmed_interface gone;
    if (!disarm_interface(state.records, device_path, interface_path, &gone)) {
        return;
    }
    write_removal_line();
    const script_run run =
        start_control_script(state.settings, disconnect_request,
                             {gone.identity, gone.serial_short, gone.storage_devices});
    finish_control_script(state.settings, run);
    note_stop_after_script(state);
    save_records(state);
}

}  // namespace

// ---- a re-read after lost events ---------------------------------------------

namespace {

const bus_event *find_present(const std::vector<bus_event> &present, const std::string &path) {
    for (const bus_event &event : present) {
        if (event.device_path == path) {
            return &event;
        }
    }
    return nullptr;
}

}  // namespace

// The record is made to match the bus: what left is reported gone first,
// since it left before anything took its place, and then what is there
// but not on record is found. Adds and removals read later that this
// already covered find nothing to do.
void reconcile_with(daemon_state &state, const std::vector<bus_event> &present) {
    std::vector<std::string> recorded_paths;
    for (const auto &[path, device] : state.records.devices_by_path) {
        recorded_paths.push_back(path);
    }
    for (const std::string &path : recorded_paths) {
        auto device = state.records.devices_by_path.find(path);
        const bus_event *p_now = find_present(present, path);
        if (device == state.records.devices_by_path.end()) {
            continue;
        }
        if (p_now == nullptr || is_other_attachment(p_now->identity, true, device->second)) {
            report_device_gone(state, path);
            continue;
        }
        std::vector<std::string> armed_paths;
        for (const armed_interface &armed : device->second.interfaces) {
            armed_paths.push_back(armed.path);
        }
        for (const std::string &interface_path : armed_paths) {
            const auto &still = p_now->interface_paths;
            if (std::find(still.begin(), still.end(), interface_path) == still.end()) {
                report_interface_gone(state, path, interface_path);
            }
        }
    }
    state.records.devnum_in_stream.clear();
    for (const bus_event &event : present) {
        state.records.devnum_in_stream[event.device_path] = event.identity.devnum;
    }
    for (const bus_event &event : present) {
        device_added(state, event);
    }
}

namespace {

void save_records(const daemon_state &state) {
    const std::string failure = process_replace_file(state.settings.state_path,
                                                     formatted_state(saved_records(state.records)));
    if (!failure.empty()) {
        report_unwritten_state_file(state.settings.state_path, failure);
    }
}

void note_stop_after_script(daemon_state &state) {
    if (process_stop_requested()) {
        state.stopping = true;
    }
}

}  // namespace
