#include "daemon.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <new>

std::uint16_t vendor_id = 0;
std::uint16_t product_id = 0;
std::uint32_t device_entry_id = 0;
io_iterator_t added_iter = 0;
notification_port_ref remove_notify_port = nullptr;
io_iterator_t removed_iter = 0;

namespace {

// One removal watch. It travels as the refcon of its registration so that a
// removal ends the watch that fired and no other.
struct removal_watch {
    notification_port_ref p_port;
    io_iterator_t iterator;
};

void write_text(const char *p_text) { process_write_standard_error(p_text, std::strlen(p_text)); }

void write_found_line() {
    std::array<char, 64> line{};
    const int sz_line =
        std::snprintf(line.data(), line.size(), "Device found: vendor $%04x, product $%04x!\n",
                      static_cast<unsigned>(vendor_id), static_cast<unsigned>(product_id));
    if (sz_line > 0)
        process_write_standard_error(line.data(), static_cast<std::size_t>(sz_line));
}

bool set_number(dictionary_ref p_dictionary, const char *p_key, std::uint32_t value) {
    number_ref p_number = number_create(number_sint32_type, &value);
    if (p_number == nullptr)
        return false;
    dictionary_set_value(p_dictionary, p_key, p_number);
    number_release(p_number);
    return true;
}

// Once its port is gone the watch never fires again, while its iterator
// stays usable for the rest of a walk.
void close_watch_port(removal_watch *p_watch) {
    if (remove_notify_port == p_watch->p_port)
        remove_notify_port = nullptr;
    io_notification_port_destroy(p_watch->p_port);
    p_watch->p_port = nullptr;
}

// Everything the watch holds goes back: its port and source, and with its
// iterator the registration and its dictionary.
void end_removal_watch(removal_watch *p_watch) {
    if (p_watch->p_port != nullptr)
        close_watch_port(p_watch);
    if (p_watch->iterator != 0 && removed_iter == p_watch->iterator)
        removed_iter = 0;
    if (p_watch->iterator != 0)
        io_object_release(p_watch->iterator);
    delete p_watch;
}

// The watch names its own attachment as well as the pair, so that it fires
// for this device only, and not for a twin with the same IDs.
dictionary_ref make_removal_matching() {
    const std::uint32_t vendor = vendor_id;
    const std::uint32_t product = product_id;
    dictionary_ref p_matching = io_service_matching(usb_device_class_name);
    if (p_matching == nullptr)
        return nullptr;
    // Short of a criterion the watch would fire for other devices too.
    if (set_number(p_matching, vendor_id_key, vendor) &&
        set_number(p_matching, product_id_key, product) &&
        set_number(p_matching, entry_id_key, device_entry_id))
        return p_matching;
    dictionary_release(p_matching);
    return nullptr;
}

void arm_removal_watch(mach_port_t master) {
    dictionary_ref p_matching = make_removal_matching();
    if (p_matching == nullptr)
        return;
    auto *p_watch = new (std::nothrow) removal_watch{nullptr, 0};
    if (p_watch != nullptr)
        p_watch->p_port = io_notification_port_create(master);
    if (p_watch == nullptr || p_watch->p_port == nullptr) {
        dictionary_release(p_matching);
        delete p_watch;
        return;
    }
    run_loop_add_source(run_loop_get_current(),
                        io_notification_port_get_run_loop_source(p_watch->p_port),
                        run_loop_default_mode);
    io_service_add_matching_notification(p_watch->p_port, terminate_notification, p_matching,
                                         device_removed, p_watch, &p_watch->iterator);
    if (p_watch->iterator == 0) {
        end_removal_watch(p_watch);
        return;
    }
    // An earlier watch is no longer named, but stays armed.
    remove_notify_port = p_watch->p_port;
    removed_iter = p_watch->iterator;
    // The device may be gone already; walking the iterator reports that now
    // and arms the watch otherwise.
    device_removed(p_watch, removed_iter);
}

// Each interface found is a pass of its own: watch armed, found line, the
// wait, then the connect command.
void handle_storage_interfaces(usb_device_ref pp_device, io_iterator_t interface_iter) {
    while (io_object_t interface = io_iterator_next(interface_iter)) {
        (*pp_device)->get_device_vendor(pp_device, &vendor_id);
        (*pp_device)->get_device_product(pp_device, &product_id);
        (*pp_device)->get_device_entry_id(pp_device, &device_entry_id);
        io_object_release(interface);
        listen_for_device_removal();
        write_found_line();
        process_sleep(connect_delay_seconds);
        process_system(connect_command);
    }
}

usb_device_ref open_device_interface(io_service_t service) {
    const uuid_ref p_client_type =
        uuid_get_constant_uuid_with_bytes(nullptr, usb_device_user_client_type_id);
    const uuid_ref p_plug_in_type =
        uuid_get_constant_uuid_with_bytes(nullptr, cf_plug_in_interface_id);
    const uuid_ref p_device_type =
        uuid_get_constant_uuid_with_bytes(nullptr, usb_device_interface_id);

    plug_in_ref pp_plug_in = nullptr;
    std::int32_t score = 0;
    io_create_plug_in_interface_for_service(service, p_client_type, p_plug_in_type, &pp_plug_in,
                                            &score);
    io_object_release(service);
    if (pp_plug_in == nullptr)
        return nullptr;
    usb_device_ref pp_device = nullptr;
    (*pp_plug_in)->query_interface(pp_plug_in, uuid_get_uuid_bytes(p_device_type), &pp_device);
    (*pp_plug_in)->release(pp_plug_in);
    return pp_device;
}

// A device that went away before its objects could be had is skipped.
void handle_device(io_service_t service) {
    usb_device_ref pp_device = open_device_interface(service);
    if (pp_device == nullptr)
        return;
    const usb_find_interface_request request{mass_storage_interface_class, find_interface_dont_care,
                                             find_interface_dont_care, find_interface_dont_care};
    io_iterator_t interface_iter = 0;
    (*pp_device)->create_interface_iterator(pp_device, &request, &interface_iter);
    if (interface_iter != 0) {
        handle_storage_interfaces(pp_device, interface_iter);
        io_object_release(interface_iter);
    }
    (*pp_device)->release(pp_device);
}

// The attach watch lives as long as the process; only a failed setup gives
// its objects back.
bool arm_attach_watch(mach_port_t master) {
    dictionary_ref p_matching = io_service_matching(usb_device_class_name);
    if (p_matching == nullptr)
        return false;
    notification_port_ref p_port = io_notification_port_create(master);
    if (p_port == nullptr) {
        dictionary_release(p_matching);
        return false;
    }
    run_loop_add_source(run_loop_get_current(), io_notification_port_get_run_loop_source(p_port),
                        run_loop_default_mode);
    io_service_add_matching_notification(p_port, first_match_notification, p_matching, device_added,
                                         nullptr, &added_iter);
    if (added_iter == 0) {
        io_notification_port_destroy(p_port);
        return false;
    }
    return true;
}

}  // namespace

void device_added(void * /*p_refcon*/, io_iterator_t iterator) {
    while (io_service_t service = io_iterator_next(iterator))
        handle_device(service);
}

int listen_for_device_attachment() {
    mach_port_t master = mach_port_null;
    io_master_port(mach_port_null, &master);
    if (master == mach_port_null || !arm_attach_watch(master)) {
        if (master != mach_port_null)
            mach_port_deallocate(master);
        write_text(setup_failed_line);
        return 0;
    }
    // Walking the devices already present also arms the watch.
    device_added(nullptr, added_iter);
    mach_port_deallocate(master);
    run_loop_run();
    // The daemon is meant to watch until it is killed: a loop that can no
    // longer wait for the bus must not pass for a normal end.
    if (run_loop_failed()) {
        write_text(setup_failed_line);
        return 0;
    }
    return 1;
}

void listen_for_device_removal() {
    mach_port_t master = mach_port_null;
    io_master_port(mach_port_null, &master);
    if (master == mach_port_null)
        return;
    arm_removal_watch(master);
    mach_port_deallocate(master);
}

void device_removed(void *p_refcon, io_iterator_t iterator) {
    auto *p_watch = static_cast<removal_watch *>(p_refcon);
    bool reported = false;
    while (io_service_t service = io_iterator_next(iterator)) {
        if (!reported && p_watch != nullptr)
            close_watch_port(p_watch);
        reported = true;
        io_object_release(service);
        write_text(removal_line);
        process_system(disconnect_command);
    }
    if (reported && p_watch != nullptr)
        end_removal_watch(p_watch);
}
