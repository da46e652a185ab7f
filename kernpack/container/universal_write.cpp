// SPDX-License-Identifier: MIT
// Writing a universal file anew with one slice replaced.
#include "universal.h"

#include <algorithm>
#include <cstring>

#include "byte_cursor.h"

inline namespace kernpack {

namespace {

// Where each slice goes in the new file and how large the file is.
struct universal_layout {
    universal_fields fields;  // the original's table
    // The slices' indices in the original's file order.
    std::array<uint32_t, universal_max_slices> order{};
    std::array<uint64_t, universal_max_slices> new_offsets{};
    std::array<uint64_t, universal_max_slices> new_sizes{};
    uint32_t replaced_rank = 0;  // the replaced slice's place in `order`
    uint64_t sz_prefix = 0;      // the original's bytes kept as they are
    uint64_t sz_file = 0;
};

// `value` rounded up to a multiple of 2^align; 0 when that passes 2^64.
int align_up(uint64_t value, uint32_t align, uint64_t *p_aligned) {
    if (align >= 64) {
        return value == 0 ? (*p_aligned = 0, 1) : 0;
    }
    const uint64_t mask = (uint64_t{1} << align) - 1;
    if (value > UINT64_MAX - mask) {
        return 0;
    }
    *p_aligned = (value + mask) & ~mask;
    return 1;
}

// Ties keep the table's order; at most universal_max_slices, so an
// insertion sort, which needs no memory of its own.
void sort_by_offset(universal_layout *p_layout) {
    const universal_fields &fields = p_layout->fields;
    for (uint32_t i = 0; i < fields.count; ++i) {
        uint32_t j = i;
        for (; j > 0 && fields.slices[p_layout->order[j - 1]].offset > fields.slices[i].offset;
             --j) {
            p_layout->order[j] = p_layout->order[j - 1];
        }
        p_layout->order[j] = i;
    }
}

// The slices before the replaced one keep their places; it keeps its offset
// when nothing before reaches it (an empty slice may sit anywhere); every
// later slice follows at its own alignment.
universal_write plan_layout(uint32_t slice, uint64_t sz_slice, universal_layout *p_layout) {
    const universal_fields &fields = p_layout->fields;
    uint64_t end =
        universal_table_offset +
        uint64_t{fields.count} * (fields.wide ? universal_entry_size_64 : universal_entry_size_32);
    uint32_t rank = 0;
    for (; p_layout->order[rank] != slice; ++rank) {
        const universal_slice &kept = fields.slices[p_layout->order[rank]];
        p_layout->new_offsets[rank] = kept.offset;
        p_layout->new_sizes[rank] = kept.size;
        end = std::max(end, kept.offset + kept.size);
    }
    p_layout->replaced_rank = rank;
    const uint64_t replaced_offset = fields.slices[slice].offset;
    if (replaced_offset >= end) {
        end = replaced_offset;
    }
    p_layout->sz_prefix = end;
    for (; rank < fields.count; ++rank) {
        const universal_slice &moved = fields.slices[p_layout->order[rank]];
        const uint64_t size = rank == p_layout->replaced_rank ? sz_slice : moved.size;
        uint64_t offset = 0;
        if (!align_up(end,
                      rank == p_layout->replaced_rank && end == replaced_offset ? 0 : moved.align,
                      &offset) ||
            size > UINT64_MAX - offset) {
            return universal_write::too_large;
        }
        if (!fields.wide && (offset > UINT32_MAX || size > UINT32_MAX)) {
            return universal_write::too_large;
        }
        p_layout->new_offsets[rank] = offset;
        p_layout->new_sizes[rank] = size;
        end = offset + size;
    }
    p_layout->sz_file = end;
    return universal_write::written;
}

universal_write make_layout(const uint8_t *p_file, uint64_t sz_file, uint32_t slice,
                            uint64_t sz_slice, universal_layout *p_layout) {
    wrap_malformed bad;
    if (read_universal(p_file, sz_file, &p_layout->fields, &bad) != universal_read::universal) {
        return universal_write::not_universal;
    }
    if (slice >= p_layout->fields.count) {
        return universal_write::no_such_slice;
    }
    sort_by_offset(p_layout);
    return plan_layout(slice, sz_slice, p_layout);
}

// The offset and size fields of the table entry of slice `index`.
void write_entry_place(const universal_layout &layout, uint32_t index, uint64_t offset,
                       uint64_t size, uint8_t *p_out) {
    const int wide = layout.fields.wide;
    void *p = p_out + universal_table_offset +
              uint64_t{index} * (wide ? universal_entry_size_64 : universal_entry_size_32) + 8;
    if (wide) {
        p = write_mem_BE_U32(static_cast<uint32_t>(offset >> 32), p);
        p = write_mem_BE_U32(static_cast<uint32_t>(offset), p);
        p = write_mem_BE_U32(static_cast<uint32_t>(size >> 32), p);
        write_mem_BE_U32(static_cast<uint32_t>(size), p);
    } else {
        write_mem_BE_U32(static_cast<uint32_t>(size),
                         write_mem_BE_U32(static_cast<uint32_t>(offset), p));
    }
}

}  // namespace

universal_write universal_replaced_size(const uint8_t *p_file, uint64_t sz_file, uint32_t slice,
                                        uint64_t sz_slice, uint64_t *p_sz_out) {
    universal_layout layout;
    const universal_write result = make_layout(p_file, sz_file, slice, sz_slice, &layout);
    *p_sz_out = result == universal_write::written ? layout.sz_file : 0;
    return result;
}

universal_write replace_universal_slice(const uint8_t *p_file, uint64_t sz_file, uint32_t slice,
                                        const uint8_t *p_slice, uint64_t sz_slice, uint8_t *p_out,
                                        uint64_t sz_out, uint64_t *p_sz_written) {
    *p_sz_written = 0;
    universal_layout layout;
    const universal_write result = make_layout(p_file, sz_file, slice, sz_slice, &layout);
    if (result != universal_write::written) {
        return result;
    }
    if (sz_out < layout.sz_file) {
        return universal_write::out_too_small;
    }
    std::memcpy(p_out, p_file, layout.sz_prefix);
    uint64_t end = layout.sz_prefix;
    for (uint32_t rank = layout.replaced_rank; rank < layout.fields.count; ++rank) {
        const uint32_t index = layout.order[rank];
        const uint64_t offset = layout.new_offsets[rank];
        const uint64_t size = layout.new_sizes[rank];
        const uint8_t *p_bytes =
            rank == layout.replaced_rank ? p_slice : p_file + layout.fields.slices[index].offset;
        std::memset(p_out + end, 0, offset - end);
        if (size != 0) {
            std::memcpy(p_out + offset, p_bytes, size);
        }
        write_entry_place(layout, index, offset, size, p_out);
        end = offset + size;
    }
    *p_sz_written = layout.sz_file;
    return universal_write::written;
}

}  // namespace kernpack
