// The plug-in model over the device records: constant UUIDs, plug-ins and
// USB device interfaces, each reached through a pointer to its table.
#include <deque>
#include <unordered_set>

#include "core_objects.h"

// A uuid_ref is the address of one of these, so an object must stay where it is once a reference
// to it has been returned.
struct uuid_object {
    uuid_bytes value;
};

namespace {

using namespace core_objects;

// Keeps the entry id rather than a pointer to the device record, since the record may go while the
// plug-in is still held. It has to be looked up again with find_device before each use.
struct plug_in_object {
    plug_in_interface *p_table;  // first, so that &p_table is the reference
    std::uint32_t entry_id;
};

// Vendor and product are copied in when the object is made, so the getters still answer after the
// device record has gone. Only making an interface iterator needs the record.
struct device_object {
    usb_device_interface *p_table;  // first, so that &p_table is the reference
    std::uint32_t entry_id;
    std::uint16_t vendor;
    std::uint16_t product;
};

// Both sets hold the addresses of the objects now handed out. A reference counts as live only
// while its address is in the matching set, so an object has to be inserted before its reference
// is returned.
std::unordered_set<plug_in_object *> live_plug_ins;
std::unordered_set<device_object *> live_devices;
// A deque, because push_back leaves the elements already there in place and callers keep pointers
// to them. A vector would move them as it grew.
std::deque<uuid_object> constant_uuids;

// The object behind a reference, or null (and a stale use counted) when it
// was given back already.
template <typename object_type>
object_type *live_object(const std::unordered_set<object_type *> &live, void *p_reference) {
    // The cast works because the table pointer is the first member, so the reference and the
    // object share one address. Membership is tested before anything is read through the pointer;
    // null is never inserted and so counts as a stale use too.
    auto *p_object = static_cast<object_type *>(p_reference);
    if (live.count(p_object) == 0) {
        count_stale_use();
        return nullptr;
    }
    return p_object;
}

template <typename object_type>
std::uint32_t release_object(std::unordered_set<object_type *> &live, void *p_reference,
                             object_kind kind) {
    // One release ends the object: there is no reference count, and the result is 0 whether or not
    // the reference was still live.
    give_back_live(live, static_cast<object_type *>(p_reference), kind);
    return 0;
}

device_object *live_device_object(usb_device_ref pp_self) {
    return live_object(live_devices, pp_self);
}

std::uint32_t device_release(usb_device_ref pp_self) {
    return release_object(live_devices, pp_self, object_kind::device_interface);
}

// On failure the output is left as it was, so a caller must check the result before reading it.
// The two getters below behave alike.
kern_return_t device_get_vendor(usb_device_ref pp_self, std::uint16_t *p_vendor) {
    const device_object *p_object = live_device_object(pp_self);
    if (p_object == nullptr)
        return kern_failure;
    *p_vendor = p_object->vendor;
    return kern_success;
}

kern_return_t device_get_product(usb_device_ref pp_self, std::uint16_t *p_product) {
    const device_object *p_object = live_device_object(pp_self);
    if (p_object == nullptr)
        return kern_failure;
    *p_product = p_object->product;
    return kern_success;
}

kern_return_t device_get_entry_id(usb_device_ref pp_self, std::uint32_t *p_entry_id) {
    const device_object *p_object = live_device_object(pp_self);
    if (p_object == nullptr)
        return kern_failure;
    *p_entry_id = p_object->entry_id;
    return kern_success;
}

// A request for class 8 with the other three fields left open fits an interface of class 8. The
// same request with a given subclass fits nothing, as there is no recorded subclass to compare it
// with.
bool interface_fits(const interface_record &interface, const usb_find_interface_request &request) {
    const bool class_fits = request.b_interface_class == find_interface_dont_care ||
                            request.b_interface_class == interface.interface_class;
    // Interfaces are known by their class only.
    return class_fits && request.b_interface_sub_class == find_interface_dont_care &&
           request.b_interface_protocol == find_interface_dont_care &&
           request.b_alternate_setting == find_interface_dont_care;
}

// Each interface is handed out once per attachment: a later iterator over
// the same device yields only interfaces that showed up since.
kern_return_t device_create_interface_iterator(usb_device_ref pp_self,
                                               const usb_find_interface_request *p_request,
                                               io_iterator_t *p_iterator) {
    *p_iterator = 0;
    const device_object *p_object = live_device_object(pp_self);
    if (p_object == nullptr)
        return kern_failure;
    // Copied out before the step below, which can run bus events; the device object isn't read
    // again afterwards.
    const std::uint32_t entry_id = p_object->entry_id;
    backend_before_device_step(device_step::interface_iterator, entry_id);
    // Looked up only after the step, because the device may have been removed during it. A record
    // pointer fetched earlier could dangle.
    device_record *p_device = find_device(entry_id);
    if (p_device == nullptr)
        return kern_failure;
    // Holds indexes into the record's interface list, in list order. With classes 8, 3, 8 and a
    // request for class 8 it becomes 0, 2. A second identical request finds both marked and makes
    // an iterator with nothing left, which still counts as success.
    std::deque<std::uint32_t> remaining;
    for (std::size_t index = 0; index < p_device->interfaces.size(); ++index) {
        interface_record &interface = p_device->interfaces[index];
        if (!interface.handed_out && interface_fits(interface, *p_request)) {
            // Marked when the iterator is made, not when it is advanced, so dropping an iterator
            // half way doesn't make its interfaces available again here.
            interface.handed_out = true;
            remaining.push_back(static_cast<std::uint32_t>(index));
        }
    }
    *p_iterator = new_handle(object_kind::interface_iterator, entry_id);
    set_remaining_interfaces(*p_iterator, std::move(remaining));
    return kern_success;
}

// One table serves all device objects. The entries are matched to the fields of
// usb_device_interface by position, so their order must follow that declaration.
usb_device_interface device_table{device_release, device_get_vendor, device_get_product,
                                  device_get_entry_id, device_create_interface_iterator};

plug_in_object *live_plug_in(plug_in_ref pp_self) { return live_object(live_plug_ins, pp_self); }

std::uint32_t plug_in_release(plug_in_ref pp_self) {
    return release_object(live_plug_ins, pp_self, object_kind::plug_in);
}

// Makes a new device object on each successful call. It takes its own copy of the entry id and
// doesn't point back to the plug-in, so the plug-in may be released first.
kern_return_t plug_in_query_interface(plug_in_ref pp_self, uuid_bytes interface_id,
                                      usb_device_ref *pp_device) {
    *pp_device = nullptr;
    const plug_in_object *p_plug_in = live_plug_in(pp_self);
    if (p_plug_in == nullptr || !(interface_id == usb_device_interface_id))
        return kern_failure;
    const std::uint32_t entry_id = p_plug_in->entry_id;
    // Reached only for a live plug-in and the right interface id, so a call turned down above
    // doesn't use up a scripted removal. The device is looked up afterwards, for the same reason
    // as in device_create_interface_iterator.
    backend_before_device_step(device_step::device_interface, entry_id);
    const device_record *p_device = find_device(entry_id);
    if (p_device == nullptr)
        return kern_failure;
    auto *p_object =
        new device_object{&device_table, entry_id, p_device->vendor, p_device->product};
    live_devices.insert(p_object);
    // Counted under the same kind that device_release gives back, which keeps the two totals
    // comparable.
    count_out(object_kind::device_interface);
    *pp_device = &p_object->p_table;
    return kern_success;
}

plug_in_interface plug_in_table{plug_in_query_interface, plug_in_release};

}  // namespace

uuid_ref uuid_get_constant_uuid_with_bytes(std::nullptr_t /*allocator*/, const uuid_bytes &value) {
    // Equal bytes yield the same address each time, so references can be compared as pointers. The
    // list grows only with the number of distinct values.
    for (const uuid_object &known : constant_uuids) {
        if (known.value == value)
            return &known;
    }
    constant_uuids.push_back({value});
    return &constant_uuids.back();
}

uuid_bytes uuid_get_uuid_bytes(uuid_ref p_uuid) { return p_uuid->value; }

kern_return_t io_create_plug_in_interface_for_service(io_service_t service, uuid_ref p_plug_in_type,
                                                      uuid_ref p_interface_type,
                                                      plug_in_ref *pp_plug_in,
                                                      std::int32_t *p_score) {
    *pp_plug_in = nullptr;
    *p_score = 0;
    std::uint32_t entry_id = 0;
    // Turns the service handle into an entry id and fails for a handle that doesn't stand for a
    // service. Both outputs have been cleared by then, so they are defined on each failure path.
    if (!handle_entry(service, object_kind::service, &entry_id))
        return kern_failure;
    if (!(p_plug_in_type->value == usb_device_user_client_type_id) ||
        !(p_interface_type->value == cf_plug_in_interface_id))
        return kern_failure;
    backend_before_device_step(device_step::plug_in, entry_id);
    if (find_device(entry_id) == nullptr)
        return kern_failure;
    auto *p_object = new plug_in_object{&plug_in_table, entry_id};
    live_plug_ins.insert(p_object);
    count_out(object_kind::plug_in);
    *pp_plug_in = &p_object->p_table;
    return kern_success;
}

void core_objects::reset_plug_in_objects() {
    // The sets own whatever was never released, so the objects are deleted before the pointers are
    // dropped. The constant UUIDs stay, and references to them remain valid across a reset.
    for (plug_in_object *p_object : live_plug_ins)
        delete p_object;
    for (device_object *p_object : live_devices)
        delete p_object;
    live_plug_ins.clear();
    live_devices.clear();
}
