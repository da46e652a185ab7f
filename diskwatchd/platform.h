// The platform layer the daemon is written against: a bus of USB devices
// reached through matching dictionaries, notification ports with run-loop
// sources, iterators over objects the caller gives back, and device objects
// of a small plug-in model; plus the few process calls the daemon makes.
//
// Two implementations exist: a real one over libudev and a scripted one for
// tests. Both share the object model of platform_core.cpp and
// platform_plug_in.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// ---- objects, ports and the run loop -------------------------------------

// Handle of an object handed out by the bus; 0 names no object.
using io_object_t = std::uint32_t;
using io_service_t = io_object_t;
using io_iterator_t = io_object_t;

// Reference to the bus itself; 0 when the bus cannot be reached.
using mach_port_t = std::uint32_t;
inline constexpr mach_port_t mach_port_null = 0;

// Result code of a platform call; 0 is success.
using kern_return_t = std::int32_t;
inline constexpr kern_return_t kern_success = 0;
inline constexpr kern_return_t kern_failure = 5;

struct notification_port;
struct run_loop_source;
struct run_loop;
struct matching_dictionary;
struct number_object;
struct uuid_object;

using notification_port_ref = notification_port *;
using run_loop_source_ref = run_loop_source *;
using run_loop_ref = run_loop *;
using dictionary_ref = matching_dictionary *;
using number_ref = number_object *;
using uuid_ref = const uuid_object *;

// Called with the registration's refcon and its iterator whenever new
// objects wait in it.
using io_service_matching_callback = void (*)(void *p_refcon, io_iterator_t iterator);

inline constexpr char usb_device_class_name[] = "IOUSBDevice";
inline constexpr char first_match_notification[] = "IOServiceFirstMatch";
inline constexpr char terminate_notification[] = "IOServiceTerminate";
inline constexpr char vendor_id_key[] = "idVendor";
inline constexpr char product_id_key[] = "idProduct";
// Names one attachment of a device: a re-plugged device gets a new one.
inline constexpr char entry_id_key[] = "entryID";
inline constexpr char run_loop_default_mode[] = "kCFRunLoopDefaultMode";

inline constexpr std::int32_t number_sint32_type = 3;

kern_return_t io_master_port(mach_port_t bootstrap, mach_port_t *p_master);
kern_return_t mach_port_deallocate(mach_port_t master);

// A new dictionary matching every service of the class, or null.
dictionary_ref io_service_matching(const char *p_class_name);
// The dictionary keeps the value, not the number: the caller still owns it.
void dictionary_set_value(dictionary_ref p_dictionary, const char *p_key, number_ref p_number);
// Only for a dictionary whose reference was not passed to a registration.
void dictionary_release(dictionary_ref p_dictionary);

number_ref number_create(std::int32_t number_type, const void *p_value);
void number_release(number_ref p_number);

notification_port_ref io_notification_port_create(mach_port_t master);
// The port and its source are gone afterwards; registrations made on it stop
// delivering, their iterators stay usable until released.
void io_notification_port_destroy(notification_port_ref p_port);
// The source belongs to the port; it is not given back on its own.
run_loop_source_ref io_notification_port_get_run_loop_source(notification_port_ref p_port);

run_loop_ref run_loop_get_current();
void run_loop_add_source(run_loop_ref p_loop, run_loop_source_ref p_source, const char *p_mode);
// Delivers notifications until no source is left in the loop, the bus is
// closed, or waiting for the bus fails.
void run_loop_run();
// true when the last run_loop_run ended because waiting for the bus failed:
// sources are left, but no notification will reach them any more. false
// after any other end.
bool run_loop_failed();

// The dictionary's reference passes to the registration, even when it is
// refused. Releasing the iterator ends the registration and frees the
// dictionary. Delivery starts once the iterator has been walked to its end.
kern_return_t io_service_add_matching_notification(notification_port_ref p_port,
                                                   const char *p_notification_type,
                                                   dictionary_ref p_matching,
                                                   io_service_matching_callback callback,
                                                   void *p_refcon, io_iterator_t *p_iterator);

// The next object with a reference the caller gives back, or 0 when none is
// left.
io_object_t io_iterator_next(io_iterator_t iterator);
kern_return_t io_object_release(io_object_t object);

// ---- UUIDs and the plug-in model -----------------------------------------

struct uuid_bytes {
    std::array<std::uint8_t, 16> bytes;
    friend bool operator==(const uuid_bytes &, const uuid_bytes &) = default;
};

// Constant UUID objects live as long as the process; they are never released.
uuid_ref uuid_get_constant_uuid_with_bytes(std::nullptr_t allocator, const uuid_bytes &value);
uuid_bytes uuid_get_uuid_bytes(uuid_ref p_uuid);

inline constexpr uuid_bytes usb_device_user_client_type_id{{0x9D, 0xC7, 0xB7, 0x80, 0x9E, 0xC0,
                                                            0x11, 0xD4, 0xA5, 0x4F, 0x00, 0x0A,
                                                            0x27, 0x05, 0x28, 0x61}};
inline constexpr uuid_bytes cf_plug_in_interface_id{{0xC2, 0x44, 0xE8, 0x58, 0x10, 0x9C, 0x11, 0xD4,
                                                     0x91, 0xD4, 0x00, 0x50, 0xE4, 0xC6, 0x42,
                                                     0x6F}};
inline constexpr uuid_bytes usb_device_interface_id{{0x5C, 0x81, 0x87, 0xD0, 0x9E, 0xF3, 0x11, 0xD4,
                                                     0x8B, 0x45, 0x00, 0x0A, 0x27, 0x05, 0x28,
                                                     0x61}};

inline constexpr std::uint16_t find_interface_dont_care = 0xFFFF;
inline constexpr std::uint16_t mass_storage_interface_class = 8;

struct usb_find_interface_request {
    std::uint16_t b_interface_class;
    std::uint16_t b_interface_sub_class;
    std::uint16_t b_interface_protocol;
    std::uint16_t b_alternate_setting;
};

struct usb_device_interface;
struct plug_in_interface;

// An object of the plug-in model is reached through a pointer to its first
// member, which points to its table of functions.
using usb_device_ref = usb_device_interface **;
using plug_in_ref = plug_in_interface **;

struct plug_in_interface {
    // Writes null into *pp_device when the interface cannot be had.
    kern_return_t (*query_interface)(plug_in_ref pp_self, uuid_bytes interface_id,
                                     usb_device_ref *pp_device);
    std::uint32_t (*release)(plug_in_ref pp_self);
};

struct usb_device_interface {
    std::uint32_t (*release)(usb_device_ref pp_self);
    kern_return_t (*get_device_vendor)(usb_device_ref pp_self, std::uint16_t *p_vendor);
    kern_return_t (*get_device_product)(usb_device_ref pp_self, std::uint16_t *p_product);
    kern_return_t (*get_device_entry_id)(usb_device_ref pp_self, std::uint32_t *p_entry_id);
    // Writes 0 into *p_iterator when the device is gone.
    kern_return_t (*create_interface_iterator)(usb_device_ref pp_self,
                                               const usb_find_interface_request *p_request,
                                               io_iterator_t *p_iterator);
};

// Writes null into *pp_plug_in when the service's device is gone.
kern_return_t io_create_plug_in_interface_for_service(io_service_t service, uuid_ref p_plug_in_type,
                                                      uuid_ref p_interface_type,
                                                      plug_in_ref *pp_plug_in,
                                                      std::int32_t *p_score);

// ---- process calls -------------------------------------------------------

// 0 in the new process, its id in the starting one, negative on failure.
std::int32_t process_fork();
void process_setsid();
// Lets a write to a standard stream whose reader went away fail instead of
// ending the process.
void process_ignore_broken_pipe();
// Returns after the whole time has passed, signals or not.
void process_sleep(std::uint32_t seconds);
// Runs the command line through the system shell and returns once it ended.
void process_system(const char *p_command);
void process_write_standard_error(const char *p_bytes, std::size_t sz_bytes);
