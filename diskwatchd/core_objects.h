// What the files of the object model share: the device records, the handle
// table and the counts. Not for the daemon nor the backends.
#pragma once

#include <cstdint>
#include <deque>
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

// A fresh handle for an object of the kind, about the device attached as
// entry_id; counted as handed out.
io_object_t new_handle(object_kind kind, std::uint32_t entry_id);
// The entry id a live handle of the kind carries; false (and a stale use
// counted) for anything else.
bool handle_entry(io_object_t object, object_kind kind, std::uint32_t* p_entry_id);
// What an interface iterator still has to yield: indexes into the device's
// interfaces.
void set_remaining_interfaces(io_iterator_t iterator, std::deque<std::uint32_t> remaining);

// Null once the device is gone.
device_record* find_device(std::uint32_t entry_id);

// Frees the plug-in and device interface objects still held.
void reset_plug_in_objects();

}  // namespace core_objects
