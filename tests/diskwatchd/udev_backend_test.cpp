// The udev backend on a mocked sysfs and event stream: what is present at
// start, devices whose interfaces come later, events seen twice, removals
// whose attributes are already gone, and re-plugs.
#include <gtest/gtest.h>

#include <umockdev.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "platform_core.h"

namespace {

struct device_view {
    std::uint16_t vendor;
    std::uint16_t product;
    std::uint32_t entry_id;
    std::size_t storage_interfaces;
};

bool preload_active() {
    const char *p_preload = std::getenv("LD_PRELOAD");
    return p_preload != nullptr && std::strstr(p_preload, "umockdev") != nullptr;
}

// Every USB device is matched; removals are watched for all of them.
struct bus_watch {
    notification_port_ref p_port = nullptr;
    io_iterator_t matched = 0;
    io_iterator_t terminated = 0;
};

void ignore_notification(void *, io_iterator_t) {}

std::set<int> open_descriptors() {
    std::set<int> descriptors;
    DIR *p_dir = opendir("/proc/self/fd");
    if (p_dir == nullptr)
        return descriptors;
    while (const dirent *p_entry = readdir(p_dir)) {
        if (p_entry->d_name[0] != '.')
            descriptors.insert(std::atoi(p_entry->d_name));
    }
    descriptors.erase(dirfd(p_dir));
    closedir(p_dir);
    return descriptors;
}

// Under umockdev the monitor is a local datagram socket of this process.
bool is_mocked_monitor(int descriptor) {
    int domain = 0;
    int type = 0;
    socklen_t sz_domain = sizeof domain;
    socklen_t sz_type = sizeof type;
    return getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &sz_domain) == 0 &&
           getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &sz_type) == 0 && domain == AF_UNIX &&
           type == SOCK_DGRAM;
}

class udev_backend : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!preload_active())
            GTEST_SKIP() << "the udev backend tests run under umockdev-wrapper";
        core_reset();
        p_testbed = umockdev_testbed_new();
    }

    void TearDown() override {
        core_reset();
        if (p_testbed != nullptr)
            g_object_unref(p_testbed);
    }

    void open_bus() {
        mach_port_t master = mach_port_null;
        ASSERT_EQ(io_master_port(mach_port_null, &master), kern_success);
        watch.p_port = io_notification_port_create(master);
        io_service_add_matching_notification(watch.p_port, first_match_notification,
                                             io_service_matching(usb_device_class_name),
                                             ignore_notification, nullptr, &watch.matched);
        io_service_add_matching_notification(watch.p_port, terminate_notification,
                                             io_service_matching(usb_device_class_name),
                                             ignore_notification, nullptr, &watch.terminated);
        mach_port_deallocate(master);
        ASSERT_NE(watch.matched, 0u);
        ASSERT_NE(watch.terminated, 0u);
    }

    std::string add_device(const char *p_name, const char *p_vendor, const char *p_product,
                           const char *p_product_property) {
        gchar *p_path = umockdev_testbed_add_device(
            p_testbed, "usb", p_name, nullptr, "idVendor", p_vendor, "idProduct", p_product,
            nullptr, "DEVTYPE", "usb_device", "PRODUCT", p_product_property, nullptr);
        std::string path = p_path != nullptr ? p_path : "";
        g_free(p_path);
        return path;
    }

    std::string add_interface(const char *p_name, const std::string &device_path,
                              const char *p_class) {
        gchar *p_path = umockdev_testbed_add_device(p_testbed, "usb", p_name, device_path.c_str(),
                                                    "bInterfaceClass", p_class, nullptr, "DEVTYPE",
                                                    "usb_interface", nullptr);
        std::string path = p_path != nullptr ? p_path : "";
        g_free(p_path);
        return path;
    }

    // As the kernel does: the attributes are gone by the time of the events.
    void unplug(const std::string &device_path, const std::string &interface_path) {
        const std::string sysfs = std::string(std::getenv("UMOCKDEV_DIR")) + device_path;
        unlink((sysfs + "/idVendor").c_str());
        unlink((sysfs + "/idProduct").c_str());
        umockdev_testbed_uevent(p_testbed, interface_path.c_str(), "remove");
        umockdev_testbed_uevent(p_testbed, device_path.c_str(), "remove");
        umockdev_testbed_remove_device(p_testbed, device_path.c_str());
    }

    // Walks the matched devices that wait, the way the daemon would.
    static std::vector<device_view> take_matched(io_iterator_t iterator) {
        std::vector<device_view> views;
        while (io_service_t service = io_iterator_next(iterator)) {
            device_view view{};
            if (read_device(service, &view))
                views.push_back(view);
        }
        return views;
    }

    static std::size_t take_count(io_iterator_t iterator) {
        std::size_t count = 0;
        while (io_object_t object = io_iterator_next(iterator)) {
            io_object_release(object);
            ++count;
        }
        return count;
    }

    // Events arrive a little later; a bound keeps a lost one from hanging.
    template <typename condition_fn>
    static bool wait_until(condition_fn condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            backend_take_pending_events();
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::vector<device_view> wait_for_matched() {
        std::vector<device_view> views;
        wait_until([&] {
            views = take_matched(watch.matched);
            return !views.empty();
        });
        return views;
    }

    // Devices matched until that many storage interfaces were handed out.
    std::vector<device_view> wait_for_storage_interfaces(std::size_t wanted) {
        std::vector<device_view> views;
        std::size_t found = 0;
        const bool done = wait_until([&] {
            for (const device_view &view : take_matched(watch.matched)) {
                views.push_back(view);
                found += view.storage_interfaces;
            }
            return found >= wanted;
        });
        EXPECT_TRUE(done) << "storage interfaces never handed out";
        return views;
    }

    std::size_t wait_for_terminated() {
        std::size_t count = 0;
        wait_until([&] {
            count = take_count(watch.terminated);
            return count != 0;
        });
        return count;
    }

    static bool read_device(io_service_t service, device_view *p_view) {
        plug_in_ref pp_plug_in = nullptr;
        std::int32_t score = 0;
        io_create_plug_in_interface_for_service(
            service, uuid_get_constant_uuid_with_bytes(nullptr, usb_device_user_client_type_id),
            uuid_get_constant_uuid_with_bytes(nullptr, cf_plug_in_interface_id), &pp_plug_in,
            &score);
        io_object_release(service);
        if (pp_plug_in == nullptr)
            return false;
        usb_device_ref pp_device = nullptr;
        (*pp_plug_in)->query_interface(pp_plug_in, usb_device_interface_id, &pp_device);
        (*pp_plug_in)->release(pp_plug_in);
        if (pp_device == nullptr)
            return false;
        (*pp_device)->get_device_vendor(pp_device, &p_view->vendor);
        (*pp_device)->get_device_product(pp_device, &p_view->product);
        (*pp_device)->get_device_entry_id(pp_device, &p_view->entry_id);
        const usb_find_interface_request request{mass_storage_interface_class,
                                                 find_interface_dont_care, find_interface_dont_care,
                                                 find_interface_dont_care};
        io_iterator_t interfaces = 0;
        (*pp_device)->create_interface_iterator(pp_device, &request, &interfaces);
        p_view->storage_interfaces = interfaces != 0 ? take_count(interfaces) : 0;
        if (interfaces != 0)
            io_object_release(interfaces);
        (*pp_device)->release(pp_device);
        return true;
    }

    UMockdevTestbed *p_testbed = nullptr;
    bus_watch watch;
};

TEST_F(udev_backend, devices_present_at_start_are_matched_with_their_interfaces) {
    const std::string storage = add_device("1-1", "0781", "5567", "781/5567/100");
    add_interface("1-1:1.0", storage, "08");
    const std::string keyboard = add_device("1-2", "046d", "c31c", "46d/c31c/110");
    add_interface("1-2:1.0", keyboard, "03");
    open_bus();
    const std::vector<device_view> views = take_matched(watch.matched);
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].vendor, 0x0781);
    EXPECT_EQ(views[0].product, 0x5567);
    EXPECT_EQ(views[0].storage_interfaces, 1u);
    EXPECT_EQ(views[1].vendor, 0x046d);
    EXPECT_EQ(views[1].product, 0xc31c);
    EXPECT_EQ(views[1].storage_interfaces, 0u);
    EXPECT_NE(views[0].entry_id, views[1].entry_id);
}

TEST_F(udev_backend, an_interface_arriving_later_matches_its_device_again_with_only_it) {
    open_bus();
    const std::string device = add_device("1-1", "0781", "5567", "781/5567/100");
    const std::vector<device_view> first = wait_for_matched();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].storage_interfaces, 0u);
    add_interface("1-1:1.0", device, "08");
    const std::vector<device_view> second = wait_for_matched();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].entry_id, first[0].entry_id);
    EXPECT_EQ(second[0].storage_interfaces, 1u);
    add_interface("1-1:1.1", device, "08");
    const std::vector<device_view> third = wait_for_matched();
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].storage_interfaces, 1u) << "the first interface was handed out twice";
}

// A later device marks the end: events come in order, so the repeated ones
// were taken in before it.
TEST_F(udev_backend, an_add_seen_twice_is_not_a_new_match) {
    open_bus();
    const std::string device = add_device("1-1", "0781", "5567", "781/5567/100");
    const std::string interface = add_interface("1-1:1.0", device, "08");
    wait_for_storage_interfaces(1);
    umockdev_testbed_uevent(p_testbed, device.c_str(), "add");
    umockdev_testbed_uevent(p_testbed, interface.c_str(), "add");
    add_device("1-2", "0951", "1666", "951/1666/100");
    const std::vector<device_view> next = wait_for_matched();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].vendor, 0x0951);
    EXPECT_EQ(core_device_count(), 2u);
}

TEST_F(udev_backend, a_removal_is_known_without_the_attributes) {
    open_bus();
    const std::string device = add_device("1-1", "0781", "5567", "781/5567/100");
    const std::string interface = add_interface("1-1:1.0", device, "08");
    wait_for_storage_interfaces(1);
    unplug(device, interface);
    EXPECT_EQ(wait_for_terminated(), 1u);
    EXPECT_EQ(core_device_count(), 0u);
}

// Known from its PRODUCT property alone, as after the attributes are gone.
TEST_F(udev_backend, the_ids_come_from_the_product_property_when_attributes_are_missing) {
    open_bus();
    gchar *p_path =
        umockdev_testbed_add_device(p_testbed, "usb", "1-1", nullptr, nullptr, "DEVTYPE",
                                    "usb_device", "PRODUCT", "781/5567/100", nullptr);
    g_free(p_path);
    const std::vector<device_view> views = wait_for_matched();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].vendor, 0x0781);
    EXPECT_EQ(views[0].product, 0x5567);
}

TEST_F(udev_backend, a_removal_of_something_unknown_is_ignored) {
    open_bus();
    // No IDs anywhere: never taken for a device.
    gchar *p_path = umockdev_testbed_add_device(p_testbed, "usb", "1-1", nullptr, nullptr,
                                                "DEVTYPE", "usb_device", nullptr);
    const std::string unknown = p_path != nullptr ? p_path : "";
    g_free(p_path);
    umockdev_testbed_uevent(p_testbed, unknown.c_str(), "remove");
    const std::string marker = add_device("1-2", "0951", "1666", "951/1666/100");
    ASSERT_EQ(wait_for_matched().size(), 1u);
    EXPECT_EQ(take_count(watch.terminated), 0u);
    EXPECT_EQ(core_device_count(), 1u);
}

// Shutting the mocked monitor down leaves its descriptor open and libudev's
// own, yet it reads as ready for ever after, with nothing to read. The loop
// must end and say it failed; waiting on would spin. An alarm ends the
// process should it spin all the same.
TEST_F(udev_backend, a_monitor_that_hung_up_ends_the_run_loop_as_a_failure) {
    const std::set<int> before = open_descriptors();
    open_bus();
    run_loop_add_source(run_loop_get_current(),
                        io_notification_port_get_run_loop_source(watch.p_port),
                        run_loop_default_mode);
    std::vector<int> monitors;
    for (int descriptor : open_descriptors()) {
        if (before.count(descriptor) == 0 && is_mocked_monitor(descriptor))
            monitors.push_back(descriptor);
    }
    ASSERT_EQ(monitors.size(), 1u) << "the monitor's socket is not told apart";
    ASSERT_EQ(shutdown(monitors[0], SHUT_RDWR), 0);
    alarm(30);
    run_loop_run();
    alarm(0);
    EXPECT_TRUE(run_loop_failed());
}

TEST_F(udev_backend, a_re_plugged_device_is_a_new_attachment) {
    open_bus();
    std::string device = add_device("1-1", "0781", "5567", "781/5567/100");
    std::string interface = add_interface("1-1:1.0", device, "08");
    const std::vector<device_view> first = wait_for_storage_interfaces(1);
    unplug(device, interface);
    ASSERT_EQ(wait_for_terminated(), 1u);
    // The mock leaves the bus links behind; a real re-plug has none.
    const std::string bus = std::string(std::getenv("UMOCKDEV_DIR")) + "/sys/bus/usb/devices/";
    unlink((bus + "1-1").c_str());
    unlink((bus + "1-1:1.0").c_str());
    device = add_device("1-1", "0781", "5567", "781/5567/100");
    interface = add_interface("1-1:1.0", device, "08");
    const std::vector<device_view> second = wait_for_matched();
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second.front().entry_id, first[0].entry_id);
}

}  // namespace
