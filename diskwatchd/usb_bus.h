// SPDX-License-Identifier: MIT
// The USB bus as the daemon sees it: one stream of events about USB devices
// and their mass-storage interfaces, in the order they happened, and a fresh
// look at what is present for when that stream has lost events.
//
// udev implements it for the program (usb_bus_udev.cpp); the policy's tests
// have a scripted bus with a fake clock (tests/diskwatchd/scripted_host.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::uint8_t mass_storage_interface_class = 8;

// The one rule of which interfaces the daemon watches: mass storage, of any
// subclass and protocol. Every backend and the tests' host ask it.
constexpr bool is_watched_interface(std::uint32_t interface_class) {
    return interface_class == mass_storage_interface_class;
}

// What identifies one attachment of a device, as the device and the kernel
// give it. Empty or 0 where the device gives nothing.
struct usb_identity {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    // As the device gives it (sysfs), or udev's form where only udevd's
    // event tells it.
    std::string serial;
    // Its sysfs path without "/sys", e.g. "/devices/pci0000:00/.../usb1/1-1".
    std::string devpath;
    // Its node, e.g. "/dev/bus/usb/001/004".
    std::string devname;
    std::uint32_t busnum = 0;
    // Given afresh by the kernel at every attachment, so it tells a device
    // plugged into the same port again from the one that was there before.
    // A device's event has the one the event itself carries, not what sysfs
    // holds by the time it is read; an interface's add has its device's as
    // sysfs shows it then, and an interface's removal none (0).
    std::uint32_t devnum = 0;
    friend bool operator==(const usb_identity &, const usb_identity &) = default;
};

enum class bus_change : std::uint8_t { added, removed };

struct bus_event {
    bus_change change = bus_change::added;
    // The USB device's sysfs path, e.g. "/sys/devices/.../usb1/1-1".
    std::string device_path;
    // added: the device's mass-storage interfaces that the event brings
    // (for a device, those present when the event was taken; for an
    // interface, that one). removed: the interfaces that left, of any class,
    // or none when the device itself left.
    std::vector<std::string> interface_paths;
    usb_identity identity;
    // The event is an interface's own rather than its device's.
    bool about_interface = false;
};

enum class bus_wait : std::uint8_t {
    event,
    // Events were dropped before they could be read: what is on record may
    // no longer be what is there.
    lost_events,
    // Only when not blocking: nothing is waiting.
    nothing_waiting,
    // The bus will bring nothing more (the end of a script).
    closed,
    // Waiting itself failed: no event will come in any more.
    failed,
    // A signal came while waiting.
    interrupted,
};

// Starts listening, then reads the devices already present, so that nothing
// arriving in between is missed: each present device is an added event with
// all its mass-storage interfaces. false when the bus cannot be watched.
bool open_usb_bus(std::vector<bus_event> *p_present);

// The next event, or what keeps it from coming. With `block` false it does
// not wait and says nothing_waiting when no event is there. Signals that
// the process holds off are taken while it waits, and only then.
//
// Every few seconds, whether events come or not, it looks who answers on
// udevd's control socket. Where udevd's events are followed and udevd stops
// answering, or the kernel's are followed and udevd answers again, the
// stream changes over to the other source and says lost_events; so it does
// when udevd answers as before but is another udevd (a restart between two
// looks, however short): what happened in between has to be read from the
// bus.
bus_wait wait_for_bus_event(bus_event *p_event, bool block);

// Every USB device present now, as open_usb_bus gives them. false when the
// bus cannot be read.
bool read_present_devices(std::vector<bus_event> *p_present);

// false when the interface is no longer there. Otherwise the block device
// nodes below it, sorted ("/dev/sdb", "/dev/sdb1"), none before the disk has
// appeared.
bool read_storage_interface(const std::string &interface_path, std::vector<std::string> *p_nodes);

// The device number of the attachment at that device path now; 0 when no
// device is there.
std::uint32_t read_device_number(const std::string &device_path);

void close_usb_bus();
