// SPDX-License-Identifier: MIT
// The tree work of the parallel encoder over one run of the input: the
// search from its warm-up with its records and checkpoints, the carry-on
// and the fix. What these are, and why the records are those of the
// one-thread encoder: lzss_parallel.h.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>

#include "lzss_record.h"
#include "lzss_top.h"
#include "lzss_tree.h"

inline namespace kernpack {

namespace lzss_run {

using tree_set = std::bitset<256>;

// Input positions [begin, end) of one run, searched from warm_begin on.
struct run_span {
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
    uint32_t followed;  // positions of carried trees that took the worker's results
};

// Told by a search how far it has got: every record before searched_until
// is written and every snapshot before it taken. It answers with the
// position the search is to end at, which may have come nearer since the
// search began (another worker takes the rest) but never below the end of
// the stretch the search is in.
struct search_progress {
    uint32_t (*p_report)(void *p_context, uint32_t searched_until);
    void *p_context;
};

// Where a carry-on stands between its steps.
struct carry_position {
    std::array<bool, 256> carried;
    // Trees that held the worker's nodes at the last checkpoint, and so take
    // the worker's results below their top until the next.
    std::array<bool, 256> follows;
    tree_set verified;
    uint32_t carried_count;
    uint32_t t;         // the next position to carry
    uint32_t snapshot;  // the snapshot of the checkpoint at t
    lzss_top::carried_top top;
};

// The searches below go a checkpoint's stretch at a time and report their
// progress after each (p_report null: not reported, and the end stays
// span.end); they return where they ended. Records position t at
// p_records[t - span.begin], and where its insertion placed it at
// p_placements[t - span.begin] (null: not kept).

// The start of the input, from the true starting state: sp ends as the true
// state where the search ends. Records positions from 0 on.
uint32_t search_first_run(lzss_tree::encode_state *sp, const uint8_t *src, uint32_t srclen,
                          const run_span &span, uint32_t checkpoint, match_record *p_records,
                          const search_progress &progress);

// Any later stretch of the input, from a cold start at span.warm_begin
// (>= 1). Takes a snapshot of the links before each position
// begin + k * checkpoint, into p_snapshots[k].
uint32_t search_cold_run(lzss_tree::encode_state *sp, const uint8_t *src, uint32_t srclen,
                         const run_span &span, uint32_t checkpoint, tree_links *p_snapshots,
                         match_record *p_records, lzss_top::placement *p_placements,
                         const search_progress &progress);

// Continues the true trees in `trees` (true in sp at span.begin; sp's other
// trees are left behind and must not be used afterwards) through the run,
// comparing them with the worker's snapshots and putting its own records
// over the worker's where they differ; with the worker's placements (null:
// not kept) it follows the worker's search below the trees' tops, and the
// worker's match stays in the placement beside a record it replaced. A
// tree is dropped at the first checkpoint where it agrees; records of it
// that an earlier carry-on of the same run wrote from a wrong start, up to
// p_keep_until[tree] (null: there was none), are put back to the worker's
// from the placements, or without them overwritten by carrying the tree on
// to there.
void carry_trees(lzss_tree::encode_state *sp, const uint8_t *src, uint32_t srclen,
                 const run_span &span, uint32_t checkpoint, const tree_links *p_snapshots,
                 const tree_set &trees, const std::array<uint32_t, 256> *p_keep_until,
                 match_record *p_records, lzss_top::placement *p_placements,
                 carry_outcome *p_outcome);

// carry_trees in steps, each as far as the run's own search has got, so
// that a carry-on can follow a search that is still running: begin_carry,
// then carry_further until it returns true. The search must have got to
// *p_needed (set by each call) before the next call carries anything. The
// span's end may come nearer between the steps (never below where the
// search had got). Once every tree is dropped the state's window stays
// where the carry-on stopped.
void begin_carry(const run_span &span, uint32_t checkpoint, const tree_set &trees,
                 carry_position *p_at, carry_outcome *p_outcome, uint32_t *p_needed);
bool carry_further(lzss_tree::encode_state *sp, const uint8_t *src, uint32_t srclen,
                   const run_span &span, uint32_t checkpoint, const tree_links *p_snapshots,
                   const tree_set &trees, const std::array<uint32_t, 256> *p_keep_until,
                   uint32_t searched_until, match_record *p_records,
                   lzss_top::placement *p_placements, carry_position *p_at,
                   carry_outcome *p_outcome, uint32_t *p_needed);

// Takes the trees in `trees` from `from`, whose window stands before the
// step for `position`, into `into`, whose window is brought there from
// wherever an earlier position left it.
void adopt_trees(lzss_tree::encode_state *into, const lzss_tree::encode_state *from,
                 const tree_set &trees, const uint8_t *src, uint32_t srclen, uint32_t position);

}  // namespace lzss_run

}  // namespace kernpack
