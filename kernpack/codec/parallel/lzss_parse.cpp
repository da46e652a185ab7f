// SPDX-License-Identifier: MIT
#include "lzss_parse.h"

#include <algorithm>
#include <cassert>
#include <cstring>

inline namespace kernpack {

using lzss::F;
using lzss::THRESHOLD;
using lzss_run::match_record;
using lzss_run::own_index;

namespace lzss_parse {

namespace {

constexpr uint32_t position_mask = lzss::N - 1;
constexpr uint32_t min_match = THRESHOLD + 1;
constexpr uint32_t group_items = 8;
// One flag byte and up to eight items of at most two bytes.
constexpr uint32_t group_capacity = 17;

// The length of the item at t: the recorded match, cut to the input left,
// or 1 for a literal.
uint32_t item_length(match_record record, uint32_t t, uint32_t srclen) {
    if ((record & position_mask) == own_index(t)) {
        return 1;
    }
    const uint32_t length = std::min<uint32_t>((record >> 12) + min_match, srclen - t);
    return length <= THRESHOLD ? 1 : length;
}

// One walk of the parse through a chunk.
struct walk {
    uint32_t t;
    uint32_t items;
    uint32_t matches;
};

void step(const record_span &chunk, uint32_t srclen, walk *p_walk) {
    const uint32_t length =
        item_length(chunk.p_records[p_walk->t - chunk.begin], p_walk->t, srclen);
    p_walk->t += length;
    p_walk->items += 1;
    p_walk->matches += length > 1;
}

}  // namespace

void summarize_chunk(const record_span &chunk, uint32_t srclen, chunk_summary *p_summary) {
    walk main = {chunk.begin, 0, 0};
    while (main.t < chunk.end) {
        step(chunk, srclen, &main);
    }
    (*p_summary)[0] = {main.t - chunk.end, main.items, main.matches};
    // Two walks that reach the same position go on as one, and on most data
    // a walk from another offset meets the one from offset 0 within a few
    // items; where they never meet (runs of long matches) each walk passes
    // over positions of its own, so all of them together visit each
    // position at most once more.
    for (uint32_t offset = 1; offset < F; ++offset) {
        walk other = {chunk.begin + offset, 0, 0};
        walk along = {chunk.begin, 0, 0};
        while (other.t < chunk.end && other.t != along.t) {
            if (along.t < other.t) {
                step(chunk, srclen, &along);
            } else {
                step(chunk, srclen, &other);
            }
        }
        if (other.t == along.t && other.t < chunk.end) {
            other.items += main.items - along.items;
            other.matches += main.matches - along.matches;
            other.t = main.t;
        }
        (*p_summary)[offset] = {other.t - chunk.end, other.items, other.matches};
    }
}

parse_point next_parse_point(const parse_point &entry, uint32_t chunk_begin, uint32_t chunk_end,
                             const chunk_summary &summary) {
    assert(entry.position >= chunk_begin && entry.position - chunk_begin < F);
    const chunk_exit &exit = summary[entry.position - chunk_begin];
    return {chunk_end + exit.offset, entry.items + exit.items,
            entry.item_bytes + exit.items + exit.matches};
}

namespace {

// Copies the part of a group that lies below dstlen.
void put_group(const uint8_t *p_group, uint32_t size, uint64_t at, uint8_t *dst, uint32_t dstlen) {
    if (at >= dstlen) {
        return;
    }
    std::memcpy(dst + at, p_group, static_cast<size_t>(std::min<uint64_t>(size, dstlen - at)));
}

}  // namespace

parse_point write_chunk(const record_span &chunk, const record_span &next, const parse_point &entry,
                        const uint8_t *src, uint32_t srclen, uint8_t *dst, uint32_t dstlen) {
    const auto record_at = [&](uint32_t t) {
        if (t < chunk.end) {
            return chunk.p_records[t - chunk.begin];
        }
        assert(t >= next.begin && t < next.end);
        return next.p_records[t - next.begin];
    };
    uint32_t t = entry.position;
    uint64_t items = entry.items;
    uint64_t item_bytes = entry.item_bytes;
    // The first items may finish a group that began in the chunk before;
    // that chunk writes them.
    while (items % group_items != 0 && t < srclen) {
        const uint32_t length = item_length(record_at(t), t, srclen);
        item_bytes += length > 1 ? 2 : 1;
        items += 1;
        t += length;
    }
    parse_point exit = {t, items, item_bytes};
    // Groups that lie wholly in this chunk's records and end at least F
    // positions before the input's end: no match there is cut short.
    const uint32_t input_end_margin = srclen > F ? srclen - F : 0;
    const uint32_t fast_end = std::min(chunk.end, input_end_margin);
    while (t < chunk.end && fast_end - std::min(fast_end, t) >= group_items * F) {
        const uint64_t at = items / group_items + item_bytes;
        std::array<uint8_t, group_capacity> group;
        uint32_t flags = 0;
        uint32_t size = 1;
        for (uint32_t k = 0; k < group_items; ++k) {
            const match_record record = chunk.p_records[t - chunk.begin];
            if ((record & position_mask) == own_index(t)) {
                flags |= 1u << k;
                group[size++] = src[t];
                t += 1;
            } else {
                group[size] = static_cast<uint8_t>(record & 0xFF);
                group[size + 1] = static_cast<uint8_t>((record >> 4 & 0xF0) | record >> 12);
                size += 2;
                t += (record >> 12) + min_match;
            }
        }
        group[0] = static_cast<uint8_t>(flags);
        item_bytes += size - 1;
        items += group_items;
        put_group(group.data(), size, at, dst, dstlen);
    }
    // A group that ended exactly at the chunk's end ended the chunk.
    if (t >= chunk.end && exit.position < chunk.end) {
        exit = {t, items, item_bytes};
    }
    while (t < chunk.end) {
        const uint64_t at = items / group_items + item_bytes;
        std::array<uint8_t, group_capacity> group{};
        uint32_t size = 1;
        uint32_t k = 0;
        for (; k < group_items && t < srclen; ++k) {
            const match_record record = record_at(t);
            const uint32_t length = item_length(record, t, srclen);
            if (length == 1) {
                group[0] = static_cast<uint8_t>(group[0] | 1u << k);
                group[size++] = src[t];
            } else {
                const uint32_t position = record & position_mask;
                group[size++] = static_cast<uint8_t>(position & 0xFF);
                group[size++] =
                    static_cast<uint8_t>(((position >> 4) & 0xF0) | (length - min_match));
            }
            t += length;
            if (t >= chunk.end && exit.position < chunk.end) {
                exit = {t, items + k + 1, item_bytes + size - 1};
            }
        }
        item_bytes += size - 1;
        items += k;
        put_group(group.data(), size, at, dst, dstlen);
    }
    return exit;
}

}  // namespace lzss_parse

}  // namespace kernpack
