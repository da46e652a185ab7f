/*
 * Plays a scripted USB bus against the core and stands in for the process calls, without touching
 * a real bus, process or clock. Tests queue cues with the sim_ functions; these run when the fake
 * clock reaches their time, when a given run of a command starts, or when the core is about to
 * make a given object. Cues that attach or remove devices call straight into the core, which calls
 * back into the backend_ functions here. All of it shares one set of variables and one log, so
 * sim_reset has to come between independent scripts.
 */
#include "platform_sim.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

namespace {

// Used once: the cue is erased just before its action runs.
struct command_cue {
    std::string command;
    std::uint32_t nth;
    std::function<void()> action;
};

// Stays in the list after use, but run numbers only rise until a reset, so it applies to one run.
// If two entries name the same run, the one given first wins.
struct command_length {
    std::string command;
    std::uint32_t nth;
    std::uint64_t seconds;
};

struct vanish_cue {
    std::uint32_t entry_id;
    device_step step;
};

std::uint64_t now = 0;
// A multimap keeps entries of equal time in the order they were inserted, which gives actions of
// one time their order.
std::multimap<std::uint64_t, std::function<void()>> timed_cues;
std::vector<command_cue> command_cues;
std::vector<command_length> command_lengths;
std::vector<vanish_cue> vanish_cues;
// Runs are counted by the exact command line, so two lines that differ in one argument have
// separate counts.
std::map<std::string, std::uint32_t> command_runs;
std::vector<sim_event> events;
bool bus_fails = false;
bool next_wait_fails = false;
std::array<std::uint32_t, object_kind_count> requests{};
std::vector<std::pair<object_kind, std::uint32_t>> refusals;
std::int32_t fork_result = 0;

// Stamped with the clock as it stands, so the clock has to be moved before an action runs, not
// after.
void record(std::string text) { events.push_back({now, std::move(text)}); }

std::string pair_text(std::uint32_t vendor, std::uint32_t product) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%04x:%04x", static_cast<unsigned>(vendor),
                  static_cast<unsigned>(product));
    return text.data();
}

// Cues may add cues, so the earliest is looked up afresh each time.
void run_cues_until(std::uint64_t time) {
    while (!timed_cues.empty() && timed_cues.begin()->first <= time) {
        auto first = timed_cues.begin();
        // A cue may be given for a time already past. With the clock at 10, a cue for 4 runs at 10
        // and the clock doesn't go back.
        now = std::max(now, first->first);
        // Taken out of the map before it runs, because the action may itself sleep or run a
        // command and so enter this loop again. Left in place, it would be run a second time.
        std::function<void()> action = std::move(first->second);
        timed_cues.erase(first);
        action();
    }
}

// Time passes on the fake clock as in a wait, with the cues it holds.
void pass_time(std::uint64_t seconds) {
    // Fixed before any cue runs. From 5, a wait of 10 ends at 15: cues at 8 and 15 run within it,
    // one at 16 does not.
    const std::uint64_t deadline = now + seconds;
    run_cues_until(deadline);
    now = deadline;
}

std::uint64_t command_seconds(const std::string &command, std::uint32_t run) {
    for (const command_length &length : command_lengths) {
        if (length.command == command && length.nth == run)
            return length.seconds;
    }
    return 0;
}

}  // namespace

// ---- the backend ---------------------------------------------------------

bool backend_open_bus() { return !bus_fails; }

// The script's own state is reset by sim_reset.
void backend_close_bus() {}

bool backend_grants(object_kind kind) {
    // Refused requests are counted too, so a refusal of number 2 hits only that one: the first and
    // third requests are granted.
    const std::uint32_t request = ++requests[static_cast<std::size_t>(kind)];
    return std::find(refusals.begin(), refusals.end(), std::pair{kind, request}) == refusals.end();
}

// The end of the script is the end of a test, not a fault of the bus.
wait_result backend_wait_for_events() {
    // Tested before the cues, so a failure can be scripted even when none are left. The flag is
    // cleared so that only one wait fails.
    if (next_wait_fails) {
        next_wait_fails = false;
        record("wait fails");
        return wait_result::failed;
    }
    if (timed_cues.empty())
        return wait_result::closed;
    // Logged before the clock moves, so the entry carries the time at which the wait began.
    record("idle");
    // Jumps to the earliest cue and runs all that are due by then. With cues at 10, 10 and 12,
    // this wait runs the first two and the next one runs the third.
    run_cues_until(timed_cues.begin()->first);
    return wait_result::events;
}

// Nothing is ever queued here: a cue hands its events to the core as it runs.
void backend_take_pending_events() {}

void backend_before_device_step(device_step step, std::uint32_t entry_id) {
    for (auto cue = vanish_cues.begin(); cue != vanish_cues.end(); ++cue) {
        if (cue->entry_id == entry_id && cue->step == step) {
            // Erased before the removal, so the cue can't fire again from within it. The loop must
            // end here, as erasing invalidates the iterator.
            vanish_cues.erase(cue);
            sim_remove(entry_id);
            return;
        }
    }
}

void backend_registered(const char *p_notification_type, const matching_criteria &criteria) {
    // Compared as text, not by address. Registrations of other types leave no trace in the log.
    if (std::string(p_notification_type) != terminate_notification)
        return;
    // A criterion that isn't given stays 0, so a watch without an entry id is logged as "entry 0".
    std::uint32_t vendor = 0;
    std::uint32_t product = 0;
    std::uint32_t entry_id = 0;
    for (const auto &[key, value] : criteria) {
        if (key == vendor_id_key)
            vendor = value;
        else if (key == product_id_key)
            product = value;
        else if (key == entry_id_key)
            entry_id = value;
    }
    record("arm " + pair_text(vendor, product) + " entry " + std::to_string(entry_id));
}

// ---- the process calls ---------------------------------------------------

std::int32_t process_fork() {
    record("fork");
    // No process is made. The default of 0 is what fork returns in the child, so the caller
    // carries on as the child unless a test sets another result.
    return fork_result;
}

void process_setsid() { record("setsid"); }

void process_ignore_broken_pipe() { record("ignore broken pipe"); }

void process_sleep(std::uint32_t seconds) {
    // Logged before time passes, so whatever cues do during the sleep appears after it.
    record("sleep " + std::to_string(seconds));
    pass_time(seconds);
}

void process_system(const char *p_command) {
    record(std::string("system ") + p_command);
    const std::uint32_t run = ++command_runs[p_command];
    std::size_t index = 0;
    while (index < command_cues.size()) {
        if (command_cues[index].command != p_command || command_cues[index].nth != run) {
            ++index;
            continue;
        }
        // Moved out and erased first, as the action may add cues and make the vector reallocate.
        // The index stays put, because the next cue slides into the freed place.
        std::function<void()> action = std::move(command_cues[index].action);
        command_cues.erase(command_cues.begin() + static_cast<std::ptrdiff_t>(index));
        action();
    }
    // The length is looked up only after the command's cues have run, so one of them can still set
    // it. Those cues run at the start of the command, before its seconds pass.
    pass_time(command_seconds(p_command, run));
}

void process_write_standard_error(const char *p_bytes, std::size_t sz_bytes) {
    record("stderr " + std::string(p_bytes, sz_bytes));
}

// ---- the script ----------------------------------------------------------

void sim_reset() {
    // Comes before the log is cleared, so nothing recorded while the core resets can leak into the
    // next script.
    core_reset();
    now = 0;
    timed_cues.clear();
    command_cues.clear();
    command_lengths.clear();
    vanish_cues.clear();
    command_runs.clear();
    events.clear();
    bus_fails = false;
    next_wait_fails = false;
    requests = {};
    refusals.clear();
    fork_result = 0;
}

std::uint64_t sim_now() { return now; }

std::uint32_t sim_attach(std::uint16_t vendor, std::uint16_t product,
                         const std::vector<std::uint8_t> &interface_classes) {
    const std::uint32_t entry_id = core_device_attached(vendor, product);
    record("attach " + pair_text(vendor, product) + " entry " + std::to_string(entry_id));
    // Added one at a time after the attachment, since the core needs the entry id it has just
    // assigned.
    for (std::uint8_t interface_class : interface_classes)
        core_interface_added(entry_id, interface_class);
    return entry_id;
}

void sim_add_interface(std::uint32_t entry_id, std::uint8_t interface_class) {
    core_interface_added(entry_id, interface_class);
}

void sim_remove(std::uint32_t entry_id) {
    // Logged before the core is told, so anything the core records in response follows the
    // removal.
    record("remove entry " + std::to_string(entry_id));
    core_device_terminated(entry_id);
}

void sim_at(std::uint64_t time, std::function<void()> action) {
    timed_cues.emplace(time, std::move(action));
}

void sim_during_command(const std::string &command, std::uint32_t nth,
                        std::function<void()> action) {
    command_cues.push_back({command, nth, std::move(action)});
}

void sim_command_takes(const std::string &command, std::uint32_t nth, std::uint64_t seconds) {
    command_lengths.push_back({command, nth, seconds});
}

void sim_vanish_at(std::uint32_t entry_id, device_step step) {
    vanish_cues.push_back({entry_id, step});
}

void sim_fail_bus(bool fails) { bus_fails = fails; }

void sim_fail_next_wait() { next_wait_fails = true; }

// The number counts from the last reset, not from this call: after three requests of a kind, only
// 4 or more has an effect.
void sim_refuse(object_kind kind, std::uint32_t nth) { refusals.emplace_back(kind, nth); }

void sim_set_fork_result(std::int32_t result) { fork_result = result; }

// Refers to the live log, which grows as the script goes on and is emptied by sim_reset. Copy what
// has to outlast either.
const std::vector<sim_event> &sim_log() { return events; }

std::vector<std::string> sim_log_texts() {
    std::vector<std::string> texts;
    for (const sim_event &event : events)
        texts.push_back(event.text);
    return texts;
}

std::vector<std::string> sim_output() {
    std::vector<std::string> texts;
    for (const sim_event &event : events) {
        // Keeps the order of the log but drops the times.
        if (event.text.starts_with("stderr ") || event.text.starts_with("system "))
            texts.push_back(event.text);
    }
    return texts;
}
