// What the files of the object model share: the device records, the handle
// table and the counts. Not for the daemon nor the backends.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_set>
#include <vector>

#include "platform_core.h"

namespace core_objects {

struct interface_record {
    std::uint8_t interface_class;
    bool handed_out;
};

struct device_record {
    std::uint16_t vendor;
    std::uint16_t product;
    std::vector<interface_record> interfaces;
};

void count_out(object_kind kind);
void count_back(object_kind kind);
void count_stale_use();

// Gives back an object kept in a set of live ones: freed and counted back,
// or counted as a stale use when it was given back already.
template <typename object_type>
void give_back_live(std::unordered_set<object_type *> &live, object_type *p_object,
                    object_kind kind) {
    if (live.erase(p_object) == 0) {
        count_stale_use();
        return;
    }
    delete p_object;
    count_back(kind);
}

// A fresh handle for an object of the kind, about the device attached as
// entry_id; counted as handed out.
io_object_t new_handle(object_kind kind, std::uint32_t entry_id);
// The entry id a live handle of the kind carries; false (and a stale use
// counted) for anything else.
bool handle_entry(io_object_t object, object_kind kind, std::uint32_t *p_entry_id);
// What an interface iterator still has to yield: indexes into the device's
// interfaces.
void set_remaining_interfaces(io_iterator_t iterator, std::deque<std::uint32_t> remaining);

// Null once the device is gone.
device_record *find_device(std::uint32_t entry_id);

// Frees the plug-in and device interface objects still held.
void reset_plug_in_objects();

}  // namespace core_objects
