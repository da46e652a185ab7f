/*
 * Keeps the bus's devices and the objects handed to callers in memory, and turns device events
 * into callbacks. An attachment, a new interface or a termination is queued in the registrations
 * whose dictionary matches it. run_loop_run calls back for the oldest waiting entry, and the
 * callback must walk its iterator to the end before that registration can be called again.
 * References are counted when handed out and given back, and a use of one that is not live is
 * counted as stale. All state is global and unlocked, so calls must not overlap between threads.
 */
#include "platform_core.h"

#include "core_objects.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

// ---- records behind the opaque references ---------------------------------

struct matching_dictionary {
    std::string class_name;
    // Pairs of key and value that must all hold; without any, every device of the class matches. A
    // key occurs once, as dictionary_set_value overwrites.
    matching_criteria criteria;
};

struct number_object {
    std::uint32_t value;
};

struct run_loop_source {
    // Set by run_loop_add_source and not cleared again: a source leaves the loop when its port is
    // destroyed.
    bool in_loop;
};

struct notification_port {
    // Part of the port, so a pointer to it is valid only as long as the port is.
    run_loop_source source;
};

struct run_loop {
    int unused;
};

namespace {

using core_objects::count_back;
using core_objects::count_out;
using core_objects::device_record;

struct pending_item {
    std::uint32_t entry_id;
    // Taken from one counter for all registrations, which makes entries of different queues
    // comparable by age.
    std::uint64_t sequence;
};

struct registration {
    // Null once the port is destroyed. Objects are still queued then, but no callback is made.
    notification_port_ref p_port;
    bool terminate;
    // Owned by the registration and freed in free_slot.
    dictionary_ref p_matching;
    io_service_matching_callback callback;
    void *p_refcon;
    // True after a walk has found the queue empty, false from the moment a callback is due until
    // the next such walk.
    bool armed;
    std::deque<pending_item> pending;
};

struct io_slot {
    object_kind kind;
    // When false, the slot waits in free_slots and may be reused for any kind of object.
    bool live;
    std::uint32_t entry_id;
    std::deque<std::uint32_t> remaining;  // interface iterator
    // Null for anything but a notification iterator. Being on the heap, a registration keeps its
    // address when `slots` grows and moves its elements.
    std::unique_ptr<registration> p_registration;
};

object_counts counts;
// Ordered by entry ID, so a walk meets the oldest attachment first. Pointers to a record stay
// valid until that record is erased.
std::map<std::uint32_t, device_record> devices;
// Not reused before core_reset, so an old ID cannot come to mean a later attachment.
std::uint32_t next_entry_id = 1;
std::uint64_t next_sequence = 1;
// A handle is an index plus 1, which leaves 0 for no object.
std::vector<io_slot> slots;
std::vector<std::size_t> free_slots;
std::unordered_set<matching_dictionary *> live_dictionaries;
std::unordered_set<number_object *> live_numbers;
std::unordered_set<notification_port *> live_ports;
// How many live sources have in_loop set; at 0 run_loop_run returns.
std::size_t sources_in_loop = 0;
run_loop main_loop{0};
bool loop_failed = false;

// Reuses the slot freed last, or else appends one: with three slots in use the new handle is 4.
// Appending may move the slots, so an io_slot pointer or reference taken earlier must not be used
// after this call.
io_object_t new_slot(object_kind kind, std::uint32_t entry_id) {
    std::size_t index = 0;
    if (free_slots.empty()) {
        index = slots.size();
        slots.emplace_back();
    } else {
        index = free_slots.back();
        free_slots.pop_back();
    }
    io_slot &slot = slots[index];
    slot.kind = kind;
    slot.live = true;
    slot.entry_id = entry_id;
    slot.remaining.clear();
    slot.p_registration.reset();
    count_out(kind);
    return static_cast<io_object_t>(index + 1);
}

// Counts a stale use when the handle names no live slot. A released handle whose slot was reused
// is not noticed here; handle_entry at least compares the kind.
io_slot *find_slot(io_object_t object) {
    if (object == 0 || object > slots.size() || !slots[object - 1].live) {
        ++counts.stale_uses;
        return nullptr;
    }
    return &slots[object - 1];
}

void free_dictionary(dictionary_ref p_dictionary) {
    core_objects::give_back_live(live_dictionaries, p_dictionary, object_kind::dictionary);
}

// The object must be live, which io_object_release checks first. The dictionary goes before the
// registration, which holds the only pointer to it here.
void free_slot(io_object_t object) {
    io_slot &slot = slots[object - 1];
    if (slot.p_registration != nullptr)
        free_dictionary(slot.p_registration->p_matching);
    slot.p_registration.reset();
    slot.remaining.clear();
    slot.live = false;
    count_back(slot.kind);
    free_slots.push_back(object - 1);
}

bool criterion_holds(const std::string &key, std::uint32_t value, std::uint32_t entry_id,
                     const device_record &device) {
    if (key == vendor_id_key)
        return value == device.vendor;
    if (key == product_id_key)
        return value == device.product;
    if (key == entry_id_key)
        return value == entry_id;
    // A key that is not known matches no device, rather than being ignored.
    return false;
}

bool dictionary_matches(const matching_dictionary &matching, std::uint32_t entry_id,
                        const device_record &device) {
    if (matching.class_name != usb_device_class_name)
        return false;
    return std::all_of(matching.criteria.begin(), matching.criteria.end(), [&](const auto &item) {
        return criterion_holds(item.first, item.second, entry_id, device);
    });
}

void enqueue(registration &watch, std::uint32_t entry_id) {
    watch.pending.push_back({entry_id, next_sequence++});
}

bool is_pending(const registration &watch, std::uint32_t entry_id) {
    return std::any_of(watch.pending.begin(), watch.pending.end(),
                       [&](const pending_item &item) { return item.entry_id == entry_id; });
}

// `visit` must not create or release handles, as the loop walks `slots` itself.
template <typename visit_fn>
void for_each_registration(bool terminate, visit_fn visit) {
    for (io_slot &slot : slots) {
        if (slot.live && slot.p_registration != nullptr &&
            slot.p_registration->terminate == terminate)
            visit(*slot.p_registration);
    }
}

// The attachment named by an identity criterion, when the dictionary has one.
bool named_entry(const matching_dictionary &matching, std::uint32_t *p_entry_id) {
    for (const auto &item : matching.criteria) {
        if (item.first == entry_id_key) {
            *p_entry_id = item.second;
            return true;
        }
    }
    return false;
}

// For a termination the device may have gone before the registration was made. If the dictionary
// names entry 7 and 7 is no longer present, it is queued at once; otherwise the caller would wait
// for an event that has already passed. Without a named entry there is nothing to check, since
// records of gone devices are erased.
void fill_new_registration(registration &watch) {
    if (watch.terminate) {
        std::uint32_t entry_id = 0;
        if (named_entry(*watch.p_matching, &entry_id) && !core_device_present(entry_id))
            enqueue(watch, entry_id);
        return;
    }
    // Devices already attached count as new to this registration, and the caller's first walk
    // returns them.
    for (const auto &[entry_id, device] : devices) {
        if (dictionary_matches(*watch.p_matching, entry_id, device))
            enqueue(watch, entry_id);
    }
}

// The registration whose oldest waiting object arrived first, so that
// notifications are handled in the order they came.
registration *next_deliverable(io_iterator_t *p_iterator) {
    registration *p_best = nullptr;
    for (std::size_t index = 0; index < slots.size(); ++index) {
        registration *p_watch = slots[index].live ? slots[index].p_registration.get() : nullptr;
        // Skips registrations without a port in the loop, those whose iterator is not yet walked
        // to its end, and those with nothing waiting.
        if (p_watch == nullptr || p_watch->p_port == nullptr || !p_watch->p_port->source.in_loop ||
            !p_watch->armed || p_watch->pending.empty())
            continue;
        // Comparing the fronts is enough, since each queue is in rising order. With fronts 5 and
        // 3, the one with 3 is served.
        if (p_best == nullptr ||
            p_watch->pending.front().sequence < p_best->pending.front().sequence) {
            p_best = p_watch;
            *p_iterator = static_cast<io_iterator_t>(index + 1);
        }
    }
    return p_best;
}

bool deliver_one() {
    io_iterator_t iterator = 0;
    registration *p_watch = next_deliverable(&iterator);
    if (p_watch == nullptr)
        return false;
    // Disarmed before the call, because the callback's own walk arms it again; clearing it
    // afterwards would undo that. The callback may also release the iterator, so p_watch is not
    // touched once it returns.
    p_watch->armed = false;
    p_watch->callback(p_watch->p_refcon, iterator);
    return true;
}

}  // namespace

// ---- shared with the plug-in model ---------------------------------------

void core_objects::count_out(object_kind kind) {
    ++counts.handed_out[static_cast<std::size_t>(kind)];
}

void core_objects::count_back(object_kind kind) {
    ++counts.given_back[static_cast<std::size_t>(kind)];
}

void core_objects::count_stale_use() { ++counts.stale_uses; }

io_object_t core_objects::new_handle(object_kind kind, std::uint32_t entry_id) {
    return new_slot(kind, entry_id);
}

// A live handle of the wrong kind counts as a stale use too. *p_entry_id is written only on
// success.
bool core_objects::handle_entry(io_object_t object, object_kind kind, std::uint32_t *p_entry_id) {
    const io_slot *p_slot = find_slot(object);
    if (p_slot == nullptr)
        return false;
    if (p_slot->kind != kind) {
        ++counts.stale_uses;
        return false;
    }
    *p_entry_id = p_slot->entry_id;
    return true;
}

void core_objects::set_remaining_interfaces(io_iterator_t iterator,
                                            std::deque<std::uint32_t> remaining) {
    io_slot *p_slot = find_slot(iterator);
    if (p_slot != nullptr)
        p_slot->remaining = std::move(remaining);
}

device_record *core_objects::find_device(std::uint32_t entry_id) {
    auto found = devices.find(entry_id);
    return found == devices.end() ? nullptr : &found->second;
}

// ---- the bus side --------------------------------------------------------

std::uint32_t core_device_attached(std::uint16_t vendor, std::uint16_t product) {
    const std::uint32_t entry_id = next_entry_id++;
    // The record is stored before matching and has no interfaces yet; those follow through
    // core_interface_added.
    const device_record &device = devices[entry_id] = device_record{vendor, product, {}};
    for_each_registration(false, [&](registration &watch) {
        if (dictionary_matches(*watch.p_matching, entry_id, device))
            enqueue(watch, entry_id);
    });
    return entry_id;
}

void core_interface_added(std::uint32_t entry_id, std::uint8_t interface_class) {
    device_record *p_device = core_objects::find_device(entry_id);
    if (p_device == nullptr)
        return;
    p_device->interfaces.push_back({interface_class, false});
    // Announces the device again, so that a caller who looked before this interface existed gets
    // another look. While the device still waits in a queue it is not added a second time, as the
    // caller will see the new interface anyway.
    for_each_registration(false, [&](registration &watch) {
        if (!is_pending(watch, entry_id) &&
            dictionary_matches(*watch.p_matching, entry_id, *p_device))
            enqueue(watch, entry_id);
    });
}

void core_device_terminated(std::uint32_t entry_id) {
    const device_record *p_device = core_objects::find_device(entry_id);
    if (p_device == nullptr)
        return;
    // Queued before the record is erased, because the criteria are compared with its vendor and
    // product. An entry still waiting as a first match stays in its queue, so a service handle can
    // name a device that is gone.
    for_each_registration(true, [&](registration &watch) {
        if (dictionary_matches(*watch.p_matching, entry_id, *p_device))
            enqueue(watch, entry_id);
    });
    devices.erase(entry_id);
}

bool core_device_present(std::uint32_t entry_id) { return devices.count(entry_id) != 0; }

// ---- the platform calls --------------------------------------------------

kern_return_t io_master_port(mach_port_t /*bootstrap*/, mach_port_t *p_master) {
    *p_master = mach_port_null;
    // The backend is asked for the grant only once the bus is open.
    if (!backend_open_bus() || !backend_grants(object_kind::master_port))
        return kern_failure;
    count_out(object_kind::master_port);
    *p_master = 1;
    return kern_success;
}

kern_return_t mach_port_deallocate(mach_port_t master) {
    // Each reference to the bus has the same value, 1, so only the count can tell whether one is
    // still out.
    if (master == mach_port_null || core_live_objects(object_kind::master_port) == 0) {
        ++counts.stale_uses;
        return kern_failure;
    }
    count_back(object_kind::master_port);
    return kern_success;
}

dictionary_ref io_service_matching(const char *p_class_name) {
    if (!backend_grants(object_kind::dictionary))
        return nullptr;
    auto *p_dictionary = new matching_dictionary{p_class_name, {}};
    // The set lets later calls check a pointer without reading through it, which a released one
    // would not allow.
    live_dictionaries.insert(p_dictionary);
    count_out(object_kind::dictionary);
    return p_dictionary;
}

void dictionary_set_value(dictionary_ref p_dictionary, const char *p_key, number_ref p_number) {
    // Both pointers are looked up before either is read.
    if (live_dictionaries.count(p_dictionary) == 0 || live_numbers.count(p_number) == 0) {
        ++counts.stale_uses;
        return;
    }
    for (auto &item : p_dictionary->criteria) {
        if (item.first == p_key) {
            item.second = p_number->value;
            return;
        }
    }
    // The value is copied, so the number can be released right after this call.
    p_dictionary->criteria.emplace_back(p_key, p_number->value);
}

void dictionary_release(dictionary_ref p_dictionary) { free_dictionary(p_dictionary); }

number_ref number_create(std::int32_t number_type, const void *p_value) {
    if (number_type != number_sint32_type || !backend_grants(object_kind::number))
        return nullptr;
    auto *p_number = new number_object{0};
    // p_value must point to at least four bytes. Their bits are kept unsigned, as the criteria are
    // compared.
    std::memcpy(&p_number->value, p_value, sizeof p_number->value);
    live_numbers.insert(p_number);
    count_out(object_kind::number);
    return p_number;
}

void number_release(number_ref p_number) {
    core_objects::give_back_live(live_numbers, p_number, object_kind::number);
}

notification_port_ref io_notification_port_create(mach_port_t master) {
    if (master == mach_port_null || !backend_grants(object_kind::notification_port))
        return nullptr;
    auto *p_port = new notification_port{{false}};
    live_ports.insert(p_port);
    count_out(object_kind::notification_port);
    // The source is counted as an object of its own, though it lives in the port; destroying the
    // port counts both back.
    count_out(object_kind::run_loop_source);
    return p_port;
}

void io_notification_port_destroy(notification_port_ref p_port) {
    if (live_ports.erase(p_port) == 0) {
        ++counts.stale_uses;
        return;
    }
    // Registrations outlive the port. Their pointers are cleared before the delete, or
    // next_deliverable would read freed memory.
    for (io_slot &slot : slots) {
        if (slot.live && slot.p_registration != nullptr && slot.p_registration->p_port == p_port)
            slot.p_registration->p_port = nullptr;
    }
    if (p_port->source.in_loop)
        --sources_in_loop;
    delete p_port;
    count_back(object_kind::run_loop_source);
    count_back(object_kind::notification_port);
}

run_loop_source_ref io_notification_port_get_run_loop_source(notification_port_ref p_port) {
    if (live_ports.count(p_port) == 0) {
        ++counts.stale_uses;
        return nullptr;
    }
    return &p_port->source;
}

run_loop_ref run_loop_get_current() { return &main_loop; }

void run_loop_add_source(run_loop_ref p_loop, run_loop_source_ref p_source, const char *p_mode) {
    if (p_loop != &main_loop || p_source == nullptr ||
        std::strcmp(p_mode, run_loop_default_mode) != 0)
        return;
    // Adding a source twice counts it once, to match the single decrement when its port is
    // destroyed.
    if (!p_source->in_loop) {
        p_source->in_loop = true;
        ++sources_in_loop;
    }
}

void run_loop_run() {
    loop_failed = false;
    for (;;) {
        // Everything already queued is delivered before waiting, or it would lie there until the
        // next event. Sources are counted after that, as a callback may have destroyed the last
        // port.
        while (deliver_one()) {
        }
        if (sources_in_loop == 0)
            return;
        const wait_result result = backend_wait_for_events();
        if (result != wait_result::events) {
            loop_failed = result == wait_result::failed;
            return;
        }
    }
}

bool run_loop_failed() { return loop_failed; }

kern_return_t io_service_add_matching_notification(notification_port_ref p_port,
                                                   const char *p_notification_type,
                                                   dictionary_ref p_matching,
                                                   io_service_matching_callback callback,
                                                   void *p_refcon, io_iterator_t *p_iterator) {
    *p_iterator = 0;
    const bool terminate = std::strcmp(p_notification_type, terminate_notification) == 0;
    const bool first_match = std::strcmp(p_notification_type, first_match_notification) == 0;
    // A dictionary that is not live cannot be freed, so this refusal leaves it alone; the one
    // below frees it, since the reference has passed.
    if (live_dictionaries.count(p_matching) == 0) {
        ++counts.stale_uses;
        return kern_failure;
    }
    if (live_ports.count(p_port) == 0 || callback == nullptr || (!terminate && !first_match) ||
        !backend_grants(object_kind::notification_iterator)) {
        free_dictionary(p_matching);
        return kern_failure;
    }
    // Brings `devices` up to date first. The new registration is not in `slots` yet, so an event
    // taken here reaches it only through fill_new_registration and is not queued twice.
    backend_take_pending_events();
    backend_registered(p_notification_type, p_matching->criteria);
    // Starts disarmed: what is queued now is for the caller's first walk, not for the callback.
    auto p_watch = std::make_unique<registration>(
        registration{p_port, terminate, p_matching, callback, p_refcon, false, {}});
    fill_new_registration(*p_watch);
    *p_iterator = new_slot(object_kind::notification_iterator, 0);
    // Looked up by index after new_slot, which may have moved the slots.
    slots[*p_iterator - 1].p_registration = std::move(p_watch);
    return kern_success;
}

io_object_t io_iterator_next(io_iterator_t iterator) {
    io_slot *p_slot = find_slot(iterator);
    if (p_slot == nullptr)
        return 0;
    if (p_slot->kind == object_kind::interface_iterator) {
        if (p_slot->remaining.empty())
            return 0;
        p_slot->remaining.pop_front();
        // Copied out first, because new_slot may move the slot p_slot points to. The new handle
        // carries the device's entry ID.
        const std::uint32_t entry_id = p_slot->entry_id;
        return new_slot(object_kind::interface, entry_id);
    }
    if (p_slot->kind != object_kind::notification_iterator)
        return 0;
    // Taken before the queue is tested, so an object that has just arrived is returned in this
    // walk.
    backend_take_pending_events();
    registration &watch = *slots[iterator - 1].p_registration;
    if (watch.pending.empty()) {
        // The end of the walk is what allows the next callback.
        watch.armed = true;
        return 0;
    }
    const std::uint32_t entry_id = watch.pending.front().entry_id;
    watch.pending.pop_front();
    return new_slot(object_kind::service, entry_id);
}

kern_return_t io_object_release(io_object_t object) {
    // find_slot has already counted the stale use.
    if (find_slot(object) == nullptr)
        return kern_failure;
    // For a notification iterator this ends the registration and drops whatever still waits in it.
    free_slot(object);
    return kern_success;
}

// ---- accounting ----------------------------------------------------------

const object_counts &core_object_counts() { return counts; }

std::uint64_t core_live_objects(object_kind kind) {
    const auto index = static_cast<std::size_t>(kind);
    return counts.handed_out[index] - counts.given_back[index];
}

std::uint64_t core_live_objects() {
    std::uint64_t live = 0;
    for (std::size_t index = 0; index < object_kind_count; ++index)
        live += counts.handed_out[index] - counts.given_back[index];
    return live;
}

// Includes free slots, so it shows the most handles that were live at one time since the last
// reset.
std::size_t core_object_table_size() { return slots.size(); }

std::size_t core_device_count() { return devices.size(); }

std::size_t core_registration_count() {
    return static_cast<std::size_t>(std::count_if(
        slots.begin(), slots.end(),
        [](const io_slot &slot) { return slot.live && slot.p_registration != nullptr; }));
}

// Counts entries that cannot be delivered at present as well, such as those of a disarmed
// registration.
std::size_t core_pending_notifications() {
    std::size_t pending = 0;
    for (const io_slot &slot : slots) {
        if (slot.live && slot.p_registration != nullptr)
            pending += slot.p_registration->pending.size();
    }
    return pending;
}

std::vector<std::uint32_t> core_present_entries() {
    std::vector<std::uint32_t> entries;
    for (const auto &item : devices)
        entries.push_back(item.first);
    return entries;
}

void core_reset() {
    backend_close_bus();
    // Dictionaries held by registrations are among the live ones.
    slots.clear();
    free_slots.clear();
    // Clearing the slots did not go through free_slot, so each dictionary is deleted just once,
    // here.
    for (auto *p_dictionary : live_dictionaries)
        delete p_dictionary;
    for (auto *p_number : live_numbers)
        delete p_number;
    for (auto *p_port : live_ports)
        delete p_port;
    core_objects::reset_plug_in_objects();
    live_dictionaries.clear();
    live_numbers.clear();
    live_ports.clear();
    devices.clear();
    sources_in_loop = 0;
    loop_failed = false;
    next_entry_id = 1;
    next_sequence = 1;
    // Reset last, so that anything counted during the steps above is dropped too.
    counts = object_counts{};
}
