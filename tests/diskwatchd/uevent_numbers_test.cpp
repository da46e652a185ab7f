// SPDX-License-Identifier: MIT
// The numbers of uevent properties as the kernel writes them: PRODUCT in
// hex, INTERFACE in decimal, so that an interface's class reads the same
// from the event as from its attribute.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "uevent_numbers.h"

namespace {

struct interface_case {
    const char *p_name;
    const char *p_property;
    bool parsed;
    std::uint32_t interface_class;
};

void PrintTo(const interface_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class InterfaceProperty : public ::testing::TestWithParam<interface_case> {};

TEST_P(InterfaceProperty, GivesTheClassInDecimal) {
    const interface_case &item = GetParam();
    std::uint32_t interface_class = 0xFFFF;
    EXPECT_EQ(class_from_interface_property(item.p_property, &interface_class), item.parsed);
    if (item.parsed) {
        EXPECT_EQ(interface_class, item.interface_class);
    }
}

// Read in hex, "10" would be 16 and "255" out of range; "8a" is no number.
INSTANTIATE_TEST_SUITE_P(Properties, InterfaceProperty,
                         ::testing::Values(interface_case{"MassStorage", "8/6/80", true, 8},
                                           interface_case{"CdcData", "10/0/0", true, 10},
                                           interface_case{"Hid", "3/1/1", true, 3},
                                           interface_case{"VendorSpecific", "255/255/255", true,
                                                          255},
                                           interface_case{"LeadingZero", "08/06/80", true, 8},
                                           interface_case{"OverAByte", "256/0/0", false, 0},
                                           interface_case{"HexDigit", "8a/0/0", false, 0},
                                           interface_case{"Empty", "", false, 0},
                                           interface_case{"Missing", nullptr, false, 0}),
                         [](const auto &info) { return std::string(info.param.p_name); });

TEST(ProductProperty, GivesVendorAndProductInHex) {
    std::uint32_t vendor = 0;
    std::uint32_t product = 0;
    ASSERT_TRUE(ids_from_product_property("781/5567/100", &vendor, &product));
    EXPECT_EQ(vendor, 0x0781u);
    EXPECT_EQ(product, 0x5567u);
    EXPECT_FALSE(ids_from_product_property("781", &vendor, &product));
    EXPECT_FALSE(ids_from_product_property("10000/1/1", &vendor, &product));
}

}  // namespace
