// The object model shared by both backends, and what it asks of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"

// ---- what a backend tells the core about its bus -------------------------

// A new attachment; its entry id is never used again, not even when the same
// device is plugged in once more.
std::uint32_t core_device_attached(std::uint16_t vendor, std::uint16_t product);
// An interface that shows up after its device was matched gives that device
// to the first-match watches once more, with only the new interface left.
void core_interface_added(std::uint32_t entry_id, std::uint8_t interface_class);
void core_device_terminated(std::uint32_t entry_id);
bool core_device_present(std::uint32_t entry_id);

// ---- what the core asks of its backend -----------------------------------

// true when the bus can be watched; called for every master port asked for.
bool backend_open_bus();
// Stops listening and forgets every device; the next master port asked for
// opens the bus afresh.
void backend_close_bus();
enum class wait_result {
    // Events were taken in; there may be notifications to deliver.
    events,
    // The bus is closed, or a scripted bus has nothing more to play.
    closed,
    // Waiting itself failed: no event will come in any more.
    failed,
};
// Blocks until events were taken in, the bus is closed or waiting fails.
wait_result backend_wait_for_events();
// Takes in what has arrived, without blocking.
void backend_take_pending_events();

enum class device_step { plug_in, device_interface, interface_iterator };
// Lets the bus catch up on a device before one of its objects is made.
void backend_before_device_step(device_step step, std::uint32_t entry_id);

using matching_criteria = std::vector<std::pair<std::string, std::uint32_t>>;
// Told of every registration accepted, with the criteria it matches on.
void backend_registered(const char *p_notification_type, const matching_criteria &criteria);

// ---- accounting ----------------------------------------------------------

enum class object_kind : std::size_t {
    master_port,
    dictionary,
    number,
    notification_port,
    run_loop_source,
    service,
    plug_in,
    device_interface,
    interface,
    interface_iterator,
    notification_iterator,
};
inline constexpr std::size_t object_kind_count = 11;

// Whether the bus hands out one more object of the kind. The real bus
// always does; a scripted one refuses some to show how the daemon copes.
bool backend_grants(object_kind kind);

struct object_counts {
    std::array<std::uint64_t, object_kind_count> handed_out{};
    std::array<std::uint64_t, object_kind_count> given_back{};
    // Handles and objects used after they were given back, or never made.
    std::uint64_t stale_uses = 0;
};

const object_counts &core_object_counts();
std::uint64_t core_live_objects(object_kind kind);
std::uint64_t core_live_objects();
// Slots of the handle table, used or free: it grows only with the number of
// objects held at once.
std::size_t core_object_table_size();
std::size_t core_device_count();
// Registrations whose iterator is still held, and the notifications that
// wait in them, delivered or not.
std::size_t core_registration_count();
std::size_t core_pending_notifications();
std::vector<std::uint32_t> core_present_entries();

// Gives up every object, device and registration, closes the bus and starts
// counting anew.
void core_reset();
