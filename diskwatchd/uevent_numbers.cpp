// SPDX-License-Identifier: MIT
#include "uevent_numbers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Reads unsigned numbers from sysfs and uevent text; both property readers rest on parse_number,
// which accepts a '/' as an end so that they can take one part at a time.
bool parse_number(const char *p_text, int base, std::uint32_t limit, std::uint32_t *p_value) {
    if (p_text == nullptr || *p_text == '\0') {
        return false;
    }
    char *p_end = nullptr;
    // strtoul reports overflow through errno but never clears it, so an old error would refuse a
    // good number.
    errno = 0;
    const unsigned long value = std::strtoul(p_text, &p_end, base);
    if (errno != 0 || p_end == p_text || value > limit) {
        return false;
    }
    *p_value = static_cast<std::uint32_t>(value);
    // The value is already stored here: "8x" returns false yet leaves 8 behind.
    return *p_end == '\0' || *p_end == '\n' || *p_end == '/';
}

bool ids_from_product_property(const char *p_product, std::uint32_t *p_vendor,
                               std::uint32_t *p_product_id) {
    if (!parse_number(p_product, 16, 0xFFFF, p_vendor)) {
        return false;
    }
    const char *p_slash = std::strchr(p_product, '/');
    return p_slash != nullptr && parse_number(p_slash + 1, 16, 0xFFFF, p_product_id);
}

bool class_from_interface_property(const char *p_interface, std::uint32_t *p_class) {
    return parse_number(p_interface, 10, 0xFF, p_class);
}
