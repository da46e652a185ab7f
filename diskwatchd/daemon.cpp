// SPDX-License-Identifier: MIT
#include "daemon.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "process_calls.h"

std::uint16_t vendor_id = 0;
std::uint16_t product_id = 0;

namespace {

// The names udev gives a RUN+= handler, so that scripts written for udev
// rules work unchanged.
constexpr char vendor_variable[] = "ID_VENDOR_ID";
constexpr char model_variable[] = "ID_MODEL_ID";
constexpr char serial_variable[] = "ID_SERIAL_SHORT";
constexpr char devpath_variable[] = "DEVPATH";
constexpr char devname_variable[] = "DEVNAME";
constexpr char busnum_variable[] = "BUSNUM";
constexpr char devnum_variable[] = "DEVNUM";
constexpr char storage_devices_variable[] = "STORAGE_DEVICES";

// A storage interface that gave a found line, with the environment of its
// connect: its disconnect gets the same, since sysfs is gone by then.
struct armed_interface {
    std::string path;
    script_environment environment;
};

struct device_record {
    std::uint32_t devnum;
    std::vector<armed_interface> interfaces;
};

// Keyed by sysfs path: twins with the same IDs sit in different ports.
std::map<std::string, device_record> devices_by_path;

void write_text(const char *p_text) { process_write_standard_error(p_text, std::strlen(p_text)); }

void write_found_line() {
    std::array<char, 64> line{};
    const int sz_line =
        std::snprintf(line.data(), line.size(), "Device found: vendor $%04x, product $%04x!\n",
                      static_cast<unsigned>(vendor_id), static_cast<unsigned>(product_id));
    if (sz_line > 0) {
        process_write_standard_error(line.data(), static_cast<std::size_t>(sz_line));
    }
}

bool is_safe_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == ':' || c == '/';
}

// What the device says reaches the script only in its environment, and
// never with a character a shell or a path could make more of.
std::string sanitised(const std::string &value) {
    std::string safe = value;
    std::replace_if(
        safe.begin(), safe.end(), [](char c) { return !is_safe_character(c); }, '_');
    return safe;
}

std::string formatted(const char *p_format, unsigned value) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), p_format, value);
    return text.data();
}

// udev writes bus and device numbers with three digits.
std::string device_number(std::uint32_t value) {
    return value == 0 ? std::string() : formatted("%03u", value);
}

std::string joined_nodes(const std::vector<std::string> &nodes) {
    std::string joined;
    for (const std::string &node : nodes) {
        if (!joined.empty()) {
            joined += ' ';
        }
        joined += sanitised(node);
    }
    return joined;
}

script_environment identity_environment(const usb_identity &identity) {
    return {{vendor_variable, formatted("%04x", vendor_id)},
            {model_variable, formatted("%04x", product_id)},
            {serial_variable, sanitised(identity.serial)},
            {devpath_variable, sanitised(identity.devpath)},
            {devname_variable, sanitised(identity.devname)},
            {busnum_variable, device_number(identity.busnum)},
            {devnum_variable, device_number(identity.devnum)},
            {storage_devices_variable, ""}};
}

armed_interface *find_armed(const std::string &device_path, const std::string &interface_path) {
    auto device = devices_by_path.find(device_path);
    if (device == devices_by_path.end()) {
        return nullptr;
    }
    for (armed_interface &armed : device->second.interfaces) {
        if (armed.path == interface_path) {
            return &armed;
        }
    }
    return nullptr;
}

void report_removal(const armed_interface &armed) {
    write_text(removal_line);
    process_run_script(disconnect_command, armed.environment);
}

void report_device_gone(std::map<std::string, device_record>::iterator device) {
    const device_record record = std::move(device->second);
    devices_by_path.erase(device);
    for (const armed_interface &armed : record.interfaces) {
        report_removal(armed);
    }
}

void report_interface_gone(std::map<std::string, device_record>::iterator device,
                           const std::string &interface_path) {
    std::vector<armed_interface> &interfaces = device->second.interfaces;
    auto armed =
        std::find_if(interfaces.begin(), interfaces.end(),
                     [&](const armed_interface &item) { return item.path == interface_path; });
    if (armed == interfaces.end()) {
        return;
    }
    const armed_interface gone = std::move(*armed);
    interfaces.erase(armed);
    if (interfaces.empty()) {
        devices_by_path.erase(device);
    }
    report_removal(gone);
}

// The kernel numbers every attachment anew; a removal that names another
// number than the record's is about a device that was in that port before.
bool is_other_attachment(std::uint32_t event_devnum, const device_record &record) {
    return event_devnum != 0 && record.devnum != 0 && event_devnum != record.devnum;
}

// The wait is five whole seconds; the block devices are read after it,
// when the disk has usually appeared.
void run_storage_pass(const bus_event &event, const std::string &interface_path) {
    vendor_id = event.vendor_id;
    product_id = event.product_id;
    listen_for_device_removal(event, interface_path);
    write_found_line();
    process_sleep(connect_delay_seconds);
    std::vector<std::string> nodes;
    read_storage_interface(interface_path, &nodes);
    armed_interface *p_armed = find_armed(event.device_path, interface_path);
    if (p_armed == nullptr) {
        return;
    }
    for (script_variable &variable : p_armed->environment) {
        if (std::strcmp(variable.p_name, storage_devices_variable) == 0) {
            variable.value = joined_nodes(nodes);
        }
    }
    const script_environment environment = p_armed->environment;
    process_run_script(connect_command, environment);
}

const bus_event *find_present(const std::vector<bus_event> &present, const std::string &path) {
    for (const bus_event &event : present) {
        if (event.device_path == path) {
            return &event;
        }
    }
    return nullptr;
}

// After lost events the record is made to match the bus: what left is
// reported gone first, since it left before anything took its place, and
// then what is there but not on record is found. Adds and removals read
// later that the re-read already covered find nothing to do.
bool reconcile_with_bus() {
    std::vector<bus_event> present;
    if (!read_present_devices(&present)) {
        return false;
    }
    std::vector<std::string> recorded_paths;
    for (const auto &[path, record] : devices_by_path) {
        recorded_paths.push_back(path);
    }
    for (const std::string &path : recorded_paths) {
        auto device = devices_by_path.find(path);
        const bus_event *p_now = find_present(present, path);
        if (p_now == nullptr || is_other_attachment(p_now->identity.devnum, device->second)) {
            report_device_gone(device);
            continue;
        }
        std::vector<std::string> armed_paths;
        for (const armed_interface &armed : device->second.interfaces) {
            armed_paths.push_back(armed.path);
        }
        for (const std::string &interface_path : armed_paths) {
            const auto &still = p_now->interface_paths;
            if (std::find(still.begin(), still.end(), interface_path) == still.end()) {
                report_interface_gone(devices_by_path.find(path), interface_path);
            }
        }
    }
    for (const bus_event &event : present) {
        device_added(event);
    }
    return true;
}

void handle_event(const bus_event &event) {
    if (event.change == bus_change::added) {
        device_added(event);
    } else {
        device_removed(event);
    }
}

}  // namespace

// An interface already on record is not news: the enumeration, a device's
// event and its interface's event may all name it. One that is gone by the
// time its turn comes came and went while the daemon was busy.
void device_added(const bus_event &event) {
    for (const std::string &interface_path : event.interface_paths) {
        std::vector<std::string> nodes;
        if (find_armed(event.device_path, interface_path) != nullptr ||
            !read_storage_interface(interface_path, &nodes)) {
            continue;
        }
        run_storage_pass(event, interface_path);
    }
}

void listen_for_device_removal(const bus_event &event, const std::string &interface_path) {
    auto [device, added] =
        devices_by_path.try_emplace(event.device_path, device_record{event.identity.devnum, {}});
    device->second.interfaces.push_back({interface_path, identity_environment(event.identity)});
}

void device_removed(const bus_event &event) {
    auto device = devices_by_path.find(event.device_path);
    if (device == devices_by_path.end() ||
        is_other_attachment(event.identity.devnum, device->second)) {
        return;
    }
    if (event.interface_paths.empty()) {
        report_device_gone(device);
        return;
    }
    for (const std::string &interface_path : event.interface_paths) {
        device = devices_by_path.find(event.device_path);
        if (device != devices_by_path.end()) {
            report_interface_gone(device, interface_path);
        }
    }
}

// A bus that can no longer be waited on is a failure its service manager
// must see: the daemon is meant to watch until it is killed. After lost
// events the bus is re-read only once what is still queued has been
// handled, so that nothing older than the re-read is read after it.
int listen_for_device_attachment() {
    std::vector<bus_event> present;
    if (!open_usb_bus(&present)) {
        write_text(setup_failed_line);
        return 0;
    }
    for (const bus_event &event : present) {
        device_added(event);
    }
    bool reconcile_pending = false;
    for (;;) {
        bus_event event;
        switch (wait_for_bus_event(&event, !reconcile_pending)) {
            case bus_wait::event:
                handle_event(event);
                break;
            case bus_wait::lost_events:
                reconcile_pending = true;
                break;
            case bus_wait::nothing_waiting:
                reconcile_pending = false;
                if (!reconcile_with_bus()) {
                    close_usb_bus();
                    write_text(setup_failed_line);
                    return 0;
                }
                break;
            case bus_wait::closed:
                close_usb_bus();
                return 1;
            case bus_wait::failed:
                close_usb_bus();
                write_text(setup_failed_line);
                return 0;
        }
    }
}

std::size_t recorded_interface_count() {
    std::size_t count = 0;
    for (const auto &[path, record] : devices_by_path) {
        count += record.interfaces.size();
    }
    return count;
}

std::size_t recorded_device_count() { return devices_by_path.size(); }

void forget_recorded_devices() { devices_by_path.clear(); }

// The starter gets its status at once; the daemon goes on in a session of
// its own with the standard streams it was given, none of them left closed.
int start_daemon() {
    process_open_standard_descriptors();
    const std::int32_t pid = process_fork();
    if (pid < 0) {
        write_text(fork_failed_line);
        return 1;
    }
    if (pid > 0) {
        return 0;
    }
    process_setsid();
    process_ignore_stray_signals();
    return listen_for_device_attachment() != 0 ? 0 : 1;
}
