// SPDX-License-Identifier: MIT
#include "attachments.h"

#include <algorithm>

#include "identity_forms.h"

armed_interface *find_armed(attachment_records &records, const std::string &device_path,
                            const std::string &interface_path) {
    auto device = records.devices_by_path.find(device_path);
    if (device == records.devices_by_path.end()) {
        return nullptr;
    }
    for (armed_interface &armed : device->second.interfaces) {
        if (armed.path == interface_path) {
            return &armed;
        }
    }
    return nullptr;
}

void arm_interface(attachment_records &records, const std::string &device_path,
                   const usb_identity &identity, const std::string &interface_path) {
    auto [device, added] = records.devices_by_path.try_emplace(
        device_path, device_record{identity, udev_identity_form(identity.serial), {}});
    device->second.interfaces.push_back({interface_path, "", false});
}

bool disarm_interface(attachment_records &records, const std::string &device_path,
                      const std::string &interface_path, disarmed_interface *p_gone) {
    auto device = records.devices_by_path.find(device_path);
    if (device == records.devices_by_path.end()) {
        return false;
    }
    std::vector<armed_interface> &interfaces = device->second.interfaces;
    auto armed =
        std::find_if(interfaces.begin(), interfaces.end(),
                     [&](const armed_interface &item) { return item.path == interface_path; });
    if (armed == interfaces.end()) {
        return false;
    }
    *p_gone = {device->second.identity, device->second.serial_short, armed->storage_devices};
    interfaces.erase(armed);
    if (interfaces.empty()) {
        records.devices_by_path.erase(device);
    }
    return true;
}

// The kernel numbers every attachment anew, so a device number other than
// the record's is another device in that port. Serials are compared only
// where both were read from sysfs: udevd's removal events carry its own
// form, and a device may have none.
bool is_other_attachment(const usb_identity &seen, bool read_from_sysfs,
                         const device_record &record) {
    const usb_identity &recorded = record.identity;
    if (seen.devnum != 0 && recorded.devnum != 0 && seen.devnum != recorded.devnum) {
        return true;
    }
    if (!read_from_sysfs) {
        return false;
    }
    return seen.vendor_id != recorded.vendor_id || seen.product_id != recorded.product_id ||
           (!seen.serial.empty() && !recorded.serial.empty() && seen.serial != recorded.serial);
}

// An interface that arrives belongs to the device sysfs holds above it
// now, which the backend reads. One that leaves is gone from sysfs with its
// device: it is about the attachment whose add came last before it in the
// stream.
std::uint32_t attachment_of(const attachment_records &records, const bus_event &event) {
    if (!event.about_interface || event.change == bus_change::added) {
        return event.identity.devnum;
    }
    auto seen = records.devnum_in_stream.find(event.device_path);
    return seen != records.devnum_in_stream.end() ? seen->second : event.identity.devnum;
}

void note_added_in_stream(attachment_records &records, const bus_event &event,
                          std::uint32_t devnum) {
    if (!event.about_interface) {
        records.devnum_in_stream[event.device_path] = devnum;
    }
}

// A device's removal without a number ends whatever add came before it.
void note_removed_in_stream(attachment_records &records, const bus_event &event,
                            std::uint32_t devnum) {
    if (event.about_interface) {
        return;
    }
    auto seen = records.devnum_in_stream.find(event.device_path);
    if (seen != records.devnum_in_stream.end() && (devnum == 0 || seen->second == devnum)) {
        records.devnum_in_stream.erase(seen);
    }
}

std::vector<saved_interface> saved_records(const attachment_records &records) {
    std::vector<saved_interface> saved;
    for (const auto &[path, device] : records.devices_by_path) {
        for (const armed_interface &armed : device.interfaces) {
            if (armed.connected) {
                saved.push_back({path, device.identity, device.serial_short, armed.path,
                                 armed.storage_devices});
            }
        }
    }
    return saved;
}

void take_up_saved(attachment_records &records, const std::vector<saved_interface> &saved) {
    for (const saved_interface &item : saved) {
        auto [device, added] = records.devices_by_path.try_emplace(
            item.device_path, device_record{item.identity, item.serial_short, {}});
        device->second.interfaces.push_back({item.interface_path, item.storage_devices, true});
    }
}

std::size_t recorded_interface_count(const attachment_records &records) {
    std::size_t count = 0;
    for (const auto &[path, device] : records.devices_by_path) {
        count += device.interfaces.size();
    }
    return count;
}

std::size_t recorded_device_count(const attachment_records &records) {
    return records.devices_by_path.size();
}
