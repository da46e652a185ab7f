// SPDX-License-Identifier: MIT
// The LZVN encoder on every worker: the chunks are handed out in order, in
// runs of a few; a worker with nothing left takes the far half of the run
// with most chunks left. Each worker encodes a chunk into the chunk's slot,
// and whoever finds the next chunk in line ready copies it, and the ready
// ones after it, to the output with the lock let go. Within a run a worker goes on with its
// chains from one chunk to the next; at the start of a run it warms them up.
// Either way a chunk's bytes are the same (lzvn_encode.h).
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "joined_threads.h"
#include "lzss_parallel.h"
#include "lzvn.h"
#include "lzvn_encode.h"

inline namespace kernpack {

namespace {

// Slots a worker: chunks are written out in order, so the workers may run
// this many chunks each ahead of the slowest one before they wait; chunks of
// code, tables and zeros differ in the time they take.
constexpr uint32_t slots_per_worker = 8;
// Chunks in a run handed out: each run costs a warm-up of the chains, and
// the runs in flight take at most half of the slots, so that a worker that
// ends its run early finds a slot for the next.
constexpr uint32_t run_chunks = slots_per_worker / 2;
constexpr uint32_t max_slots = slots_per_worker * max_encoder_threads;

struct chunk_slot {
    uint8_t *p_bytes = nullptr;
    uint32_t size = 0;
    bool ready = false;
};

struct lzvn_job {
    const uint8_t *p_src;
    uint32_t sz_src;
    uint8_t *p_dst;
    uint32_t sz_dst;
    uint32_t chunk_size;
    uint32_t chunks;
    uint32_t workers;
    uint32_t slot_count;
    std::atomic<uint32_t> *p_progress;
    std::atomic<uint32_t> next_chunk{0};
    // Each worker's run: the next chunk in its low half, the end in its high
    // half. Its worker takes chunks from the front, others the far half.
    std::array<std::atomic<uint64_t>, max_encoder_threads> runs{};

    std::mutex lock;
    std::condition_variable written;  // a chunk went out, or the job failed
    std::array<chunk_slot, max_slots> slots{};
    uint32_t chunks_written = 0;
    uint32_t out = 0;
    bool writing = false;  // a worker is copying chunks out, the lock let go
    bool full = false;     // a chunk did not fit in the output
};

struct lzvn_worker {
    lzvn_job *p_job = nullptr;
    lzvn_matcher *p_matcher = nullptr;
    uint32_t index = 0;
};

// Everything a job allocates, freed at the end of its scope.
struct job_memory {
    std::array<lzvn_worker, max_encoder_threads> workers{};
    uint32_t worker_count = 0;
    lzvn_job *p_job = nullptr;

    job_memory() = default;
    job_memory(const job_memory &) = delete;
    job_memory &operator=(const job_memory &) = delete;
    ~job_memory() {
        for (uint32_t w = 0; w < worker_count; ++w) {
            free_lzvn_matcher(workers[w].p_matcher);
        }
        if (p_job != nullptr) {
            for (chunk_slot &slot : p_job->slots) {
                std::free(slot.p_bytes);
            }
        }
    }
};

// The workers' matchers and the slots; 0 when any of them cannot be had.
int allocate_job(job_memory *p_mem, lzvn_job *p_job, uint32_t workers) {
    p_mem->p_job = p_job;
    const auto slot_bytes = static_cast<size_t>(lzvn_chunk_bound(p_job->chunk_size));
    for (uint32_t s = 0; s < p_job->slot_count; ++s) {
        p_job->slots[s].p_bytes = static_cast<uint8_t *>(std::malloc(slot_bytes));
        if (p_job->slots[s].p_bytes == nullptr) {
            return 0;
        }
    }
    for (uint32_t w = 0; w < workers; ++w) {
        lzvn_matcher *p_matcher = make_lzvn_matcher();
        if (p_matcher == nullptr) {
            return 0;
        }
        p_mem->workers[w] = lzvn_worker{p_job, p_matcher, w};
        p_mem->worker_count = w + 1;
    }
    return 1;
}

// The chunks next in line that are ready, from chunks_written on, as many
// as fit in the output; sets `full` at the first that does not. Under the
// job's lock.
uint32_t ready_in_line(lzvn_job *p_job, uint32_t *p_out) {
    uint32_t count = 0;
    uint32_t out = p_job->out;
    // Past one round of the slots they hold the chunks in line again.
    const uint32_t last = std::min(p_job->chunks, p_job->chunks_written + p_job->slot_count);
    for (uint32_t k = p_job->chunks_written; k < last; ++k, ++count) {
        const chunk_slot &slot = p_job->slots[k % p_job->slot_count];
        if (!slot.ready) {
            break;
        }
        if (p_job->sz_dst - out < slot.size) {
            p_job->full = true;
            break;
        }
        out += slot.size;
    }
    *p_out = out;
    return count;
}

// Copies the chunks next in line that are ready to the output. One worker
// at a time does, and it lets the lock go while it copies: a chunk in line
// may have dozens ready behind it, and the workers that hand in theirs
// meanwhile go on with the next instead of waiting for the copy. What they
// hand in is taken in the writer's next round. Called with the lock held.
void write_ready(lzvn_job *p_job, std::unique_lock<std::mutex> *p_hold) {
    if (p_job->writing) {
        return;
    }
    p_job->writing = true;
    for (;;) {
        const uint32_t first = p_job->chunks_written;
        uint32_t out = 0;
        const uint32_t count = ready_in_line(p_job, &out);
        if (count == 0) {
            break;
        }
        uint32_t at = p_job->out;
        p_hold->unlock();
        // No worker writes these slots again before chunks_written passes them.
        for (uint32_t k = first; k < first + count; ++k) {
            const chunk_slot &slot = p_job->slots[k % p_job->slot_count];
            std::memcpy(p_job->p_dst + at, slot.p_bytes, slot.size);
            at += slot.size;
        }
        p_hold->lock();
        for (uint32_t k = first; k < first + count; ++k) {
            p_job->slots[k % p_job->slot_count].ready = false;
        }
        p_job->out = out;
        p_job->chunks_written = first + count;
        if (p_job->p_progress != nullptr) {
            const uint64_t done = uint64_t{p_job->chunks_written} * p_job->chunk_size;
            p_job->p_progress->store(static_cast<uint32_t>(std::min<uint64_t>(done, p_job->sz_src)),
                                     std::memory_order_relaxed);
        }
        p_job->written.notify_all();
    }
    p_job->writing = false;
    p_job->written.notify_all();
}

constexpr uint64_t pack_run(uint32_t next, uint32_t end) { return uint64_t{end} << 32 | next; }
constexpr uint32_t run_next(uint64_t run) { return static_cast<uint32_t>(run); }
constexpr uint32_t run_end(uint64_t run) { return static_cast<uint32_t>(run >> 32); }
constexpr uint32_t run_left(uint64_t run) {
    return run_end(run) > run_next(run) ? run_end(run) - run_next(run) : 0;
}

// Gives the worker the next run of chunks in order; 0 when none is left.
int take_run(lzvn_worker *p_worker) {
    lzvn_job *p_job = p_worker->p_job;
    uint32_t first = p_job->next_chunk.load(std::memory_order_relaxed);
    uint32_t count = 0;
    do {
        const uint32_t left = first < p_job->chunks ? p_job->chunks - first : 0;
        count = std::min(left, run_chunks);
    } while (
        !p_job->next_chunk.compare_exchange_weak(first, first + count, std::memory_order_relaxed));
    if (count == 0) {
        return 0;
    }
    p_job->runs[p_worker->index].store(pack_run(first, first + count), std::memory_order_relaxed);
    return 1;
}

// Gives the worker the far half of the run with most chunks left (all of a
// run of one), so that no worker waits idle while another has chunks to go;
// 0 when every run is empty.
int steal_run(lzvn_worker *p_worker) {
    lzvn_job *p_job = p_worker->p_job;
    for (;;) {
        uint32_t victim = 0;
        uint64_t seen = 0;
        for (uint32_t w = 0; w < p_job->workers; ++w) {
            const uint64_t run = p_job->runs[w].load(std::memory_order_relaxed);
            if (run_left(run) > run_left(seen)) {
                victim = w;
                seen = run;
            }
        }
        if (run_left(seen) == 0) {
            return 0;
        }
        const uint32_t mid = run_next(seen) + run_left(seen) / 2;
        if (p_job->runs[victim].compare_exchange_strong(seen, pack_run(run_next(seen), mid),
                                                        std::memory_order_relaxed)) {
            p_job->runs[p_worker->index].store(pack_run(mid, run_end(seen)),
                                               std::memory_order_relaxed);
            return 1;
        }
    }
}

// Takes the next chunk of the worker's own run into *p_k; 0 when the run is
// empty.
int claim_chunk(lzvn_worker *p_worker, uint32_t *p_k) {
    std::atomic<uint64_t> &own = p_worker->p_job->runs[p_worker->index];
    uint64_t run = own.load(std::memory_order_relaxed);
    while (run_left(run) != 0) {
        if (own.compare_exchange_weak(run, pack_run(run_next(run) + 1, run_end(run)),
                                      std::memory_order_relaxed)) {
            *p_k = run_next(run);
            return 1;
        }
    }
    return 0;
}

// Encodes chunk k into its slot, once the chunk that used the slot before is
// out; 0 when the job has failed.
int encode_chunk(lzvn_worker *p_worker, uint32_t k) {
    lzvn_job *p_job = p_worker->p_job;
    chunk_slot &slot = p_job->slots[k % p_job->slot_count];
    {
        std::unique_lock<std::mutex> hold(p_job->lock);
        p_job->written.wait(
            hold, [&] { return p_job->full || p_job->chunks_written + p_job->slot_count > k; });
        if (p_job->full) {
            return 0;
        }
    }
    const uint32_t begin = k * p_job->chunk_size;
    const uint32_t end = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{begin} + p_job->chunk_size, p_job->sz_src));
    const uint32_t size = encode_lzvn_chunk(p_worker->p_matcher, p_job->p_src, p_job->sz_src, begin,
                                            end, slot.p_bytes);
    std::unique_lock<std::mutex> hold(p_job->lock);
    slot.size = size;
    slot.ready = true;
    write_ready(p_job, &hold);
    return 1;
}

void encode_chunks(lzvn_worker *p_worker) {
    for (;;) {
        uint32_t k = 0;
        while (claim_chunk(p_worker, &k) != 0) {
            if (encode_chunk(p_worker, k) == 0) {
                return;
            }
        }
        if (take_run(p_worker) == 0 && steal_run(p_worker) == 0) {
            return;
        }
    }
}

void *encode_chunks_thread(void *p_arg) {
    encode_chunks(static_cast<lzvn_worker *>(p_arg));
    return nullptr;
}

void set_status(lzvn_encode_status *p_status, lzvn_encode_status status) {
    if (p_status != nullptr) {
        *p_status = status;
    }
}

}  // namespace

uint64_t lzvn_worker_memory() {
    return lzvn_matcher_size() + uint64_t{slots_per_worker} * lzvn_chunk_bound(lzvn_chunk_size);
}

uint64_t lzvn_stream_bound(uint32_t sz_src, uint32_t chunk_size) {
    return uint64_t{sz_src / chunk_size} * lzvn_chunk_bound(chunk_size) +
           lzvn_chunk_bound(sz_src % chunk_size) + lzvn::end_of_stream_size;
}

uint64_t lzvn_compress_bound(uint32_t sz_src) { return lzvn_stream_bound(sz_src, lzvn_chunk_size); }

namespace {

// Encodes every chunk into the output on `workers` workers. Returns the
// output's length, with *p_status done, or 0 with why not.
uint32_t encode_job(lzvn_job *p_job, uint32_t workers, lzvn_encode_status *p_status) {
    job_memory mem;
    if (allocate_job(&mem, p_job, workers) == 0) {
        *p_status = lzvn_encode_status::no_memory;
        return 0;
    }
    {
        joined_threads threads;
        for (uint32_t w = 1; w < workers; ++w) {
            if (start_thread(&threads, encode_chunks_thread, &mem.workers[w]) == 0) {
                break;
            }
        }
        encode_chunks(&mem.workers[0]);
    }
    *p_status = p_job->full ? lzvn_encode_status::refused : lzvn_encode_status::done;
    return p_job->out;
}

}  // namespace

uint8_t *compress_lzvn_parallel(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src,
                                uint32_t sz_src, const lzvn_encode_options &options) {
    lzvn_encode_status status = lzvn_encode_status::done;
    uint32_t out = 0;
    if (sz_src != 0) {
        auto *p_job = new (std::nothrow) lzvn_job{};
        if (p_job == nullptr) {
            set_status(options.p_status, lzvn_encode_status::no_memory);
            return nullptr;
        }
        const std::unique_ptr<lzvn_job> job_owner(p_job);
        const uint32_t chunk_size = options.chunk_size != 0 ? options.chunk_size : lzvn_chunk_size;
        const auto chunks = static_cast<uint32_t>((uint64_t{sz_src} + chunk_size - 1) / chunk_size);
        const uint32_t workers =
            std::max(1u, std::min({options.threads, max_encoder_threads, chunks}));
        p_job->p_src = p_src;
        p_job->sz_src = sz_src;
        p_job->p_dst = p_dst;
        p_job->sz_dst = sz_dst;
        p_job->chunk_size = chunk_size;
        p_job->chunks = chunks;
        p_job->workers = workers;
        p_job->slot_count = workers == 1 ? 1 : slots_per_worker * workers;
        p_job->p_progress = options.p_progress;
        out = encode_job(p_job, workers, &status);
    }
    if (status == lzvn_encode_status::done && sz_dst - out < lzvn::end_of_stream_size) {
        status = lzvn_encode_status::refused;
    }
    set_status(options.p_status, status);
    if (status != lzvn_encode_status::done) {
        return nullptr;
    }
    uint8_t *p_end = p_dst + out;
    p_end[0] = lzvn::end_of_stream_opcode;
    std::memset(p_end + 1, 0, lzvn::end_of_stream_size - 1);
    return p_end + lzvn::end_of_stream_size;
}

uint8_t *compress_lzvn(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src, uint32_t sz_src) {
    const lzvn_encode_options options = {1, nullptr, nullptr};
    return compress_lzvn_parallel(p_dst, sz_dst, p_src, sz_src, options);
}

}  // namespace kernpack
