// SPDX-License-Identifier: MIT
#include "list.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "kernpack.h"
#include "wrapper_lines.h"

namespace {

// One field a line, every value starting in one column; flushed at once,
// as every line on standard output is.
void put_field(const char *p_label, const std::string &value) {
    // The longest fixed label, "uncompressed_size:", has 18 characters, so a width of 19 leaves
    // one space before its value. A longer label would push its value out of the column.
    std::printf("%-19s%s\n", p_label, value.c_str());
    std::fflush(stdout);
}

// For labels put together at run time, such as "slice 1:"; a std::string does not convert to the
// pointer the other overload takes.
void put_field(const std::string &label, const std::string &value) {
    put_field(label.c_str(), value);
}

std::string hex(uint32_t value) {
    // The longest result, "0xffffffff", takes 11 bytes with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// The range's offset counts from the start of the whole file, not from the wrapper that holds the
// text, so `p_file` has to be the pointer that was inspected.
std::string text_of(const uint8_t *p_file, kernpack_range range) {
    return printable_bytes(p_file + range.offset, range.size);
}

// The name runs to its first zero byte, or fills the field.
std::string printable_name(const kernpack_header &fhdr) {
    const auto *p_name = reinterpret_cast<const uint8_t *>(fhdr.filename);
    return printable_bytes(p_name, strnlen(fhdr.filename, sizeof fhdr.filename));
}

// `same` comes from the inspection, which has compared a reserved field with its default; the
// field's bytes themselves are not printed.
std::string encoder_verdict(bool same) {
    return same ? "as kernpack writes it" : "not as kernpack writes it";
}

// Every value but LZVN reads as "lzss", so this is meant for a format the inspection has accepted.
std::string format_name(kernpack_format format) {
    return format == KERNPACK_FORMAT_LZVN ? "lzvn" : "lzss";
}

void list_universal(const kernpack_info &info) {
    const kernpack_universal &u = info.universal;
    // The first piece is made a std::string because two character pointers cannot be joined with
    // +; the rest then appends to it.
    put_field("universal file:", std::string(u.wide ? "64-bit" : "32-bit") + " table, " +
                                     std::to_string(u.slice_count) +
                                     (u.slice_count == 1 ? " slice" : " slices"));
    for (uint32_t i = 0; i < u.slice_count; ++i) {
        const kernpack_slice &s = u.slices[i];
        // Each slice gets one line, whether or not it holds a container, so the reader can see
        // which names --arch could select.
        std::string value = slice_arch(s) + ", cpu type " + hex_and_decimal(s.cpu_type) +
                            ", subtype " + hex_and_decimal(s.cpu_subtype) + ", offset " +
                            hex_and_decimal(s.offset) + ", size " + hex_and_decimal(s.size) + ", ";
        value += s.holds_container ? "container" : "no container";
        // The container found, also one too short for its header.
        if (i == u.slice && info.container.size != 0) {
            value += " (listed below)";
        }
        // Slices are numbered from 1 for the reader: index 0 prints as "slice 1:".
        put_field("slice " + std::to_string(i + 1) + ":", value);
    }
}

// Only the place of the inner IM4P is given here; its own fields follow from list_im4p when the
// walk recorded it as a layer.
void list_img4(const kernpack_info &info) {
    const kernpack_img4 &f = info.img4;
    put_field("IMG4:",
              "IM4P at offset " + hex_and_decimal(f.im4p.offset) + ", size " +
                  hex_and_decimal(f.im4p.size) + ", " +
                  (f.has_manifest ? "manifest of " + hex_and_decimal(f.manifest.size) + " bytes"
                                  : "no manifest"));
}

// Type and description are text taken from the file, so they go through printable_bytes; the other
// values are numbers the inspection has already extracted.
void list_im4p(const uint8_t *p_file, const kernpack_info &info) {
    const kernpack_im4p &f = info.im4p;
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
    // The count of bytes after the container means something only when a container was found in
    // the payload, so the line is left out otherwise.
    if (f.container.size != 0) {
        put_field("after container:", hex_and_decimal(f.after_container) + " bytes");
    }
}

// The wrappers the walk read whole; one found broken is not listed.
void list_layers(const uint8_t *p_file, kernpack_status status, const kernpack_info &info) {
    for (uint32_t i = 0; i < info.layer_count; ++i) {
        // The broken wrapper is the last one recorded. With a sound universal file around a
        // malformed IM4P, `layer_count` is 2: index 0 is listed and index 1 returns here. With any
        // other status, the last layer is listed too.
        if (status == KERNPACK_ERROR_WRAPPER_MALFORMED && i + 1 == info.layer_count) {
            return;
        }
        switch (info.layers[i].kind) {
            case KERNPACK_LAYER_UNIVERSAL:
                list_universal(info);
                break;
            case KERNPACK_LAYER_IMG4:
                list_img4(info);
                break;
            case KERNPACK_LAYER_IM4P:
                list_im4p(p_file, info);
                break;
        }
    }
}

// Called only after the inspection returned KERNPACK_OK, so the header and the payload's range are
// filled in.
void list_header(const kernpack_info &info) {
    const kernpack_header &fhdr = info.header;
    // Both were checked, so they are the letters they must be.
    put_field("signature:", "comp");
    put_field("compress_type:", format_name(info.format));
    put_field("adler32:", hex(fhdr.adler32));
    put_field("uncompressed_size:", hex_and_decimal(fhdr.uncompressed_size));
    // This is the size the header states, while the next line gives the length of the payload
    // range the inspection found; printing both lets a disagreement show.
    put_field("compressed_size:", hex_and_decimal(fhdr.compressed_size));
    put_field("payload length:", hex_and_decimal(info.payload.size));
    put_field("filename:", printable_name(fhdr));
    put_field("reserved_1:", encoder_verdict(info.reserved_1_default));
    put_field("reserved_2:", encoder_verdict(info.reserved_2_default));
}

}  // namespace

int list_lzss_prelink_file(const uint8_t *p_buf, uint64_t sz_buf, const char *p_arch) {
    kernpack_info info;
    const kernpack_status status = kernpack_inspect(p_buf, sz_buf, p_arch, &info);
    // The layers are listed before the status is looked at, so a file without a usable container
    // still shows the wrappers around it, followed by the error. This relies on `info` holding the
    // layers met even when the inspection fails.
    list_layers(p_buf, status, info);
    if (status != KERNPACK_OK) {
        report_no_container(sz_buf, status, info, p_arch);
        return 0;
    }
    list_header(info);
    return 1;
}
