// SPDX-License-Identifier: MIT
#include "wrapper_lines.h"

#include <cinttypes>
#include <cstdio>

#include "container.h"
#include "cpu_names.h"
#include "decode.h"
#include "report.h"

namespace {

bool is_universal_field(wrap_field field) {
    return field == wrap_field::universal_count || field == wrap_field::slice_range ||
           field == wrap_field::slice_overlap;
}

void report_malformed(const wrap_malformed &bad) {
    std::string field = wrap_field_name(bad.field);
    if (is_universal_field(bad.field)) {
        field = "universal file " + field;
    }
    if (bad.field == wrap_field::slice_range || bad.field == wrap_field::slice_overlap) {
        field += " (slice " + std::to_string(bad.slice + 1) + ")";
    }
    std::fprintf(stderr, "Error: malformed %s: %s, at offset %s!\n", field.c_str(),
                 wrap_fault_name(bad.fault), hex_and_decimal(bad.offset).c_str());
}

// The reason a walk stopped, for a file that is a wrapper.
void report_wrapper_stop(const wrapper_walk &walk, const char *p_arch) {
    switch (walk.status) {
        case wrap_status::container:
            return;
        case wrap_status::malformed:
            report_malformed(walk.malformed);
            return;
        case wrap_status::encrypted:
            std::fprintf(stderr, "Error: the IM4P payload is encrypted (it has a keybag)!\n");
            return;
        case wrap_status::other_format:
            std::fprintf(stderr, "Error: the IM4P payload is not a container: it begins '%s'!\n",
                         printable_bytes(walk.found.data(), walk.sz_found).c_str());
            return;
        case wrap_status::no_such_arch:
            std::fprintf(stderr, "Error: the universal file has no %s slice!\n", p_arch);
            return;
        case wrap_status::not_container:
            if (p_arch != nullptr && walk.slice != wrapper_walk::no_slice_chosen) {
                std::fprintf(stderr,
                             "Error: the %s slice of the universal file holds no container!\n",
                             p_arch);
            } else {
                std::fprintf(stderr, "Error: no slice of the universal file holds a container!\n");
            }
            return;
    }
}

}  // namespace

std::string hex_and_decimal(uint64_t value) {
    char text[48];
    std::snprintf(text, sizeof text, "0x%" PRIx64 " (%" PRIu64 ")", value, value);
    return text;
}

std::string printable_bytes(const uint8_t *p, uint64_t sz) {
    std::string text;
    for (uint64_t i = 0; i < sz; ++i) {
        const uint8_t byte = p[i];
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    return text;
}

std::string slice_arch(const universal_slice &slice) {
    const char *p_name = cpu_name(slice.cpu_type, slice.cpu_subtype);
    if (p_name != nullptr) {
        return p_name;
    }
    char text[32];
    std::snprintf(text, sizeof text, "cpu type 0x%x", slice.cpu_type);
    return text;
}

void report_no_container(const uint8_t *p_file, uint64_t sz_file, const wrapper_walk &walk,
                         const char *p_arch) {
    if (walk.depth == 0) {
        // Neither a container nor a wrapper: the header's own errors say
        // what is wrong with it.
        PRELINK_LZSS_FILE_HEADER fhdr{};
        read_checked_header(p_file, sz_file, &fhdr);
        return;
    }
    report_wrapper_stop(walk, p_arch);
}

int find_container_or_report(const uint8_t *p_file, uint64_t sz_file, const char *p_arch,
                             wrapper_walk *p_walk) {
    if (find_container(p_file, sz_file, p_arch, p_walk)) {
        return 1;
    }
    report_no_container(p_file, sz_file, *p_walk, p_arch);
    return 0;
}

void print_slice_line(const universal_fields &universal, uint32_t slice) {
    const universal_slice &s = universal.slices[slice];
    print_progress("Universal file: slice %u of %u (%s), offset %s, size %s\n", slice + 1,
                   universal.count, slice_arch(s).c_str(), hex_and_decimal(s.offset).c_str(),
                   hex_and_decimal(s.size).c_str());
}

void print_layer_lines(const uint8_t *p_file, const wrapper_walk &walk) {
    for (uint32_t i = 0; i < walk.depth; ++i) {
        switch (walk.layers[i].kind) {
            case layer_kind::universal:
                print_slice_line(walk.universal, walk.slice);
                break;
            case layer_kind::img4:
                print_progress("IMG4: IM4P at offset %s, size %s\n",
                               hex_and_decimal(walk.img4.im4p.offset).c_str(),
                               hex_and_decimal(walk.img4.im4p.size).c_str());
                break;
            case layer_kind::im4p:
                print_progress(
                    "IM4P '%s': container at offset %s, size %s\n",
                    printable_bytes(p_file + walk.im4p.type.offset, walk.im4p.type.size).c_str(),
                    hex_and_decimal(walk.container.offset).c_str(),
                    hex_and_decimal(walk.container.size).c_str());
                break;
        }
    }
}
