// SPDX-License-Identifier: MIT
// Universal files, IM4P and IMG4 built field by field for the tests and the
// fuzzers' seeds, independent of the readers and the writer under test:
// each DER element and each table entry is written as given, so a broken
// one is as easy to make as a sound one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// DER. `der` writes the shortest length form; `der_raw` writes the length
// bytes as given (80, 85 and beyond, or a length that lies).
bytes der_length(uint64_t length);
bytes der(uint8_t tag, const bytes &content);
bytes der_raw(uint8_t tag, const bytes &length_bytes, const bytes &content);
bytes der_ia5(const std::string &text);
bytes der_octets(const bytes &content);
// A non-negative INTEGER in its shortest form (a leading zero byte when the
// top bit is set).
bytes der_integer(uint64_t value);
bytes der_sequence(const std::vector<bytes> &elements);

struct im4p_parts {
    std::string name = "IM4P";
    std::string type = "krnl";
    std::string description = "KernelCache";
    bytes payload;
    bool has_keybag = false;
    bytes keybag = {0x30, 0x00};
    bool has_compression = false;
    uint64_t compression_algorithm = 1;
    uint64_t compression_size = 0;
    // Elements written after all of these.
    std::vector<bytes> more = {};
};

// The elements of an IM4P in order; make_im4p wraps them in a SEQUENCE.
std::vector<bytes> im4p_elements(const im4p_parts &parts);
bytes make_im4p(const im4p_parts &parts);

// SEQUENCE { "IMG4", im4p, [0] manifest when `has_manifest` }.
bytes make_img4(const bytes &im4p, bool has_manifest, const bytes &manifest = {0x31, 0x00});

// One table entry of a universal file, as stored.
struct slice_entry {
    uint32_t cpu_type = 0;
    uint32_t cpu_subtype = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t align = 0;
    uint32_t reserved = 0;  // the 64-bit form only
};

// The magic (CAFEBABF when `wide`, else CAFEBABE), `count` and the entries,
// big-endian; `count` need not be the number of entries.
bytes universal_table(bool wide, uint32_t count, const std::vector<slice_entry> &entries);

// A slice to lay out: what the table says of it, and its bytes.
struct slice_part {
    uint32_t cpu_type = 0;
    uint32_t cpu_subtype = 0;
    uint32_t align = 0;
    bytes content;
};

// A sound universal file: the table, then each slice in turn at the first
// multiple of 2^align after the one before, zeros between. `*p_entries`,
// when given, gets the table as written.
bytes make_universal(bool wide, const std::vector<slice_part> &slices,
                     std::vector<slice_entry> *p_entries = nullptr);

// `data` written into `file` at `offset`, the file grown with zeros as needed.
void put_at(bytes &file, uint64_t offset, const bytes &data);

// A small container, "comp" then `compress_type`, stating `compressed_size`
// and followed by `sz_payload` payload bytes (not a valid stream: the
// wrappers' readers look at the header alone).
bytes small_container(const std::string &compress_type = "lzss", uint32_t compressed_size = 16,
                      uint32_t sz_payload = 16);
