// SPDX-License-Identifier: MIT
#include "lzss_run.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "lzss_task_trace.h"

inline namespace kernpack {

using namespace lzss_tree;

namespace lzss_run {

namespace {

void store_byte(encode_state *sp, uint32_t w, uint8_t c) {
    sp->text_buf[w] = c;
    if (w < F - 1) {
        sp->text_buf[w + N] = c;
    }
}

// The true state before the first item: the lookahead filled, the strings
// that begin in the pre-filled spaces inserted, then the first position.
void start_exactly(encode_state *sp, const uint8_t *src, uint32_t srclen) {
    init_state(sp);
    const uint32_t lookahead = std::min(srclen, F);
    std::memcpy(&sp->text_buf[window_start], src, lookahead);
    for (int32_t i = 1; i <= static_cast<int32_t>(F); ++i) {
        insert_node(sp, static_cast<int32_t>(window_start) - i);
    }
    insert_node(sp, window_start);
}

// Sets the window to what it holds just before the step that brings
// position t in: every input byte up to t + F - 2 stored, the newest one at
// each window position, and the copy entries set only by bytes stored past
// the first lookahead, as the single-threaded loop sets them. Leaves the
// trees alone.
void load_window(encode_state *sp, const uint8_t *src, uint32_t srclen, uint32_t t) {
    const uint64_t last = std::min<uint64_t>(uint64_t{t} + F - 2, srclen - 1);
    const uint64_t first = std::max<uint64_t>(F, last >= N ? last - N + 1 : 0);
    for (uint64_t k = first; k <= last; ++k) {
        store_byte(sp, own_index(static_cast<uint32_t>(k)), src[k]);
    }
}

// Empty trees over the window as it stands before the step for t.
void start_cold(encode_state *sp, const uint8_t *src, uint32_t srclen, uint32_t t) {
    init_state(sp);
    std::memcpy(&sp->text_buf[window_start], src, std::min(srclen, F));
    load_window(sp, src, srclen, t);
}

match_record record_match(const encode_state *sp, uint32_t t) {
    if (sp->match_length <= static_cast<int32_t>(THRESHOLD)) {
        return static_cast<match_record>(own_index(t));
    }
    assert(static_cast<uint32_t>(sp->match_position) != own_index(t));
    return static_cast<match_record>(sp->match_position | (sp->match_length - min_match) << 12);
}

// The step that brings position t (>= 1) in: the oldest position leaves its
// tree, the next input byte takes its place, and t is inserted.
[[gnu::always_inline]] inline void step_to(encode_state *sp, const uint8_t *src, uint32_t srclen,
                                           uint32_t t) {
    const uint32_t w = (t - 1) & window_mask;
    delete_node(sp, static_cast<int32_t>(w));
    if (uint64_t{t} + F - 1 < srclen) {
        store_byte(sp, w, src[t + F - 1]);
    }
    insert_node(sp, static_cast<int32_t>(own_index(t)));
}

// Records positions [from, to), and where each was placed (p_placements
// null: not kept).
void search_range(encode_state *sp, const uint8_t *src, uint32_t srclen, uint32_t from, uint32_t to,
                  match_record *p_records, lzss_top::placement *p_placements) {
    for (uint32_t t = from; t < to; ++t) {
        step_to(sp, src, srclen, t);
        p_records[t - from] = record_match(sp, t);
        if (p_placements != nullptr) {
            p_placements[t - from] = lzss_top::placement_of(sp, static_cast<int32_t>(own_index(t)));
        }
    }
}

void take_snapshot(const encode_state *sp, tree_links *p_snapshot) {
    p_snapshot->child = sp->child;
}

// step_to for the carried trees only. A position whose old byte is not
// carried leaves its (abandoned) tree without a deletion: it is marked as
// in no tree, so that while its new string waits for its insertion it does
// not look like a node of the carried tree of its new first byte. A tree
// that holds the worker's nodes takes the worker's results below its top
// (lzss_top.h); one that does not yet is walked in full, and its records
// are put over the worker's as they stand.
[[gnu::always_inline]] inline void step_carried(encode_state *sp, const uint8_t *src,
                                                uint32_t srclen, uint32_t t, carry_position *p_at,
                                                match_record *p_record,
                                                lzss_top::placement *p_placement,
                                                uint32_t *p_followed) {
    const uint32_t w = (t - 1) & window_mask;
    if (p_at->carried[sp->text_buf[w]]) {
        lzss_top::delete_carried(sp, static_cast<int32_t>(w), &p_at->top);
    } else {
        sp->parent[w] = NIL;
    }
    if (uint64_t{t} + F - 1 < srclen) {
        store_byte(sp, w, src[t + F - 1]);
    }
    const uint32_t r = own_index(t);
    const uint8_t first = sp->text_buf[r];
    if (!p_at->carried[first]) {
        return;
    }
    if (p_at->follows[first]) {
        lzss_top::insert_carried(sp, static_cast<int32_t>(r), t, p_record, p_placement, &p_at->top);
        ++*p_followed;
    } else {
        insert_node(sp, static_cast<int32_t>(r));
        *p_record = record_match(sp, t);
    }
}

// A fix that finds tree `first` equal to the worker's before it has passed
// where a carry-on before it recorded the tree from a wrong start need not
// carry it further: that carry-on followed the worker's copy there too (the
// fix's copy and the worker's hold the same nodes, so did the carry-on's),
// and each record it replaced keeps the worker's beside it.
void restore_records(const uint8_t *src, const run_span &span, uint32_t from, uint32_t until,
                     uint8_t first, match_record *p_records,
                     const lzss_top::placement *p_placements) {
    for (uint32_t t = from; t < until; ++t) {
        if (src[t] == first) {
            lzss_top::restore_record(&p_records[t - span.begin], p_placements[t - span.begin]);
        }
    }
}

}  // namespace

namespace {

uint32_t reported(const search_progress &progress, uint32_t searched_until, uint32_t end) {
    if (progress.p_report == nullptr) {
        return end;
    }
    const uint32_t new_end = progress.p_report(progress.p_context, searched_until);
    assert(new_end >= searched_until && new_end <= end);
    return new_end;
}

}  // namespace

uint32_t search_first_run(encode_state *sp, const uint8_t *src, uint32_t srclen,
                          const run_span &span, uint32_t checkpoint, match_record *p_records,
                          const search_progress &progress) {
    assert(span.begin == 0 && span.end >= 1);
    start_exactly(sp, src, srclen);
    p_records[0] = record_match(sp, 0);
    uint32_t end = span.end;
    for (uint32_t at = 0; at < end;) {
        const uint32_t to = std::min(end - at, checkpoint) + at;
        search_range(sp, src, srclen, std::max(at, 1u), to, p_records + std::max(at, 1u), nullptr);
        at = to;
        end = reported(progress, to, end);
    }
    return end;
}

uint32_t search_cold_run(encode_state *sp, const uint8_t *src, uint32_t srclen,
                         const run_span &span, uint32_t checkpoint, tree_links *p_snapshots,
                         match_record *p_records, lzss_top::placement *p_placements,
                         const search_progress &progress) {
    assert(span.warm_begin >= 1 && span.warm_begin <= span.begin && span.begin < span.end);
    const uint64_t warm_ns = lzss_task_trace::now_ns();
    start_cold(sp, src, srclen, span.warm_begin);
    // The cold trees start just before warm_begin, so the insertion of
    // warm_begin is the first step; what the warm-up finds is not kept.
    for (uint32_t t = span.warm_begin; t < span.begin; ++t) {
        step_to(sp, src, srclen, t);
    }
    lzss_task_trace::record({lzss_task_trace::span_kind::warmup, 0, span.begin, span.end,
                             lzss_task_trace::thread_number(), warm_ns, lzss_task_trace::now_ns(),
                             span.begin - span.warm_begin, 0, 0, 0});
    uint32_t end = span.end;
    for (uint32_t at = span.begin; at < end;) {
        take_snapshot(sp, p_snapshots++);
        const uint32_t to = std::min(end - at, checkpoint) + at;
        search_range(sp, src, srclen, at, to, p_records + (at - span.begin),
                     p_placements != nullptr ? p_placements + (at - span.begin) : nullptr);
        at = to;
        end = reported(progress, to, end);
    }
    return end;
}

void begin_carry(const run_span &span, uint32_t checkpoint, const tree_set &trees,
                 carry_position *p_at, carry_outcome *p_outcome, uint32_t *p_needed) {
    p_at->verified.reset();
    p_at->carried_count = 0;
    for (uint32_t b = 0; b < 256; ++b) {
        p_at->carried[b] = trees[b];
        p_at->follows[b] = false;
        p_at->carried_count += trees[b];
        p_outcome->carried_until[b] = span.begin;
    }
    p_at->top.in_top.fill(0);
    p_outcome->followed = 0;
    p_at->t = span.begin;
    p_at->snapshot = 0;
    *p_needed = std::min(span.end - span.begin, checkpoint) + span.begin;
}

namespace {

// At a checkpoint: a tree equal to the worker's is dropped (and the records
// a carry-on before this fix put over the worker's from a wrong start are
// put back up to where that carry-on went); one that holds the worker's
// nodes follows the worker's search until the next checkpoint.
void check_trees(encode_state *sp, const uint8_t *src, const run_span &span,
                 const tree_links &snapshot, const std::array<uint32_t, 256> *p_keep_until,
                 match_record *p_records, const lzss_top::placement *p_placements,
                 carry_position *p_at, carry_outcome *p_outcome) {
    const uint32_t t = p_at->t;
    for (uint32_t b = 0; b < 256; ++b) {
        if (!p_at->carried[b]) {
            continue;
        }
        const uint32_t keep = p_keep_until == nullptr ? t : std::max((*p_keep_until)[b], t);
        if (p_at->verified[b]) {
            // Without placements nothing says which records to put back:
            // the tree is carried on to there.
            if (t >= keep) {
                p_at->carried[b] = false;
                --p_at->carried_count;
                p_outcome->carried_until[b] = t;
            }
            continue;
        }
        const lzss_top::agreement agreement =
            p_placements != nullptr                ? lzss_top::find_top(sp, snapshot, b, &p_at->top)
            : lzss_top::same_tree(sp, snapshot, b) ? lzss_top::agreement::same
                                                   : lzss_top::agreement::different_nodes;
        switch (agreement) {
            case lzss_top::agreement::same:
                p_at->verified.set(b);
                p_at->follows[b] = false;
                if (p_placements != nullptr || t >= keep) {
                    if (p_placements != nullptr) {
                        restore_records(src, span, t, keep, static_cast<uint8_t>(b), p_records,
                                        p_placements);
                    }
                    p_at->carried[b] = false;
                    --p_at->carried_count;
                    p_outcome->carried_until[b] = keep;
                }
                break;
            case lzss_top::agreement::same_nodes:
                p_at->follows[b] = p_placements != nullptr;
                break;
            case lzss_top::agreement::different_nodes:
                p_at->follows[b] = false;
                break;
        }
    }
}

}  // namespace

bool carry_further(encode_state *sp, const uint8_t *src, uint32_t srclen, const run_span &span,
                   uint32_t checkpoint, const tree_links *p_snapshots, const tree_set &trees,
                   const std::array<uint32_t, 256> *p_keep_until, uint32_t searched_until,
                   match_record *p_records, lzss_top::placement *p_placements, carry_position *p_at,
                   carry_outcome *p_outcome, uint32_t *p_needed) {
    uint32_t &t = p_at->t;
    while (t < span.end && p_at->carried_count != 0) {
        // The stretch from this checkpoint to the next is carried only once
        // the search has recorded all of it, so the carry-on's records come
        // after the search's.
        const uint32_t to = std::min(span.end - t, checkpoint) + t;
        if (to > searched_until) {
            *p_needed = to;
            return false;
        }
        check_trees(sp, src, span, p_snapshots[p_at->snapshot++], p_keep_until, p_records,
                    p_placements, p_at, p_outcome);
        for (; t < to && p_at->carried_count != 0; ++t) {
            step_carried(sp, src, srclen, t, p_at, &p_records[t - span.begin],
                         p_placements != nullptr ? &p_placements[t - span.begin] : nullptr,
                         &p_outcome->followed);
        }
    }
    for (uint32_t b = 0; b < 256; ++b) {
        if (p_at->carried[b]) {
            p_outcome->carried_until[b] = span.end;
        }
    }
    p_outcome->unverified = trees & ~p_at->verified;
    return true;
}

void carry_trees(encode_state *sp, const uint8_t *src, uint32_t srclen, const run_span &span,
                 uint32_t checkpoint, const tree_links *p_snapshots, const tree_set &trees,
                 const std::array<uint32_t, 256> *p_keep_until, match_record *p_records,
                 lzss_top::placement *p_placements, carry_outcome *p_outcome) {
    carry_position at;
    uint32_t needed = 0;
    begin_carry(span, checkpoint, trees, &at, p_outcome, &needed);
    [[maybe_unused]] const bool done =
        carry_further(sp, src, srclen, span, checkpoint, p_snapshots, trees, p_keep_until, span.end,
                      p_records, p_placements, &at, p_outcome, &needed);
    assert(done);
}

void adopt_trees(encode_state *into, const encode_state *from, const tree_set &trees,
                 const uint8_t *src, uint32_t srclen, uint32_t position) {
    // A carry-on that dropped its last tree early left its window there.
    load_window(into, src, srclen, position);
    assert(into->text_buf == from->text_buf);
    for (uint32_t p = 0; p < N; ++p) {
        if (trees[into->text_buf[p]]) {
            into->child[p] = from->child[p];
            into->parent[p] = from->parent[p];
            into->head[p] = from->head[p];
        }
    }
    for (uint32_t b = 0; b < 256; ++b) {
        if (trees[b]) {
            into->child[root_base + b] = from->child[root_base + b];
            // The ends are kept only while the tree is marked as a chain.
            into->ends[b] = from->ends[b];
            into->chain_like[b] = from->chain_like[b];
        }
    }
}

}  // namespace lzss_run

}  // namespace kernpack
