// SPDX-License-Identifier: MIT
// The tree work of the parallel encoder over one chunk of the input: the
// search from its warm-up with its records and checkpoints, the carry-on
// and the fix. What these are, and why the records are those of the
// one-thread encoder: lzss_parallel.h.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>

#include "lzss_tree.h"

inline namespace kernpack {

namespace lzss_chunk {

// The match found at one position: (window position) | (length - 3) << 12,
// or, when the match is shorter than 3, the position's own window index,
// which no match can name (the trees hold only positions before it).
using match_record = uint16_t;

constexpr uint32_t own_index(uint32_t t) {
    return (lzss::window_start + t) & lzss_tree::window_mask;
}

// The links of every node and root at one moment: all that decides which
// match a walk finds, given the window.
struct tree_links {
    std::array<std::array<uint16_t, 2>, lzss::N + 257> child;
};

using tree_set = std::bitset<256>;

// Input positions [begin, end) of one chunk, searched from warm_begin on.
struct chunk_span {
    uint32_t warm_begin;
    uint32_t begin;
    uint32_t end;
};

// What a carry-on found: the trees it never saw agree with the worker's
// (the worker's final copies of these may be wrong), and for every tree the
// position up to which it recorded that tree's matches.
struct carry_outcome {
    tree_set unverified;
    std::array<uint32_t, 256> carried_until;
};

// Told by a search how far it has got: every record before searched_until
// is written and every snapshot before it taken.
struct search_progress {
    void (*p_report)(void *p_context, uint32_t searched_until);
    void *p_context;
};

// Where a carry-on stands between its steps.
struct carry_position {
    std::array<bool, 256> carried;
    tree_set verified;
    uint32_t carried_count;
    uint32_t t;         // the next position to carry
    uint32_t snapshot;  // the snapshot of the checkpoint at t
};

// The first chunk, from the true starting state: sp ends as the true state
// at span.end. Records positions [0, span.end).
void search_first_chunk(lzss_tree::encode_state *sp, const uint8_t *src, uint32_t srclen,
                        const chunk_span &span, match_record *p_records);

// Any later chunk, from a cold start at span.warm_begin (>= 1). Takes a
// snapshot of the links before each position begin + k * checkpoint inside
// the chunk, into p_snapshots[k]. Records positions [begin, end).
// After each checkpoint's stretch, its progress is reported through
// `progress` (p_report null: not reported).
void search_cold_chunk(lzss_tree::encode_state *sp, const uint8_t *src, uint32_t srclen,
                       const chunk_span &span, uint32_t checkpoint, tree_links *p_snapshots,
                       match_record *p_records, const search_progress &progress);

// Continues the true trees in `trees` (true in sp at span.begin; sp's other
// trees are left behind and must not be used afterwards) through the chunk,
// comparing them with the worker's snapshots and overwriting the worker's
// records of the positions of every tree it carries. A tree is dropped at
// the first checkpoint where it agrees and that is at or past
// p_keep_until[tree] (null: no such bound), so that records an earlier
// carry-on of the same chunk wrote from a wrong start are all overwritten.
void carry_trees(lzss_tree::encode_state *sp, const uint8_t *src, uint32_t srclen,
                 const chunk_span &span, uint32_t checkpoint, const tree_links *p_snapshots,
                 const tree_set &trees, const std::array<uint32_t, 256> *p_keep_until,
                 match_record *p_records, carry_outcome *p_outcome);

// carry_trees in steps, each as far as the chunk's own search has got, so
// that a carry-on can follow a search that is still running: begin_carry,
// then carry_further until it returns true. The search must have got to
// *p_needed (set by each call) before the next call carries anything.
void begin_carry(const chunk_span &span, uint32_t checkpoint, const tree_set &trees,
                 carry_position *p_at, carry_outcome *p_outcome, uint32_t *p_needed);
bool carry_further(lzss_tree::encode_state *sp, const uint8_t *src, uint32_t srclen,
                   const chunk_span &span, uint32_t checkpoint, const tree_links *p_snapshots,
                   const tree_set &trees, const std::array<uint32_t, 256> *p_keep_until,
                   uint32_t searched_until, match_record *p_records, carry_position *p_at,
                   carry_outcome *p_outcome, uint32_t *p_needed);

// Takes the trees in `trees` from `from` into `into`; both have been carried
// to the same input position, so their windows are the same.
void adopt_trees(lzss_tree::encode_state *into, const lzss_tree::encode_state *from,
                 const tree_set &trees);

}  // namespace lzss_chunk

}  // namespace kernpack
