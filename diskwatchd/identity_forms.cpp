// SPDX-License-Identifier: MIT
#include "identity_forms.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Compared directly, so neither the locale nor a negative char (a UTF-8 byte where char is signed)
// changes the answer.
bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// strchr also finds the terminating null of its string, so without the test for '\0' a null byte
// would count as kept.
bool is_kept_ascii(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("#+-.:=@_", c) != nullptr);
}

// The length of the valid multi-byte UTF-8 sequence at `index`, or 0:
// shortest forms only, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence_length(const std::string &text, std::size_t index) {
    const auto lead = static_cast<unsigned char>(text[index]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. That is
    // why a length of 2 needs no further check for the shortest form below.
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
    // A sequence cut off by the end of the text is refused before the loop reads its bytes.
    if (index + length > text.size()) {
        return 0;
    }
    for (std::size_t next = 1; next < length; ++next) {
        const auto byte = static_cast<unsigned char>(text[index + next]);
        if ((byte & 0xC0u) != 0x80u) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
        // 0x20AC.
        code = (code << 6) | (byte & 0x3Fu);
    }
    // E0 80 AF decodes to 0x2F, below 0x800, and is refused; otherwise an overlong "/" would be
    // kept as a whole character.
    const bool shortest =
        (length == 3 && code >= 0x800) || (length == 4 && code >= 0x10000) || length == 2;
    const bool scalar = code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    return shortest && scalar ? length : 0;
}

// A value of nothing but white space gives an empty string: `first` reaches `end`, and the second
// loop does not start.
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

// The format must take exactly one unsigned. Text beyond 15 characters would be cut; a 32-bit
// decimal number has at most 10.
std::string formatted(const char *p_format, unsigned value) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), p_format, value);
    return text.data();
}

}  // namespace

// Leading and trailing white space dropped, each inner run of it one "_",
// and of the rest only what cannot mislead a shell or a path kept: ASCII
// letters, digits, "#+-.:=@_" and whole UTF-8 characters. Every other byte
// ("/" among them) becomes "_".
std::string udev_identity_form(const std::string &value) {
    // Trimming comes first, or outer white space would turn into "_" as well: " AB  12/3 " gives
    // "AB_12_3".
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
        // An ASCII byte has length 0 here and goes on to is_kept_ascii. So does a broken sequence,
        // which is replaced one byte at a time.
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

std::string id_text(std::uint16_t id) { return formatted("%04x", id); }

// Three digits are a minimum: 4 gives "004", while 1234 keeps its four digits.
std::string device_number_text(std::uint32_t number) {
    return number == 0 ? std::string() : formatted("%03u", number);
}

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

script_environment identity_environment(const usb_identity &identity,
                                        const std::string &serial_short,
                                        const std::string &storage_devices) {
    // A variable without a value is still listed, with an empty string, as BUSNUM is for bus
    // number 0. The order is that of identity_variables.
    return {{vendor_variable, id_text(identity.vendor_id)},
            {model_variable, id_text(identity.product_id)},
            {serial_variable, serial_short},
            {devpath_variable, identity.devpath},
            {devname_variable, identity.devname},
            {busnum_variable, device_number_text(identity.busnum)},
            {devnum_variable, device_number_text(identity.devnum)},
            {storage_devices_variable, storage_devices}};
}
