// SPDX-License-Identifier: MIT
#include "usb_testbed.h"

#include "e2e_common.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Builds mocked USB devices in a umockdev testbed and sends the events a listener sees when they
// come and go. Plugging adds the device first, because its syspath is the parent of the
// interfaces, and returns the paths. Unplugging takes that record and handles the interfaces
// before the device. The release number below goes into both the bcdDevice attribute and the
// PRODUCT property, so the two agree.
constexpr std::uint16_t device_release = 0x0100;
// The attributes an unplug deletes. Each array carries its length in its type, from which
// remove_attributes deduces its count.
constexpr std::array interface_id_attributes{"bInterfaceClass"};
constexpr std::array device_id_attributes{"idVendor", "idProduct"};

// Numbers the format does not use are ignored by snprintf, hence the defaults. Text beyond 63
// characters would be cut.
std::string format_text(const char *p_format, unsigned first, unsigned second = 0,
                        unsigned third = 0) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), p_format, first, second, third);
    return text.data();
}

// The kernel's form: hex without leading zeros, e.g. "781/5567/100".
std::string product_property(const usb_device_desc &desc) {
    return format_text("%x/%x/%x", desc.vendor, desc.product, device_release);
}

// Takes over a string the library allocated: copies it, frees it and turns null into "".
std::string take_string(gchar *p_text) {
    std::string text = p_text != nullptr ? p_text : "";
    g_free(p_text);
    return text;
}

// The number is both the index into interface_classes, so it must be below its size, and the end
// of the name: interface 0 of "1-1" is "1-1:1.0". A class of 8 gives "08" as the attribute and
// "8/6/80" as the INTERFACE property; the 6 and 80 are the same for each class.
std::string add_interface(UMockdevTestbed *p_bed, const usb_device_desc &desc,
                          const std::string &device_syspath, unsigned number) {
    const std::string name = std::string(desc.p_name) + format_text(":1.%u", number);
    const std::uint8_t interface_class = desc.interface_classes[number];
    const std::string class_text = format_text("%02x", interface_class);
    const std::string interface_text = format_text("%u/%u/%u", interface_class, 6, 80);
    const std::string product = product_property(desc);
    // The call takes two lists of name and value pairs, attributes and then properties, each
    // closed by a nullptr. Without the first nullptr the properties would be read as attributes.
    return take_string(umockdev_testbed_add_device(
        p_bed, "usb", name.c_str(), device_syspath.c_str(), "bInterfaceClass", class_text.c_str(),
        "bInterfaceNumber", format_text("%02x", number).c_str(), nullptr, "DEVTYPE",
        "usb_interface", "PRODUCT", product.c_str(), "INTERFACE", interface_text.c_str(), nullptr));
}

template <std::size_t count>
void remove_attributes(UMockdevTestbed *p_bed, const std::string &syspath,
                       const std::array<const char *, count> &names) {
    const std::string root = take_string(umockdev_testbed_get_root_dir(p_bed));
    for (const char *p_name : names) {
        // A syspath is the path as seen inside the mock, so the testbed's root goes in front to
        // reach the real file. An attribute that is already missing is no error.
        unlink((root + syspath + "/" + p_name).c_str());
    }
}

}  // namespace

usb_plugged_device plug_usb_device(UMockdevTestbed *p_bed, const usb_device_desc &desc) {
    usb_plugged_device device;
    const std::string vendor = format_text("%04x", desc.vendor);
    const std::string product = format_text("%04x", desc.product);
    const std::string release = format_text("%04x", device_release);
    const std::string product_prop = product_property(desc);
    // The attributes keep four digits while PRODUCT drops leading zeros: vendor 0x0781 is "0781"
    // in idVendor and "781" in PRODUCT. The null parent puts the device at the top.
    device.syspath = take_string(umockdev_testbed_add_device(
        p_bed, "usb", desc.p_name, nullptr, "idVendor", vendor.c_str(), "idProduct",
        product.c_str(), "bcdDevice", release.c_str(), nullptr, "DEVTYPE", "usb_device", "PRODUCT",
        product_prop.c_str(), nullptr));
    for (unsigned number = 0; number < desc.interface_classes.size(); ++number) {
        device.interface_syspaths.push_back(add_interface(p_bed, desc, device.syspath, number));
    }
    return device;
}

void unplug_usb_device(UMockdevTestbed *p_bed, const usb_plugged_device &device) {
    // The event can only be sent while the sysfs directory is there, but by
    // the time a listener reads it the attributes are gone on real hardware.
    for (const std::string &syspath : device.interface_syspaths) {
        remove_attributes(p_bed, syspath, interface_id_attributes);
        umockdev_testbed_uevent(p_bed, syspath.c_str(), "remove");
    }
    remove_attributes(p_bed, device.syspath, device_id_attributes);
    umockdev_testbed_uevent(p_bed, device.syspath.c_str(), "remove");
    umockdev_testbed_remove_device(p_bed, device.syspath.c_str());
}

int has_uevent_listener(UMockdevTestbed *p_bed) {
    // The preload turns each bound uevent monitor into a socket "event<fd>"
    // in the testbed's root.
    const std::string root = take_string(umockdev_testbed_get_root_dir(p_bed));
    // A root that cannot be opened counts as no listener, so a caller that polls just tries again.
    DIR *p_dir = opendir(root.c_str());
    if (p_dir == nullptr) {
        return 0;
    }
    int found = 0;
    while (const dirent *p_entry = readdir(p_dir)) {
        struct stat info {};
        const std::string path = root + "/" + p_entry->d_name;
        // The name alone could belong to an ordinary file, so the entry must be a socket as well.
        if (std::strncmp(p_entry->d_name, "event", 5) == 0 && stat(path.c_str(), &info) == 0 &&
            S_ISSOCK(info.st_mode)) {
            found = 1;
        }
    }
    closedir(p_dir);
    return found;
}

std::string found_text(const usb_device_desc &desc) {
    return found_text(desc.vendor, desc.product);
}
