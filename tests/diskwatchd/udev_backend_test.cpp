// SPDX-License-Identifier: MIT
// The udev backend on umockdev's mocked sysfs and event stream: what is
// present at start, events in their order, removals whose attributes are
// already gone, the device's identity, the disks below an interface, and a
// monitor that hangs up.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <umockdev.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "usb_bus.h"

namespace {

// umockdev-wrapper works by preloading its library, so the variable tells whether the mocked sysfs
// is in place. Without it the backend would look at the real bus of the machine.
bool preload_active() {
    const char *p_preload = std::getenv("LD_PRELOAD");
    return p_preload != nullptr && std::strstr(p_preload, "umockdev") != nullptr;
}

// The numbers of this process's open descriptors, or an empty set if /proc cannot be read.
std::set<int> open_descriptors() {
    std::set<int> descriptors;
    DIR *p_dir = opendir("/proc/self/fd");
    if (p_dir == nullptr) {
        return descriptors;
    }
    while (const dirent *p_entry = readdir(p_dir)) {
        if (p_entry->d_name[0] != '.') {
            descriptors.insert(std::atoi(p_entry->d_name));
        }
    }
    // Reading the directory takes a descriptor that shows up in its own listing. It is removed
    // from the set before closedir, after which dirfd could no longer name it.
    descriptors.erase(dirfd(p_dir));
    closedir(p_dir);
    return descriptors;
}

// Under umockdev the monitor is a local datagram socket of this process.
bool is_mocked_monitor(int descriptor) {
    // getsockopt fails on a descriptor that is no socket, so files and pipes give false without a
    // check of their own.
    int domain = 0;
    int type = 0;
    socklen_t sz_domain = sizeof domain;
    socklen_t sz_type = sizeof type;
    return getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &sz_domain) == 0 &&
           getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &sz_type) == 0 && domain == AF_UNIX &&
           type == SOCK_DGRAM;
}

// Takes over a string that GLib allocated and frees it. A null pointer becomes an empty string,
// and g_free accepts null.
std::string take_string(gchar *p_text) {
    std::string text = p_text != nullptr ? p_text : "";
    g_free(p_text);
    return text;
}

// What a test needs to see of an event.
std::string summary(const bus_event &event) {
    // Paths are cut to their last part, so the removal of an interface below .../usb1/1-1 reads
    // "removed 1-1 1-1:1.0" and a device without storage interfaces is only "added 1-2".
    std::string text = event.change == bus_change::added ? "added " : "removed ";
    text += event.device_path.substr(event.device_path.rfind('/') + 1);
    for (const std::string &path : event.interface_paths) {
        text += " " + path.substr(path.rfind('/') + 1);
    }
    return text;
}

class UdevBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!preload_active()) {
            // The skip leaves SetUp before the testbed exists, and GoogleTest still calls TearDown
            // afterwards, hence the check for null there.
            GTEST_SKIP() << "the udev backend tests run under umockdev-wrapper";
        }
        p_testbed = umockdev_testbed_new();
    }

    void TearDown() override {
        // The backend lets go of the bus while the testbed behind it still exists; the testbed is
        // released second.
        close_usb_bus();
        if (p_testbed != nullptr) {
            g_object_unref(p_testbed);
        }
    }

    // The call takes two lists, each ended by a nullptr: first the sysfs attributes, then the
    // properties of the event. PRODUCT holds vendor, product and release in hex without leading
    // zeros, so vendor 0781 is "781" there. All devices made here have bus 1 and device 4; the
    // tests tell them apart by path and IDs.
    std::string add_device(const char *p_name, const char *p_vendor, const char *p_product,
                           const char *p_product_property, const char *p_serial = "") {
        return take_string(umockdev_testbed_add_device(
            p_testbed, "usb", p_name, nullptr, "idVendor", p_vendor, "idProduct", p_product,
            "serial", p_serial, "busnum", "1", "devnum", "4", nullptr, "DEVTYPE", "usb_device",
            "PRODUCT", p_product_property, "BUSNUM", "001", "DEVNUM", "004", nullptr));
    }

    // The device's path is given as the parent, which places the interface below it in sysfs.
    // Class "08" is mass storage and "03" a keyboard's.
    std::string add_interface(const char *p_name, const std::string &device_path,
                              const char *p_class) {
        return take_string(umockdev_testbed_add_device(
            p_testbed, "usb", p_name, device_path.c_str(), "bInterfaceClass", p_class, nullptr,
            "DEVTYPE", "usb_interface", nullptr));
    }

    // As on a real unplug: by the time of the events the attributes are
    // gone.
    void unplug(const std::string &device_path, const std::string &interface_path) {
        // The mocked tree lies below UMOCKDEV_DIR, and device_path begins with "/sys", so joining
        // the two gives the real files to delete.
        const std::string sysfs = std::string(std::getenv("UMOCKDEV_DIR")) + device_path;
        for (const char *p_name : {"idVendor", "idProduct", "serial", "busnum", "devnum"}) {
            unlink((sysfs + "/" + p_name).c_str());
        }
        // The interface leaves before its device, the order in which the tests expect the
        // removals. Both events are sent while the testbed still has the device; taking it out
        // comes last.
        umockdev_testbed_uevent(p_testbed, interface_path.c_str(), "remove");
        umockdev_testbed_uevent(p_testbed, device_path.c_str(), "remove");
        umockdev_testbed_remove_device(p_testbed, device_path.c_str());
    }

    // Events arrive a little later; a bound keeps a lost one from hanging.
    std::vector<bus_event> take_events(std::size_t wanted) {
        std::vector<bus_event> events;
        // On a timeout fewer events than wanted come back, so callers check the size before they
        // index. Events beyond the wanted number stay queued for the next call.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (events.size() < wanted && std::chrono::steady_clock::now() < deadline) {
            bus_event event;
            // false asks for a wait that does not block; a blocking one would never get back to
            // the deadline.
            const bus_wait result = wait_for_bus_event(&event, false);
            if (result == bus_wait::event) {
                events.push_back(event);
            } else if (result == bus_wait::nothing_waiting) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            } else {
                // Anything but an event or an empty queue ends the loop at once, since asking a
                // failed monitor again would only use up the ten seconds.
                ADD_FAILURE() << "the wait ended with " << static_cast<int>(result);
                break;
            }
        }
        return events;
    }

    std::vector<std::string> take_summaries(std::size_t wanted) {
        std::vector<std::string> summaries;
        for (const bus_event &event : take_events(wanted)) {
            summaries.push_back(summary(event));
        }
        return summaries;
    }

    UMockdevTestbed *p_testbed = nullptr;
};

TEST_F(UdevBackend, DevicesPresentAtStartComeWithTheirStorageInterfacesAndIdentity) {
    const std::string storage = add_device("1-1", "0781", "5567", "781/5567/100", "4C530001");
    const std::string interface = add_interface("1-1:1.0", storage, "08");
    const std::string keyboard = add_device("1-2", "046d", "c31c", "46d/c31c/110");
    add_interface("1-2:1.0", keyboard, "03");
    std::vector<bus_event> present;
    ASSERT_TRUE(open_usb_bus(&present));
    ASSERT_EQ(present.size(), 2u);
    EXPECT_EQ(present[0].device_path, storage);
    EXPECT_EQ(present[0].identity.vendor_id, 0x0781);
    EXPECT_EQ(present[0].identity.product_id, 0x5567);
    // Only the stick's class 08 interface is listed. The keyboard is reported as a device all the
    // same, with an empty list.
    EXPECT_EQ(present[0].interface_paths, std::vector<std::string>{interface});
    EXPECT_EQ(present[0].identity.serial, "4C530001");
    EXPECT_EQ(present[0].identity.devpath, storage.substr(4));
    EXPECT_EQ(present[0].identity.devname, "/dev/bus/usb/001/004");
    EXPECT_EQ(present[0].identity.busnum, 1u);
    EXPECT_EQ(present[0].identity.devnum, 4u);
    EXPECT_EQ(present[1].identity.vendor_id, 0x046d);
    EXPECT_TRUE(present[1].interface_paths.empty());
}

// The node is named by both numbers or taken from udev; a bus number alone
// makes no node up.
TEST_F(UdevBackend, ADeviceWithABusNumberAndNoDeviceNumberGetsNoMadeUpNode) {
    // The device has neither the devnum attribute nor DEVNUM or DEVNAME among its properties, so
    // the backend has nothing to take the node from.
    const std::string device = take_string(umockdev_testbed_add_device(
        p_testbed, "usb", "1-1", nullptr, "idVendor", "0781", "idProduct", "5567", "busnum", "1",
        nullptr, "DEVTYPE", "usb_device", "PRODUCT", "781/5567/100", "BUSNUM", "001", nullptr));
    std::vector<bus_event> present;
    ASSERT_TRUE(open_usb_bus(&present));
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0].device_path, device);
    EXPECT_EQ(present[0].identity.busnum, 1u);
    // A missing number is reported as 0.
    EXPECT_EQ(present[0].identity.devnum, 0u);
    EXPECT_EQ(present[0].identity.devname, "");
}

// A keyboard's interface brings no event: the next one is the marker's.
TEST_F(UdevBackend, EventsComeInTheOrderTheyHappened) {
    std::vector<bus_event> present;
    // The bus is opened while it is empty, so everything added below has to arrive as an event.
    ASSERT_TRUE(open_usb_bus(&present));
    EXPECT_TRUE(present.empty());
    const std::string first = add_device("1-1", "0781", "5567", "781/5567/100");
    const std::string first_interface = add_interface("1-1:1.0", first, "08");
    const std::string keyboard = add_device("1-2", "046d", "c31c", "46d/c31c/110");
    add_interface("1-2:1.0", keyboard, "03");
    // The device's own add lists the interface only if it was there when
    // the event was taken; the interface's add always names it.
    std::vector<std::string> seen = take_summaries(3);
    unplug(first, first_interface);
    // This device is the marker. Had the keyboard's interface brought an event, it would be the
    // first of the next three and push the marker out of them.
    add_device("1-3", "0951", "1666", "951/1666/100");
    const std::vector<std::string> later = take_summaries(3);
    seen.insert(seen.end(), later.begin(), later.end());
    ASSERT_EQ(seen.size(), 6u) << ::testing::PrintToString(seen);
    EXPECT_TRUE(seen[0] == "added 1-1" || seen[0] == "added 1-1 1-1:1.0") << seen[0];
    EXPECT_EQ(seen[1], "added 1-1 1-1:1.0");
    EXPECT_EQ(seen[2], "added 1-2");
    EXPECT_EQ(seen[3], "removed 1-1 1-1:1.0");
    EXPECT_EQ(seen[4], "removed 1-1");
    EXPECT_EQ(seen[5], "added 1-3");
}

// The attributes are gone by the removal: the IDs come from PRODUCT and the
// device number from the event's DEVNUM.
TEST_F(UdevBackend, ARemovalIsKnownFromTheEventsOwnProperties) {
    std::vector<bus_event> present;
    ASSERT_TRUE(open_usb_bus(&present));
    const std::string device = add_device("1-1", "0781", "5567", "781/5567/100");
    const std::string interface = add_interface("1-1:1.0", device, "08");
    // The two adds are taken out of the queue first, so that the next two events are the removals.
    ASSERT_EQ(take_events(2).size(), 2u);
    unplug(device, interface);
    const std::vector<bus_event> events = take_events(2);
    ASSERT_EQ(events.size(), 2u);
    // The interface's removal is events[0], the device's own is events[1].
    EXPECT_EQ(events[1].change, bus_change::removed);
    EXPECT_EQ(events[1].device_path, device);
    EXPECT_EQ(events[1].identity.vendor_id, 0x0781);
    EXPECT_EQ(events[1].identity.product_id, 0x5567);
    EXPECT_EQ(events[1].identity.devnum, 4u);
    std::vector<std::string> nodes;
    // An interface that is gone gives false, unlike one that is present without disks, which gives
    // true and an empty list.
    EXPECT_FALSE(read_storage_interface(interface, &nodes));
}

TEST_F(UdevBackend, IdsAndClassComeFromThePropertiesWhenAttributesAreMissing) {
    std::vector<bus_event> present;
    ASSERT_TRUE(open_usb_bus(&present));
    // The nullptr directly after the parent ends the attribute list before it begins, so only
    // properties are set. The interface further down likewise has only INTERFACE, whose first
    // number, 8, is the class.
    const std::string device = take_string(
        umockdev_testbed_add_device(p_testbed, "usb", "1-1", nullptr, nullptr, "DEVTYPE",
                                    "usb_device", "PRODUCT", "781/5567/100", nullptr));
    const std::string interface = take_string(
        umockdev_testbed_add_device(p_testbed, "usb", "1-1:1.0", device.c_str(), nullptr, "DEVTYPE",
                                    "usb_interface", "INTERFACE", "8/6/80", nullptr));
    const std::vector<bus_event> events = take_events(2);
    ASSERT_EQ(events.size(), 2u);
    // events[1] is the add of the interface, and the identity it carries is that of the device
    // above it.
    EXPECT_EQ(events[1].identity.vendor_id, 0x0781);
    EXPECT_EQ(events[1].identity.product_id, 0x5567);
    EXPECT_EQ(events[1].interface_paths, std::vector<std::string>{interface});
}

TEST_F(UdevBackend, TheDisksBelowAnInterfaceAreReadSorted) {
    const std::string device = add_device("1-1", "0781", "5567", "781/5567/100");
    const std::string interface = add_interface("1-1:1.0", device, "08");
    std::vector<bus_event> present;
    ASSERT_TRUE(open_usb_bus(&present));
    // The old entry has to be gone after the call, which shows that the list is replaced and not
    // appended to.
    std::vector<std::string> nodes{"stale"};
    ASSERT_TRUE(read_storage_interface(interface, &nodes));
    EXPECT_TRUE(nodes.empty()) << "no disk has appeared yet";
    const std::string disk = take_string(
        umockdev_testbed_add_device(p_testbed, "block", "sdb", interface.c_str(), nullptr,
                                    "DEVNAME", "/dev/sdb", "DEVTYPE", "disk", nullptr));
    // The partition's parent is the disk, not the interface, so the nodes must be collected from
    // the whole tree below the interface.
    g_free(umockdev_testbed_add_device(p_testbed, "block", "sdb1", disk.c_str(), nullptr, "DEVNAME",
                                       "/dev/sdb1", "DEVTYPE", "partition", nullptr));
    // A second stick with a disk of its own, whose /dev/sdc must not turn up among the nodes of
    // the first.
    const std::string other = add_device("1-2", "0951", "1666", "951/1666/100");
    const std::string other_interface = add_interface("1-2:1.0", other, "08");
    g_free(umockdev_testbed_add_device(p_testbed, "block", "sdc", other_interface.c_str(), nullptr,
                                       "DEVNAME", "/dev/sdc", "DEVTYPE", "disk", nullptr));
    ASSERT_TRUE(read_storage_interface(interface, &nodes));
    EXPECT_EQ(nodes, (std::vector<std::string>{"/dev/sdb", "/dev/sdb1"}));
}

// What the re-read after lost events sees: the bus as it is now.
TEST_F(UdevBackend, AReReadGivesWhatIsPresentNow) {
    const std::string first = add_device("1-1", "0781", "5567", "781/5567/100");
    const std::string first_interface = add_interface("1-1:1.0", first, "08");
    std::vector<bus_event> present;
    ASSERT_TRUE(open_usb_bus(&present));
    ASSERT_EQ(present.size(), 1u);
    // Nothing reads the events of this unplug and the following plug. The re-read must show the
    // new state without them, and must replace the old content of the list.
    unplug(first, first_interface);
    const std::string second = add_device("1-2", "0951", "1666", "951/1666/100");
    const std::string second_interface = add_interface("1-2:1.0", second, "08");
    ASSERT_TRUE(read_present_devices(&present));
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0].device_path, second);
    EXPECT_EQ(present[0].interface_paths, std::vector<std::string>{second_interface});
}

// Shutting the mocked monitor down leaves its descriptor open, yet it reads
// as ready for ever after, with nothing to read. The wait must end and say
// it failed; waiting on would spin. An alarm ends the process should it
// spin all the same.
TEST_F(UdevBackend, AMonitorThatHungUpIsAFailedWait) {
    // Taken before the bus is opened, so that a later comparison leaves only the descriptors the
    // backend opened.
    const std::set<int> before = open_descriptors();
    std::vector<bus_event> present;
    ASSERT_TRUE(open_usb_bus(&present));
    std::vector<int> monitors;
    for (int descriptor : open_descriptors()) {
        if (before.count(descriptor) == 0 && is_mocked_monitor(descriptor)) {
            monitors.push_back(descriptor);
        }
    }
    // With more than one candidate the shutdown might hit another socket, and the test would prove
    // nothing about the monitor.
    ASSERT_EQ(monitors.size(), 1u) << "the monitor's socket is not told apart";
    ASSERT_EQ(shutdown(monitors[0], SHUT_RDWR), 0);
    // SIGALRM has no handler here, so by default it ends the process after 30 seconds. The alarm
    // is cancelled right after the wait, or it would strike a later test.
    alarm(30);
    bus_event event;
    // true asks for a wait that blocks, the kind that a descriptor ready for ever could keep busy.
    const bus_wait result = wait_for_bus_event(&event, true);
    alarm(0);
    EXPECT_EQ(result, bus_wait::failed);
}

}  // namespace
