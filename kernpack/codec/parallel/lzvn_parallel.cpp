// SPDX-License-Identifier: MIT
// The LZVN encoder on every worker: the chunks are handed out in order, each
// worker encodes the one it took into a slot of its own, and whoever finds
// the next chunk in line ready copies it, and the ready ones after it, to
// the output. A worker that takes the chunk after the one it just encoded
// goes on with its chains as they are; any other starts with a warm-up.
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

// Two slots a worker: one it encodes into, one that waits for the chunks
// before it to be written out.
constexpr uint32_t slots_per_worker = 2;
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
    uint32_t slot_count;
    std::atomic<uint32_t> *p_progress;
    std::atomic<uint32_t> next_chunk{0};

    std::mutex lock;
    std::condition_variable written;  // a chunk went out, or the job failed
    std::array<chunk_slot, max_slots> slots{};
    uint32_t chunks_written = 0;
    uint32_t out = 0;
    bool full = false;  // a chunk did not fit in the output
};

struct lzvn_worker {
    lzvn_job *p_job = nullptr;
    lzvn_matcher *p_matcher = nullptr;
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
        p_mem->workers[w] = lzvn_worker{p_job, p_matcher};
        p_mem->worker_count = w + 1;
    }
    return 1;
}

// Copies the chunks next in line that are ready to the output, under the
// job's lock.
void write_ready(lzvn_job *p_job) {
    while (p_job->chunks_written < p_job->chunks && !p_job->full) {
        chunk_slot &slot = p_job->slots[p_job->chunks_written % p_job->slot_count];
        if (!slot.ready) {
            break;
        }
        if (p_job->sz_dst - p_job->out < slot.size) {
            p_job->full = true;
            break;
        }
        std::memcpy(p_job->p_dst + p_job->out, slot.p_bytes, slot.size);
        p_job->out += slot.size;
        slot.ready = false;
        ++p_job->chunks_written;
        if (p_job->p_progress != nullptr) {
            const uint64_t done = uint64_t{p_job->chunks_written} * p_job->chunk_size;
            p_job->p_progress->store(static_cast<uint32_t>(std::min<uint64_t>(done, p_job->sz_src)),
                                     std::memory_order_relaxed);
        }
    }
    p_job->written.notify_all();
}

void encode_chunks(lzvn_worker *p_worker) {
    lzvn_job *p_job = p_worker->p_job;
    for (;;) {
        const uint32_t k = p_job->next_chunk.fetch_add(1, std::memory_order_relaxed);
        if (k >= p_job->chunks) {
            return;
        }
        chunk_slot &slot = p_job->slots[k % p_job->slot_count];
        {
            // The slot is free once the chunk that used it before is out.
            std::unique_lock<std::mutex> hold(p_job->lock);
            p_job->written.wait(
                hold, [&] { return p_job->full || p_job->chunks_written + p_job->slot_count > k; });
            if (p_job->full) {
                return;
            }
        }
        const uint32_t begin = k * p_job->chunk_size;
        const uint32_t end = static_cast<uint32_t>(
            std::min<uint64_t>(uint64_t{begin} + p_job->chunk_size, p_job->sz_src));
        const uint32_t size = encode_lzvn_chunk(p_worker->p_matcher, p_job->p_src, p_job->sz_src,
                                                begin, end, slot.p_bytes);
        const std::lock_guard<std::mutex> hold(p_job->lock);
        slot.size = size;
        slot.ready = true;
        write_ready(p_job);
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

uint8_t *compress_lzvn_parallel(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src,
                                uint32_t sz_src, const lzvn_encode_options &options) {
    const uint32_t chunk_size = options.chunk_size != 0 ? options.chunk_size : lzvn_chunk_size;
    const uint32_t chunks = static_cast<uint32_t>((uint64_t{sz_src} + chunk_size - 1) / chunk_size);
    const uint32_t workers = std::max(1u, std::min({options.threads, max_encoder_threads, chunks}));
    auto *p_job = new (std::nothrow) lzvn_job{};
    if (p_job == nullptr) {
        set_status(options.p_status, lzvn_encode_status::no_memory);
        return nullptr;
    }
    const std::unique_ptr<lzvn_job> job_owner(p_job);
    p_job->p_src = p_src;
    p_job->sz_src = sz_src;
    p_job->p_dst = p_dst;
    p_job->sz_dst = sz_dst;
    p_job->chunk_size = chunk_size;
    p_job->chunks = chunks;
    p_job->slot_count = workers == 1 ? 1 : slots_per_worker * workers;
    p_job->p_progress = options.p_progress;

    job_memory mem;
    if (allocate_job(&mem, p_job, workers) == 0) {
        set_status(options.p_status, lzvn_encode_status::no_memory);
        return nullptr;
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
    if (p_job->full || sz_dst - p_job->out < lzvn::end_of_stream_size) {
        set_status(options.p_status, lzvn_encode_status::refused);
        return nullptr;
    }
    uint8_t *p_end = p_dst + p_job->out;
    p_end[0] = lzvn::end_of_stream_opcode;
    std::memset(p_end + 1, 0, lzvn::end_of_stream_size - 1);
    set_status(options.p_status, lzvn_encode_status::done);
    return p_end + lzvn::end_of_stream_size;
}

uint8_t *compress_lzvn(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src, uint32_t sz_src) {
    const lzvn_encode_options options = {1, nullptr, nullptr};
    return compress_lzvn_parallel(p_dst, sz_dst, p_src, sz_src, options);
}

}  // namespace kernpack
