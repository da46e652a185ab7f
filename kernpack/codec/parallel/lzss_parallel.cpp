// SPDX-License-Identifier: MIT
// The encoder on several threads (what its chunks, carry-ons, fixes,
// summaries and writes are: lzss_parallel.h). Its tasks are a pool over
// the chunks in flight, taken by every thread, oldest chunk first; a new
// chunk is searched once a slot of memory is free.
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
#include "lzss_chunk.h"
#include "lzss_encode.h"
#include "lzss_parse.h"
#include "lzss_task_trace.h"

inline namespace kernpack {

using lzss_chunk::carry_outcome;
using lzss_chunk::chunk_span;
using lzss_chunk::match_record;
using lzss_chunk::tree_links;
using lzss_chunk::tree_set;
using lzss_parse::chunk_summary;
using lzss_parse::parse_point;
using lzss_parse::record_span;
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
constexpr uint32_t chosen_checkpoint = 64 * kib;
// What the records and snapshots of the chunks in flight may take per
// worker; the rest of the 8 MiB is the trees' states and the threads.
constexpr uint64_t chunk_memory_per_worker = 7 * mib;

// Chunks whose memory is in use at once: at least one per worker and one
// more, so that the workers go on searching while the oldest chunk waits
// for its neighbour to be carried and written. A worker's trees live until
// two chunks later, for the fix.
uint32_t fewest_record_slots(uint32_t workers) { return workers + 1; }
uint32_t state_slots_for(uint32_t record_slots) { return record_slots + 2; }

uint32_t snapshots_per_chunk(const lzss_chunk_layout &layout) {
    return (layout.chunk_size + layout.checkpoint - 1) / layout.checkpoint;
}

uint64_t record_slot_bytes(const lzss_chunk_layout &layout) {
    return uint64_t{layout.chunk_size} * sizeof(match_record) +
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

// Chunks of equal size, as many as fit the memory, in a whole number of
// rounds of the workers; 0 workers when the input is too small to share.
lzss_chunk_layout choose_layout(uint32_t srclen, uint32_t threads, uint32_t *p_workers) {
    const uint32_t workers = std::min(threads, srclen / min_chosen_chunk);
    *p_workers = workers;
    if (workers < 2) {
        return {};
    }
    const double bytes_per_position =
        sizeof(match_record) + static_cast<double>(sizeof(tree_links)) / chosen_checkpoint;
    const double slots_per_worker =
        static_cast<double>(fewest_record_slots(workers)) / static_cast<double>(workers);
    const auto largest = static_cast<uint32_t>(static_cast<double>(chunk_memory_per_worker) /
                                               slots_per_worker / bytes_per_position) /
                         lzss::N * lzss::N;
    uint32_t chunks = (srclen + largest - 1) / largest;
    chunks = round_up(chunks, workers);
    const uint32_t chunk_size = round_up((srclen + chunks - 1) / chunks, lzss::N);
    return {chunk_size, chosen_warmup, chosen_checkpoint, 0};
}

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

template <typename T>
using heap_ptr = std::unique_ptr<T, free_deleter>;

// The records and snapshots of one chunk in flight.
struct record_slot {
    heap_ptr<uint8_t> p_block;
    match_record *p_records;
    tree_links *p_snapshots;
};

// Everything else about one chunk in flight. The flags are read and written
// under the run's lock; the outcomes by the task that makes them, and by
// later tasks only after its completion was seen under the lock.
struct chunk_slot {
    uint32_t chunk;
    // The chunk's worker's trees; after the worker, those of the carry-on
    // into the next chunk, true at that chunk's end for the trees it left
    // unverified.
    heap_ptr<encode_state> p_state;
    bool search_started, searched;
    bool carry_started, carry_running, carried;
    // The search has recorded every position before searched_until; the
    // carry-on into the chunk goes on once it reaches carry_needs.
    uint32_t searched_until;
    uint32_t carry_needs;
    bool fix_started, fixed;
    bool resolved;
    bool summary_started, summarized;
    bool write_started, written;
    carry_outcome carry;
    // Where the carry-on stands between its steps, and what its last step
    // found; owned by the step that runs.
    lzss_chunk::carry_position carry_at;
    bool carry_step_done;
    uint32_t carry_step_needs;
    carry_outcome fix;
    // Once resolved: the trees that the chunk's worker may still hold wrong
    // at the chunk's end, and whose true copies the carry-on into the next
    // chunk (in the previous chunk's slot) holds.
    tree_set unverified;
    chunk_summary summary;
    parse_point entry;
    parse_point exit;  // where its write left the parse
};

enum class task_kind { none, search, carry, fix, summarize, write };

struct task {
    task_kind kind;
    uint32_t chunk;
    uint32_t searched_until;  // a carry-on: how far the chunk's search had got
};

struct encode_run {
    const uint8_t *src;
    uint32_t srclen;
    uint8_t *dst;
    uint32_t dstlen;
    lzss_chunk_layout layout;
    uint32_t chunks;
    std::atomic<uint32_t> *p_progress;

    std::unique_ptr<record_slot[]> p_record_slots;
    uint32_t record_slot_count;
    std::unique_ptr<chunk_slot[]> p_chunk_slots;
    uint32_t chunk_slot_count;

    std::mutex lock;
    std::condition_variable changed;
    uint32_t next_search = 0;      // the next chunk to be searched
    uint32_t records_retired = 0;  // chunks below it have given back their records
    uint32_t slots_retired = 0;    // and their whole slot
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
};

chunk_span span_of(const encode_run &run, uint32_t chunk) {
    const uint32_t begin = chunk * run.layout.chunk_size;
    const uint32_t end = std::min(run.srclen - begin, run.layout.chunk_size) + begin;
    const uint32_t warm_begin = begin > run.layout.warmup ? begin - run.layout.warmup : 1;
    return {chunk == 0 ? 0 : std::min(warm_begin, begin), begin, end};
}

chunk_slot &slot_of(encode_run &run, uint32_t chunk) {
    chunk_slot &slot = run.p_chunk_slots[chunk % run.chunk_slot_count];
    assert(slot.chunk == chunk);
    return slot;
}

record_slot &records_of(encode_run &run, uint32_t chunk) {
    return run.p_record_slots[chunk % run.record_slot_count];
}

record_span record_span_of(encode_run &run, uint32_t chunk) {
    const chunk_span span = span_of(run, chunk);
    return {records_of(run, chunk).p_records, span.begin, span.end};
}

// --- what each task does (outside the lock) --------------------------------

struct search_report {
    encode_run *p_run;
    uint32_t chunk;
};

void note_search_progress(void *p_context, uint32_t searched_until);

void run_search(encode_run &run, uint32_t chunk) {
    const chunk_span span = span_of(run, chunk);
    record_slot &records = records_of(run, chunk);
    encode_state *sp = slot_of(run, chunk).p_state.get();
    if (chunk == 0) {
        lzss_chunk::search_first_chunk(sp, run.src, run.srclen, span, records.p_records);
    } else {
        search_report report = {&run, chunk};
        lzss_chunk::search_cold_chunk(sp, run.src, run.srclen, span, run.layout.checkpoint,
                                      records.p_snapshots, records.p_records,
                                      {note_search_progress, &report});
    }
}

// One step of the carry-on into a chunk: as far as the chunk's search had
// got when the step was taken.
void run_carry(encode_run &run, const task &t) {
    record_slot &records = records_of(run, t.chunk);
    chunk_slot &slot = slot_of(run, t.chunk);
    slot.carry_step_done = lzss_chunk::carry_further(
        slot_of(run, t.chunk - 1).p_state.get(), run.src, run.srclen, span_of(run, t.chunk),
        run.layout.checkpoint, records.p_snapshots, tree_set().set(), nullptr, t.searched_until,
        records.p_records, &slot.carry_at, &slot.carry, &slot.carry_step_needs);
}

// The trees that never agreed through the previous chunk, carried on from
// their true copies (two slots back) and handed to the previous slot, which
// then holds the true copies at this chunk's end of every tree left wrong.
void run_fix(encode_run &run, uint32_t chunk) {
    record_slot &records = records_of(run, chunk);
    chunk_slot &slot = slot_of(run, chunk);
    encode_state *p_true = slot_of(run, chunk - 2).p_state.get();
    lzss_chunk::carry_trees(p_true, run.src, run.srclen, span_of(run, chunk), run.layout.checkpoint,
                            records.p_snapshots, slot_of(run, chunk - 1).unverified,
                            &slot.carry.carried_until, records.p_records, &slot.fix);
    lzss_chunk::adopt_trees(slot_of(run, chunk - 1).p_state.get(), p_true, slot.fix.unverified);
}

void run_write(encode_run &run, uint32_t chunk) {
    const record_span next =
        chunk + 1 < run.chunks ? record_span_of(run, chunk + 1) : record_span{nullptr, 0, 0};
    chunk_slot &slot = slot_of(run, chunk);
    slot.exit = lzss_parse::write_chunk(record_span_of(run, chunk), next, slot.entry, run.src,
                                        run.srclen, run.dst, run.dstlen);
}

void run_task(encode_run &run, const task &t) {
    switch (t.kind) {
        case task_kind::search:
            run_search(run, t.chunk);
            break;
        case task_kind::carry:
            run_carry(run, t);
            break;
        case task_kind::fix:
            run_fix(run, t.chunk);
            break;
        case task_kind::summarize:
            lzss_parse::summarize_chunk(record_span_of(run, t.chunk), run.srclen,
                                        &slot_of(run, t.chunk).summary);
            break;
        case task_kind::write:
            run_write(run, t.chunk);
            break;
        case task_kind::none:
            break;
    }
}

// --- the schedule (under the lock) -------------------------------------------

bool finished(const encode_run &run) {
    return run.written_count == run.write_limit && (run.write_limit < run.chunks || run.end_known);
}

// A chunk's records are final once the carry into it and, when the chunk
// before left trees unverified, the fix have run.
void advance_resolved(encode_run &run) {
    while (run.resolved_upto < run.next_search) {
        const uint32_t chunk = run.resolved_upto;
        chunk_slot &slot = slot_of(run, chunk);
        if (chunk == 0) {
            if (!slot.searched) {
                return;
            }
            slot.unverified.reset();
        } else {
            const tree_set &before = slot_of(run, chunk - 1).unverified;
            if (!slot.searched || !slot.carried || (before.any() && !slot.fixed)) {
                return;
            }
            slot.unverified = before.any() ? (slot.carry.unverified & ~before) | slot.fix.unverified
                                           : slot.carry.unverified;
        }
        slot.resolved = true;
        ++run.resolved_upto;
    }
}

void advance_entries(encode_run &run) {
    while (run.entries_upto <= run.chunks && run.entries_upto <= run.next_search) {
        const uint32_t chunk = run.entries_upto;
        parse_point entry{};
        if (chunk > 0) {
            chunk_slot &before = slot_of(run, chunk - 1);
            if (before.written) {
                entry = before.exit;
            } else if (before.summarized) {
                const chunk_span span = span_of(run, chunk - 1);
                entry = lzss_parse::next_parse_point(before.entry, span.begin, span.end,
                                                     before.summary);
            } else {
                return;
            }
        }
        if (chunk == run.chunks) {
            run.end = entry;
            run.end_known = true;
        } else {
            if (chunk == run.next_search) {
                return;  // no slot yet to keep it in
            }
            slot_of(run, chunk).entry = entry;
            // Every group from here on starts at or past dstlen, and the
            // chunk has an item, so the stream is longer than dstlen.
            if (lzss_parse::group_offset(entry) >= run.dstlen && entry.position < run.srclen) {
                run.write_limit = std::min(run.write_limit, chunk);
            }
        }
        ++run.entries_upto;
    }
}

// Slots are given back in chunk order. A chunk's records are read by its
// own write and by the previous chunk's (whose last group may end in it);
// its trees by the carry into the next chunk and by the fix two chunks on.
void retire_slots(encode_run &run) {
    while (run.records_retired < run.entries_upto && run.records_retired < run.write_limit) {
        const chunk_slot &slot = slot_of(run, run.records_retired);
        // A summary taken up while the entry was not known may still be
        // reading the records.
        if (!slot.written || slot.summary_started != slot.summarized) {
            break;
        }
        ++run.records_retired;
    }
    while (run.slots_retired < run.records_retired) {
        const uint32_t chunk = run.slots_retired;
        const uint32_t last_user = std::min(chunk + 2, run.chunks - 1);
        if (run.resolved_upto <= last_user || run.entries_upto <= chunk + 1) {
            break;
        }
        ++run.slots_retired;
    }
}

bool can_search(const encode_run &run) {
    const uint32_t chunk = run.next_search;
    return chunk < run.chunks && chunk <= run.write_limit &&
           chunk < run.records_retired + run.record_slot_count &&
           chunk < run.slots_retired + run.chunk_slot_count;
}

bool can_write(encode_run &run, uint32_t chunk) {
    const chunk_slot &slot = slot_of(run, chunk);
    return !slot.write_started && chunk < run.write_limit && chunk < run.entries_upto &&
           chunk < run.resolved_upto && (chunk + 1 == run.chunks || chunk + 1 < run.resolved_upto);
}

// Oldest chunk first. Carry-ons and fixes come before new searches: they
// resolve the chunks behind them, and the fix chain is sequential. Writes
// come after: each hands the next chunk its entry, so they run one after
// another, and taken before searches they would hold a thread back from the
// last chunks while the others search; with the slots all taken, searches
// wait and the writes give memory back. A chunk is summarised only when a
// thread has nothing else to do: when many chunks are ready at once, near
// the end.
bool pick_task(encode_run &run, task *p_task) {
    for (uint32_t chunk = run.records_retired; chunk < run.next_search; ++chunk) {
        chunk_slot &slot = slot_of(run, chunk);
        if (chunk > 0 && !slot.carried && !slot.carry_running &&
            slot.searched_until >= slot.carry_needs && slot_of(run, chunk - 1).searched) {
            if (!slot.carry_started) {
                lzss_chunk::begin_carry(span_of(run, chunk), run.layout.checkpoint,
                                        tree_set().set(), &slot.carry_at, &slot.carry,
                                        &slot.carry_needs);
                slot.carry_started = true;
            }
            slot.carry_running = true;
            *p_task = {task_kind::carry, chunk, slot.searched_until};
            return true;
        }
        if (chunk > 1 && !slot.fix_started && slot.searched && slot.carried &&
            chunk - 1 < run.resolved_upto && slot_of(run, chunk - 1).unverified.any()) {
            slot.fix_started = true;
            *p_task = {task_kind::fix, chunk, 0};
            return true;
        }
    }
    if (can_search(run)) {
        const uint32_t chunk = run.next_search++;
        chunk_slot &slot = run.p_chunk_slots[chunk % run.chunk_slot_count];
        heap_ptr<encode_state> p_state = std::move(slot.p_state);
        slot = chunk_slot{};
        slot.chunk = chunk;
        slot.p_state = std::move(p_state);
        slot.search_started = true;
        const chunk_span span = span_of(run, chunk);
        slot.searched_until = span.begin;
        slot.carry_needs = std::min(span.end - span.begin, run.layout.checkpoint) + span.begin;
        *p_task = {task_kind::search, chunk, 0};
        return true;
    }
    for (uint32_t chunk = run.records_retired; chunk < run.next_search; ++chunk) {
        if (can_write(run, chunk)) {
            slot_of(run, chunk).write_started = true;
            *p_task = {task_kind::write, chunk, 0};
            return true;
        }
    }
    for (uint32_t chunk = run.entries_upto; chunk < run.resolved_upto; ++chunk) {
        chunk_slot &slot = slot_of(run, chunk);
        if (!slot.summary_started) {
            slot.summary_started = true;
            *p_task = {task_kind::summarize, chunk, 0};
            return true;
        }
    }
    return false;
}

void complete_task(encode_run &run, const task &t) {
    chunk_slot &slot = slot_of(run, t.chunk);
    switch (t.kind) {
        case task_kind::search:
            slot.searched = true;
            slot.searched_until = span_of(run, t.chunk).end;
            break;
        case task_kind::carry:
            slot.carry_running = false;
            slot.carried = slot.carry_step_done;
            slot.carry_needs = slot.carry_step_needs;
            break;
        case task_kind::fix:
            slot.fixed = true;
            break;
        case task_kind::summarize:
            slot.summarized = true;
            break;
        case task_kind::write: {
            slot.written = true;
            assert(run.entries_upto <= t.chunk + 1 || t.chunk + 1 == run.chunks ||
                   slot_of(run, t.chunk + 1).entry.position == slot.exit.position);
            ++run.written_count;
            const chunk_span span = span_of(run, t.chunk);
            run.progress_bytes += span.end - span.begin;
            if (run.p_progress != nullptr) {
                run.p_progress->store(run.progress_bytes, std::memory_order_relaxed);
            }
            break;
        }
        case task_kind::none:
            break;
    }
    advance_resolved(run);
    advance_entries(run);
    retire_slots(run);
}

// Keeps a task's span on the benchmark's timeline; nothing in the product.
void trace_task([[maybe_unused]] encode_run &run, [[maybe_unused]] const task &t,
                [[maybe_unused]] uint64_t begin_ns) {
#ifdef KERNPACK_TASK_TRACE
    using lzss_task_trace::span_kind;
    constexpr span_kind kinds[] = {span_kind::wait, span_kind::search,  span_kind::carry,
                                   span_kind::fix,  span_kind::summary, span_kind::write};
    uint32_t positions = 0;
    const bool carry_done = t.kind == task_kind::carry && slot_of(run, t.chunk).carry_step_done;
    if (carry_done || t.kind == task_kind::fix) {
        const carry_outcome &outcome =
            t.kind == task_kind::carry ? slot_of(run, t.chunk).carry : slot_of(run, t.chunk).fix;
        const uint32_t begin = span_of(run, t.chunk).begin;
        for (const uint32_t until : outcome.carried_until) {
            positions = std::max(positions, until - begin);
        }
    }
    lzss_task_trace::record({kinds[static_cast<int>(t.kind)], t.chunk,
                             lzss_task_trace::thread_number(), begin_ns, lzss_task_trace::now_ns(),
                             positions});
#endif
}

void work(encode_run &run) {
    lzss_task_trace::join_encode();
    std::unique_lock<std::mutex> held(run.lock);
    for (;;) {
        if (finished(run)) {
            break;
        }
        task t{task_kind::none, 0, 0};
        if (!pick_task(run, &t)) {
            // Some running task will make the next one ready.
            assert(run.running > 0);
            const uint64_t wait_begin = lzss_task_trace::now_ns();
            run.changed.wait(held);
            trace_task(run, {task_kind::none, 0, 0}, wait_begin);
            continue;
        }
        advance_entries(run);  // a new slot may take a waiting entry
        ++run.running;
        held.unlock();
        const uint64_t task_begin = lzss_task_trace::now_ns();
        run_task(run, t);
        trace_task(run, t, task_begin);
        held.lock();
        --run.running;
        complete_task(run, t);
        run.changed.notify_all();
    }
}

// A carry-on into this chunk goes on once the search has got as far as it
// needs (and the chunk before is searched): a waiting thread may take it.
// The chunk before keeps its slot until this chunk is resolved.
void note_search_progress(void *p_context, uint32_t searched_until) {
    const search_report &report = *static_cast<const search_report *>(p_context);
    encode_run &run = *report.p_run;
    std::lock_guard<std::mutex> held(run.lock);
    chunk_slot &slot = slot_of(run, report.chunk);
    slot.searched_until = searched_until;
    if (!slot.carry_running && !slot.carried && searched_until >= slot.carry_needs &&
        slot_of(run, report.chunk - 1).searched) {
        run.changed.notify_all();
    }
}

void *work_thread(void *p_run) {
    work(*static_cast<encode_run *>(p_run));
    return nullptr;
}

bool allocate_slots(encode_run *p_run, uint32_t workers) {
    encode_run &run = *p_run;
    run.record_slot_count = std::min(record_slots_for(run.layout, workers), run.chunks);
    run.chunk_slot_count = std::min(state_slots_for(run.record_slot_count), run.chunks);
    run.p_record_slots.reset(new (std::nothrow) record_slot[run.record_slot_count]);
    run.p_chunk_slots.reset(new (std::nothrow) chunk_slot[run.chunk_slot_count]);
    if (!run.p_record_slots || !run.p_chunk_slots) {
        return false;
    }
    const uint64_t records_bytes = uint64_t{run.layout.chunk_size} * sizeof(match_record);
    const uint64_t block_bytes = record_slot_bytes(run.layout);
    if (block_bytes > SIZE_MAX) {
        return false;
    }
    for (uint32_t i = 0; i < run.record_slot_count; ++i) {
        record_slot &slot = run.p_record_slots[i];
        slot.p_block.reset(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(block_bytes))));
        if (!slot.p_block) {
            return false;
        }
        // Snapshots first: they need the stricter alignment.
        slot.p_snapshots = reinterpret_cast<tree_links *>(slot.p_block.get());
        slot.p_records =
            reinterpret_cast<match_record *>(slot.p_block.get() + (block_bytes - records_bytes));
    }
    for (uint32_t i = 0; i < run.chunk_slot_count; ++i) {
        chunk_slot &slot = run.p_chunk_slots[i];
        slot.chunk = i;
        slot.p_state.reset(static_cast<encode_state *>(std::malloc(sizeof(encode_state))));
        if (!slot.p_state) {
            return false;
        }
    }
    return true;
}

}  // namespace

uint8_t *compress_lzss_parallel(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen,
                                const lzss_encode_options &options) {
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

    encode_run run;
    run.src = src;
    run.srclen = srclen;
    run.dst = dst;
    run.dstlen = dstlen;
    run.layout = layout;
    run.chunks =
        static_cast<uint32_t>((uint64_t{srclen} + layout.chunk_size - 1) / layout.chunk_size);
    run.write_limit = run.chunks;
    run.p_progress = options.p_progress;
    workers = std::min(workers, run.chunks);
    if (!allocate_slots(&run, workers)) {
        set_status(options.p_status, lzss_encode_status::no_memory);
        return nullptr;
    }
    {
        joined_threads helpers;
        for (uint32_t i = 1; i < workers; ++i) {
            if (!start_thread(&helpers, work_thread, &run)) {
                break;
            }
        }
        work(run);
    }
    if (run.write_limit < run.chunks || lzss_parse::stream_length(run.end) > dstlen) {
        set_status(options.p_status, lzss_encode_status::refused);
        return nullptr;
    }
    set_status(options.p_status, lzss_encode_status::done);
    return dst + lzss_parse::stream_length(run.end);
}

}  // namespace kernpack
