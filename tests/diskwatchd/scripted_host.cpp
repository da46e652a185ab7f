// SPDX-License-Identifier: MIT
#include "scripted_host.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include "usb_bus.h"

namespace {

// Plays the USB bus, the clock, the script processes and the state file from memory, so that a
// test runs with no real device or waiting. The scripted_ calls change the shared state below,
// directly or from a cue; plugs and unplugs go through post() into a queue of uevents, and
// wait_for_bus_event() turns these into events through event_of() as they are taken. The clock
// moves inside the daemon's own waits, sleeps and script runs, and cues that fall due run there,
// on the same call stack. The state outlives a test, so scripted_reset() must come between tests.
constexpr char default_device_root[] = "/sys/devices/pci0000:00/0000:00:14.0/usb1/";
constexpr std::uint32_t bus_number = 1;
// 1 is the root hub's.
constexpr std::uint32_t first_device_number = 2;

struct present_interface {
    std::string path;
    std::uint8_t interface_class;
    // Kept in the order they were added; read_storage_interface() hands out a sorted copy.
    std::vector<std::string> nodes;
};

// What the scripted sysfs shows for one occupied port. A uevent holds its own copies of the IDs
// and paths, so it stays usable after this entry is gone.
struct present_device {
    scripted_device description;
    std::uint32_t devnum;
    std::vector<present_interface> interfaces;
};

// A uevent as the kernel sends it, with the properties it carries.
struct queued_uevent {
    bus_change change;
    std::string device_path;
    // Empty for the device itself.
    std::string interface_path;
    // 0 in a uevent of the device itself.
    std::uint8_t interface_class;
    std::uint16_t vendor;
    std::uint16_t product;
    // 0 in an interface's uevent, and in one whose number scripted_drop_device_numbers() took
    // away.
    std::uint32_t devnum;
    // Taken, but nothing usable could be read of it.
    bool unreadable = false;
};

// An action bound to one run of one command line. It is erased before it is called, so it happens
// once.
struct command_cue {
    std::string command;
    std::uint32_t nth;
    std::function<void()> action;
};

struct command_outcome {
    std::string command;
    std::uint32_t nth;
    script_outcome outcome;
};

struct command_length {
    std::string command;
    std::uint32_t nth;
    std::uint64_t seconds;
};

struct command_run {
    std::string command;
    std::uint32_t nth;
};

std::string device_root = default_device_root;
// In seconds. Cues and waits move it forward; scripted_reset() alone sets it back.
std::uint64_t now = 0;
// A multimap, because several cues may share a time; emplace() puts a new one behind those already
// there.
std::multimap<std::uint64_t, std::function<void()>> timed_cues;
std::vector<command_cue> command_cues;
std::vector<command_cue> start_cues;
std::vector<command_length> command_lengths;
std::vector<command_run> sigterm_ignored;
// Runs started so far by command line; the count after a start is that run's nth.
std::map<std::string, std::uint32_t> command_runs;
// Each started run, by its pid less one.
std::vector<command_run> started;
// Ordered by port name as text, which is also the order of a re-read: "1-10" comes before "1-2".
std::map<std::string, present_device> devices_by_port;
std::deque<queued_uevent> queue;
std::uint32_t next_devnum = first_device_number;
bool losing = false;
std::uint32_t hidden_uevents = 0;
std::uint32_t unreadable_uevents = 0;
std::uint32_t uevents_without_devnum = 0;
// Set by the first uevent dropped while losing is on. Losing alone reports nothing if no uevent
// came in that time.
bool loss_to_report = false;
bool open_fails = false;
bool next_wait_fails = false;
bool reread_fails = false;
bool bus_open = false;
std::int32_t fork_result = 0;
bool stop_pending = false;
std::string script_refusal_reason;
std::vector<command_outcome> command_outcomes;
std::map<std::string, std::string> files;
// The errno value that a read of the path fails with.
std::map<std::string, int> unreadable_files;
std::string file_write_failure;
std::vector<scripted_record> records;
std::vector<script_run> runs;
std::vector<scripted_line> lines;

void record(std::string text) { records.push_back({now, std::move(text)}); }

// The checks run in a fixed order and each uevent meets the first that takes it: a hidden one sets
// off no loss report, and a lost one does not use up the unreadable or missing-number counts. A
// uevent that is queued may use up both of those.
void post(queued_uevent uevent) {
    const std::string name =
        uevent.interface_path.empty() ? uevent.device_path : uevent.interface_path;
    if (hidden_uevents > 0) {
        --hidden_uevents;
        record("unseen " + name);
        return;
    }
    if (losing) {
        loss_to_report = true;
        record("lost " + name);
        return;
    }
    if (unreadable_uevents > 0) {
        --unreadable_uevents;
        uevent.unreadable = true;
    }
    if (uevents_without_devnum > 0) {
        --uevents_without_devnum;
        uevent.devnum = 0;
    }
    queue.push_back(std::move(uevent));
}

queued_uevent uevent_of(bus_change change, const present_device &device,
                        const present_interface *p_interface) {
    // Both arms of the class must be std::uint8_t: a plain 0 would make the conditional an int,
    // which brace initialisation refuses to narrow.
    return {change,
            scripted_device_path(device.description.port),
            p_interface != nullptr ? p_interface->path : "",
            p_interface != nullptr ? p_interface->interface_class : std::uint8_t{0},
            device.description.vendor,
            device.description.product,
            p_interface != nullptr ? 0 : device.devnum};
}

// Cues may add cues, so the earliest is looked up afresh each time.
void run_cues_until(std::uint64_t time) {
    while (!timed_cues.empty() && timed_cues.begin()->first <= time) {
        auto first = timed_cues.begin();
        // A cue may be added for a time already past; it then runs at the present time and the
        // clock does not go back.
        now = std::max(now, first->first);
        // Moved out and erased before the call, since the action may itself add or clear cues.
        std::function<void()> action = std::move(first->second);
        timed_cues.erase(first);
        action();
    }
}

// Lets a span go by without a stop cutting it short, unlike process_sleep(). At 10, passing 5 with
// a cue due at 12 runs the cue with the clock at 12 and leaves the clock at 15.
void pass_time(std::uint64_t seconds) {
    const std::uint64_t deadline = now + seconds;
    run_cues_until(deadline);
    now = deadline;
}

// The first length given for a run counts; a later one for the same run has no effect. With none
// the run takes no time, though cues already due still run in it.
std::uint64_t command_seconds(const std::string &command, std::uint32_t run) {
    for (const command_length &length : command_lengths) {
        if (length.command == command && length.nth == run) {
            return length.seconds;
        }
    }
    return 0;
}

// Compares whole paths built from the present device root, so changing the root after a plug would
// cut queued uevents off from their device.
const present_device *device_at(const std::string &device_path) {
    for (const auto &[port, device] : devices_by_port) {
        if (scripted_device_path(port) == device_path) {
            return &device;
        }
    }
    return nullptr;
}

usb_identity identity_of(const present_device &device) {
    const std::string path = scripted_device_path(device.description.port);
    // Room enough: with the longest 32-bit device number the path takes 27 characters and its
    // terminator.
    std::array<char, 48> node{};
    std::snprintf(node.data(), node.size(), "/dev/bus/usb/%03u/%03u", bus_number, device.devnum);
    // substr(4) drops the leading "/sys", leaving a path that starts at "/devices". The root must
    // therefore be at least that long and begin so.
    return {device.description.vendor,
            device.description.product,
            device.description.serial,
            path.substr(4),
            node.data(),
            bus_number,
            device.devnum};
}

// Describes the device as it is at the moment of the call, with its interfaces of a watched class
// and no others.
bus_event present_event(const present_device &device) {
    bus_event event;
    event.change = bus_change::added;
    event.device_path = scripted_device_path(device.description.port);
    event.identity = identity_of(device);
    for (const present_interface &interface : device.interfaces) {
        if (is_watched_interface(interface.interface_class)) {
            event.interface_paths.push_back(interface.path);
        }
    }
    return event;
}

// The event's own properties, before anything is read from sysfs.
bus_event event_from_properties(const queued_uevent &uevent) {
    bus_event event;
    event.change = uevent.change;
    event.device_path = uevent.device_path;
    event.identity.vendor_id = uevent.vendor;
    event.identity.product_id = uevent.product;
    event.identity.devnum = uevent.devnum;
    return event;
}

// What the udev backend makes of the uevent, from what is present now.
bool event_of(const queued_uevent &uevent, bus_event *p_event) {
    if (uevent.unreadable) {
        return false;
    }
    const present_device *p_device = device_at(uevent.device_path);
    // A removal is told from the uevent's own properties even if the port is occupied again, so
    // the new device's identity is not mistaken for the old one's. The interface's class is not
    // looked at here.
    if (uevent.change == bus_change::removed) {
        *p_event = event_from_properties(uevent);
        if (!uevent.interface_path.empty()) {
            p_event->interface_paths = {uevent.interface_path};
            p_event->about_interface = true;
        }
        return true;
    }
    if (uevent.interface_path.empty()) {
        if (p_device != nullptr) {
            *p_event = present_event(*p_device);
            // The number stays that of the uevent. If device 2 was replaced by device 3 before the
            // uevent was taken, the event carries number 2 with the serial and interfaces of
            // device 3.
            p_event->identity.devnum = uevent.devnum;
            return true;
        }
        *p_event = event_from_properties(uevent);
        return true;
    }
    if (!is_watched_interface(uevent.interface_class) || p_device == nullptr) {
        return false;
    }
    *p_event = present_event(*p_device);
    // Replaces the full list by the one interface the uevent is about; the identity, device number
    // included, is that of the device present now.
    p_event->interface_paths = {uevent.interface_path};
    p_event->about_interface = true;
    return true;
}

// The pointer goes into the device's vector, so it holds until an interface is added to or removed
// from that device.
present_interface *find_interface(const std::string &path) {
    for (auto &[port, device] : devices_by_port) {
        for (present_interface &interface : device.interfaces) {
            if (interface.path == path) {
                return &interface;
            }
        }
    }
    return nullptr;
}

}  // namespace

// ---- the bus -------------------------------------------------------------

bool open_usb_bus(std::vector<bus_event> *p_present) {
    if (open_fails) {
        return false;
    }
    // Must come before the first read, which fails while the bus is not open. A scripted re-read
    // failure makes the open fail too.
    bus_open = true;
    return read_present_devices(p_present);
}

// The end of the script is the end of a test, not a fault of the bus.
bus_wait wait_for_bus_event(bus_event *p_event, bool block) {
    // The order of the checks is the rule here: a loss comes before queued uevents, these before a
    // stop, and a stop before a scripted failure. A stop is therefore seen once the queue is
    // empty, and by a blocking call alone.
    for (;;) {
        if (loss_to_report) {
            losing = false;
            loss_to_report = false;
            record("lost events");
            return bus_wait::lost_events;
        }
        // Reading ends the overrun, on each pass of the loop. If losing starts at 5 while the
        // daemon waits here, a plug at 6 is delivered; to be lost, it must come before the next
        // pass, as during a script run.
        losing = false;
        if (!queue.empty()) {
            const queued_uevent uevent = queue.front();
            queue.pop_front();
            if (event_of(uevent, p_event)) {
                return bus_wait::event;
            }
            continue;
        }
        if (!block) {
            return bus_wait::nothing_waiting;
        }
        if (stop_pending) {
            record("interrupted");
            return bus_wait::interrupted;
        }
        if (next_wait_fails) {
            next_wait_fails = false;
            record("wait fails");
            return bus_wait::failed;
        }
        if (timed_cues.empty()) {
            return bus_wait::closed;
        }
        record("idle");
        // Runs the cues of the earliest time and then starts over, because they may have queued a
        // uevent, lost one or asked for a stop. The time is passed by value, so erasing the cue
        // does not disturb it.
        run_cues_until(timed_cues.begin()->first);
    }
}

bool read_present_devices(std::vector<bus_event> *p_present) {
    // Logged before the check, so a failed look is in the record as well; on failure p_present
    // keeps what it held.
    record("re-read");
    if (reread_fails || !bus_open) {
        return false;
    }
    p_present->clear();
    for (const auto &[port, device] : devices_by_port) {
        p_present->push_back(present_event(device));
    }
    return true;
}

// An interface with no block device yet gives true and an empty list; false means that the
// interface itself is gone.
bool read_storage_interface(const std::string &interface_path, std::vector<std::string> *p_nodes) {
    const present_interface *p_interface = find_interface(interface_path);
    if (p_interface == nullptr) {
        return false;
    }
    *p_nodes = p_interface->nodes;
    std::sort(p_nodes->begin(), p_nodes->end());
    return true;
}

std::uint32_t read_device_number(const std::string &device_path) {
    const present_device *p_device = device_at(device_path);
    return p_device != nullptr ? p_device->devnum : 0;
}

void close_usb_bus() { bus_open = false; }

// ---- the process calls ---------------------------------------------------

void process_open_standard_descriptors() { record("open standard descriptors"); }

void process_close_inherited_descriptors() { record("close inherited descriptors"); }

void process_find_journal() { record("find journal"); }

// Nothing of it shows to the policy.
void process_keep_notify_socket() {}

void process_notify_service_manager(const char *p_state) {
    record(std::string("notify ") + p_state);
}

// No process is made: the test goes on with the configured result. The default 0 is what fork()
// returns in the child.
std::int32_t process_fork() {
    record("fork");
    return fork_result;
}

void process_setsid() { record("setsid"); }

void process_ignore_stray_signals() { record("ignore stray signals"); }

void process_hold_stop_signals() { record("hold stop signals"); }

bool process_stop_requested() { return stop_pending; }

// The wait ends at the cue that stops the daemon.
bool process_sleep(std::uint32_t seconds) {
    record("sleep " + std::to_string(seconds));
    const std::uint64_t deadline = now + seconds;
    // Goes one cue time at a time so that a stop leaves later cues waiting. At 10, a sleep of 30
    // with a stop at 15 returns false with the clock at 15, and a cue for 20 is still to come. A
    // cue due exactly at the deadline runs within the sleep.
    while (!stop_pending && !timed_cues.empty() && timed_cues.begin()->first <= deadline) {
        run_cues_until(timed_cues.begin()->first);
    }
    if (stop_pending) {
        return false;
    }
    now = deadline;
    return true;
}

namespace {

// Runs the matching cues in the order given, including those an action adds for the same run while
// this goes on.
void run_cues_of(std::vector<command_cue> *p_cues, const std::string &command, std::uint32_t run) {
    std::size_t index = 0;
    while (index < p_cues->size()) {
        if ((*p_cues)[index].command != command || (*p_cues)[index].nth != run) {
            ++index;
            continue;
        }
        // The action may append to this vector and move its elements, so it is taken out and its
        // entry erased first. The index stays, as the next cue has slid into its place.
        std::function<void()> action = std::move((*p_cues)[index].action);
        p_cues->erase(p_cues->begin() + static_cast<std::ptrdiff_t>(index));
        action();
    }
}

bool ignores_sigterm(const std::string &command, std::uint32_t run) {
    return std::any_of(
        sigterm_ignored.begin(), sigterm_ignored.end(),
        [&](const command_run &item) { return item.command == command && item.nth == run; });
}

// As with the lengths, the first outcome given for a run counts.
script_outcome configured_end(const std::string &command, std::uint32_t run) {
    for (const command_outcome &item : command_outcomes) {
        if (item.command == command && item.nth == run) {
            return item.outcome;
        }
    }
    return {};
}

// A run longer than the timeout ends at SIGTERM unless it ignores that; then
// it ends on its own within the grace or at SIGKILL.
script_outcome end_run(const std::string &command, std::uint32_t run, std::uint32_t timeout_seconds,
                       std::uint32_t kill_grace_seconds) {
    const std::uint64_t length = command_seconds(command, run);
    // A timeout of 0 means no limit, and a run as long as the timeout still ends by itself.
    if (timeout_seconds == 0 || length <= timeout_seconds) {
        pass_time(length);
        return configured_end(command, run);
    }
    pass_time(timeout_seconds);
    record("sigterm " + command);
    if (!ignores_sigterm(command, run)) {
        return {script_end::killed, SIGTERM, script_overrun::terminated};
    }
    // Widened to 64 bits so that the sum of the two cannot wrap. With a timeout of 30 and a grace
    // of 10, a run of 35 that ignores SIGTERM ends by itself at 35, and one of 50 is killed at 40.
    if (length <= std::uint64_t{timeout_seconds} + kill_grace_seconds) {
        pass_time(length - timeout_seconds);
        script_outcome outcome = configured_end(command, run);
        // The run ended with its own configured status, but the outcome still says that it had
        // gone over its timeout.
        outcome.overrun = script_overrun::terminated;
        return outcome;
    }
    pass_time(kill_grace_seconds);
    record("sigkill " + command);
    return {script_end::killed, SIGKILL, script_overrun::killed};
}

}  // namespace

script_child process_start_script(const std::string &command,
                                  const script_environment &environment) {
    // Counted before the cues run, so the first run is 1, the number the tests name.
    const std::uint32_t run = ++command_runs[command];
    // Before the "system" record, so what these cues do stands ahead of the start in the log, and
    // any time they name is not yet part of the run.
    run_cues_of(&start_cues, command, run);
    record("system " + command);
    runs.push_back({now, command, environment});
    // The place in started plus one: the first run gets 1, and process_wait_for_script() subtracts
    // one to find it again.
    const auto pid = static_cast<std::int32_t>(started.size() + 1);
    started.push_back({command, run});
    return {pid, 0};
}

script_outcome process_wait_for_script(const script_child &child, std::uint32_t timeout_seconds,
                                       std::uint32_t kill_grace_seconds) {
    // A copy, since a cue may start another script and make the vector move. A pid that was not
    // handed out since the last reset throws.
    const command_run run = started.at(static_cast<std::size_t>(child.pid - 1));
    // Run before end_run() looks up the length and the outcome, so such a cue can still set them
    // for the run in progress.
    run_cues_of(&command_cues, run.command, run.nth);
    return end_run(run.command, run.nth, timeout_seconds, kill_grace_seconds);
}

// The script's path is ignored: one configured answer holds for whatever is checked.
std::string process_check_script(const std::string &) { return script_refusal_reason; }

// What the real check refuses is the business of the process tests; here
// a file is there, missing or unreadable.
state_read process_read_state_file(const std::string &path, std::size_t, std::string *p_text,
                                   std::string *p_reason) {
    // A configured error wins over the file's presence, and ENOENT given that way makes an
    // existing file count as missing. The size limit is not applied, and p_text is left alone on
    // failure.
    auto unreadable = unreadable_files.find(path);
    const int error = unreadable != unreadable_files.end() ? unreadable->second
                      : files.count(path) == 0             ? ENOENT
                                                           : 0;
    if (error != 0) {
        *p_reason = std::strerror(error);
        return error == ENOENT ? state_read::missing : state_read::refused;
    }
    *p_text = files.at(path);
    return state_read::whole;
}

// A scripted failure leaves the old text in place. A successful write does not lift an error set
// by scripted_make_unreadable().
std::string process_replace_file(const std::string &path, const std::string &text) {
    if (!file_write_failure.empty()) {
        return file_write_failure;
    }
    files[path] = text;
    return {};
}

void process_write_standard_error(line_priority priority, const char *p_bytes,
                                  std::size_t sz_bytes) {
    // Kept twice: here in order with everything else the daemon did, and in lines with the
    // priority, which the record does not show. The length bounds the text, so it needs no
    // terminator.
    record("stderr " + std::string(p_bytes, sz_bytes));
    lines.push_back({priority, std::string(p_bytes, sz_bytes)});
}

// ---- the script ----------------------------------------------------------

void scripted_reset() {
    device_root = default_device_root;
    now = 0;
    timed_cues.clear();
    command_cues.clear();
    start_cues.clear();
    started.clear();
    command_lengths.clear();
    sigterm_ignored.clear();
    command_runs.clear();
    devices_by_port.clear();
    queue.clear();
    next_devnum = first_device_number;
    losing = false;
    hidden_uevents = 0;
    unreadable_uevents = 0;
    uevents_without_devnum = 0;
    loss_to_report = false;
    open_fails = false;
    next_wait_fails = false;
    reread_fails = false;
    bus_open = false;
    fork_result = 0;
    stop_pending = false;
    script_refusal_reason.clear();
    command_outcomes.clear();
    files.clear();
    unreadable_files.clear();
    file_write_failure.clear();
    records.clear();
    runs.clear();
    lines.clear();
}

std::uint64_t scripted_now() { return now; }

void scripted_set_device_root(const std::string &root) { device_root = root; }

// Plain joining, which is why the root has to end in "/".
std::string scripted_device_path(const std::string &port) { return device_root + port; }

// Port "1-1" and number 0 give a path ending in "/1-1/1-1:1.0".
std::string scripted_interface_path(const std::string &port, std::uint32_t number) {
    return scripted_device_path(port) + "/" + port + ":1." + std::to_string(number);
}

void scripted_plug(const scripted_device &description) {
    record("plug " + description.port);
    // Plugging into an occupied port replaces the device with no removal uevents; unplug first if
    // the test needs them.
    present_device &device = devices_by_port[description.port];
    // A device that names its number does not use one up: the next unnamed one still gets
    // next_devnum.
    const std::uint32_t devnum = description.devnum != 0 ? description.devnum : next_devnum++;
    device = present_device{description, devnum, {}};
    // Posted before the interfaces are added, as the kernel's order demands. If it is taken once
    // the plug is done, its event already lists the watched interfaces, and each of those then has
    // an event of its own too.
    post(uevent_of(bus_change::added, device, nullptr));
    for (std::uint8_t interface_class : description.interface_classes) {
        scripted_add_interface(description.port, interface_class);
    }
}

void scripted_unplug(const std::string &port) {
    auto found = devices_by_port.find(port);
    if (found == devices_by_port.end()) {
        return;
    }
    record("unplug " + port);
    const present_device device = std::move(found->second);
    // Gone from sysfs before the uevents are posted; they are made from the local copy. An empty
    // port is passed over without a record.
    devices_by_port.erase(found);
    for (const present_interface &interface : device.interfaces) {
        post(uevent_of(bus_change::removed, device, &interface));
    }
    post(uevent_of(bus_change::removed, device, nullptr));
}

void scripted_set_serial(const std::string &port, const std::string &serial) {
    // Throws if nothing is plugged into the port. An add that is still queued will show the new
    // serial, as it is read when the uevent is taken.
    devices_by_port.at(port).description.serial = serial;
}

void scripted_add_interface(const std::string &port, std::uint8_t interface_class) {
    present_device &device = devices_by_port.at(port);
    // Read before the push, so a device's first interface gets number 0.
    const auto number = static_cast<std::uint32_t>(device.interfaces.size());
    device.interfaces.push_back({scripted_interface_path(port, number), interface_class, {}});
    post(uevent_of(bus_change::added, device, &device.interfaces.back()));
}

void scripted_remove_interface(const std::string &port, std::uint32_t number) {
    present_device &device = devices_by_port.at(port);
    const std::string path = scripted_interface_path(port, number);
    auto interface = std::find_if(device.interfaces.begin(), device.interfaces.end(),
                                  [&](const present_interface &item) { return item.path == path; });
    if (interface == device.interfaces.end()) {
        return;
    }
    record("remove interface " + path);
    // A copy, because the uevent is made after the erase, when the iterator no longer refers to
    // this interface.
    const present_interface gone = *interface;
    device.interfaces.erase(interface);
    post(uevent_of(bus_change::removed, device, &gone));
}

// No uevent is posted for the node; the daemon sees it the next time it reads the interface. An
// interface that is not there is passed over in silence.
void scripted_add_block_device(const std::string &port, std::uint32_t number,
                               const std::string &node) {
    present_interface *p_interface = find_interface(scripted_interface_path(port, number));
    if (p_interface != nullptr) {
        p_interface->nodes.push_back(node);
    }
}

// The time is a point on the clock, not a delay from now.
void scripted_at(std::uint64_t time, std::function<void()> action) {
    timed_cues.emplace(time, std::move(action));
}

void scripted_during_command(const std::string &command, std::uint32_t nth,
                             std::function<void()> action) {
    command_cues.push_back({command, nth, std::move(action)});
}

void scripted_as_command_starts(const std::string &command, std::uint32_t nth,
                                std::function<void()> action) {
    start_cues.push_back({command, nth, std::move(action)});
}

void scripted_command_takes(const std::string &command, std::uint32_t nth, std::uint64_t seconds) {
    command_lengths.push_back({command, nth, seconds});
}

void scripted_command_ignores_sigterm(const std::string &command, std::uint32_t nth) {
    sigterm_ignored.push_back({command, nth});
}

void scripted_lose_events() { losing = true; }

// Counts uevents, not devices: a plug with two interfaces posts three, so a count of 1 hides the
// device's own and lets both interfaces through. A new call replaces what is left of the count.
void scripted_hide_uevents(std::uint32_t count) { hidden_uevents = count; }

void scripted_make_uevents_unreadable(std::uint32_t count) { unreadable_uevents = count; }

void scripted_drop_device_numbers(std::uint32_t count) { uevents_without_devnum = count; }

void scripted_clear_stop() {
    // Marks in the log where one run of the daemon ends and the next begins.
    record("restart");
    stop_pending = false;
}

void scripted_fail_open(bool fails) { open_fails = fails; }

void scripted_fail_next_wait() { next_wait_fails = true; }

void scripted_fail_reread(bool fails) { reread_fails = fails; }

void scripted_set_fork_result(std::int32_t result) { fork_result = result; }

void scripted_stop() {
    record("stop signal");
    // Stays set until scripted_clear_stop() or a reset, so later sleeps and idle blocking waits
    // end at once as well.
    stop_pending = true;
}

void scripted_refuse_script(const std::string &reason) { script_refusal_reason = reason; }

void scripted_command_ends(const std::string &command, std::uint32_t nth,
                           const script_outcome &outcome) {
    command_outcomes.push_back({command, nth, outcome});
}

// Goes straight to the stored files, so it works even while the daemon's own writes are made to
// fail.
void scripted_write_file(const std::string &path, const std::string &text) { files[path] = text; }

void scripted_make_unreadable(const std::string &path, int error) {
    unreadable_files[path] = error;
}

void scripted_fail_file_writes(const std::string &failure) { file_write_failure = failure; }

// Shows what is stored even when the path has been made unreadable to the daemon.
std::string scripted_file(const std::string &path) {
    auto file = files.find(path);
    return file != files.end() ? file->second : "(missing)";
}

// The live vector, not a copy: it grows as the daemon runs and a reset empties it, so keep no
// iterators into it.
const std::vector<scripted_record> &scripted_log() { return records; }

std::vector<std::string> scripted_log_texts() {
    std::vector<std::string> texts;
    for (const scripted_record &item : records) {
        texts.push_back(item.text);
    }
    return texts;
}

std::vector<std::string> scripted_output() {
    std::vector<std::string> texts;
    for (const scripted_record &item : records) {
        // The prefixes include the space after the word; "sigterm" and "sigkill" records are left
        // out.
        if (item.text.starts_with("stderr ") || item.text.starts_with("system ")) {
            texts.push_back(item.text);
        }
    }
    return texts;
}

const std::vector<script_run> &scripted_script_runs() { return runs; }

const std::vector<scripted_line> &scripted_lines() { return lines; }

std::string script_variable_value(const script_run &run, const char *p_name) {
    for (const script_variable &variable : run.environment) {
        if (variable.name == p_name) {
            return variable.value;
        }
    }
    // Tells a variable that is absent from one that is set to nothing.
    return "(unset)";
}
