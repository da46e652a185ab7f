// SPDX-License-Identifier: MIT
// The numbers in sysfs attributes and uevent properties, read as the kernel
// writes them: PRODUCT and the attributes idVendor, idProduct and
// bInterfaceClass in hex, INTERFACE, BUSNUM and DEVNUM in decimal.
#pragma once

#include <cstdint>

// The number at the start of the text in that base, ended by the text's
// end, a newline or a '/'; false for no number, another character after it,
// or one above the limit.
bool parse_number(const char *p_text, int base, std::uint32_t limit, std::uint32_t *p_value);

// PRODUCT is "vendor/product/release" in hex without leading zeros.
bool ids_from_product_property(const char *p_product, std::uint32_t *p_vendor,
                               std::uint32_t *p_product_id);

// INTERFACE is "class/subclass/protocol" in decimal ("8/6/80" for a
// mass-storage interface), unlike the attribute bInterfaceClass ("08").
bool class_from_interface_property(const char *p_interface, std::uint32_t *p_class);
