// SPDX-License-Identifier: MIT
// USB devices on a umockdev testbed, laid out and announced as the kernel
// does it: the device, then its interfaces as children of their own.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <string>
#include <vector>

struct usb_device_desc {
    const char *p_name;  // kernel name, e.g. "1-1"
    std::uint16_t vendor;
    std::uint16_t product;
    std::vector<std::uint8_t> interface_classes;
};

struct usb_plugged_device {
    std::string syspath;
    std::vector<std::string> interface_syspaths;
};

// Adds the device and its interfaces; each one announces itself with an
// "add" event.
usb_plugged_device plug_usb_device(UMockdevTestbed *p_bed, const usb_device_desc &desc);

// Sends the interfaces' "remove" events, then the device's, with the ID
// attributes already gone as on a real unplug, then drops it from sysfs.
void unplug_usb_device(UMockdevTestbed *p_bed, const usb_plugged_device &device);

// 1 once some process under the preload listens for uevents on the testbed.
int has_uevent_listener(UMockdevTestbed *p_bed);

// The line the daemon writes for a mass-storage interface of `desc`, without
// its newline.
std::string found_text(const usb_device_desc &desc);
