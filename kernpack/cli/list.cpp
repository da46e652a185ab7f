// SPDX-License-Identifier: MIT
#include "list.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "container.h"
#include "decode.h"
#include "wrapper_lines.h"

namespace {

// One field a line, every value starting in one column; flushed at once,
// as every line on standard output is.
void put_field(const char *p_label, const std::string &value) {
    std::printf("%-19s%s\n", p_label, value.c_str());
    std::fflush(stdout);
}

void put_field(const std::string &label, const std::string &value) {
    put_field(label.c_str(), value);
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::string text_of(const uint8_t *p_file, file_range range) {
    return printable_bytes(p_file + range.offset, range.size);
}

// The name runs to its first zero byte, or fills the field.
std::string printable_name(const PRELINK_LZSS_FILE_HEADER &fhdr) {
    const auto *p_name = reinterpret_cast<const uint8_t *>(fhdr.filename);
    return printable_bytes(p_name, strnlen(fhdr.filename, sizeof fhdr.filename));
}

std::string encoder_verdict(bool same) {
    return same ? "as kernpack writes it" : "not as kernpack writes it";
}

std::string compress_type_name(uint32_t compress_type) {
    return compress_type == prelink_compress_type_lzvn ? "lzvn" : "lzss";
}

void list_universal(const wrapper_walk &walk) {
    const universal_fields &u = walk.universal;
    put_field("universal file:", std::string(u.wide ? "64-bit" : "32-bit") + " table, " +
                                     std::to_string(u.count) +
                                     (u.count == 1 ? " slice" : " slices"));
    for (uint32_t i = 0; i < u.count; ++i) {
        const universal_slice &s = u.slices[i];
        std::string value = slice_arch(s) + ", cpu type " + hex_and_decimal(s.cpu_type) +
                            ", subtype " + hex_and_decimal(s.cpu_subtype) + ", offset " +
                            hex_and_decimal(s.offset) + ", size " + hex_and_decimal(s.size) + ", ";
        value += s.holds_container ? "container" : "no container";
        if (i == walk.slice && walk.status == wrap_status::container) {
            value += " (listed below)";
        }
        put_field("slice " + std::to_string(i + 1) + ":", value);
    }
}

void list_img4(const wrapper_walk &walk) {
    const img4_fields &f = walk.img4;
    put_field("IMG4:",
              "IM4P at offset " + hex_and_decimal(f.im4p.offset) + ", size " +
                  hex_and_decimal(f.im4p.size) + ", " +
                  (f.has_manifest ? "manifest of " + hex_and_decimal(f.manifest.size) + " bytes"
                                  : "no manifest"));
}

void list_im4p(const uint8_t *p_file, const wrapper_walk &walk) {
    const im4p_fields &f = walk.im4p;
    put_field("IM4P type:", text_of(p_file, f.type));
    put_field("IM4P description:", text_of(p_file, f.description));
    put_field("IM4P payload:", hex_and_decimal(f.payload.size) + " bytes at offset " +
                                   hex_and_decimal(f.payload.offset));
    put_field("IM4P keybag:",
              f.has_keybag ? "present, " + hex_and_decimal(f.keybag.size) + " bytes" : "none");
    put_field("IM4P compression:", f.has_compression
                                       ? "algorithm " + std::to_string(f.compression_algorithm) +
                                             ", size " + hex_and_decimal(f.compression_size)
                                       : "none");
    if (f.container.size != 0) {
        put_field("after container:", hex_and_decimal(f.sz_after_container) + " bytes");
    }
}

// The wrappers the walk read whole; one found broken is not listed.
void list_layers(const uint8_t *p_file, const wrapper_walk &walk) {
    for (uint32_t i = 0; i < walk.depth; ++i) {
        if (walk.status == wrap_status::malformed && i + 1 == walk.depth) {
            return;
        }
        switch (walk.layers[i].kind) {
            case layer_kind::universal:
                list_universal(walk);
                break;
            case layer_kind::img4:
                list_img4(walk);
                break;
            case layer_kind::im4p:
                list_im4p(p_file, walk);
                break;
        }
    }
}

void list_header(const PRELINK_LZSS_FILE_HEADER &fhdr, uint64_t sz_payload) {
    const PRELINK_LZSS_FILE_HEADER written = make_prelink_header(0);
    // Both were checked, so they are the letters they must be.
    put_field("signature:", "comp");
    put_field("compress_type:", compress_type_name(fhdr.compress_type));
    put_field("adler32:", hex(fhdr.adler32));
    put_field("uncompressed_size:", hex_and_decimal(fhdr.uncompressed_size));
    put_field("compressed_size:", hex_and_decimal(fhdr.compressed_size));
    put_field("payload length:", hex_and_decimal(sz_payload));
    put_field("filename:", printable_name(fhdr));
    put_field("reserved_1:", encoder_verdict(std::memcmp(fhdr.reserved_1, written.reserved_1,
                                                         sizeof fhdr.reserved_1) == 0));
    put_field("reserved_2:", encoder_verdict(std::memcmp(fhdr.reserved_2, written.reserved_2,
                                                         sizeof fhdr.reserved_2) == 0));
}

}  // namespace

int list_lzss_prelink_file(const uint8_t *p_buf, uint64_t sz_buf, const char *p_arch) {
    wrapper_walk walk;
    const int found = find_container(p_buf, sz_buf, p_arch, &walk);
    list_layers(p_buf, walk);
    if (!found) {
        report_no_container(p_buf, sz_buf, walk, p_arch);
        return 0;
    }
    const uint8_t *p_container = p_buf + walk.container.offset;
    PRELINK_LZSS_FILE_HEADER fhdr{};
    if (!read_checked_header(p_container, walk.container.size, &fhdr)) {
        return 0;
    }
    list_header(fhdr, walk.container.size - prelink_header_size);
    return 1;
}
