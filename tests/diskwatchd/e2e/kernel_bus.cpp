// SPDX-License-Identifier: MIT
#include "kernel_bus.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon_process.h"

namespace {

// Imitates a USB bus for a daemon under test, without hardware. Device trees are written as plain
// files and links below /sys, and matching uevents go out through a netlink socket. A plug writes
// the tree before it sends and an unplug erases it first, so a receiver finds sysfs in the state
// the event describes. A second part plays udevd: its control socket and its multicast messages,
// built from the same properties and numbered by the same counter as the kernel's. In between,
// tables in /proc tell which socket of a process listens for uevents and how many messages it
// lost.
constexpr char bus_dir[] = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
constexpr std::uint32_t bus_number = 1;

// Shared by send_uevent and send_as_udevd, so that no two messages of this process carry the same
// number. It advances even when the send then fails.
std::uint64_t next_seqnum = 1000;

// All three numbers are passed whatever the format asks for; printf ignores surplus arguments. The
// format may therefore take at most three, all unsigned, and the result is cut at 63 characters.
std::string formatted(const char *p_format, unsigned first, unsigned second = 0,
                      unsigned third = 0) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), p_format, first, second, third);
    return text.data();
}

// Port "1-1" and number 0 give "1-1:1.0". The number is also the index into interface_classes.
std::string interface_name(const kernel_usb_device &device, std::size_t number) {
    return device.port + ":1." + std::to_string(number);
}

// Hex without leading zeros, unlike the idVendor and idProduct files: 0x058f and 0x6387 give
// "58f/6387/100".
std::string product_property(const kernel_usb_device &device) {
    return formatted("%x/%x/%x", device.vendor, device.product, 0x100);
}

// Relative to /dev, as the kernel reports it: device 5 gives "bus/usb/001/005". announce_as_udevd
// puts "/dev/" before it.
std::string devname_property(const kernel_usb_device &device) {
    return formatted("bus/usb/%03u/%03u", bus_number, device.devnum);
}

// Replaces what the file held; its directory must exist. The flush comes before the check because
// a write error may show only once the buffer is written out. A failed open also gives false.
bool write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

// A link that already exists counts as made, so a device can be written again over its old tree.
// Where that link points is not checked.
bool make_link(const std::string &target, const std::string &link) {
    return symlink(target.c_str(), link.c_str()) == 0 || errno == EEXIST;
}

// The subsystem link need not lead anywhere: symlink accepts a missing target, and libudev takes
// the subsystem's name from the last part of the target, here "block".
bool write_disk(const std::string &parent, const std::string &name, const char *p_type,
                std::uint32_t minor) {
    const std::string dir = parent + "/" + name;
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    return !error &&
           write_file(dir + "/uevent", "MAJOR=8\nMINOR=" + std::to_string(minor) +
                                           "\nDEVNAME=" + name + "\nDEVTYPE=" + p_type + "\n") &&
           make_link("/sys/class/block", dir + "/subsystem");
}

// The number must be below interface_classes.size(); it is not checked here.
bool write_interface(const kernel_usb_device &device, std::size_t number) {
    const std::string name = interface_name(device, number);
    const std::string dir = kernel_device_path(device.port) + "/" + name;
    const unsigned interface_class = device.interface_classes[number];
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    // The class is decimal in the uevent file but two hex digits in bInterfaceClass: 0xff gives
    // "255/6/80" and "ff". The chain stops at the first step that fails.
    bool written = !error &&
                   write_file(dir + "/uevent",
                              "DEVTYPE=usb_interface\nPRODUCT=" + product_property(device) +
                                  "\nINTERFACE=" + formatted("%u/6/80", interface_class) + "\n") &&
                   write_file(dir + "/bInterfaceClass", formatted("%02x\n", interface_class)) &&
                   make_link("/sys/bus/usb", dir + "/subsystem") &&
                   make_link(dir, std::string("/sys/bus/usb/devices/") + name);
    // The disks hang below the first interface only, whatever its class.
    if (number == 0) {
        const std::string block = dir + "/host0/target0:0:0/0:0:0:0/block";
        // SCSI disks have 16 minors each, the disk itself and its partitions, so the disks of a
        // device get 16, 32, 48 and so on.
        std::uint32_t minor = 16;
        for (const std::string &disk : device.disks) {
            written = written && write_disk(block, disk, "disk", minor);
            minor += 16;
        }
    }
    return written;
}

// The kernel's form: "ACTION@DEVPATH", then KEY=VALUE pairs, each ended by
// a NUL, behind a netlink header that asks the kernel to pass it on.
bool send_uevent(int injector, const std::string &action, const std::string &devpath,
                 const std::vector<std::string> &properties) {
    std::string payload = action + "@" + devpath;
    payload.push_back('\0');
    // Action and path appear twice in a uevent: in the leading "ACTION@DEVPATH" string and again
    // as properties.
    std::vector<std::string> all{"ACTION=" + action, "DEVPATH=" + devpath};
    all.insert(all.end(), properties.begin(), properties.end());
    all.push_back("SEQNUM=" + std::to_string(next_seqnum++));
    for (const std::string &property : all) {
        payload += property;
        payload.push_back('\0');
    }
    // The buffer is rounded up to netlink's alignment while nlmsg_len holds the true length, and
    // only that much is sent. A payload of 101 bytes gives a buffer of 120 and a length of 117, 16
    // of them header.
    std::vector<char> message(NLMSG_SPACE(payload.size()));
    auto *p_header = reinterpret_cast<nlmsghdr *>(message.data());
    p_header->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(payload.size()));
    // Messages of a type below NLMSG_MIN_TYPE are control messages the
    // kernel does not pass on.
    p_header->nlmsg_type = NLMSG_MIN_TYPE;
    // Without this flag the kernel's netlink code skips the message instead of handing it to the
    // uevent handler.
    p_header->nlmsg_flags = NLM_F_REQUEST;
    std::memcpy(NLMSG_DATA(p_header), payload.data(), payload.size());
    // Port and groups stay zero, which addresses the kernel itself rather than a multicast group.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(injector, message.data(), p_header->nlmsg_len, 0,
                  reinterpret_cast<sockaddr *>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(p_header->nlmsg_len);
}

// Used for both kinds of message. For udevd's, announce_as_udevd rewrites DEVNAME and
// send_as_udevd drops SUBSYSTEM, which it writes itself.
std::vector<std::string> device_properties(const kernel_usb_device &device) {
    return {"SUBSYSTEM=usb",
            "DEVTYPE=usb_device",
            "PRODUCT=" + product_property(device),
            "TYPE=0/0/0",
            "BUSNUM=" + formatted("%03u", bus_number),
            "DEVNUM=" + formatted("%03u", device.devnum),
            "DEVNAME=" + devname_property(device)};
}

std::vector<std::string> interface_properties(const kernel_usb_device &device, std::size_t number) {
    return {"SUBSYSTEM=usb", "DEVTYPE=usb_interface", "PRODUCT=" + product_property(device),
            "TYPE=0/0/0", "INTERFACE=" + formatted("%u/6/80", device.interface_classes[number])};
}

// Cuts the four characters "/sys" and keeps the slash after them: "/sys/devices/x" becomes
// "/devices/x". The path must start with "/sys".
std::string devpath_of(const std::string &syspath) { return syspath.substr(4); }

}  // namespace

std::string kernel_device_path(const std::string &port) {
    return std::string(bus_dir) + "/" + port;
}

// Gives the work directory, or an empty string with the reason in p_why_not. On success the caller
// owns the descriptor in p_injector; when the environment does not fit, p_injector is left
// untouched.
std::string open_kernel_case(int *p_injector, std::string *p_why_not) {
    const char *p_work = std::getenv("DISKWATCHD_E2E_WORK");
    if (std::getenv("DISKWATCHD_E2E_KERNEL") == nullptr || p_work == nullptr ||
        !usr_bin_is_the_private_overlay()) {
        *p_why_not = "run through run_in_namespace.sh --kernel";
        return "";
    }
    *p_injector = open_uevent_injector();
    if (*p_injector < 0) {
        *p_why_not = "this kernel takes no uevents sent from user space";
        return "";
    }
    return p_work;
}

// The caller closes the descriptor; -1 means that the socket could not be made or bound.
int open_uevent_injector() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        return -1;
    }
    // Port zero lets the kernel choose an address. No group is joined, so this socket sends
    // uevents but receives none of the multicast ones.
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool write_kernel_device(const kernel_usb_device &device) {
    const std::string dir = kernel_device_path(device.port);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    std::filesystem::create_directories("/sys/bus/usb/devices", error);
    // The uevent file pads bus and device numbers to three digits, "001", while the busnum and
    // devnum files hold them plain, "1".
    bool written =
        !error &&
        write_file(dir + "/uevent", "DEVTYPE=usb_device\nPRODUCT=" + product_property(device) +
                                        "\nTYPE=0/0/0\nBUSNUM=" + formatted("%03u", bus_number) +
                                        "\nDEVNUM=" + formatted("%03u", device.devnum) +
                                        "\nDEVNAME=" + devname_property(device) + "\n") &&
        write_file(dir + "/idVendor", formatted("%04x\n", device.vendor)) &&
        write_file(dir + "/idProduct", formatted("%04x\n", device.product)) &&
        write_file(dir + "/busnum", std::to_string(bus_number) + "\n") &&
        write_file(dir + "/devnum", std::to_string(device.devnum) + "\n") &&
        make_link("/sys/bus/usb", dir + "/subsystem") &&
        make_link(dir, "/sys/bus/usb/devices/" + device.port);
    // An empty serial leaves the file out altogether, as for a device that reports none.
    if (!device.serial.empty()) {
        written = written && write_file(dir + "/serial", device.serial + "\n");
    }
    for (std::size_t number = 0; number < device.interface_classes.size(); ++number) {
        written = written && write_interface(device, number);
    }
    return written;
}

// Failures are ignored, so a tree that is partly or wholly absent is no error. Removing a link
// leaves its target alone, and remove_all does not follow the subsystem links out of the tree.
void erase_kernel_device(const kernel_usb_device &device) {
    std::error_code error;
    for (std::size_t number = 0; number < device.interface_classes.size(); ++number) {
        std::filesystem::remove("/sys/bus/usb/devices/" + interface_name(device, number), error);
    }
    std::filesystem::remove("/sys/bus/usb/devices/" + device.port, error);
    std::filesystem::remove_all(kernel_device_path(device.port), error);
}

// The device is announced before its interfaces, parent first. If the tree cannot be written in
// full nothing is sent, and what was written stays.
bool plug_kernel_device(int injector, const kernel_usb_device &device) {
    if (!write_kernel_device(device)) {
        return false;
    }
    const std::string path = kernel_device_path(device.port);
    bool sent = send_uevent(injector, "add", devpath_of(path), device_properties(device));
    for (std::size_t number = 0; number < device.interface_classes.size(); ++number) {
        sent = sent &&
               send_uevent(injector, "add", devpath_of(path + "/" + interface_name(device, number)),
                           interface_properties(device, number));
    }
    return sent;
}

// The reverse of plugging: interfaces go before their device. The properties come from the struct,
// not from sysfs, so they can still be built after the erase.
bool unplug_kernel_device(int injector, const kernel_usb_device &device) {
    erase_kernel_device(device);
    const std::string path = kernel_device_path(device.port);
    bool sent = true;
    for (std::size_t number = 0; number < device.interface_classes.size(); ++number) {
        sent = sent && send_uevent(injector, "remove",
                                   devpath_of(path + "/" + interface_name(device, number)),
                                   interface_properties(device, number));
    }
    return sent && send_uevent(injector, "remove", devpath_of(path), device_properties(device));
}

// The events go round eight loop devices: number 10 gives loop2 with minor 2. Nothing is written
// to sysfs for them.
bool send_block_change(int injector, std::uint32_t number) {
    const std::string name = "loop" + std::to_string(number % 8);
    return send_uevent(injector, "change", "/devices/virtual/block/" + name,
                       {"SUBSYSTEM=block", "DEVTYPE=disk", "DEVNAME=" + name, "MAJOR=7",
                        "MINOR=" + std::to_string(number % 8), "DISK_MEDIA_CHANGE=1"});
}

namespace {

// Lines of /proc/net/netlink: sk Eth Pid Groups Rmem Wmem Dump Locks Drops
// Inode.
struct netlink_row {
    int protocol;
    // A bit mask of the joined multicast groups, not a group number.
    unsigned long groups;
    long drops;
    unsigned long inode;
};

std::vector<netlink_row> netlink_rows() {
    std::vector<netlink_row> rows;
    std::ifstream in("/proc/net/netlink");
    std::string line;
    // The first line holds the column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        // Columns that are not needed are read as text only to get past them. Groups is text too,
        // since the table prints it in hex without a prefix and the stream would read it as
        // decimal.
        std::string sk, pid, rmem, wmem, dump, locks, groups;
        netlink_row row{};
        if (fields >> sk >> row.protocol >> pid >> groups >> rmem >> wmem >> dump >> locks >>
            row.drops >> row.inode) {
            row.groups = std::stoul(groups, nullptr, 16);
            rows.push_back(row);
        }
    }
    return rows;
}

// A process that is gone or may not be read gives an empty list, since the iterator reports the
// error and yields no entries.
std::vector<unsigned long> socket_inodes(pid_t pid) {
    std::vector<unsigned long> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
        std::array<char, 64> target{};
        // readlink adds no terminator; the zeroed array with one byte held back supplies it. A
        // longer target is cut, which does no harm, as "socket:[inode]" fits.
        const ssize_t sz_target = readlink(entry.path().c_str(), target.data(), target.size() - 1);
        unsigned long inode = 0;
        if (sz_target > 0 && std::sscanf(target.data(), "socket:[%lu]", &inode) == 1) {
            inodes.push_back(inode);
        }
    }
    return inodes;
}

}  // namespace

// Joins the two tables on the inode: a row counts if the process holds that socket, it is a uevent
// socket, and it has joined a group in the mask. The inode returned can be passed to
// netlink_drops; 0 means that nothing listens yet.
unsigned long listening_uevent_socket(pid_t pid, unsigned group) {
    const std::vector<unsigned long> inodes = socket_inodes(pid);
    for (const netlink_row &row : netlink_rows()) {
        const bool owned = std::find(inodes.begin(), inodes.end(), row.inode) != inodes.end();
        if (owned && row.protocol == NETLINK_KOBJECT_UEVENT && (row.groups & group) != 0) {
            return row.inode;
        }
    }
    return 0;
}

// -1 means that no such socket is listed, as opposed to 0 for one that has lost nothing.
long netlink_drops(unsigned long inode) {
    for (const netlink_row &row : netlink_rows()) {
        if (row.inode == inode) {
            return row.drops;
        }
    }
    return -1;
}

// ---- a stand-in for udevd ---------------------------------------------------

namespace {

constexpr char control_path[] = "/run/udev/control";
// A mask as nl_groups takes it, so 2 is the second group. The kernel's own events go to the first,
// mask 1.
constexpr std::uint32_t udevd_group = 2;
constexpr std::uint32_t udevd_magic = 0xfeedcafe;

// What a receiver's filter compares with the hash of the subsystem it
// wants: MurmurHash2 with seed 0, words read in the host's order.
std::uint32_t murmur_hash2(const std::string &text) {
    constexpr std::uint32_t m = 0x5bd1e995;
    std::size_t length = text.size();
    // With seed 0 the starting value is just the length.
    std::uint32_t hash = static_cast<std::uint32_t>(length);
    const auto *p_data = reinterpret_cast<const unsigned char *>(text.data());
    while (length >= 4) {
        std::uint32_t k = 0;
        std::memcpy(&k, p_data, 4);
        k *= m;
        k ^= k >> 24;
        k *= m;
        hash = hash * m ^ k;
        p_data += 4;
        length -= 4;
    }
    // The one to three bytes left over. "usb" never enters the loop: from 3 the cases fall through
    // to 0x627376, which is then multiplied. A text whose length divides by four skips this step.
    switch (length) {
        case 3:
            hash ^= static_cast<std::uint32_t>(p_data[2]) << 16;
            [[fallthrough]];
        case 2:
            hash ^= static_cast<std::uint32_t>(p_data[1]) << 8;
            [[fallthrough]];
        case 1:
            hash ^= p_data[0];
            hash *= m;
            break;
        default:
            break;
    }
    hash ^= hash >> 13;
    hash *= m;
    return hash ^ (hash >> 15);
}

// The header that udevd puts before a processed event's properties; its
// numbers in network order where a receiver's filter reads them.
struct udevd_header {
    // Exactly "libudev" and its NUL. With eight 32-bit numbers after it the header is 40 bytes,
    // without padding.
    char prefix[8];
    std::uint32_t magic;
    std::uint32_t header_size;
    std::uint32_t properties_off;
    std::uint32_t properties_len;
    std::uint32_t subsystem_hash;
    std::uint32_t devtype_hash;
    // Left zero, as these events carry no tags.
    std::uint32_t tag_bloom_hi;
    std::uint32_t tag_bloom_lo;
};

bool send_as_udevd(int sender, const std::string &action, const std::string &devpath,
                   const std::string &devtype, const std::vector<std::string> &properties) {
    std::string payload;
    // The last element is spelled as std::string because a braced list in a range-for needs
    // elements of one type.
    for (const std::string &property :
         {"ACTION=" + action, "DEVPATH=" + devpath, std::string("SUBSYSTEM=usb")}) {
        payload += property;
        payload.push_back('\0');
    }
    for (const std::string &property : properties) {
        // SUBSYSTEM was written above; skipping it here keeps it from appearing twice.
        if (property.rfind("SUBSYSTEM=", 0) != 0) {
            payload += property;
            payload.push_back('\0');
        }
    }
    payload += "SEQNUM=" + std::to_string(next_seqnum++);
    payload.push_back('\0');
    udevd_header header{};
    std::memcpy(header.prefix, "libudev", 8);
    header.magic = htonl(udevd_magic);
    header.header_size = sizeof header;
    // The properties start right behind the header. Sizes and offsets stay in host order; the
    // magic and the hashes are in network order.
    header.properties_off = sizeof header;
    header.properties_len = static_cast<std::uint32_t>(payload.size());
    header.subsystem_hash = htonl(murmur_hash2("usb"));
    header.devtype_hash = htonl(murmur_hash2(devtype));
    std::string message(reinterpret_cast<const char *>(&header), sizeof header);
    message += payload;
    // Addressed to a multicast group, where send_uevent addresses the kernel: listeners get this
    // message as it is, with no kernel rewriting.
    sockaddr_nl group{};
    group.nl_family = AF_NETLINK;
    group.nl_groups = udevd_group;
    return sendto(sender, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&group),
                  sizeof group) == static_cast<ssize_t>(message.size());
}

}  // namespace

int open_udevd_control() {
    // A path left from an earlier run would make bind fail with EADDRINUSE.
    unlink(control_path);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, control_path);
    // Nobody accepts here: clients that connect wait in the backlog. If socket failed, bind is not
    // tried and there is nothing to close.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 512) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// An empty plain file takes the socket's place, so the path still exists but no client can connect
// to it.
void close_udevd_control(int control) {
    close(control);
    unlink(control_path);
    write_file(control_path, "");
}

// The same kind of socket as the injector's; only the address given to each send makes it udevd's.
int open_udevd_sender() { return open_uevent_injector(); }

// Tries the group with a single zero byte, too short to hold a udevd_header. Gives 0 if it was
// sent, otherwise the errno of the refusal.
int udevd_group_send_refusal(int sender) {
    sockaddr_nl group{};
    group.nl_family = AF_NETLINK;
    group.nl_groups = udevd_group;
    const char probe = 0;
    const ssize_t sent =
        sendto(sender, &probe, sizeof probe, 0, reinterpret_cast<sockaddr *>(&group), sizeof group);
    return sent == sizeof probe ? 0 : errno;
}

// Only sends: the sysfs tree must be written or erased separately. For "add" the device goes
// before its interfaces; for other actions it goes after them.
bool announce_as_udevd(int sender, const kernel_usb_device &device, const char *p_action) {
    const std::string path = kernel_device_path(device.port);
    std::vector<std::string> device_props = device_properties(device);
    // udevd names the node by its full path, "/dev/bus/usb/001/005", where the kernel's event has
    // it relative to /dev.
    for (std::string &property : device_props) {
        if (property.rfind("DEVNAME=", 0) == 0) {
            property = "DEVNAME=/dev/" + devname_property(device);
        }
    }
    device_props.push_back("ID_SERIAL_SHORT=" + device.serial);
    const bool adding = std::strcmp(p_action, "add") == 0;
    // When not adding, this is true without sending, so that the interfaces below go first.
    bool sent =
        !adding || send_as_udevd(sender, p_action, devpath_of(path), "usb_device", device_props);
    for (std::size_t number = 0; number < device.interface_classes.size(); ++number) {
        sent = sent && send_as_udevd(sender, p_action,
                                     devpath_of(path + "/" + interface_name(device, number)),
                                     "usb_interface", interface_properties(device, number));
    }
    return sent && (adding ||
                    send_as_udevd(sender, p_action, devpath_of(path), "usb_device", device_props));
}
