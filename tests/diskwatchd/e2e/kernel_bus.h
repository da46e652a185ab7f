// SPDX-License-Identifier: MIT
// USB devices on the kernel's own uevent socket of a private network
// namespace: their sysfs written into the tmpfs that run_in_namespace.sh
// --kernel mounted over /sys/devices and /sys/bus, and their uevents sent to
// the kernel, which hands them to every listener of that namespace as its
// own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct kernel_usb_device {
    std::string port;
    std::uint16_t vendor;
    std::uint16_t product;
    std::string serial;
    // A new one for every plug, as the kernel numbers attachments.
    std::uint32_t devnum;
    std::vector<std::uint8_t> interface_classes;
    // Disk names below the first interface ("sdb"), written with it.
    std::vector<std::string> disks;
};

std::string kernel_device_path(const std::string &port);

// A socket that sends uevents to the kernel; -1 when this kernel does not
// take them.
int open_uevent_injector();

// What a case on the kernel's socket starts from: the work directory of
// run_in_namespace.sh --kernel, with an injector open in `*p_injector`.
// Empty, with the reason to skip in `*p_why_not`, outside that script or
// where the kernel takes no uevents sent from user space.
std::string open_kernel_case(int *p_injector, std::string *p_why_not);

// Writes the device and its interfaces into sysfs and announces them as the
// kernel does: the device, then each interface. false when a write or a
// send failed.
bool plug_kernel_device(int injector, const kernel_usb_device &device);
// Announces the interfaces' removal, then the device's, with the directory
// already gone, and removes it from sysfs.
bool unplug_kernel_device(int injector, const kernel_usb_device &device);
// Writes or removes the device in sysfs only, without a uevent.
bool write_kernel_device(const kernel_usb_device &device);
void erase_kernel_device(const kernel_usb_device &device);

// A "change" uevent of a block device that no USB listener cares about,
// yet each one takes room in every listener's receive buffer.
bool send_block_change(int injector, std::uint32_t number);

// The inode of the process's uevent socket, 0 when it has none yet that is
// bound to that group: 1 the kernel's, 2 udevd's.
unsigned long listening_uevent_socket(pid_t pid, unsigned group = 1);

// ---- a stand-in for udevd ---------------------------------------------------

// A socket listening at udevd's control path (any file there is replaced),
// which is all that tells the daemon udevd runs; -1 on failure. Closing it
// leaves an empty file there, as a udevd that stopped does.
int open_udevd_control();
void close_udevd_control(int control);

// A socket that sends on udevd's multicast group; -1 on failure.
int open_udevd_sender();
// 0 when the kernel lets this process send on that group, which takes
// CAP_NET_ADMIN, else the errno of the refusal. One byte is sent, which no
// listener takes for an event.
int udevd_group_send_refusal(int sender);
// Sends the device's events as udevd does once it has processed them, in
// the kernel's order ("add": the device, then each interface; "remove":
// the interfaces, then the device).
bool announce_as_udevd(int sender, const kernel_usb_device &device, const char *p_action);
// The drop count /proc/net/netlink shows for the socket; -1 if not found.
long netlink_drops(unsigned long inode);
