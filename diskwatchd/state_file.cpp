// SPDX-License-Identifier: MIT
// One line per interface, its fields separated by tabs:
//
//   device path, device number, serial, interface path, NAME=value ...
//
// after a first line that names the format. Bytes that would break a line
// or a field (control bytes, '%') are written as %XX.
#include "state_file.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr char format_line[] = "diskwatchd state 1";
constexpr std::size_t fixed_fields = 4;

std::string escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '%') {
            std::array<char, 4> code{};
            std::snprintf(code.data(), code.size(), "%%%02X", byte);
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
    return -1;
}

bool unescaped(const std::string &text, std::string *p_out) {
    p_out->clear();
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '%') {
            *p_out += text[index];
            continue;
        }
        if (index + 2 >= text.size()) {
            return false;
        }
        const int high = hex_digit(text[index + 1]);
        const int low = hex_digit(text[index + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        *p_out += static_cast<char>(high * 16 + low);
        index += 2;
    }
    return true;
}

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

bool parse_devnum(const std::string &text, std::uint32_t *p_devnum) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *p_devnum = static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

bool parse_line(const std::string &line, saved_interface *p_saved) {
    const std::vector<std::string> fields = split(line, '\t');
    if (fields.size() < fixed_fields || !unescaped(fields[0], &p_saved->device_path) ||
        p_saved->device_path.empty() || !parse_devnum(fields[1], &p_saved->devnum) ||
        !unescaped(fields[2], &p_saved->serial) ||
        !unescaped(fields[3], &p_saved->interface_path) || p_saved->interface_path.empty()) {
        return false;
    }
    for (std::size_t index = fixed_fields; index < fields.size(); ++index) {
        const std::size_t equals = fields[index].find('=');
        script_variable variable;
        if (equals == 0 || equals == std::string::npos ||
            !unescaped(fields[index].substr(equals + 1), &variable.value)) {
            return false;
        }
        variable.name = fields[index].substr(0, equals);
        p_saved->environment.push_back(std::move(variable));
    }
    return true;
}

std::string formatted_line(const saved_interface &saved) {
    std::string line = escaped(saved.device_path) + '\t' + std::to_string(saved.devnum) + '\t' +
                       escaped(saved.serial) + '\t' + escaped(saved.interface_path);
    for (const script_variable &variable : saved.environment) {
        line += '\t' + variable.name + '=' + escaped(variable.value);
    }
    return line + '\n';
}

}  // namespace

bool parsed_state(const std::string &text, std::vector<saved_interface> *p_saved,
                  std::string *p_reason) {
    p_saved->clear();
    std::vector<std::string> lines = split(text, '\n');
    if (lines.front() != format_line || !lines.back().empty()) {
        *p_reason = "it is not a state file of this daemon, or it is cut short";
        return false;
    }
    lines.pop_back();
    for (std::size_t index = 1; index < lines.size(); ++index) {
        saved_interface saved;
        if (!parse_line(lines[index], &saved)) {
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
