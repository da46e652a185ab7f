// SPDX-License-Identifier: MIT
// The architecture names of slices, as --arch takes them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cpu_names.h"

namespace {

struct named_cpu {
    uint32_t cpu_type;
    uint32_t cpu_subtype;
    const char *p_name;  // null: no name
};

TEST(CpuNames, NameOfEachTypeAndSubtype) {
    // The rows with 0x80 or 0x81 in the subtype's top byte expect the same name as the low bits
    // alone: 0x81000002 is named like 2. An x86_64 subtype without a name of its own, such as 4,
    // falls back to the family name.
    const named_cpu table[] = {
        {0x00000007, 3, "i386"},
        {0x00000007, 0x80000003, "i386"},
        {0x01000007, 3, "x86_64"},
        {0x01000007, 0x80000003, "x86_64"},  // the 64-bit library flag
        {0x01000007, 8, "x86_64h"},
        {0x01000007, 4, "x86_64"},
        {0x0100000C, 0, "arm64"},
        {0x0100000C, 1, "arm64v8"},
        {0x0100000C, 2, "arm64e"},
        {0x0100000C, 0x81000002, "arm64e"},  // a pointer-authentication ABI version
        {0x0100000C, 0x80000000, "arm64"},
        {0x0000000C, 9, "armv7"},
        {0x0000000C, 11, "armv7s"},
        {0x0000000C, 12, "armv7k"},
        {0x0000000C, 0, "arm"},
        {0x0200000C, 1, "arm64_32"},
        {0x00000012, 0, "ppc"},
        {0x01000012, 0, "ppc64"},
        {0x00000000, 0, nullptr},
        {0x00000007 | 0x02000000, 3, nullptr},
        {0x0100000D, 0, nullptr},
    };
    for (const named_cpu &c : table) {
        SCOPED_TRACE(std::to_string(c.cpu_type) + "/" + std::to_string(c.cpu_subtype));
        const char *p_name = cpu_name(c.cpu_type, c.cpu_subtype);
        // A type without a name must not match a valid name either. The remaining checks need a
        // name to compare with, so the row ends here.
        if (c.p_name == nullptr) {
            EXPECT_EQ(p_name, nullptr);
            EXPECT_FALSE(cpu_has_name(c.cpu_type, c.cpu_subtype, "arm64"));
            continue;
        }
        // Stops the whole test, because the checks below use the name.
        ASSERT_NE(p_name, nullptr);
        EXPECT_STREQ(p_name, c.p_name);
        EXPECT_TRUE(cpu_has_name(c.cpu_type, c.cpu_subtype, c.p_name));
        EXPECT_TRUE(is_arch_name(c.p_name));
    }
}

// Matching is exact in case, punctuation and length, and a null name is refused rather than read.
TEST(CpuNames, OnlyExactNamesAreArchNames) {
    for (const char *p_name : {"", "x86-64", "X86_64", "arm64 ", "amd64", "x86_64hh", "unknown"}) {
        EXPECT_FALSE(is_arch_name(p_name)) << p_name;
    }
    EXPECT_FALSE(is_arch_name(nullptr));
    EXPECT_FALSE(cpu_has_name(0x01000007, 3, nullptr));
    // Subtype 8 is named x86_64h, so the family name does not match it.
    EXPECT_FALSE(cpu_has_name(0x01000007, 8, "x86_64"));
}

}  // namespace
