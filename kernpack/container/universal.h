// SPDX-License-Identifier: MIT
// Universal (multi-architecture) files: a big-endian table of slices, each
// slice a range of the file, in a 32-bit form (magic CAFEBABE: cpu type,
// subtype, offset, size, alignment, five 32-bit words a slice) and a 64-bit
// one (magic CAFEBABF: offset and size in 64 bits, and a reserved word).
// Read from bytes in memory and written anew with one slice replaced; no
// function here reads or writes outside the buffers it is given, whatever
// they hold.
#pragma once

#include <array>
#include <cstdint>

#include "wrap_fault.h"

inline namespace kernpack {

constexpr uint32_t universal_magic_32 = 0xCAFEBABE;
constexpr uint32_t universal_magic_64 = 0xCAFEBABF;
// Java class files begin with CAFEBABE too, followed by a version of 45 or
// more where a universal file has its slice count; so no universal file
// lists more slices than this, in either form.
constexpr uint32_t universal_max_slices = 44;
constexpr uint32_t universal_table_offset = 8;    // after the magic and the count
constexpr uint32_t universal_entry_size_32 = 20;  // five 32-bit words
constexpr uint32_t universal_entry_size_64 = 32;  // 4 + 4 + 8 + 8 + 4 + 4

struct universal_slice {
    uint32_t cpu_type = 0;
    uint32_t cpu_subtype = 0;  // as stored, capability bits included
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t align = 0;     // a power of two: the slice's offset is a multiple of 2^align
    uint32_t reserved = 0;  // the 64-bit form's last word; 0 in the 32-bit form
    // 1 when the slice's bytes begin as a container does (starts_as_prelink).
    int holds_container = 0;
};

struct universal_fields {
    int wide = 0;  // 1 for the 64-bit form
    uint32_t count = 0;
    std::array<universal_slice, universal_max_slices> slices{};  // the first `count` are read
};

// What the first bytes of a file say about a universal table.
enum class universal_read : uint8_t {
    universal,      // a sound universal file: `*p_fields` holds its table
    not_universal,  // no universal magic, or a Java class file's CAFEBABE
    malformed,      // the magic of one, but broken: `*p_bad` says where
};

// Reads the universal table at the start of the `sz_file` bytes at
// `p_file`. A universal file holds at least one and at most
// universal_max_slices slices, its table lies inside the file, every slice
// lies inside the file (an offset plus size that wraps is past the end),
// and no slice shares a byte with another one or with the magic, count and
// table (empty slices share nothing). Reads the magic, the count, the table
// and the first 8 bytes of every slice, nothing else. `*p_fields` holds
// what was read up to a fault; `*p_bad` is set only for malformed.
universal_read read_universal(const uint8_t *p_file, uint64_t sz_file, universal_fields *p_fields,
                              wrap_malformed *p_bad);

// What the writer of a universal file with one slice replaced gives.
enum class universal_write : uint8_t {
    written,        // done (or, from the size function, the size is known)
    not_universal,  // the original is not a sound universal file (read_universal)
    no_such_slice,  // the index is not below the original's count
    too_large,      // an offset or a size does not fit its field (32 bits in the 32-bit form),
                    // or the whole file would pass 2^64 bytes
    out_too_small,  // the output buffer is smaller than the new file
};

// The new file is laid out so: the magic, the count and every cpu type,
// subtype, alignment and reserved word as in the original, the form kept;
// the slices in the original's file order; the bytes up to the replaced
// slice's offset (the table and every slice before it, with the gaps
// between) copied unchanged but for the table's entry of the replaced slice,
// which gets the new offset and size; the new slice's bytes at the replaced
// slice's offset (an empty slice that lay among the bytes before it goes
// after them, at its alignment); each slice after it at the first offset
// past the slice before that is a multiple of 2^align (its own alignment),
// zeros in between; the file ends with the last slice. Other slices' bytes
// are copied byte for byte. Bytes of the original past its last slice
// belong to no slice and are not kept.
//
// Sets `*p_sz_out` to the size of the file that replace_universal_slice
// would write for a new slice of `sz_slice` bytes in place of slice
// `slice` (counted from 0) of the universal file `p_file`.
universal_write universal_replaced_size(const uint8_t *p_file, uint64_t sz_file, uint32_t slice,
                                        uint64_t sz_slice, uint64_t *p_sz_out);

// Writes that file into the `sz_out` bytes at `p_out` (which must not
// overlap the original or the slice) and sets `*p_sz_written` to its size.
// On any result but written, nothing of `p_out` is written.
universal_write replace_universal_slice(const uint8_t *p_file, uint64_t sz_file, uint32_t slice,
                                        const uint8_t *p_slice, uint64_t sz_slice, uint8_t *p_out,
                                        uint64_t sz_out, uint64_t *p_sz_written);

}  // namespace kernpack
