// SPDX-License-Identifier: MIT
// The encoder on several threads (what its chunks, runs, carry-ons, fixes,
// summaries and writes are: lzss_parallel.h). Its tasks are a pool over
// the chunks in flight, taken by every thread, oldest first; a new chunk is
// searched once a slot of memory is free, and a thread with nothing else to
// do takes the far part of the search that has most left.
#include "lzss_parallel.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "joined_threads.h"
#include "lzss.h"
#include "lzss_cut.h"
#include "lzss_encode.h"
#include "lzss_parse.h"
#include "lzss_run.h"
#include "lzss_task_trace.h"

inline namespace kernpack {

using lzss_parse::chunk_summary;
using lzss_parse::parse_point;
using lzss_parse::record_span;
using lzss_run::carry_outcome;
using lzss_run::match_record;
using lzss_run::run_span;
using lzss_run::tree_links;
using lzss_run::tree_set;
using lzss_top::placement;
using lzss_tree::encode_state;

uint32_t default_encoder_threads() {
    cpu_set_t set;
    long cpus = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        cpus = CPU_COUNT(&set);
    } else {
        // A mask too large for cpu_set_t: then there are more CPUs than the
        // cap anyway.
        cpus = sysconf(_SC_NPROCESSORS_ONLN);
    }
    return static_cast<uint32_t>(std::clamp<long>(cpus, 1, max_encoder_threads));
}

namespace {

constexpr uint32_t kib = 1024;
constexpr uint32_t mib = 1024 * kib;

// A chunk smaller than this spends too much of its time on the warm-up and
// on the carry-on into it. Small as it is, it still lets an input of a
// megabyte or two that is slow to search (counters) use every worker; on
// other data of that size the fix chain sets the pace whatever the chunks.
constexpr uint32_t min_chosen_chunk = 64 * kib;
// The trees of a cold worker agree with the true ones for all but a few
// first bytes after four windows; those few converge within a few hundred
// KiB, checked every checkpoint, and a longer warm-up hardly shortens that.
constexpr uint32_t chosen_warmup = 4 * lzss::N;
// A carry-on drops a tree only at a checkpoint; snapshots twice as close
// would take a quarter as much memory as the records, and the chunks, to
// fit, a fifth less.
constexpr uint32_t chosen_checkpoint = 64 * kib;
// The far part of a search goes to an idle thread only when this much is
// left, and each part is at least half of it: the new run pays a warm-up
// and, when its neighbour's search ends, a carry-on that nothing else hides
// any more, and a run shorter than the few hundred KiB its trees take to
// agree leaves them unverified for a fix to carry on through the next.
constexpr uint32_t chosen_split = 512 * kib;
// A run that begins where a tree this large stands has a carry-on into it
// of hundreds of kilobytes of that tree, longer than the half search it
// takes over (lzss_cut.h).
constexpr uint32_t costly_tree = lzss::N / 4;
// What the records and snapshots of the chunks in flight may take per
// worker; the rest of the 8 MiB is the trees' states and the threads.
constexpr uint64_t chunk_memory_per_worker = 7 * mib;

constexpr uint32_t none = UINT32_MAX;

// Chunks whose memory is in use at once: at least one per worker and one
// more, so that the workers go on searching while the oldest chunk waits
// for its neighbour to be carried and written.
uint32_t fewest_record_slots(uint32_t workers) { return workers + 1; }
// Every chunk in flight has a run of its own, and a run's trees live until
// the second run after it is resolved (its fix reads them): at most one
// run of the chunks already written is still held.
uint32_t chunk_runs_for(uint32_t record_slots) { return record_slots + 2; }
// The far parts of searches that idle threads take are runs from a pool of
// their own, so that splitting never holds back the start of a chunk.
uint32_t split_runs_for(uint32_t workers) { return 2 * workers; }

uint32_t snapshots_per_chunk(const lzss_chunk_layout &layout) {
    return (layout.chunk_size + layout.checkpoint - 1) / layout.checkpoint;
}

uint64_t placements_bytes(const lzss_chunk_layout &layout) {
    return layout.keep_placements ? uint64_t{layout.chunk_size} * sizeof(placement) : 0;
}

uint64_t record_slot_bytes(const lzss_chunk_layout &layout) {
    return uint64_t{layout.chunk_size} * sizeof(match_record) + placements_bytes(layout) +
           uint64_t{snapshots_per_chunk(layout)} * sizeof(tree_links);
}

// Records are given back in chunk order, so a chunk slow to search holds
// back every later one from starting while the slots are few. With chunks
// smaller than the memory allows there is room for more: as many as fit in
// the same memory, trees included.
uint32_t record_slots_for(const lzss_chunk_layout &layout, uint32_t workers) {
    if (layout.slots != 0) {
        return std::max(layout.slots, fewest_record_slots(workers));
    }
    const uint64_t fitting =
        chunk_memory_per_worker * workers / (record_slot_bytes(layout) + sizeof(encode_state));
    return static_cast<uint32_t>(
        std::clamp<uint64_t>(fitting, fewest_record_slots(workers), max_encoder_threads * 4));
}

uint32_t round_up(uint32_t value, uint32_t unit) {
    return static_cast<uint32_t>((uint64_t{value} + unit - 1) / unit * unit);
}

// How many chunks of equal size, as many as fit the memory, in a whole
// number of rounds of the workers.
uint32_t chunks_for(uint32_t srclen, uint32_t workers, bool keep_placements) {
    const double bytes_per_position = sizeof(match_record) +
                                      (keep_placements ? sizeof(placement) : 0) +
                                      static_cast<double>(sizeof(tree_links)) / chosen_checkpoint;
    const double slots_per_worker =
        static_cast<double>(fewest_record_slots(workers)) / static_cast<double>(workers);
    const auto largest = static_cast<uint32_t>(static_cast<double>(chunk_memory_per_worker) /
                                               slots_per_worker / bytes_per_position) /
                         lzss::N * lzss::N;
    return round_up((srclen + largest - 1) / largest, workers);
}

// 0 workers when the input is too small to share. The placements make the
// carry-ons cheaper, but not as cheap as fewer of them: where keeping them
// would take more chunks, they are not kept.
lzss_chunk_layout choose_layout(uint32_t srclen, uint32_t threads, uint32_t *p_workers) {
    const uint32_t workers = std::min(threads, srclen / min_chosen_chunk);
    *p_workers = workers;
    if (workers < 2) {
        return {};
    }
    const uint32_t chunks = chunks_for(srclen, workers, false);
    const bool keep_placements = chunks_for(srclen, workers, true) == chunks;
    const uint32_t chunk_size = round_up((srclen + chunks - 1) / chunks, lzss::N);
    return {chunk_size,   chosen_warmup, chosen_checkpoint, 0,
            chosen_split, costly_tree,   keep_placements};
}

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

template <typename T>
using heap_ptr = std::unique_ptr<T, free_deleter>;

// The records, their placements and the snapshots of one chunk in flight.
struct record_slot {
    heap_ptr<uint8_t> p_block;
    match_record *p_records;
    placement *p_placements;
    tree_links *p_snapshots;
};

// One run in flight. Its flags and links are read and written under the
// encode's lock; its outcomes by the task that makes them, and by later
// tasks only after its completion was seen under the lock.
struct run_slot {
    bool split;  // from the pool of split runs
    uint32_t chunk;
    uint32_t warm_begin;
    uint32_t begin;
    // Comes nearer while the run is searched when an idle thread takes the
    // far part; final once the run is searched.
    uint32_t end;
    uint32_t prev, next;  // the runs before and after it in the input, or none
    // The run's worker's trees; after the worker, those of the carry-on
    // into the next run, true at that run's end for the trees it left
    // unverified.
    heap_ptr<encode_state> p_state;
    bool search_started, searched;
    // The search has recorded every position before searched_until; the
    // carry-on into the run goes on once it reaches carry_needs.
    uint32_t searched_until;
    uint32_t carry_needs;
    // Where the search stood when no point of what it had left was worth a
    // split: not weighed again until it has got further.
    uint32_t split_declined_at;
    bool carry_started, carry_running, carried;
    bool fix_started, fixed;
    bool resolved;
    carry_outcome carry;
    // Where the carry-on stands between its steps, and what its last step
    // found; owned by the step that runs.
    lzss_run::carry_position carry_at;
    bool carry_step_done;
    uint32_t carry_step_needs;
    carry_outcome fix;
    // Once resolved: the trees that the run's worker may still hold wrong
    // at the run's end, and whose true copies the carry-on into the next
    // run (in the previous run's state) holds.
    tree_set unverified;
};

// What is known of one chunk in flight, under the lock like a run's flags.
struct chunk_slot {
    uint32_t chunk;
    bool resolved;  // every run of it
    bool summary_started, summarized;
    bool write_started, written;
    chunk_summary summary;
    parse_point entry;
    parse_point exit;  // where its write left the parse
};

enum class task_kind { none, search, carry, fix, summarize, write };

struct task {
    task_kind kind;
    uint32_t id;  // a run, or for a summary or write a chunk
    // A search: the run's end when it was taken (its search asks for it at
    // every checkpoint), and where it ended. A carry-on: how far the run's
    // search had got, and the run's end then.
    uint32_t end;
    uint32_t searched_until;
    // A carry-on or fix: the run before, and the one before that.
    uint32_t before;
    uint32_t before_before;
};

// One encode on several threads: its input and output, its memory, and
// the schedule's state, which is read and written under `lock`.
struct encode_job {
    const uint8_t *src;
    uint32_t srclen;
    uint8_t *dst;
    uint32_t dstlen;
    lzss_chunk_layout layout;
    uint32_t chunks;
    uint32_t workers;
    std::atomic<uint32_t> *p_progress;

    std::unique_ptr<record_slot[]> p_record_slots;
    uint32_t record_slot_count;
    std::unique_ptr<chunk_slot[]> p_chunk_slots;
    std::unique_ptr<run_slot[]> p_runs;
    uint32_t run_count;
    // Free runs: those for chunks, then those for split searches.
    std::unique_ptr<uint32_t[]> p_free_runs;
    uint32_t free_chunk_runs;
    uint32_t free_split_runs;
    uint32_t chunk_run_count;

    std::mutex lock;
    std::condition_variable changed;
    uint32_t next_search = 0;      // the next chunk to be searched
    uint32_t records_retired = 0;  // chunks below it have given back their records
    uint32_t first_run = none;     // the oldest run still held
    uint32_t last_run = none;      // the newest
    uint32_t unresolved = none;    // the first run not yet resolved
    uint32_t resolved_upto = 0;    // chunks below it are resolved
    uint32_t entries_upto = 0;     // chunks below it know their entry
    // Chunks below it are written; it drops below `chunks` when a chunk's
    // stream would start past dstlen, and the result is then null.
    uint32_t write_limit = 0;
    uint32_t written_count = 0;
    bool end_known = false;
    parse_point end{};
    uint32_t progress_bytes = 0;
    uint32_t running = 0;  // tasks taken and not yet completed
    lzss_schedule_counts counts{};
};

run_span chunk_span_of(const encode_job &job, uint32_t chunk) {
    const uint32_t begin = chunk * job.layout.chunk_size;
    const uint32_t end = std::min(job.srclen - begin, job.layout.chunk_size) + begin;
    return {begin, begin, end};
}

chunk_slot &slot_of(encode_job &job, uint32_t chunk) {
    chunk_slot &slot = job.p_chunk_slots[chunk % job.record_slot_count];
    assert(slot.chunk == chunk);
    return slot;
}

record_slot &records_of(encode_job &job, uint32_t chunk) {
    return job.p_record_slots[chunk % job.record_slot_count];
}

record_span record_span_of(encode_job &job, uint32_t chunk) {
    const run_span span = chunk_span_of(job, chunk);
    return {records_of(job, chunk).p_records, span.begin, span.end};
}

run_slot &run_of(encode_job &job, uint32_t id) {
    assert(id < job.run_count);
    return job.p_runs[id];
}

run_span span_of(const run_slot &r, uint32_t end) { return {r.warm_begin, r.begin, end}; }

// Where a run's records and snapshots lie in its chunk's slot: runs begin
// on the chunk's checkpoints, so a run's snapshots are the chunk's from its
// first position on.
match_record *run_records(encode_job &job, const run_slot &r) {
    return records_of(job, r.chunk).p_records + (r.begin - chunk_span_of(job, r.chunk).begin);
}

placement *run_placements(encode_job &job, const run_slot &r) {
    placement *p_placements = records_of(job, r.chunk).p_placements;
    return p_placements != nullptr ? p_placements + (r.begin - chunk_span_of(job, r.chunk).begin)
                                   : nullptr;
}

tree_links *run_snapshots(encode_job &job, const run_slot &r) {
    return records_of(job, r.chunk).p_snapshots +
           (r.begin - chunk_span_of(job, r.chunk).begin) / job.layout.checkpoint;
}

uint32_t warm_begin_for(const encode_job &job, uint32_t begin) {
    if (begin == 0) {
        return 0;
    }
    return begin > job.layout.warmup ? begin - job.layout.warmup : 1;
}

// A run taken from the free ones of its pool, its trees' memory kept,
// everything else as new. The free chunk runs lie at the start of the
// free list, the split ones at its end.
uint32_t take_run(encode_job &job, bool split, uint32_t chunk, uint32_t begin, uint32_t end) {
    uint32_t id;
    if (split) {
        assert(job.free_split_runs > 0);
        id = job.p_free_runs[job.chunk_run_count + --job.free_split_runs];
    } else {
        assert(job.free_chunk_runs > 0);
        id = job.p_free_runs[--job.free_chunk_runs];
    }
    run_slot &r = run_of(job, id);
    heap_ptr<encode_state> p_state = std::move(r.p_state);
    r = run_slot{};
    r.p_state = std::move(p_state);
    r.split = split;
    r.chunk = chunk;
    r.warm_begin = warm_begin_for(job, begin);
    r.begin = begin;
    r.end = end;
    r.prev = none;
    r.next = none;
    r.searched_until = begin;
    r.carry_needs = std::min(end - begin, job.layout.checkpoint) + begin;
    r.split_declined_at = none;
    ++job.counts.runs;
    return id;
}

// --- what each task does (outside the lock) --------------------------------

struct search_report {
    encode_job *p_job;
    uint32_t id;
};

uint32_t note_search_progress(void *p_context, uint32_t searched_until);

// A run's chunk, first positions and records do not change once it is
// taken; its end, which a split may bring nearer, the search asks for under
// the lock.
void run_search(encode_job &job, task *p_task) {
    run_slot &r = run_of(job, p_task->id);
    const run_span span = span_of(r, p_task->end);
    search_report report = {&job, p_task->id};
    const lzss_run::search_progress progress = {note_search_progress, &report};
    if (r.begin == 0) {
        p_task->end =
            lzss_run::search_first_run(r.p_state.get(), job.src, job.srclen, span,
                                       job.layout.checkpoint, run_records(job, r), progress);
    } else {
        p_task->end = lzss_run::search_cold_run(
            r.p_state.get(), job.src, job.srclen, span, job.layout.checkpoint,
            run_snapshots(job, r), run_records(job, r), run_placements(job, r), progress);
    }
}

// One step of the carry-on into a run: as far as the run's search had got
// when the step was taken.
void run_carry(encode_job &job, const task &t) {
    run_slot &r = run_of(job, t.id);
    r.carry_step_done = lzss_run::carry_further(
        run_of(job, t.before).p_state.get(), job.src, job.srclen, span_of(r, t.end),
        job.layout.checkpoint, run_snapshots(job, r), tree_set().set(), nullptr, t.searched_until,
        run_records(job, r), run_placements(job, r), &r.carry_at, &r.carry, &r.carry_step_needs);
}

// The trees that never agreed through the previous run, carried on from
// their true copies (two runs back) and handed to the previous run, which
// then holds the true copies at this run's end of every tree left wrong.
void run_fix(encode_job &job, const task &t) {
    run_slot &r = run_of(job, t.id);
    run_slot &before = run_of(job, t.before);
    encode_state *p_true = run_of(job, t.before_before).p_state.get();
    lzss_run::carry_trees(p_true, job.src, job.srclen, span_of(r, t.end), job.layout.checkpoint,
                          run_snapshots(job, r), before.unverified, &r.carry.carried_until,
                          run_records(job, r), run_placements(job, r), &r.fix);
    // Trees left unverified were carried to the run's end; a fix that
    // dropped all of them early has nothing to hand on.
    if (r.fix.unverified.any()) {
        lzss_run::adopt_trees(before.p_state.get(), p_true, r.fix.unverified, job.src, job.srclen,
                              t.end);
    }
}

void run_write(encode_job &job, uint32_t chunk) {
    const record_span next =
        chunk + 1 < job.chunks ? record_span_of(job, chunk + 1) : record_span{nullptr, 0, 0};
    chunk_slot &slot = slot_of(job, chunk);
    slot.exit = lzss_parse::write_chunk(record_span_of(job, chunk), next, slot.entry, job.src,
                                        job.srclen, job.dst, job.dstlen);
}

void run_task(encode_job &job, task *p_task) {
    const task &t = *p_task;
    switch (t.kind) {
        case task_kind::search:
            run_search(job, p_task);
            break;
        case task_kind::carry:
            run_carry(job, t);
            break;
        case task_kind::fix:
            run_fix(job, t);
            break;
        case task_kind::summarize:
            lzss_parse::summarize_chunk(record_span_of(job, t.id), job.srclen,
                                        &slot_of(job, t.id).summary);
            break;
        case task_kind::write:
            run_write(job, t.id);
            break;
        case task_kind::none:
            break;
    }
}

// --- the schedule (under the lock) -------------------------------------------

bool finished(const encode_job &job) {
    return job.written_count == job.write_limit && (job.write_limit < job.chunks || job.end_known);
}

// A run's records are final once the carry-on into it and, when the run
// before left trees unverified, the fix have run. Runs are resolved in the
// order of the input, and a chunk once its last run is.
void advance_resolved(encode_job &job) {
    while (job.unresolved != none) {
        run_slot &r = run_of(job, job.unresolved);
        if (!r.searched) {
            return;
        }
        if (r.prev == none) {
            r.unverified.reset();
        } else {
            const tree_set &before = run_of(job, r.prev).unverified;
            if (!r.carried || (before.any() && !r.fixed)) {
                return;
            }
            r.unverified = before.any() ? (r.carry.unverified & ~before) | r.fix.unverified
                                        : r.carry.unverified;
        }
        r.resolved = true;
        if (r.end == chunk_span_of(job, r.chunk).end) {
            slot_of(job, r.chunk).resolved = true;
            job.resolved_upto = r.chunk + 1;
        }
        job.unresolved = r.next;
    }
}

void advance_entries(encode_job &job) {
    while (job.entries_upto <= job.chunks && job.entries_upto <= job.next_search) {
        const uint32_t chunk = job.entries_upto;
        parse_point entry{};
        if (chunk > 0) {
            chunk_slot &before = slot_of(job, chunk - 1);
            if (before.written) {
                entry = before.exit;
            } else if (before.summarized) {
                const run_span span = chunk_span_of(job, chunk - 1);
                entry = lzss_parse::next_parse_point(before.entry, span.begin, span.end,
                                                     before.summary);
            } else {
                return;
            }
        }
        if (chunk == job.chunks) {
            job.end = entry;
            job.end_known = true;
        } else {
            if (chunk == job.next_search) {
                return;  // no slot yet to keep it in
            }
            slot_of(job, chunk).entry = entry;
            // Every group from here on starts at or past dstlen, and the
            // chunk has an item, so the stream is longer than dstlen.
            if (lzss_parse::group_offset(entry) >= job.dstlen && entry.position < job.srclen) {
                job.write_limit = std::min(job.write_limit, chunk);
            }
        }
        ++job.entries_upto;
    }
}

// A run's trees are read by the carry-on into the next run and by the fix
// two runs on, which also hands its result to the run in between.
bool run_done_with(encode_job &job, const run_slot &r) {
    if (!r.resolved) {
        return false;
    }
    if (r.next == none) {
        return r.end == job.srclen;
    }
    const run_slot &after = run_of(job, r.next);
    if (!after.resolved) {
        return false;
    }
    return after.next == none ? after.end == job.srclen : run_of(job, after.next).resolved;
}

// Records are given back in chunk order. A chunk's records are read by its
// own write and by the previous chunk's (whose last group may end in it),
// and by the runs in it until they are resolved.
void retire_slots(encode_job &job) {
    while (job.records_retired < job.entries_upto && job.records_retired < job.write_limit) {
        const chunk_slot &slot = slot_of(job, job.records_retired);
        // A summary taken up while the entry was not known may still be
        // reading the records.
        if (!slot.written || slot.summary_started != slot.summarized) {
            break;
        }
        ++job.records_retired;
    }
    while (job.first_run != none && run_done_with(job, run_of(job, job.first_run))) {
        const uint32_t id = job.first_run;
        job.first_run = run_of(job, id).next;
        if (job.first_run == none) {
            job.last_run = none;
        } else {
            run_of(job, job.first_run).prev = none;
        }
        if (run_of(job, id).split) {
            job.p_free_runs[job.chunk_run_count + job.free_split_runs++] = id;
        } else {
            job.p_free_runs[job.free_chunk_runs++] = id;
        }
    }
}

bool can_search(const encode_job &job) {
    const uint32_t chunk = job.next_search;
    return chunk < job.chunks && chunk <= job.write_limit &&
           chunk < job.records_retired + job.record_slot_count;
}

bool can_write(encode_job &job, uint32_t chunk) {
    const chunk_slot &slot = slot_of(job, chunk);
    return !slot.write_started && chunk < job.write_limit && chunk < job.entries_upto &&
           chunk < job.resolved_upto && (chunk + 1 == job.chunks || chunk + 1 < job.resolved_upto);
}

uint32_t start_chunk(encode_job &job) {
    const uint32_t chunk = job.next_search++;
    chunk_slot &slot = job.p_chunk_slots[chunk % job.record_slot_count];
    slot = chunk_slot{};
    slot.chunk = chunk;
    const run_span span = chunk_span_of(job, chunk);
    const uint32_t id = take_run(job, false, chunk, span.begin, span.end);
    run_slot &r = run_of(job, id);
    r.prev = job.last_run;
    if (job.last_run != none) {
        run_of(job, job.last_run).next = id;
    } else {
        job.first_run = id;
    }
    job.last_run = id;
    if (job.unresolved == none) {
        job.unresolved = id;
    }
    r.search_started = true;
    return id;
}

// The running search with the most left gives its far part, from a
// checkpoint of its chunk on, to a new run, when enough is left that both
// halves with the new one's warm-up are shorter than the whole. The search
// may be anywhere in the stretch after searched_until, so the cut lies at
// least a stretch beyond it; it learns of its new end at its next report.
// How many points a split weighs at most.
constexpr uint32_t cut_points = 8;

uint32_t least_split(const lzss_chunk_layout &layout) {
    return std::max(layout.split, 2 * layout.checkpoint);
}

// Where a search with much left is cut: at one of its chunk's checkpoints
// in the middle half of what is left (the middle itself balances the two
// halves, the new one with its warm-up), where the largest tree is
// smallest; nowhere when at every such point that tree is larger than the
// layout allows.
uint32_t choose_cut(const encode_job &job, const run_slot &r) {
    const uint32_t checkpoint = job.layout.checkpoint;
    const uint32_t chunk_begin = chunk_span_of(job, r.chunk).begin;
    const uint32_t left = r.end - r.searched_until;
    const uint32_t warm = std::min(job.layout.warmup, left);
    const uint32_t middle = r.searched_until + (left + warm) / 2;
    const uint32_t part = least_split(job.layout) / 2;
    const uint32_t earliest = std::max(
        {r.searched_until + checkpoint, r.searched_until + part, middle - (left + warm) / 4});
    const uint32_t latest = std::min(r.end - part, middle + (left + warm) / 4);
    uint32_t best = none;
    uint32_t best_tree = UINT32_MAX;
    uint32_t best_distance = UINT32_MAX;
    const uint32_t first =
        chunk_begin + (earliest - chunk_begin + checkpoint - 1) / checkpoint * checkpoint;
    // The lock is held: a few points, each a window's worth of bytes.
    const uint32_t points = latest >= first ? (latest - first) / checkpoint + 1 : 0;
    const uint32_t stride = (points + cut_points - 1) / cut_points;
    for (uint32_t cut = first; cut <= latest; cut += stride * checkpoint) {
        const uint32_t tree = lzss_cut::largest_tree(job.src, cut);
        const uint32_t distance = cut > middle ? cut - middle : middle - cut;
        if (tree < best_tree || (tree == best_tree && distance < best_distance)) {
            best = cut;
            best_tree = tree;
            best_distance = distance;
        }
    }
    if (best == none || (job.layout.costly_tree != 0 && best_tree > job.layout.costly_tree)) {
        return none;
    }
    return best;
}

uint32_t split_search(encode_job &job) {
    if (job.free_split_runs == 0) {
        return none;
    }
    const uint32_t least = least_split(job.layout);
    uint32_t widest = none;
    uint32_t widest_left = 0;
    for (uint32_t id = job.unresolved; id != none; id = run_of(job, id).next) {
        const run_slot &r = run_of(job, id);
        const uint32_t left = r.end - r.searched_until;
        if (r.search_started && !r.searched && left >= least && left > widest_left &&
            r.split_declined_at != r.searched_until) {
            widest = id;
            widest_left = left;
        }
    }
    if (widest == none) {
        return none;
    }
    run_slot &r = run_of(job, widest);
    const uint32_t cut = choose_cut(job, r);
    if (cut == none) {
        r.split_declined_at = r.searched_until;
        return none;
    }
    const uint32_t id = take_run(job, true, r.chunk, cut, r.end);
    run_slot &part = run_of(job, id);
    r.end = cut;
    part.prev = widest;
    part.next = r.next;
    if (r.next != none) {
        run_of(job, r.next).prev = id;
    } else {
        job.last_run = id;
    }
    r.next = id;
    part.search_started = true;
    ++job.counts.splits;
    return id;
}

// Oldest first. Carry-ons and fixes come before new searches: they resolve
// the runs behind them, and the fix chain is sequential. Writes come after:
// each hands the next chunk its entry, so they run one after another, and
// taken before searches they would hold a thread back from the last chunks
// while the others search; with the slots all taken, searches wait and the
// writes give memory back. A chunk is summarised only when a thread has
// nothing else to do: when many chunks are ready at once, near the end;
// and a search is split only after that.
bool pick_task(encode_job &job, task *p_task) {
    for (uint32_t id = job.unresolved; id != none; id = run_of(job, id).next) {
        run_slot &r = run_of(job, id);
        if (r.prev == none) {
            continue;
        }
        const run_slot &before = run_of(job, r.prev);
        if (!r.carried && !r.carry_running && r.searched_until >= r.carry_needs &&
            before.searched) {
            if (!r.carry_started) {
                lzss_run::begin_carry(span_of(r, r.end), job.layout.checkpoint, tree_set().set(),
                                      &r.carry_at, &r.carry, &r.carry_needs);
                r.carry_started = true;
            }
            r.carry_running = true;
            *p_task = {task_kind::carry, id, r.end, r.searched_until, r.prev, none};
            return true;
        }
        // Only the first unresolved run has its neighbour resolved.
        if (id == job.unresolved && !r.fix_started && r.searched && r.carried &&
            before.unverified.any()) {
            r.fix_started = true;
            ++job.counts.fixes;
            *p_task = {task_kind::fix, id, r.end, 0, r.prev, before.prev};
            return true;
        }
    }
    if (can_search(job)) {
        const uint32_t id = start_chunk(job);
        *p_task = {task_kind::search, id, run_of(job, id).end, 0, none, none};
        return true;
    }
    for (uint32_t chunk = job.records_retired; chunk < job.next_search; ++chunk) {
        if (can_write(job, chunk)) {
            slot_of(job, chunk).write_started = true;
            *p_task = {task_kind::write, chunk, 0, 0, none, none};
            return true;
        }
    }
    for (uint32_t chunk = job.entries_upto; chunk < job.resolved_upto; ++chunk) {
        chunk_slot &slot = slot_of(job, chunk);
        if (!slot.summary_started) {
            slot.summary_started = true;
            *p_task = {task_kind::summarize, chunk, 0, 0, none, none};
            return true;
        }
    }
    const uint32_t part = split_search(job);
    if (part != none) {
        *p_task = {task_kind::search, part, run_of(job, part).end, 0, none, none};
        return true;
    }
    return false;
}

void complete_task(encode_job &job, const task &t) {
    switch (t.kind) {
        case task_kind::search: {
            run_slot &r = run_of(job, t.id);
            assert(t.end == r.end);
            r.searched = true;
            r.searched_until = r.end;
            break;
        }
        case task_kind::carry: {
            run_slot &r = run_of(job, t.id);
            r.carry_running = false;
            r.carried = r.carry_step_done;
            r.carry_needs = r.carry_step_needs;
            job.counts.followed += r.carried ? r.carry.followed : 0;
            break;
        }
        case task_kind::fix: {
            run_slot &r = run_of(job, t.id);
            r.fixed = true;
            job.counts.followed += r.fix.followed;
            break;
        }
        case task_kind::summarize:
            slot_of(job, t.id).summarized = true;
            break;
        case task_kind::write: {
            chunk_slot &slot = slot_of(job, t.id);
            slot.written = true;
            assert(job.entries_upto <= t.id + 1 || t.id + 1 == job.chunks ||
                   slot_of(job, t.id + 1).entry.position == slot.exit.position);
            ++job.written_count;
            const run_span span = chunk_span_of(job, t.id);
            job.progress_bytes += span.end - span.begin;
            if (job.p_progress != nullptr) {
                job.p_progress->store(job.progress_bytes, std::memory_order_relaxed);
            }
            break;
        }
        case task_kind::none:
            break;
    }
    advance_resolved(job);
    advance_entries(job);
    retire_slots(job);
}

// Keeps a task's span on the benchmark's timeline; nothing in the product.
void trace_task([[maybe_unused]] encode_job &job, [[maybe_unused]] const task &t,
                [[maybe_unused]] uint64_t begin_ns) {
#ifdef KERNPACK_TASK_TRACE
    using lzss_task_trace::span_kind;
    constexpr span_kind kinds[] = {span_kind::wait, span_kind::search,  span_kind::carry,
                                   span_kind::fix,  span_kind::summary, span_kind::write};
    lzss_task_trace::span s = {kinds[static_cast<int>(t.kind)],
                               0,
                               0,
                               0,
                               lzss_task_trace::thread_number(),
                               begin_ns,
                               lzss_task_trace::now_ns(),
                               0,
                               0,
                               0,
                               0};
    if (t.kind == task_kind::summarize || t.kind == task_kind::write) {
        const run_span span = chunk_span_of(job, t.id);
        s.chunk = t.id;
        s.begin = span.begin;
        s.end = span.end;
    } else if (t.kind != task_kind::none) {
        const run_slot &r = run_of(job, t.id);
        s.chunk = r.chunk;
        s.begin = r.begin;
        s.end = t.end;
    }
    const bool carry_done = t.kind == task_kind::carry && run_of(job, t.id).carry_step_done;
    if (carry_done || t.kind == task_kind::fix) {
        const run_slot &r = run_of(job, t.id);
        const carry_outcome &outcome = t.kind == task_kind::carry ? r.carry : r.fix;
        for (uint32_t b = 0; b < 256; ++b) {
            const uint32_t carried = outcome.carried_until[b] - r.begin;
            s.trees += carried > 0;
            if (carried > s.positions) {
                s.positions = carried;
                s.longest_tree = static_cast<uint8_t>(b);
            }
        }
        s.left = static_cast<uint16_t>(outcome.unverified.count());
    }
    lzss_task_trace::record(s);
#endif
}

void work(encode_job &job) {
    lzss_task_trace::join_encode();
    std::unique_lock<std::mutex> held(job.lock);
    for (;;) {
        if (finished(job)) {
            break;
        }
        task t{task_kind::none, 0, 0, 0, none, none};
        if (!pick_task(job, &t)) {
            // Some running task will make the next one ready.
            assert(job.running > 0);
            const uint64_t wait_begin = lzss_task_trace::now_ns();
            job.changed.wait(held);
            trace_task(job, {task_kind::none, 0, 0, 0, none, none}, wait_begin);
            continue;
        }
        advance_entries(job);  // a new slot may take a waiting entry
        ++job.running;
        held.unlock();
        const uint64_t task_begin = lzss_task_trace::now_ns();
        run_task(job, &t);
        trace_task(job, t, task_begin);
        held.lock();
        --job.running;
        complete_task(job, t);
        job.changed.notify_all();
    }
}

// A carry-on into this run goes on once the search has got as far as it
// needs (and the run before is searched): a waiting thread may take it. A
// search with much left is one that a waiting thread may split, so the
// report wakes one for that too. The answer is the run's end, which a split
// may have brought nearer.
uint32_t note_search_progress(void *p_context, uint32_t searched_until) {
    const search_report &report = *static_cast<const search_report *>(p_context);
    encode_job &job = *report.p_job;
    std::lock_guard<std::mutex> held(job.lock);
    run_slot &r = run_of(job, report.id);
    r.searched_until = searched_until;
    const bool carry_ready = r.prev != none && !r.carry_running && !r.carried &&
                             searched_until >= r.carry_needs && run_of(job, r.prev).searched;
    const bool splittable = job.running < job.workers && job.free_split_runs > 0 &&
                            r.end - searched_until >= least_split(job.layout) &&
                            r.split_declined_at != searched_until;
    if (carry_ready || splittable) {
        job.changed.notify_all();
    }
    return r.end;
}

void *work_thread(void *p_job) {
    work(*static_cast<encode_job *>(p_job));
    return nullptr;
}

bool allocate_slots(encode_job *p_job, uint32_t workers) {
    encode_job &job = *p_job;
    job.record_slot_count = std::min(record_slots_for(job.layout, workers), job.chunks);
    job.chunk_run_count = chunk_runs_for(job.record_slot_count);
    job.run_count = job.chunk_run_count + split_runs_for(workers);
    job.p_record_slots.reset(new (std::nothrow) record_slot[job.record_slot_count]);
    job.p_chunk_slots.reset(new (std::nothrow) chunk_slot[job.record_slot_count]);
    job.p_runs.reset(new (std::nothrow) run_slot[job.run_count]);
    job.p_free_runs.reset(new (std::nothrow) uint32_t[job.run_count]);
    if (!job.p_record_slots || !job.p_chunk_slots || !job.p_runs || !job.p_free_runs) {
        return false;
    }
    const uint64_t records_bytes = uint64_t{job.layout.chunk_size} * sizeof(match_record);
    const uint64_t placements = placements_bytes(job.layout);
    const uint64_t block_bytes = record_slot_bytes(job.layout);
    if (block_bytes > SIZE_MAX) {
        return false;
    }
    for (uint32_t i = 0; i < job.record_slot_count; ++i) {
        record_slot &slot = job.p_record_slots[i];
        slot.p_block.reset(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(block_bytes))));
        if (!slot.p_block) {
            return false;
        }
        // Snapshots first: they need the stricter alignment.
        slot.p_snapshots = reinterpret_cast<tree_links *>(slot.p_block.get());
        slot.p_records = reinterpret_cast<match_record *>(
            slot.p_block.get() + (block_bytes - records_bytes - placements));
        slot.p_placements =
            placements != 0
                ? reinterpret_cast<placement *>(slot.p_block.get() + (block_bytes - placements))
                : nullptr;
        job.p_chunk_slots[i].chunk = i;
    }
    for (uint32_t i = 0; i < job.run_count; ++i) {
        run_slot &r = job.p_runs[i];
        r.p_state.reset(static_cast<encode_state *>(std::malloc(sizeof(encode_state))));
        if (!r.p_state) {
            return false;
        }
        job.p_free_runs[i] = i;
    }
    job.free_chunk_runs = job.chunk_run_count;
    job.free_split_runs = job.run_count - job.chunk_run_count;
    return true;
}

}  // namespace

lzss_chunk_layout chosen_encoder_layout(uint32_t srclen, uint32_t threads) {
    uint32_t workers = 0;
    return choose_layout(srclen, std::clamp<uint32_t>(threads, 1, max_encoder_threads), &workers);
}

uint8_t *compress_lzss_parallel(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen,
                                const lzss_encode_options &options) {
    if (options.p_counts != nullptr) {
        *options.p_counts = {};
    }
    const uint32_t threads = std::clamp<uint32_t>(options.threads, 1, max_encoder_threads);
    uint32_t workers = threads;
    lzss_chunk_layout layout{};
    if (options.p_layout != nullptr) {
        layout = *options.p_layout;
        assert(layout.chunk_size >= min_forced_chunk && layout.checkpoint >= 1);
    } else {
        layout = choose_layout(srclen, threads, &workers);
    }
    if (workers < 2 || srclen <= layout.chunk_size) {
        return compress_lzss_reporting(dst, dstlen, src, srclen, options.p_progress,
                                       options.p_status);
    }

    encode_job job;
    job.src = src;
    job.srclen = srclen;
    job.dst = dst;
    job.dstlen = dstlen;
    job.layout = layout;
    job.chunks =
        static_cast<uint32_t>((uint64_t{srclen} + layout.chunk_size - 1) / layout.chunk_size);
    job.write_limit = job.chunks;
    job.p_progress = options.p_progress;
    job.workers = workers;
    if (!allocate_slots(&job, workers)) {
        set_status(options.p_status, lzss_encode_status::no_memory);
        return nullptr;
    }
    {
        joined_threads helpers;
        for (uint32_t i = 1; i < workers; ++i) {
            if (!start_thread(&helpers, work_thread, &job)) {
                break;
            }
        }
        work(job);
    }
    if (options.p_counts != nullptr) {
        *options.p_counts = job.counts;
    }
    if (job.write_limit < job.chunks || lzss_parse::stream_length(job.end) > dstlen) {
        set_status(options.p_status, lzss_encode_status::refused);
        return nullptr;
    }
    set_status(options.p_status, lzss_encode_status::done);
    return dst + lzss_parse::stream_length(job.end);
}

}  // namespace kernpack
