// SPDX-License-Identifier: MIT
#include "daemon.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "process_calls.h"

std::uint16_t vendor_id = 0;
std::uint16_t product_id = 0;

namespace {

// The names udev gives a RUN+= handler, so that scripts written for udev
// rules work unchanged.
constexpr char vendor_variable[] = "ID_VENDOR_ID";
constexpr char model_variable[] = "ID_MODEL_ID";
constexpr char serial_variable[] = "ID_SERIAL_SHORT";
constexpr char devpath_variable[] = "DEVPATH";
constexpr char devname_variable[] = "DEVNAME";
constexpr char busnum_variable[] = "BUSNUM";
constexpr char devnum_variable[] = "DEVNUM";
constexpr char storage_devices_variable[] = "STORAGE_DEVICES";
constexpr char action_variable[] = "ACTION";

constexpr char connect_argument[] = "connect";
constexpr char disconnect_argument[] = "disconnect";
// The names udev gives these events, in ACTION.
constexpr char connect_action[] = "add";
constexpr char disconnect_action[] = "remove";

// A storage interface that gave a found line, with the environment of its
// connect: its disconnect gets the same, since sysfs is gone by then.
struct armed_interface {
    std::string path;
    script_environment environment;
    // Its connect has started: only then is it in the state file.
    bool connected = false;
};

// One attachment: the port's device path and the number the kernel gave
// the device plugged in there.
struct device_record {
    std::uint32_t devnum = 0;
    std::string serial;
    std::vector<armed_interface> interfaces;
};

daemon_settings settings;
// Keyed by sysfs path: twins with the same IDs sit in different ports.
std::map<std::string, device_record> devices_by_path;
// The device number of the latest add in the stream for each device path:
// the attachment that the interface events after it are about.
std::map<std::string, std::uint32_t> devnum_in_stream;
// SIGTERM or SIGINT came: no further script is started.
bool stopping = false;

// Every line of the daemon goes out here, with the priority the journal
// keeps for it.
void write_line(line_priority priority, const std::string &text) {
    process_write_standard_error(priority, text.data(), text.size());
}

void write_found_line() {
    std::array<char, 64> line{};
    const int sz_line =
        std::snprintf(line.data(), line.size(), "Device found: vendor $%04x, product $%04x!\n",
                      static_cast<unsigned>(vendor_id), static_cast<unsigned>(product_id));
    if (sz_line > 0) {
        write_line(line_priority::info,
                   std::string(line.data(), static_cast<std::size_t>(sz_line)));
    }
}

bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_kept_ascii(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("#+-.:=@_", c) != nullptr;
}

// The length of the valid multi-byte UTF-8 sequence at `index`, or 0:
// shortest forms only, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence_length(const std::string &text, std::size_t index) {
    const auto lead = static_cast<unsigned char>(text[index]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (index + length > text.size()) {
        return 0;
    }
    for (std::size_t next = 1; next < length; ++next) {
        const auto byte = static_cast<unsigned char>(text[index + next]);
        if ((byte & 0xC0u) != 0x80u) {
            return 0;
        }
        code = (code << 6) | (byte & 0x3Fu);
    }
    const bool shortest =
        (length == 3 && code >= 0x800) || (length == 4 && code >= 0x10000) || length == 2;
    const bool scalar = code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    return shortest && scalar ? length : 0;
}

std::string without_outer_white_space(const std::string &value) {
    std::size_t first = 0;
    std::size_t end = value.size();
    while (first < end && is_white_space(value[first])) {
        ++first;
    }
    while (end > first && is_white_space(value[end - 1])) {
        --end;
    }
    return value.substr(first, end - first);
}

std::string formatted(const char *p_format, unsigned value) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), p_format, value);
    return text.data();
}

// udev writes bus and device numbers with three digits.
std::string device_number(std::uint32_t value) {
    return value == 0 ? std::string() : formatted("%03u", value);
}

// The kernel names the block devices; their nodes are passed as they are.
std::string joined_nodes(const std::vector<std::string> &nodes) {
    std::string joined;
    for (const std::string &node : nodes) {
        if (!joined.empty()) {
            joined += ' ';
        }
        joined += node;
    }
    return joined;
}

script_environment identity_environment(const usb_identity &identity) {
    return {{vendor_variable, formatted("%04x", vendor_id)},
            {model_variable, formatted("%04x", product_id)},
            {serial_variable, udev_identity_form(identity.serial)},
            {devpath_variable, identity.devpath},
            {devname_variable, identity.devname},
            {busnum_variable, device_number(identity.busnum)},
            {devnum_variable, device_number(identity.devnum)},
            {storage_devices_variable, ""}};
}

std::string variable_value(const script_environment &environment, const char *p_name) {
    for (const script_variable &variable : environment) {
        if (variable.name == p_name) {
            return variable.value;
        }
    }
    return {};
}

// "vendor $0781, product $5567 at /dev/bus/usb/001/004"
std::string device_text(const script_environment &environment) {
    return "vendor $" + variable_value(environment, vendor_variable) + ", product $" +
           variable_value(environment, model_variable) + " at " +
           variable_value(environment, devname_variable);
}

std::string signal_name(int number) {
    const char *p_name = strsignal(number);
    return std::to_string(number) + (p_name != nullptr ? std::string(" (") + p_name + ")" : "");
}

void report_outcome(const std::string &command, const std::string &device,
                    const script_outcome &outcome) {
    const std::string what = "diskwatchd: " + command + " for " + device;
    switch (outcome.end) {
        case script_end::exited:
            if (outcome.value != 0) {
                write_line(line_priority::warning,
                           what + " exited with status " + std::to_string(outcome.value) + "\n");
            }
            break;
        case script_end::killed:
            write_line(line_priority::warning,
                       what + " was killed by signal " + signal_name(outcome.value) + "\n");
            break;
        case script_end::not_started:
            write_line(line_priority::warning, "diskwatchd: cannot run " + command + " for " +
                                                   device + ": " + std::strerror(outcome.value) +
                                                   "\n");
            break;
    }
}

// Its own line says what a run over its time was sent; how it then ended
// follows from that.
void report_overrun(const std::string &command, const std::string &device, script_overrun overrun) {
    std::string line = "diskwatchd: " + command + " for " + device;
    line += " ran over ";
    line += std::to_string(settings.script_timeout_seconds);
    line += " s: sent SIGTERM";
    if (overrun == script_overrun::killed) {
        line += ", then SIGKILL ";
        line += std::to_string(script_kill_grace_seconds);
        line += " s later";
    }
    line += '\n';
    write_line(line_priority::notice, line);
}

// Characters that no shell treats specially anywhere in a word.
bool is_plain_shell_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("._-:/+@,%", c) != nullptr);
}

// The script's path is the administrator's and reaches the shell as one
// word, quoted whenever the shell could make more of it.
std::string quoted_for_shell(const std::string &word) {
    if (!word.empty() && std::all_of(word.begin(), word.end(), is_plain_shell_character)) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The script runs as the daemon's user, root as a rule: one that another
// user could have changed is not run. The records go on as if it had run,
// so that every connect still gets its disconnect. ACTION is set for the
// run only, for scripts written for udev rules.
void run_script(const char *p_argument, const char *p_action, script_environment environment) {
    const std::string command = settings.script_path + " " + p_argument;
    const std::string refusal = process_check_script(settings.script_path);
    if (!refusal.empty()) {
        write_line(line_priority::warning, "diskwatchd: not running " + command + " for " +
                                               device_text(environment) + ": " + refusal + "\n");
    } else {
        environment.push_back({action_variable, p_action});
        const script_outcome outcome =
            process_run_script(quoted_for_shell(settings.script_path) + " " + p_argument,
                               environment, settings.script_timeout_seconds);
        if (outcome.overrun != script_overrun::none) {
            report_overrun(command, device_text(environment), outcome.overrun);
        } else {
            report_outcome(command, device_text(environment), outcome);
        }
    }
    if (process_stop_requested()) {
        stopping = true;
    }
}

void save_records() {
    std::vector<saved_interface> saved;
    for (const auto &[path, record] : devices_by_path) {
        for (const armed_interface &armed : record.interfaces) {
            if (armed.connected) {
                saved.push_back(
                    {path, record.devnum, record.serial, armed.path, armed.environment});
            }
        }
    }
    const std::string failure = process_replace_file(settings.state_path, formatted_state(saved));
    if (!failure.empty()) {
        write_line(line_priority::error, "diskwatchd: cannot write the state file " +
                                             settings.state_path + ": " + failure + "\n");
    }
}

// Records that cannot be read are no reason to stop: the daemon then
// starts as after a reboot.
void load_records() {
    std::string text;
    const int error = process_read_file(settings.state_path, &text);
    std::vector<saved_interface> saved;
    std::string reason = error != 0 ? std::strerror(error) : "";
    if (error == 0 && parsed_state(text, &saved, &reason)) {
        for (saved_interface &item : saved) {
            device_record &record = devices_by_path[item.device_path];
            record.devnum = item.devnum;
            record.serial = item.serial;
            record.interfaces.push_back({item.interface_path, std::move(item.environment), true});
        }
        return;
    }
    // None at all is what every start after a reboot finds.
    const line_priority priority = error == ENOENT ? line_priority::info : line_priority::warning;
    write_line(priority, "diskwatchd: state file " + settings.state_path + ": " + reason +
                             "; starting with no device on record\n");
}

armed_interface *find_armed(const std::string &device_path, const std::string &interface_path) {
    auto device = devices_by_path.find(device_path);
    if (device == devices_by_path.end()) {
        return nullptr;
    }
    for (armed_interface &armed : device->second.interfaces) {
        if (armed.path == interface_path) {
            return &armed;
        }
    }
    return nullptr;
}

// The interface leaves the record before its disconnect runs and the file
// follows after it, so that a stop in between repeats no disconnect but a
// crash may.
void report_interface_gone(const std::string &device_path, const std::string &interface_path) {
    auto device = devices_by_path.find(device_path);
    if (device == devices_by_path.end()) {
        return;
    }
    std::vector<armed_interface> &interfaces = device->second.interfaces;
    auto armed =
        std::find_if(interfaces.begin(), interfaces.end(),
                     [&](const armed_interface &item) { return item.path == interface_path; });
    if (armed == interfaces.end()) {
        return;
    }
    const armed_interface gone = std::move(*armed);
    interfaces.erase(armed);
    if (interfaces.empty()) {
        devices_by_path.erase(device);
    }
    write_line(line_priority::info, removal_line);
    run_script(disconnect_argument, disconnect_action, gone.environment);
    save_records();
}

// One interface at a time, so that a stop leaves those not yet
// disconnected on record.
void report_device_gone(const std::string &device_path) {
    for (;;) {
        auto device = devices_by_path.find(device_path);
        if (stopping || device == devices_by_path.end()) {
            return;
        }
        if (device->second.interfaces.empty()) {
            devices_by_path.erase(device);
            return;
        }
        report_interface_gone(device_path, device->second.interfaces.front().path);
    }
}

// The kernel numbers every attachment anew, so a device number other than
// the record's is another device in that port. Serials are compared only
// where both were read from sysfs: udevd's events carry its own form.
bool is_other_attachment(std::uint32_t devnum, const std::string *p_serial,
                         const device_record &record) {
    if (devnum != 0 && record.devnum != 0 && devnum != record.devnum) {
        return true;
    }
    return p_serial != nullptr && !p_serial->empty() && !record.serial.empty() &&
           *p_serial != record.serial;
}

// An interface that arrives belongs to the device sysfs holds above it
// now, which the backend reads. One that leaves is gone from sysfs with its
// device: it is about the attachment whose add came last before it in the
// stream.
std::uint32_t attachment_of(const bus_event &event) {
    if (!event.about_interface || event.change == bus_change::added) {
        return event.identity.devnum;
    }
    auto seen = devnum_in_stream.find(event.device_path);
    return seen != devnum_in_stream.end() ? seen->second : event.identity.devnum;
}

// The wait is whole seconds; the block devices are read after it, when the
// disk has usually appeared. A stop during the wait ends the pass before
// its connect, and the interface is then not in the file: the next start
// connects it.
void run_storage_pass(const bus_event &event, const std::string &interface_path) {
    vendor_id = event.vendor_id;
    product_id = event.product_id;
    listen_for_device_removal(event, interface_path);
    write_found_line();
    if (!process_sleep(settings.connect_delay_seconds)) {
        stopping = true;
        return;
    }
    std::vector<std::string> nodes;
    read_storage_interface(interface_path, &nodes);
    armed_interface *p_armed = find_armed(event.device_path, interface_path);
    if (p_armed == nullptr) {
        return;
    }
    for (script_variable &variable : p_armed->environment) {
        if (variable.name == storage_devices_variable) {
            variable.value = joined_nodes(nodes);
        }
    }
    p_armed->connected = true;
    save_records();
    const script_environment environment = p_armed->environment;
    run_script(connect_argument, connect_action, environment);
}

const bus_event *find_present(const std::vector<bus_event> &present, const std::string &path) {
    for (const bus_event &event : present) {
        if (event.device_path == path) {
            return &event;
        }
    }
    return nullptr;
}

// The record is made to match the bus: what left is reported gone first,
// since it left before anything took its place, and then what is there
// but not on record is found. Adds and removals read later that this
// already covered find nothing to do.
void reconcile_with(const std::vector<bus_event> &present) {
    std::vector<std::string> recorded_paths;
    for (const auto &[path, record] : devices_by_path) {
        recorded_paths.push_back(path);
    }
    for (const std::string &path : recorded_paths) {
        auto device = devices_by_path.find(path);
        const bus_event *p_now = find_present(present, path);
        if (device == devices_by_path.end()) {
            continue;
        }
        if (p_now == nullptr ||
            is_other_attachment(p_now->identity.devnum, &p_now->identity.serial, device->second)) {
            report_device_gone(path);
            continue;
        }
        std::vector<std::string> armed_paths;
        for (const armed_interface &armed : device->second.interfaces) {
            armed_paths.push_back(armed.path);
        }
        for (const std::string &interface_path : armed_paths) {
            const auto &still = p_now->interface_paths;
            if (std::find(still.begin(), still.end(), interface_path) == still.end()) {
                report_interface_gone(path, interface_path);
            }
        }
    }
    devnum_in_stream.clear();
    for (const bus_event &event : present) {
        devnum_in_stream[event.device_path] = event.identity.devnum;
    }
    for (const bus_event &event : present) {
        device_added(event);
    }
}

bool reconcile_with_bus() {
    std::vector<bus_event> present;
    if (!read_present_devices(&present)) {
        return false;
    }
    reconcile_with(present);
    return true;
}

void handle_event(const bus_event &event) {
    if (event.change == bus_change::added) {
        device_added(event);
    } else {
        device_removed(event);
    }
}

int watch_failed() {
    close_usb_bus();
    write_line(line_priority::error, setup_failed_line);
    return 0;
}

}  // namespace

// An add whose device number is no longer the one at its path came and
// went while the daemon was busy. One for a recorded path with another
// device number or serial is a new device in that port: the old one left
// unseen. An interface already on record is not news: the enumeration, a
// device's event and its interface's event may all name it; one that is
// gone by the time its turn comes is skipped.
void device_added(const bus_event &event) {
    const std::uint32_t devnum = attachment_of(event);
    if (!event.about_interface) {
        devnum_in_stream[event.device_path] = devnum;
    }
    if (stopping || (devnum != 0 && read_device_number(event.device_path) != devnum)) {
        return;
    }
    bus_event attachment = event;
    attachment.identity.devnum = devnum;
    auto device = devices_by_path.find(event.device_path);
    if (device != devices_by_path.end() &&
        is_other_attachment(devnum, &event.identity.serial, device->second)) {
        report_device_gone(event.device_path);
    }
    for (const std::string &interface_path : event.interface_paths) {
        std::vector<std::string> nodes;
        if (stopping || find_armed(event.device_path, interface_path) != nullptr ||
            !read_storage_interface(interface_path, &nodes)) {
            continue;
        }
        run_storage_pass(attachment, interface_path);
    }
}

void listen_for_device_removal(const bus_event &event, const std::string &interface_path) {
    auto [device, added] = devices_by_path.try_emplace(
        event.device_path, device_record{event.identity.devnum, event.identity.serial, {}});
    device->second.interfaces.push_back({interface_path, identity_environment(event.identity)});
}

// A removal ends only its own attachment's record.
void device_removed(const bus_event &event) {
    const std::uint32_t devnum = attachment_of(event);
    if (!event.about_interface) {
        auto seen = devnum_in_stream.find(event.device_path);
        if (seen != devnum_in_stream.end() && (devnum == 0 || seen->second == devnum)) {
            devnum_in_stream.erase(seen);
        }
    }
    auto device = devices_by_path.find(event.device_path);
    if (stopping || device == devices_by_path.end() ||
        is_other_attachment(devnum, nullptr, device->second)) {
        return;
    }
    if (event.interface_paths.empty()) {
        report_device_gone(event.device_path);
        return;
    }
    for (const std::string &interface_path : event.interface_paths) {
        if (!stopping) {
            report_interface_gone(event.device_path, interface_path);
        }
    }
}

// A bus that can no longer be waited on is a failure its service manager
// must see: the daemon is meant to watch until it is stopped. After lost
// events the bus is re-read only once what is still queued has been
// handled, so that nothing older than the re-read is read after it.
int listen_for_device_attachment(const daemon_settings &given) {
    settings = given;
    stopping = false;
    std::vector<bus_event> present;
    if (!open_usb_bus(&present)) {
        write_line(line_priority::error, setup_failed_line);
        return 0;
    }
    load_records();
    // Ready once the monitor listens and the devices present are known:
    // nothing that happens from now on is missed.
    if (settings.foreground) {
        process_notify_service_manager("READY=1");
    }
    reconcile_with(present);
    bool reconcile_pending = false;
    while (!stopping) {
        bus_event event;
        switch (wait_for_bus_event(&event, !reconcile_pending)) {
            case bus_wait::event:
                handle_event(event);
                break;
            case bus_wait::lost_events:
                reconcile_pending = true;
                break;
            case bus_wait::nothing_waiting:
                reconcile_pending = false;
                if (!reconcile_with_bus()) {
                    return watch_failed();
                }
                break;
            case bus_wait::interrupted:
                stopping = process_stop_requested();
                break;
            case bus_wait::closed:
                close_usb_bus();
                return 1;
            case bus_wait::failed:
                return watch_failed();
        }
    }
    if (settings.foreground) {
        process_notify_service_manager("STOPPING=1");
    }
    close_usb_bus();
    return 1;
}

std::size_t recorded_interface_count() {
    std::size_t count = 0;
    for (const auto &[path, record] : devices_by_path) {
        count += record.interfaces.size();
    }
    return count;
}

std::size_t recorded_device_count() { return devices_by_path.size(); }

void forget_recorded_devices() {
    devices_by_path.clear();
    devnum_in_stream.clear();
    stopping = false;
}

// Leading and trailing white space dropped, each inner run of it one "_",
// and of the rest only what cannot mislead a shell or a path kept: ASCII
// letters, digits, "#+-.:=@_" and whole UTF-8 characters. Every other byte
// ("/" among them) becomes "_".
std::string udev_identity_form(const std::string &value) {
    const std::string trimmed = without_outer_white_space(value);
    std::string form;
    for (std::size_t index = 0; index < trimmed.size();) {
        const char c = trimmed[index];
        if (is_white_space(c)) {
            form += '_';
            while (index < trimmed.size() && is_white_space(trimmed[index])) {
                ++index;
            }
            continue;
        }
        const std::size_t sz_sequence = utf8_sequence_length(trimmed, index);
        if (sz_sequence > 0) {
            form.append(trimmed, index, sz_sequence);
            index += sz_sequence;
            continue;
        }
        form += is_kept_ascii(c) ? c : '_';
        ++index;
    }
    return form;
}

// The starter gets its status at once; the daemon goes on in a session of
// its own with the standard streams it was given, none of them left closed
// and nothing else of the starter's open. In the foreground the starter's
// process is the daemon.
int start_daemon(const daemon_settings &given) {
    process_close_inherited_descriptors();
    process_open_standard_descriptors();
    process_find_journal();
    if (!given.foreground) {
        const std::int32_t pid = process_fork();
        if (pid < 0) {
            write_line(line_priority::error, fork_failed_line);
            return 1;
        }
        if (pid > 0) {
            return 0;
        }
        process_setsid();
    }
    process_ignore_stray_signals();
    process_hold_stop_signals();
    return listen_for_device_attachment(given) != 0 ? 0 : 1;
}
