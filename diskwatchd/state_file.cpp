// SPDX-License-Identifier: MIT
// One line per interface, its fields separated by tabs:
//
//   device path, device number, serial, interface path, NAME=value ...
//
// after a first line that names the format; the NAME=value fields are the
// identity its connect got. Bytes that would break a line or a field
// (control bytes, '%') are written as %XX.
#include "state_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>

#include "identity_forms.h"

namespace {

// Turns the daemon's interface records into text and back. Writing runs from formatted_state
// through formatted_line, which escapes the values; reading runs from parsed_state through split
// and parse_line, and agrees_with_earlier then holds each new record against those already taken.
// Both directions rest on the constants below and on the escaped and unescaped pair, so a change
// to one side needs its match on the other. One bad line fails the whole text and leaves no
// records.
constexpr char format_line[] = "diskwatchd state 1";
constexpr std::size_t fixed_fields = 4;
// The length of a line follows identity_variables. A variable added there also needs a branch in
// take_variable, or lines that carry it are refused.
constexpr std::size_t identity_fields = std::size(identity_variables);
constexpr char sysfs_root[] = "/sys";

bool is_control_byte(char c) {
    // Where char is signed, a byte of 0x80 or above would compare as below 0x20 without this cast,
    // and UTF-8 text would count as control bytes.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

bool is_printable(const std::string &text) {
    for (const char c : text) {
        if (is_control_byte(c)) {
            return false;
        }
    }
    return true;
}

std::string escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
        // '%' is escaped too, or a literal "%41" in a value would be read back as "A".
        if (is_control_byte(c) || c == '%') {
            std::array<char, 4> code{};
            // The cast keeps a negative char from being printed with more than two digits; a tab
            // becomes "%09", which with its null fills the four bytes.
            std::snprintf(code.data(), code.size(), "%%%02X", static_cast<unsigned char>(c));
            out += code.data();
        } else {
            out += c;
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

bool unescaped(const std::string &text, std::string *p_out) {
    p_out->clear();
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '%') {
            *p_out += text[index];
            continue;
        }
        // Both digits must lie inside the text: "a%4" has its '%' at 1 and size 3, so 1 + 2 >= 3
        // refuses it, while "a%41" passes.
        if (index + 2 >= text.size()) {
            return false;
        }
        const int high = hex_digit(text[index + 1]);
        const int low = hex_digit(text[index + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        *p_out += static_cast<char>(high * 16 + low);
        // The loop's own increment makes the third step. Decoded bytes are not looked at again, so
        // "%2541" gives "%41" and not "A".
        index += 2;
    }
    return true;
}

// Empty fields are kept and the result has at least one element: "a\n" split at newlines gives "a"
// and "", and empty text gives a single "". parsed_state relies on both.
std::vector<std::string> split(const std::string &line, char separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(separator, start);
        fields.push_back(line.substr(start, end - start));
        if (end == std::string::npos) {
            return fields;
        }
        start = end + 1;
    }
}

// Decimal digits up to `limit`, written as the daemon writes them: no sign,
// no leading zero.
bool parse_decimal(const std::string &text, std::uint32_t limit, std::uint32_t *p_value) {
    // Ten digits at most always fit an unsigned long long, so std::stoull cannot throw, and the
    // limit is checked before the value is narrowed.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos ||
        (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    const unsigned long long value = std::stoull(text);
    if (value > limit) {
        return false;
    }
    *p_value = static_cast<std::uint32_t>(value);
    return true;
}

bool parse_id(const std::string &text, std::uint16_t *p_id) {
    // Exactly four lower-case digits: "0951" is taken, "951" and "095A" are not.
    if (text.size() != 4 || text.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return false;
    }
    *p_id = static_cast<std::uint16_t>(std::stoul(text, nullptr, 16));
    return true;
}

// Empty for none, else the three digits or more of device_number_text.
bool parse_device_number(const std::string &text, std::uint32_t *p_number) {
    if (text.empty()) {
        *p_number = 0;
        return true;
    }
    if (text.size() < 3 || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const auto number = static_cast<std::uint32_t>(std::stoul(text));
    *p_number = number;
    // Formatting the number again refuses any spelling that device_number_text would not produce.
    return number <= 0xFFFF && device_number_text(number) == text;
}

// A device node, or nodes separated by spaces, as the kernel names them.
bool is_node_text(const std::string &text) {
    return is_printable(text) && (text.empty() || text.starts_with("/dev/"));
}

// A value in the form the daemon gives that variable, stored where it
// belongs. The device number and the devpath are written twice, in the
// fixed fields and among the variables, and must agree.
bool take_variable(const std::string &name, const std::string &value, saved_interface *p_saved) {
    usb_identity &identity = p_saved->identity;
    if (name == vendor_variable) {
        return parse_id(value, &identity.vendor_id);
    }
    if (name == model_variable) {
        return parse_id(value, &identity.product_id);
    }
    if (name == serial_variable) {
        p_saved->serial_short = value;
        return is_printable(value);
    }
    if (name == devpath_variable) {
        identity.devpath = value;
        // The stored devpath lacks "/sys", so "/devices/x" agrees only with the device path
        // "/sys/devices/x".
        return p_saved->device_path == sysfs_root + value;
    }
    if (name == devname_variable) {
        identity.devname = value;
        return is_node_text(value);
    }
    if (name == busnum_variable) {
        return parse_device_number(value, &identity.busnum);
    }
    if (name == devnum_variable) {
        // Compares with the number that parse_line has already taken from the second field, so the
        // fixed fields must be parsed before the variables.
        return value == device_number_text(identity.devnum);
    }
    if (name == storage_devices_variable) {
        p_saved->storage_devices = value;
        return is_node_text(value);
    }
    return false;
}

bool parse_variables(const std::vector<std::string> &fields, saved_interface *p_saved) {
    std::vector<std::string> names;
    for (std::size_t index = fixed_fields; index < fields.size(); ++index) {
        // The first '=' ends the name; later ones belong to the value.
        const std::size_t equals = fields[index].find('=');
        if (equals == 0 || equals == std::string::npos) {
            return false;
        }
        const std::string name = fields[index].substr(0, equals);
        std::string value;
        if (std::find(names.begin(), names.end(), name) != names.end() ||
            !unescaped(fields[index].substr(equals + 1), &value) ||
            !take_variable(name, value, p_saved)) {
            return false;
        }
        names.push_back(name);
    }
    // Names are distinct by now, so a repeated one cannot make up for one left out.
    return names.size() == identity_fields;
}

bool parse_line(const std::string &line, saved_interface *p_saved) {
    // The writer escapes control bytes, so a raw one other than the separating tab means damage.
    // This looks at the line before unescaping, as a decoded value may hold one.
    for (const char c : line) {
        if (c != '\t' && is_control_byte(c)) {
            return false;
        }
    }
    const std::vector<std::string> fields = split(line, '\t');
    // The count comes first because the indexes below depend on it, and the device path is decoded
    // before the checks that compare with it.
    return fields.size() == fixed_fields + identity_fields &&
           unescaped(fields[0], &p_saved->device_path) &&
           p_saved->device_path.starts_with(std::string(sysfs_root) + "/") &&
           parse_decimal(fields[1], 0xFFFF, &p_saved->identity.devnum) &&
           unescaped(fields[2], &p_saved->identity.serial) &&
           unescaped(fields[3], &p_saved->interface_path) &&
           p_saved->interface_path.size() > p_saved->device_path.size() + 1 &&
           p_saved->interface_path.starts_with(p_saved->device_path + "/") &&
           parse_variables(fields, p_saved);
}

// The lines of one device were written from one record.
bool agrees_with_earlier(const saved_interface &saved,
                         const std::vector<saved_interface> &earlier) {
    // An interface may appear once only. Two interfaces of one device may differ in their path and
    // storage devices, but not in identity or short serial.
    for (const saved_interface &item : earlier) {
        if (item.interface_path == saved.interface_path ||
            (item.device_path == saved.device_path &&
             (item.identity != saved.identity || item.serial_short != saved.serial_short))) {
            return false;
        }
    }
    return true;
}

std::string formatted_line(const saved_interface &saved) {
    std::string line = escaped(saved.device_path) + '\t' + std::to_string(saved.identity.devnum) +
                       '\t' + escaped(saved.identity.serial) + '\t' + escaped(saved.interface_path);
    for (const script_variable &variable :
         identity_environment(saved.identity, saved.serial_short, saved.storage_devices)) {
        line += '\t' + variable.name + '=' + escaped(variable.value);
    }
    return line + '\n';
}

}  // namespace

bool parsed_state(const std::string &text, std::vector<saved_interface> *p_saved,
                  std::string *p_reason) {
    p_saved->clear();
    if (text.size() > most_state_file_bytes) {
        *p_reason = "it is larger than " + std::to_string(most_state_file_bytes) + " bytes";
        return false;
    }
    std::vector<std::string> lines = split(text, '\n');
    // A whole text ends in a newline, so its last piece is empty; a text cut inside a line leaves
    // a non-empty one. The format line alone with its newline is valid and holds no records.
    if (lines.front() != format_line || !lines.back().empty()) {
        *p_reason = "it is not a state file of this daemon, or it is cut short";
        return false;
    }
    lines.pop_back();
    for (std::size_t index = 1; index < lines.size(); ++index) {
        // A fresh record for each line, since parse_line fills it piece by piece and may stop
        // halfway.
        saved_interface saved;
        if (!parse_line(lines[index], &saved) || !agrees_with_earlier(saved, *p_saved)) {
            // Records from the good lines before this one are dropped too, so the caller never
            // gets part of a file.
            p_saved->clear();
            *p_reason = "line " + std::to_string(index + 1) + " is damaged";
            return false;
        }
        p_saved->push_back(std::move(saved));
    }
    return true;
}

std::string formatted_state(const std::vector<saved_interface> &saved) {
    std::string text = std::string(format_line) + '\n';
    for (const saved_interface &item : saved) {
        text += formatted_line(item);
    }
    return text;
}
