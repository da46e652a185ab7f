// SPDX-License-Identifier: MIT
#include "list.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "container.h"
#include "decode.h"

namespace {

// One field a line, every value starting in one column; flushed at once,
// as every line on standard output is.
void put_field(const char *p_label, const std::string &value) {
    std::printf("%-19s%s\n", p_label, value.c_str());
    std::fflush(stdout);
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::string size_text(uint32_t sz) { return hex(sz) + " (" + std::to_string(sz) + ")"; }

// The name runs to its first zero byte, or fills the field.
std::string printable_name(const PRELINK_LZSS_FILE_HEADER &fhdr) {
    std::string name;
    for (const char c : fhdr.filename) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) {
            break;
        }
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            name += c;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            name += escaped;
        }
    }
    return name;
}

std::string encoder_verdict(bool same) {
    return same ? "as kernpack writes it" : "not as kernpack writes it";
}

}  // namespace

int list_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf) {
    PRELINK_LZSS_FILE_HEADER fhdr{};
    if (!read_checked_header(p_buf, sz_buf, &fhdr)) {
        return 0;
    }
    const PRELINK_LZSS_FILE_HEADER written = make_prelink_header(0);
    // Both were checked, so they are the letters they must be.
    put_field("signature:", "comp");
    put_field("compress_type:", "lzss");
    put_field("adler32:", hex(fhdr.adler32));
    put_field("uncompressed_size:", size_text(fhdr.uncompressed_size));
    put_field("compressed_size:", size_text(fhdr.compressed_size));
    put_field("payload length:", size_text(sz_buf - prelink_header_size));
    put_field("filename:", printable_name(fhdr));
    put_field("reserved_1:", encoder_verdict(std::memcmp(fhdr.reserved_1, written.reserved_1,
                                                         sizeof fhdr.reserved_1) == 0));
    put_field("reserved_2:", encoder_verdict(std::memcmp(fhdr.reserved_2, written.reserved_2,
                                                         sizeof fhdr.reserved_2) == 0));
    return 1;
}
