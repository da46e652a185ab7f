// SPDX-License-Identifier: MIT
#include "wrapper_lines.h"

#include <cinttypes>
#include <cstdio>

#include "report.h"

namespace {

// Picks the fields whose printed name needs "universal file " in front to say which structure is
// broken.
bool is_universal_field(kernpack_field field) {
    return field == KERNPACK_FIELD_SLICE_COUNT || field == KERNPACK_FIELD_SLICE_RANGE ||
           field == KERNPACK_FIELD_SLICE_OVERLAP;
}

void report_malformed(const kernpack_info &info) {
    std::string field = kernpack_field_string(info.malformed_field);
    if (is_universal_field(info.malformed_field)) {
        field = "universal file " + field;
    }
    // The slice count belongs to no single slice, so it gets no number. The stored index counts
    // from 0: index 2 prints as "slice 3".
    if (info.malformed_field == KERNPACK_FIELD_SLICE_RANGE ||
        info.malformed_field == KERNPACK_FIELD_SLICE_OVERLAP) {
        field += " (slice " + std::to_string(info.malformed_slice + 1) + ")";
    }
    std::fprintf(stderr, "Error: malformed %s: %s, at offset %s!\n", field.c_str(),
                 kernpack_fault_string(info.malformed_fault),
                 hex_and_decimal(info.malformed_offset).c_str());
}

// The reason an inspection of a wrapper found no container.
void report_wrapper_stop(kernpack_status status, const kernpack_info &info, const char *p_arch) {
    // These statuses explain themselves. Any other falls through to the texts below, which are
    // chosen by the requested architecture and the slice found.
    switch (status) {
        case KERNPACK_ERROR_WRAPPER_MALFORMED:
            report_malformed(info);
            return;
        case KERNPACK_ERROR_PAYLOAD_ENCRYPTED:
            std::fprintf(stderr, "Error: the IM4P payload is encrypted (it has a keybag)!\n");
            return;
        case KERNPACK_ERROR_OTHER_FORMAT:
            // The bytes found come straight from the file, so they are escaped before they reach
            // the terminal.
            std::fprintf(stderr, "Error: the IM4P payload is not a container: it begins '%s'!\n",
                         printable_bytes(info.found, info.found_size).c_str());
            return;
        default:
            break;
    }
    // With an architecture requested, KERNPACK_NO_SLICE means that nothing matched it; any other
    // index means that a slice matched but held no container.
    if (p_arch != nullptr && info.universal.slice == KERNPACK_NO_SLICE) {
        std::fprintf(stderr, "Error: the universal file has no %s slice!\n", p_arch);
    } else if (p_arch != nullptr) {
        std::fprintf(stderr, "Error: the %s slice of the universal file holds no container!\n",
                     p_arch);
    } else {
        std::fprintf(stderr, "Error: no slice of the universal file holds a container!\n");
    }
}

}  // namespace

std::string hex_and_decimal(uint64_t value) {
    // The longest text is 41 characters, "0x" with 16 hex digits and " (" with 20 decimal digits
    // and ")", so 48 leaves room for the terminator. 4096 gives "0x1000 (4096)".
    char text[48];
    std::snprintf(text, sizeof text, "0x%" PRIx64 " (%" PRIu64 ")", value, value);
    return text;
}

std::string printable_bytes(const uint8_t *p, uint64_t sz) {
    std::string text;
    for (uint64_t i = 0; i < sz; ++i) {
        const uint8_t byte = p[i];
        // The backslash is escaped too, as \x5c, so a literal "\x41" in the file cannot be
        // mistaken for an escaped byte.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            // Backslash, "x", two hex digits and the terminator fill the five bytes exactly.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    return text;
}

std::string slice_arch(const kernpack_slice &slice) {
    if (slice.arch != nullptr) {
        return slice.arch;
    }
    char text[32];
    std::snprintf(text, sizeof text, "cpu type 0x%x", slice.cpu_type);
    return text;
}

// Judges by size alone: from KERNPACK_HEADER_SIZE up it reports a mismatch without seeing the
// bytes, so call it only once the header is known to be bad.
void report_header(uint64_t sz) {
    if (sz < KERNPACK_HEADER_SIZE) {
        std::fprintf(stderr, "Error: input is too short for a container header (%u < %u bytes)!\n",
                     static_cast<uint32_t>(sz), KERNPACK_HEADER_SIZE);
    } else {
        std::fprintf(stderr, "ERROR: Header signature/compression type mismatch!\n");
    }
}

void report_no_container(uint64_t sz_file, kernpack_status status, const kernpack_info &info,
                         const char *p_arch) {
    // Tested before the layer count, because a container cut short may lie inside a wrapper. The
    // size reported must then be the container's, not the file's.
    if (info.container.size != 0) {
        // Found, but too short for its header.
        report_header(info.container.size);
    } else if (info.layer_count == 0) {
        // Neither a container nor a wrapper: the header's own errors say
        // what is wrong with it.
        report_header(sz_file);
    } else {
        report_wrapper_stop(status, info, p_arch);
    }
}

// `slice` indexes the array unchecked, so it must name an existing slice, not KERNPACK_NO_SLICE.
// Index 0 of two prints "slice 1 of 2".
void print_slice_line(const kernpack_universal &universal, uint32_t slice) {
    const kernpack_slice &s = universal.slices[slice];
    print_progress("Universal file: slice %u of %u (%s), offset %s, size %s\n", slice + 1,
                   universal.slice_count, slice_arch(s).c_str(), hex_and_decimal(s.offset).c_str(),
                   hex_and_decimal(s.size).c_str());
}

// `p_file` must be the start of the inspected file, since the IM4P type's offset is added to it
// directly. The layers print in their stored order.
void print_layer_lines(const uint8_t *p_file, const kernpack_info &info) {
    for (uint32_t i = 0; i < info.layer_count; ++i) {
        switch (info.layers[i].kind) {
            case KERNPACK_LAYER_UNIVERSAL:
                print_slice_line(info.universal, info.universal.slice);
                break;
            case KERNPACK_LAYER_IMG4:
                print_progress("IMG4: IM4P at offset %s, size %s\n",
                               hex_and_decimal(info.img4.im4p.offset).c_str(),
                               hex_and_decimal(info.img4.im4p.size).c_str());
                break;
            case KERNPACK_LAYER_IM4P:
                print_progress(
                    "IM4P '%s': container at offset %s, size %s\n",
                    printable_bytes(p_file + info.im4p.type.offset, info.im4p.type.size).c_str(),
                    hex_and_decimal(info.container.offset).c_str(),
                    hex_and_decimal(info.container.size).c_str());
                break;
        }
    }
}
