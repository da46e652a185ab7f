// SPDX-License-Identifier: MIT
// The bus as udev sees it: the devices present, read through libudev's
// enumeration, and the events of a libudev monitor, in the order the socket
// holds them.
#include <libudev.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "event_source.h"
#include "uevent_numbers.h"
#include "usb_bus.h"

namespace {

// As large as the process may have it: above net.core.rmem_max only with
// CAP_NET_ADMIN. A smaller one only overruns sooner, which is recovered.
constexpr int receive_buffer_bytes = 128 * 1024 * 1024;
constexpr char usb_subsystem[] = "usb";
constexpr char block_subsystem[] = "block";
constexpr char usb_device_type[] = "usb_device";
constexpr char usb_interface_type[] = "usb_interface";

// How often the daemon looks again who answers on udevd's control socket,
// however busy the monitor is.
constexpr std::int64_t source_check_ms = 3000;

udev *p_udev = nullptr;
udev_monitor *p_monitor = nullptr;
// "udev" or "kernel": whose events the monitor follows.
const char *p_source = nullptr;
// Who answered at the last look, and when the next look is due.
udevd_presence udevd_seen;
std::int64_t next_source_check_ms = 0;

std::int64_t monotonic_milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct device_unref {
    void operator()(udev_device *p_device) const { udev_device_unref(p_device); }
};
struct enumerate_unref {
    void operator()(udev_enumerate *p_enumerate) const { udev_enumerate_unref(p_enumerate); }
};
using device_ptr = std::unique_ptr<udev_device, device_unref>;
using enumerate_ptr = std::unique_ptr<udev_enumerate, enumerate_unref>;

// An attribute from sysfs where it is still there, else the property of
// the same meaning that the event itself carries.
bool read_number(udev_device *p_device, const char *p_attribute, const char *p_property, int base,
                 std::uint32_t limit, std::uint32_t *p_value) {
    return parse_number(udev_device_get_sysattr_value(p_device, p_attribute), base, limit,
                        p_value) ||
           parse_number(udev_device_get_property_value(p_device, p_property), base, limit, p_value);
}

// PRODUCT is still there in a removal event, when the attributes are gone.
bool read_device_ids(udev_device *p_device, usb_identity *p_identity) {
    std::uint32_t vendor = 0;
    std::uint32_t product = 0;
    const bool from_attributes =
        parse_number(udev_device_get_sysattr_value(p_device, "idVendor"), 16, 0xFFFF, &vendor) &&
        parse_number(udev_device_get_sysattr_value(p_device, "idProduct"), 16, 0xFFFF, &product);
    if (!from_attributes &&
        !ids_from_product_property(udev_device_get_property_value(p_device, "PRODUCT"), &vendor,
                                   &product)) {
        return false;
    }
    p_identity->vendor_id = static_cast<std::uint16_t>(vendor);
    p_identity->product_id = static_cast<std::uint16_t>(product);
    return true;
}

std::string text_or_empty(const char *p_text) { return p_text != nullptr ? p_text : ""; }

std::string text_without_newline(const char *p_text) {
    std::string text = text_or_empty(p_text);
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// The node is named by its numbers whatever udevd made of it.
usb_identity read_identity(udev_device *p_device) {
    usb_identity identity;
    identity.serial = text_without_newline(udev_device_get_sysattr_value(p_device, "serial"));
    if (identity.serial.empty()) {
        identity.serial =
            text_or_empty(udev_device_get_property_value(p_device, "ID_SERIAL_SHORT"));
    }
    identity.devpath = text_or_empty(udev_device_get_devpath(p_device));
    read_number(p_device, "busnum", "BUSNUM", 10, 0xFFFF, &identity.busnum);
    // An event's own number, not that of whatever sysfs holds at its path
    // by now: that may be the next device in the same port.
    if (!parse_number(udev_device_get_property_value(p_device, "DEVNUM"), 10, 0xFFFF,
                      &identity.devnum)) {
        parse_number(udev_device_get_sysattr_value(p_device, "devnum"), 10, 0xFFFF,
                     &identity.devnum);
    }
    if (identity.busnum != 0 && identity.devnum != 0) {
        std::array<char, 48> node{};
        std::snprintf(node.data(), node.size(), "/dev/bus/usb/%03u/%03u",
                      static_cast<unsigned>(identity.busnum),
                      static_cast<unsigned>(identity.devnum));
        identity.devname = node.data();
    } else {
        identity.devname = text_or_empty(udev_device_get_devnode(p_device));
    }
    return identity;
}

// The class from the attribute (hex) while sysfs has it, else from the
// event's INTERFACE (decimal).
bool is_storage_interface(udev_device *p_interface) {
    std::uint32_t interface_class = 0;
    const bool known =
        parse_number(udev_device_get_sysattr_value(p_interface, "bInterfaceClass"), 16, 0xFF,
                     &interface_class) ||
        class_from_interface_property(udev_device_get_property_value(p_interface, "INTERFACE"),
                                      &interface_class);
    return known && is_watched_interface(interface_class);
}

bool has_type(udev_device *p_device, const char *p_type) {
    const char *p_devtype = udev_device_get_devtype(p_device);
    return p_devtype != nullptr && std::strcmp(p_devtype, p_type) == 0;
}

// An interface's directory sits in its device's, even once both are gone.
std::string parent_path(const std::string &path) { return path.substr(0, path.rfind('/')); }

template <typename visit_fn>
bool for_each_below(const char *p_subsystem, udev_device *p_parent, visit_fn visit) {
    enumerate_ptr p_enumerate(udev_enumerate_new(p_udev));
    if (p_enumerate == nullptr ||
        udev_enumerate_add_match_subsystem(p_enumerate.get(), p_subsystem) < 0 ||
        (p_parent != nullptr && udev_enumerate_add_match_parent(p_enumerate.get(), p_parent) < 0) ||
        udev_enumerate_scan_devices(p_enumerate.get()) < 0) {
        return false;
    }
    udev_list_entry *p_entry = nullptr;
    udev_list_entry_foreach(p_entry, udev_enumerate_get_list_entry(p_enumerate.get())) {
        device_ptr p_device(
            udev_device_new_from_syspath(p_udev, udev_list_entry_get_name(p_entry)));
        if (p_device != nullptr) {
            visit(p_device.get());
        }
    }
    return true;
}

std::vector<std::string> storage_interfaces_of(udev_device *p_device) {
    std::vector<std::string> paths;
    for_each_below(usb_subsystem, p_device, [&](udev_device *p_below) {
        if (has_type(p_below, usb_interface_type) && is_storage_interface(p_below)) {
            paths.push_back(udev_device_get_syspath(p_below));
        }
    });
    return paths;
}

bool device_event(udev_device *p_device, bus_change change, bus_event *p_event) {
    p_event->change = change;
    p_event->device_path = udev_device_get_syspath(p_device);
    p_event->identity = read_identity(p_device);
    return read_device_ids(p_device, &p_event->identity);
}

// The interface's device is read from sysfs: an interface arrives while
// its device is there. Without it the interface is gone as well.
bool interface_added_event(udev_device *p_interface, bus_event *p_event) {
    if (!is_storage_interface(p_interface)) {
        return false;
    }
    const std::string interface_path = udev_device_get_syspath(p_interface);
    device_ptr p_device(udev_device_new_from_syspath(p_udev, parent_path(interface_path).c_str()));
    if (p_device == nullptr || !device_event(p_device.get(), bus_change::added, p_event)) {
        return false;
    }
    p_event->interface_paths = {interface_path};
    p_event->about_interface = true;
    return true;
}

bool event_from_device(udev_device *p_device, bus_event *p_event) {
    const char *p_action = udev_device_get_action(p_device);
    if (p_action == nullptr) {
        return false;
    }
    const bool added = std::strcmp(p_action, "add") == 0 || std::strcmp(p_action, "bind") == 0;
    const bool removed = std::strcmp(p_action, "remove") == 0;
    if (has_type(p_device, usb_device_type) && added) {
        if (!device_event(p_device, bus_change::added, p_event)) {
            return false;
        }
        p_event->interface_paths = storage_interfaces_of(p_device);
        return true;
    }
    if (has_type(p_device, usb_device_type) && removed) {
        device_event(p_device, bus_change::removed, p_event);
        return true;
    }
    if (has_type(p_device, usb_interface_type) && added) {
        return interface_added_event(p_device, p_event);
    }
    if (has_type(p_device, usb_interface_type) && removed) {
        const std::string interface_path = udev_device_get_syspath(p_device);
        p_event->change = bus_change::removed;
        p_event->device_path = parent_path(interface_path);
        p_event->interface_paths = {interface_path};
        p_event->about_interface = true;
        return true;
    }
    return false;
}

udev_monitor *new_monitor(const char *p_name) {
    udev_monitor *p_new = udev_monitor_new_from_netlink(p_udev, p_name);
    if (p_new == nullptr) {
        return nullptr;
    }
    udev_monitor_set_receive_buffer_size(p_new, receive_buffer_bytes);
    if (udev_monitor_filter_add_match_subsystem_devtype(p_new, usb_subsystem, nullptr) >= 0 &&
        udev_monitor_enable_receiving(p_new) >= 0) {
        return p_new;
    }
    udev_monitor_unref(p_new);
    return nullptr;
}

const char *source_name(const udevd_presence &presence) {
    return presence.answers ? "udev" : "kernel";
}

bool open_monitor() {
    udevd_seen = look_for_udevd(udevd_control_path);
    next_source_check_ms = monotonic_milliseconds() + source_check_ms;
    p_source = source_name(udevd_seen);
    p_monitor = new_monitor(p_source);
    return p_monitor != nullptr;
}

// udevd that stops sends nothing more, yet its monitor never hangs up; one
// that answers again brings processed events back. The new monitor listens
// before the old one goes, and what the old one still held is read again
// from the bus. A udevd that answers now as one did before, but is another,
// sent nothing while it was away: its events of that time are read from
// the bus too. false when nothing changed.
bool follow_the_source_that_answers() {
    const udevd_presence now = look_for_udevd(udevd_control_path);
    const udevd_presence before = udevd_seen;
    udevd_seen = now;
    const char *p_wanted = source_name(now);
    if (std::strcmp(p_wanted, p_source) == 0) {
        return now.answers && !is_same_udevd(before, now);
    }
    udev_monitor *p_new = new_monitor(p_wanted);
    if (p_new == nullptr) {
        return false;
    }
    udev_monitor_unref(p_monitor);
    p_monitor = p_new;
    p_source = p_wanted;
    return true;
}

// Due on a timer rather than after quiet, so that a steady trickle of
// events keeps no change from being seen.
bool source_check_due() {
    const std::int64_t now = monotonic_milliseconds();
    if (now < next_source_check_ms) {
        return false;
    }
    next_source_check_ms = now + source_check_ms;
    return true;
}

enum class readiness : std::uint8_t { readable, idle, interrupted, broken };

// A monitor that hung up never brings another event, even when it still
// reads as ready: taking that for events would wait again at once, for
// ever. An error beside data is an overrun, which the next read reports.
// Signals held off elsewhere are let in only here.
readiness wait_until_readable() {
    pollfd watched{udev_monitor_get_fd(p_monitor), POLLIN, 0};
    const std::int64_t left_ms = std::max<std::int64_t>(
        0, std::min(next_source_check_ms - monotonic_milliseconds(), source_check_ms));
    const timespec timeout{static_cast<time_t>(left_ms / 1000), (left_ms % 1000) * 1000000L};
    sigset_t none;
    sigemptyset(&none);
    const int ready = ppoll(&watched, 1, &timeout, &none);
    if (ready < 0 && errno == EINTR) {
        return readiness::interrupted;
    }
    if (ready == 0) {
        return readiness::idle;
    }
    return ready > 0 && (watched.revents & (POLLHUP | POLLNVAL)) == 0 &&
                   (watched.revents & (POLLIN | POLLERR)) != 0
               ? readiness::readable
               : readiness::broken;
}

}  // namespace

// Listening starts before what is present is read, so that nothing
// arriving in between is missed.
bool open_usb_bus(std::vector<bus_event> *p_present) {
    if (p_monitor == nullptr) {
        p_udev = p_udev != nullptr ? p_udev : udev_new();
        if (p_udev == nullptr || !open_monitor()) {
            close_usb_bus();
            return false;
        }
    }
    if (!read_present_devices(p_present)) {
        close_usb_bus();
        return false;
    }
    return true;
}

// The kernel reports an overrun once, on the read after it, ahead of what
// it still kept.
bus_wait wait_for_bus_event(bus_event *p_event, bool block) {
    if (p_monitor == nullptr) {
        return bus_wait::failed;
    }
    for (;;) {
        if (source_check_due() && follow_the_source_that_answers()) {
            return bus_wait::lost_events;
        }
        errno = 0;
        device_ptr p_device(udev_monitor_receive_device(p_monitor));
        if (p_device != nullptr) {
            *p_event = bus_event{};
            if (event_from_device(p_device.get(), p_event)) {
                return bus_wait::event;
            }
            continue;
        }
        if (errno == ENOBUFS) {
            return bus_wait::lost_events;
        }
        if (errno == EINTR) {
            continue;
        }
        if (!block) {
            return bus_wait::nothing_waiting;
        }
        switch (wait_until_readable()) {
            case readiness::readable:
                break;
            case readiness::idle:
                break;
            case readiness::interrupted:
                return bus_wait::interrupted;
            case readiness::broken:
                return bus_wait::failed;
        }
    }
}

// Interfaces are listed after their device, their paths being longer.
bool read_present_devices(std::vector<bus_event> *p_present) {
    if (p_udev == nullptr) {
        return false;
    }
    std::vector<bus_event> present;
    std::map<std::string, std::size_t> index_of_path;
    const bool scanned = for_each_below(usb_subsystem, nullptr, [&](udev_device *p_device) {
        bus_event event;
        if (has_type(p_device, usb_device_type) &&
            device_event(p_device, bus_change::added, &event)) {
            index_of_path[event.device_path] = present.size();
            present.push_back(std::move(event));
        } else if (has_type(p_device, usb_interface_type) && is_storage_interface(p_device)) {
            const std::string interface_path = udev_device_get_syspath(p_device);
            auto owner = index_of_path.find(parent_path(interface_path));
            if (owner != index_of_path.end()) {
                present[owner->second].interface_paths.push_back(interface_path);
            }
        }
    });
    if (!scanned) {
        return false;
    }
    *p_present = std::move(present);
    return true;
}

bool read_storage_interface(const std::string &interface_path, std::vector<std::string> *p_nodes) {
    if (p_udev == nullptr) {
        return false;
    }
    device_ptr p_interface(udev_device_new_from_syspath(p_udev, interface_path.c_str()));
    if (p_interface == nullptr) {
        return false;
    }
    p_nodes->clear();
    for_each_below(block_subsystem, p_interface.get(), [&](udev_device *p_block) {
        const char *p_node = udev_device_get_devnode(p_block);
        if (p_node != nullptr) {
            p_nodes->push_back(p_node);
        }
    });
    std::sort(p_nodes->begin(), p_nodes->end());
    return true;
}

std::uint32_t read_device_number(const std::string &device_path) {
    if (p_udev == nullptr) {
        return 0;
    }
    device_ptr p_device(udev_device_new_from_syspath(p_udev, device_path.c_str()));
    std::uint32_t devnum = 0;
    if (p_device == nullptr ||
        !read_number(p_device.get(), "devnum", "DEVNUM", 10, 0xFFFF, &devnum)) {
        return 0;
    }
    return devnum;
}

void close_usb_bus() {
    if (p_monitor != nullptr) {
        udev_monitor_unref(p_monitor);
    }
    if (p_udev != nullptr) {
        udev_unref(p_udev);
    }
    p_monitor = nullptr;
    p_udev = nullptr;
}
