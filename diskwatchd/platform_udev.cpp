// The bus as udev sees it: USB devices and their interfaces, from what is
// present at start and from the events that follow.
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform_core.h"

namespace {

// Keeps the core informed of the USB devices and interfaces that udev reports. The enumeration at
// start and the monitor's add and bind events both end in note_present, which tells the core about
// a syspath the first time it is seen; remove events end in note_removed. The two maps are the
// state these paths share: they make repeated reports harmless and let a removal be matched by
// path alone. backend_open_bus must succeed before events can be taken or waited for. Nothing here
// takes a lock, so the functions must not run concurrently.
struct known_device {
    std::uint32_t entry_id;
    std::vector<std::string> interface_paths;
};

constexpr int receive_buffer_bytes = 128 * 1024 * 1024;
constexpr char usb_subsystem[] = "usb";
constexpr char usb_device_type[] = "usb_device";
constexpr char usb_interface_type[] = "usb_interface";

udev *p_udev = nullptr;
udev_monitor *p_monitor = nullptr;
// Keyed by syspath, as is the map below, whose values are keys of this one. An interface is
// entered in both its device's list and the lower map, and leaves both together.
std::map<std::string, known_device> devices_by_path;
std::map<std::string, std::string> device_path_of_interface;

// Reads one number that may be the first field of a longer text. A minus sign does no harm:
// strtoul turns "-1" into its largest value, which the limit rejects. `*p_value` may already be
// written when the result is false because of a bad character after the digits, so callers use it
// only on true.
bool parse_number(const char *p_text, int base, std::uint32_t limit, std::uint32_t *p_value) {
    if (p_text == nullptr || *p_text == '\0')
        return false;
    char *p_end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(p_text, &p_end, base);
    if (errno != 0 || p_end == p_text || value > limit)
        return false;
    *p_value = static_cast<std::uint32_t>(value);
    // The slash lets a field be read in place: "abc/12/100" in base 16 gives 0xabc and stops at
    // the first slash.
    return *p_end == '\0' || *p_end == '\n' || *p_end == '/';
}

// PRODUCT is "vendor/product/release" in hex without leading zeros; it is
// still there in a removal event, when the attributes are gone.
bool ids_from_product_property(const char *p_product, std::uint32_t *p_vendor,
                               std::uint32_t *p_product_id) {
    if (!parse_number(p_product, 16, 0xFFFF, p_vendor))
        return false;
    // The search is reached only with a non-null text, since parse_number has already refused
    // null. For "abc/12/100" the second call starts at "12/100" and gives 0x12.
    const char *p_slash = std::strchr(p_product, '/');
    return p_slash != nullptr && parse_number(p_slash + 1, 16, 0xFFFF, p_product_id);
}

bool read_device_ids(udev_device *p_device, std::uint16_t *p_vendor, std::uint16_t *p_product) {
    std::uint32_t vendor = 0;
    std::uint32_t product = 0;
    const bool from_attributes =
        parse_number(udev_device_get_sysattr_value(p_device, "idVendor"), 16, 0xFFFF, &vendor) &&
        parse_number(udev_device_get_sysattr_value(p_device, "idProduct"), 16, 0xFFFF, &product);
    // Falling back replaces both numbers, so a vendor from the attributes is not paired with a
    // product from the property. The caller's values change only on success.
    if (!from_attributes &&
        !ids_from_product_property(udev_device_get_property_value(p_device, "PRODUCT"), &vendor,
                                   &product))
        return false;
    *p_vendor = static_cast<std::uint16_t>(vendor);
    *p_product = static_cast<std::uint16_t>(product);
    return true;
}

// INTERFACE is "class/subclass/protocol" in decimal.
bool read_interface_class(udev_device *p_interface, std::uint8_t *p_class) {
    std::uint32_t value = 0;
    // The bases differ: class 255 is "ff" in the attribute but "255/..." in the property. Read as
    // hex, "255" would be 597 and fail the limit.
    if (!parse_number(udev_device_get_sysattr_value(p_interface, "bInterfaceClass"), 16, 0xFF,
                      &value) &&
        !parse_number(udev_device_get_property_value(p_interface, "INTERFACE"), 10, 0xFF, &value))
        return false;
    *p_class = static_cast<std::uint8_t>(value);
    return true;
}

bool has_type(udev_device *p_device, const char *p_type) {
    const char *p_devtype = udev_device_get_devtype(p_device);
    return p_devtype != nullptr && std::strcmp(p_devtype, p_type) == 0;
}

// Gives the record of a device, announcing it to the core if its path is new. Null means no path
// or unreadable ids; nothing is stored then, so a later event can try again. The pointer stays
// good while other devices come and go, because a std::map does not move its elements, but ends
// with the device's own removal.
known_device *know_device(udev_device *p_device) {
    const char *p_path = udev_device_get_syspath(p_device);
    if (p_path == nullptr)
        return nullptr;
    auto found = devices_by_path.find(p_path);
    if (found != devices_by_path.end())
        return &found->second;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    if (!read_device_ids(p_device, &vendor, &product))
        return nullptr;
    const std::uint32_t entry_id = core_device_attached(vendor, product);
    return &devices_by_path.emplace(p_path, known_device{entry_id, {}}).first->second;
}

void know_interface(udev_device *p_interface) {
    const char *p_path = udev_device_get_syspath(p_interface);
    if (p_path == nullptr || device_path_of_interface.count(p_path) != 0)
        return;
    // The parent belongs to the child's udev_device and carries no reference of its own, so it is
    // not released here.
    udev_device *p_parent =
        udev_device_get_parent_with_subsystem_devtype(p_interface, usb_subsystem, usb_device_type);
    // An interface may be seen before its device. Going through know_device makes the core learn
    // of the device first and supplies the entry id needed below.
    known_device *p_known = p_parent != nullptr ? know_device(p_parent) : nullptr;
    std::uint8_t interface_class = 0;
    if (p_known == nullptr || !read_interface_class(p_interface, &interface_class))
        return;
    device_path_of_interface.emplace(p_path, udev_device_get_syspath(p_parent));
    p_known->interface_paths.push_back(p_path);
    core_interface_added(p_known->entry_id, interface_class);
}

// An add for something already known is not news: enumeration and events
// overlap by design.
void note_present(udev_device *p_device) {
    if (has_type(p_device, usb_device_type))
        know_device(p_device);
    else if (has_type(p_device, usb_interface_type))
        know_interface(p_device);
}

// Works from the path alone, without reading ids or type, which may be gone by now. An interface's
// removal only updates the maps; the core is told when the device itself goes.
void note_removed(udev_device *p_device) {
    const char *p_path = udev_device_get_syspath(p_device);
    if (p_path == nullptr)
        return;
    auto interface = device_path_of_interface.find(p_path);
    if (interface != device_path_of_interface.end()) {
        // The owner's list is cleaned before the map entry is erased, since the entry holds both
        // the owner's path and the key being removed.
        auto owner = devices_by_path.find(interface->second);
        if (owner != devices_by_path.end())
            std::erase(owner->second.interface_paths, interface->first);
        device_path_of_interface.erase(interface);
        return;
    }
    auto found = devices_by_path.find(p_path);
    if (found == devices_by_path.end())
        return;
    // Interfaces whose own removal has not been seen are forgotten too. Otherwise a device plugged
    // in again at the same path would have its interfaces taken for known and not reported.
    for (const std::string &interface_path : found->second.interface_paths)
        device_path_of_interface.erase(interface_path);
    // Copied out because the erase destroys the record.
    const std::uint32_t entry_id = found->second.entry_id;
    devices_by_path.erase(found);
    core_device_terminated(entry_id);
}

void note_event(udev_device *p_device) {
    const char *p_action = udev_device_get_action(p_device);
    if (p_action == nullptr)
        return;
    // A bind gives a second chance to a device or interface that could not be read at its add; for
    // known ones it changes nothing. Actions other than these three are ignored.
    if (std::strcmp(p_action, "add") == 0 || std::strcmp(p_action, "bind") == 0)
        note_present(p_device);
    else if (std::strcmp(p_action, "remove") == 0)
        note_removed(p_device);
}

void enumerate_present_devices() {
    udev_enumerate *p_enumerate = udev_enumerate_new(p_udev);
    if (p_enumerate == nullptr)
        return;
    udev_enumerate_add_match_subsystem(p_enumerate, usb_subsystem);
    udev_enumerate_scan_devices(p_enumerate);
    udev_list_entry *p_entry = nullptr;
    udev_list_entry_foreach(p_entry, udev_enumerate_get_list_entry(p_enumerate)) {
        udev_device *p_device =
            udev_device_new_from_syspath(p_udev, udev_list_entry_get_name(p_entry));
        // A device can disappear between the scan and this lookup.
        if (p_device == nullptr)
            continue;
        note_present(p_device);
        udev_device_unref(p_device);
    }
    udev_enumerate_unref(p_enumerate);
}

// udevd's processed events where it runs, the kernel's own where it does not
// (a container, say).
const char *monitor_name() { return access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel"; }

bool open_monitor() {
    p_monitor = udev_monitor_new_from_netlink(p_udev, monitor_name());
    if (p_monitor == nullptr)
        return false;
    // Not having the large buffer only risks losing events in a flood.
    udev_monitor_set_receive_buffer_size(p_monitor, receive_buffer_bytes);
    if (udev_monitor_filter_add_match_subsystem_devtype(p_monitor, usb_subsystem, nullptr) >= 0 &&
        udev_monitor_enable_receiving(p_monitor) >= 0)
        return true;
    // Leaving the pointer null marks the bus as closed, so backend_open_bus can be tried again; it
    // reuses the udev context it already has.
    udev_monitor_unref(p_monitor);
    p_monitor = nullptr;
    return false;
}

}  // namespace

// Listening starts before what is present is enumerated, so that nothing
// arriving in between is missed.
bool backend_open_bus() {
    if (p_monitor != nullptr)
        return true;
    if (p_udev == nullptr)
        p_udev = udev_new();
    if (p_udev == nullptr || !open_monitor())
        return false;
    enumerate_present_devices();
    return true;
}

// Forgets the devices without reporting them terminated. After a reopening, those still present
// are announced to the core afresh.
void backend_close_bus() {
    if (p_monitor != nullptr)
        udev_monitor_unref(p_monitor);
    if (p_udev != nullptr)
        udev_unref(p_udev);
    p_monitor = nullptr;
    p_udev = nullptr;
    devices_by_path.clear();
    device_path_of_interface.clear();
}

void backend_take_pending_events() {
    if (p_monitor == nullptr)
        return;
    // Each received device is a reference owned by this loop; a null ends the draining.
    while (udev_device *p_device = udev_monitor_receive_device(p_monitor)) {
        note_event(p_device);
        udev_device_unref(p_device);
    }
}

// A monitor that hung up never brings another event, even when it still
// reads as ready: taking that for events would wait again at once, for
// ever. An error beside data is an overrun; reading on reports it and goes
// on with what was kept.
wait_result backend_wait_for_events() {
    if (p_monitor == nullptr)
        return wait_result::closed;
    pollfd watched{udev_monitor_get_fd(p_monitor), POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&watched, 1, -1);
    } while (ready < 0 && errno == EINTR);
    // POLLIN with POLLERR goes on to the reading, while POLLERR alone, or POLLIN with POLLHUP, is
    // a failure.
    if (ready < 0 || (watched.revents & (POLLHUP | POLLNVAL)) != 0 ||
        (watched.revents & POLLIN) == 0)
        return wait_result::failed;
    backend_take_pending_events();
    return wait_result::events;
}

// Catches up with queued events first, so that a removal already waiting reaches the core before
// the step, whichever step or entry it is.
void backend_before_device_step(device_step /*step*/, std::uint32_t /*entry_id*/) {
    backend_take_pending_events();
}

bool backend_grants(object_kind /*kind*/) { return true; }

void backend_registered(const char * /*p_notification_type*/,
                        const matching_criteria & /*criteria*/) {}
