// SPDX-License-Identifier: MIT
// The names of the cpu types and subtypes found in universal files, as
// --arch takes them and a listing shows them.
#pragma once

#include <cstdint>

inline namespace kernpack {

constexpr uint32_t cpu_type_i386 = 0x00000007;
constexpr uint32_t cpu_type_x86_64 = 0x01000007;
constexpr uint32_t cpu_type_arm = 0x0000000C;
constexpr uint32_t cpu_type_arm64 = 0x0100000C;

// The architecture's name for a slice's cpu type and subtype: "x86_64",
// "x86_64h", "i386", "arm64", "arm64e", "armv7" and the like. The subtype's
// capability bits (its top byte) are not part of the name. A subtype
// without a name of its own gets its type's name ("x86_64", "arm64", "arm");
// null for a cpu type that has no name here.
const char *cpu_name(uint32_t cpu_type, uint32_t cpu_subtype);

// 1 when cpu_name gives `p_name` (compared exactly) for some type and
// subtype, 0 otherwise (null included).
int is_arch_name(const char *p_name);

// 1 when cpu_name gives `p_name` for this type and subtype.
int cpu_has_name(uint32_t cpu_type, uint32_t cpu_subtype, const char *p_name);

}  // namespace kernpack
