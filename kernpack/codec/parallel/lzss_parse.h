// SPDX-License-Identifier: MIT
// The stream of the parallel encoder, parsed from the records of its chunks
// (lzss_parallel.h): the summary, the link from a chunk's entry to the
// next chunk's, and the write.
//
// The parse is greedy: the item at a position is its match, cut to the
// input left, or a literal when that is shorter than three bytes, and the
// next item starts where it ends.
#pragma once

#include <array>
#include <cstdint>

#include "lzss_run.h"

inline namespace kernpack {

namespace lzss_parse {

// The records of positions [begin, end).
struct record_span {
    const lzss_run::match_record *p_records;
    uint32_t begin;
    uint32_t end;
};

// Where the parse leaves a chunk entered at one entry offset: how far into
// the next chunk (0 to F - 1), after how many items, how many of them
// matches.
struct chunk_exit {
    uint32_t offset;
    uint32_t items;
    uint32_t matches;
};

using chunk_summary = std::array<chunk_exit, lzss::F>;

// Where the parse stands at a chunk's start: the first item's position,
// and the items and their bytes (flag bytes not counted) before it.
struct parse_point {
    uint32_t position;
    uint64_t items;
    uint64_t item_bytes;
};

// The exits of a chunk for every entry offset. The last chunk's end is the
// input's end.
void summarize_chunk(const record_span &chunk, uint32_t srclen, chunk_summary *p_summary);

// The parse point after a chunk, from the one before it.
parse_point next_parse_point(const parse_point &entry, uint32_t chunk_begin, uint32_t chunk_end,
                             const chunk_summary &summary);

// The stream's length when the parse has reached the input's end.
constexpr uint64_t stream_length(const parse_point &end) {
    return (end.items + 7) / 8 + end.item_bytes;
}

// Where the flag byte of the group that holds item `entry.items` lies: no
// group that starts at or after the entry begins before this offset.
constexpr uint64_t group_offset(const parse_point &entry) {
    return entry.items / 8 + entry.item_bytes;
}

// Writes every flag group whose first item starts in `chunk`, entered at
// `entry`; a group's later items may lie in `next` (the following chunk's
// records, unused for the last chunk). Only bytes below dstlen are
// written. Returns the parse point after the chunk, the next one's entry.
parse_point write_chunk(const record_span &chunk, const record_span &next, const parse_point &entry,
                        const uint8_t *src, uint32_t srclen, uint8_t *dst, uint32_t dstlen);

}  // namespace lzss_parse

}  // namespace kernpack
