// SPDX-License-Identifier: MIT
// Reading a universal file's table of slices.
#include "universal.h"

#include "byte_cursor.h"
#include "container.h"

inline namespace kernpack {

namespace {

uint64_t entry_size(int wide) { return wide ? universal_entry_size_64 : universal_entry_size_32; }

uint64_t entry_offset(int wide, uint32_t index) {
    return universal_table_offset + uint64_t{index} * entry_size(wide);
}

universal_slice read_entry(const uint8_t *p_entry, int wide) {
    universal_slice slice;
    const void *p = p_entry;
    p = read_mem_BE_U32(p, &slice.cpu_type);
    p = read_mem_BE_U32(p, &slice.cpu_subtype);
    if (wide) {
        uint32_t high = 0;
        uint32_t low = 0;
        p = read_mem_BE_U32(read_mem_BE_U32(p, &high), &low);
        slice.offset = (uint64_t{high} << 32) | low;
        p = read_mem_BE_U32(read_mem_BE_U32(p, &high), &low);
        slice.size = (uint64_t{high} << 32) | low;
        p = read_mem_BE_U32(p, &slice.align);
        read_mem_BE_U32(p, &slice.reserved);
    } else {
        uint32_t offset = 0;
        uint32_t size = 0;
        p = read_mem_BE_U32(read_mem_BE_U32(p, &offset), &size);
        slice.offset = offset;
        slice.size = size;
        read_mem_BE_U32(p, &slice.align);
    }
    return slice;
}

int shares_bytes(const universal_slice &a, const universal_slice &b) {
    return a.size != 0 && b.size != 0 && a.offset < b.offset + b.size &&
           b.offset < a.offset + a.size;
}

// The count: at least one slice, at most universal_max_slices, and the whole
// table inside the file.
wrap_fault check_count(uint32_t count, int wide, uint64_t sz_file) {
    if (count == 0) {
        return wrap_fault::count_zero;
    }
    if (count > universal_max_slices || entry_offset(wide, count) > sz_file) {
        return wrap_fault::count_too_large;
    }
    return wrap_fault::none;
}

// Every slice apart from the table and from each other; the ranges are
// inside the file already, so no end wraps.
int check_overlaps(const universal_fields &fields, wrap_malformed *p_bad) {
    const uint64_t table_end = entry_offset(fields.wide, fields.count);
    for (uint32_t i = 0; i < fields.count; ++i) {
        const universal_slice &slice = fields.slices[i];
        int shared = slice.size != 0 && slice.offset < table_end;
        for (uint32_t j = 0; j < i && !shared; ++j) {
            shared = shares_bytes(fields.slices[j], slice);
        }
        if (shared) {
            *p_bad = {wrap_field::slice_overlap, wrap_fault::overlap, entry_offset(fields.wide, i),
                      i};
            return 0;
        }
    }
    return 1;
}

}  // namespace

universal_read read_universal(const uint8_t *p_file, uint64_t sz_file, universal_fields *p_fields,
                              wrap_malformed *p_bad) {
    *p_fields = {};
    if (sz_file < 4) {
        return universal_read::not_universal;
    }
    uint32_t magic = 0;
    read_mem_BE_U32(p_file, &magic);
    if (magic != universal_magic_32 && magic != universal_magic_64) {
        return universal_read::not_universal;
    }
    p_fields->wide = magic == universal_magic_64;
    if (sz_file < universal_table_offset) {
        *p_bad = {wrap_field::universal_count, wrap_fault::past_end, 4, 0};
        return universal_read::malformed;
    }
    uint32_t count = 0;
    read_mem_BE_U32(p_file + 4, &count);
    // A Java class file's version, not a slice count.
    if (!p_fields->wide && count > universal_max_slices) {
        return universal_read::not_universal;
    }
    const wrap_fault count_fault = check_count(count, p_fields->wide, sz_file);
    if (count_fault != wrap_fault::none) {
        *p_bad = {wrap_field::universal_count, count_fault, 4, 0};
        return universal_read::malformed;
    }
    for (uint32_t i = 0; i < count; ++i) {
        universal_slice slice =
            read_entry(p_file + entry_offset(p_fields->wide, i), p_fields->wide);
        if (slice.offset > sz_file || slice.size > sz_file - slice.offset) {
            *p_bad = {wrap_field::slice_range, wrap_fault::past_end,
                      entry_offset(p_fields->wide, i), i};
            return universal_read::malformed;
        }
        slice.holds_container = starts_as_prelink(p_file + slice.offset, slice.size);
        p_fields->slices[i] = slice;
        p_fields->count = i + 1;
    }
    return check_overlaps(*p_fields, p_bad) ? universal_read::universal : universal_read::malformed;
}

}  // namespace kernpack
