// SPDX-License-Identifier: MIT
// The architecture names of cpu types and subtypes.
#include "cpu_names.h"

#include <array>
#include <cstring>

inline namespace kernpack {

namespace {

// The subtype's top byte holds capability bits (the 64-bit library flag,
// the pointer-authentication ABI version), not the processor's model.
constexpr uint32_t subtype_model_mask = 0x00FFFFFF;
// Any subtype that has no entry of its own.
constexpr uint32_t any_subtype = UINT32_MAX;

constexpr uint32_t cpu_type_arm64_32 = 0x0200000C;
constexpr uint32_t cpu_type_powerpc = 0x00000012;
constexpr uint32_t cpu_type_powerpc64 = 0x01000012;

struct cpu_entry {
    uint32_t cpu_type;
    uint32_t cpu_subtype;
    const char *p_name;
};

// Exact subtypes first, then each type's own name for the rest.
constexpr std::array<cpu_entry, 17> cpu_table = {{
    {cpu_type_x86_64, 8, "x86_64h"},
    {cpu_type_arm64, 1, "arm64v8"},
    {cpu_type_arm64, 2, "arm64e"},
    {cpu_type_arm, 6, "armv6"},
    {cpu_type_arm, 9, "armv7"},
    {cpu_type_arm, 11, "armv7s"},
    {cpu_type_arm, 12, "armv7k"},
    {cpu_type_arm, 14, "armv6m"},
    {cpu_type_arm, 15, "armv7m"},
    {cpu_type_arm, 16, "armv7em"},
    {cpu_type_i386, any_subtype, "i386"},
    {cpu_type_x86_64, any_subtype, "x86_64"},
    {cpu_type_arm, any_subtype, "arm"},
    {cpu_type_arm64, any_subtype, "arm64"},
    {cpu_type_arm64_32, any_subtype, "arm64_32"},
    {cpu_type_powerpc, any_subtype, "ppc"},
    {cpu_type_powerpc64, any_subtype, "ppc64"},
}};

}  // namespace

const char *cpu_name(uint32_t cpu_type, uint32_t cpu_subtype) {
    const uint32_t model = cpu_subtype & subtype_model_mask;
    for (const cpu_entry &entry : cpu_table) {
        if (entry.cpu_type == cpu_type &&
            (entry.cpu_subtype == model || entry.cpu_subtype == any_subtype)) {
            return entry.p_name;
        }
    }
    return nullptr;
}

int is_arch_name(const char *p_name) {
    if (p_name == nullptr) {
        return 0;
    }
    for (const cpu_entry &entry : cpu_table) {
        if (std::strcmp(entry.p_name, p_name) == 0) {
            return 1;
        }
    }
    return 0;
}

int cpu_has_name(uint32_t cpu_type, uint32_t cpu_subtype, const char *p_name) {
    const char *p_own = cpu_name(cpu_type, cpu_subtype);
    return p_own != nullptr && p_name != nullptr && std::strcmp(p_own, p_name) == 0;
}

}  // namespace kernpack
