// SPDX-License-Identifier: MIT
// The data sets of the benchmark, made or found at run time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct data_set {
    std::string name;
    std::string source;  // where the bytes come from, for the table's notes
    std::vector<uint8_t> bytes;
};

// ELF files under /usr/lib and /usr/bin (regular files only, no symlinks),
// in sorted path order, concatenated and cut to `size` bytes: a stand-in
// for a kernel image of real machine code and its tables.
data_set make_elf_image(uint32_t size);

// Regular files under /usr/share/doc that are not compressed, in sorted
// path order, concatenated and cut to `size` bytes.
data_set make_doc_text(uint32_t size);

data_set make_zeros(uint32_t size);

// Bytes from a fixed-seed generator, the same on every run.
data_set make_random(uint32_t size);

// 4-byte big-endian counters 0, 1, 2, ...: the encoder's trees degrade into
// long chains on them.
data_set make_counters(uint32_t size);

// The file at `path` (scripts/fetch-real-sets.sh writes them), named
// `name`; empty when it cannot be read.
data_set load_file_set(const std::string &name, const std::string &path);
