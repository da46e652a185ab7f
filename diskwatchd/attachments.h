// SPDX-License-Identifier: MIT
// What the daemon has on record: each attachment (a port's device path and
// the device number the kernel gave the device plugged in there) with the
// storage interfaces that gave a found line, and which attachment the
// events in the stream are about.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "state_file.h"
#include "usb_bus.h"

struct armed_interface {
    std::string path;
    // The block device nodes below it when its connect started.
    std::string storage_devices;
    // Its connect has started: only then is it in the state file.
    bool connected = false;
};

struct device_record {
    // As its add gave it; its disconnects get it, since sysfs is gone by
    // then.
    usb_identity identity;
    std::string serial_short;
    std::vector<armed_interface> interfaces;
};

struct attachment_records {
    // Keyed by sysfs path: twins with the same IDs sit in different ports.
    std::map<std::string, device_record> devices_by_path;
    // The device number of the latest add in the stream for each device
    // path: the attachment that the interface events after it are about.
    std::map<std::string, std::uint32_t> devnum_in_stream;
};

// What a disconnect is given: what its connect was given.
struct disarmed_interface {
    usb_identity identity;
    std::string serial_short;
    std::string storage_devices;
};

armed_interface *find_armed(attachment_records &records, const std::string &device_path,
                            const std::string &interface_path);

// Puts the interface on record under its device, which is recorded with
// that identity when it is not yet.
void arm_interface(attachment_records &records, const std::string &device_path,
                   const usb_identity &identity, const std::string &interface_path);

// Takes the interface off record, and its device with it when it was the
// last: false when it was not on record.
bool disarm_interface(attachment_records &records, const std::string &device_path,
                      const std::string &interface_path, disarmed_interface *p_gone);

// Whether what the bus shows at a recorded path is another device than the
// record's: another device number, or, where it was read from sysfs,
// another vendor, product or serial.
bool is_other_attachment(const usb_identity &seen, bool read_from_sysfs,
                         const device_record &record);

// The device number the event is about, and the stream's note of it.
std::uint32_t attachment_of(const attachment_records &records, const bus_event &event);
void note_added_in_stream(attachment_records &records, const bus_event &event,
                          std::uint32_t devnum);
void note_removed_in_stream(attachment_records &records, const bus_event &event,
                            std::uint32_t devnum);

// The interfaces whose connect has started, for the state file, and the
// records such a file holds.
std::vector<saved_interface> saved_records(const attachment_records &records);
void take_up_saved(attachment_records &records, const std::vector<saved_interface> &saved);

std::size_t recorded_interface_count(const attachment_records &records);
std::size_t recorded_device_count(const attachment_records &records);
