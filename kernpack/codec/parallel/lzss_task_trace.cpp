// SPDX-License-Identifier: MIT
#include "lzss_task_trace.h"

#ifdef KERNPACK_TASK_TRACE

#include <time.h>

#include <array>
#include <atomic>

// Threads record spans without a lock: an atomic counter gives each call its own array slot. A
// slot is claimed before it is filled, so reading the spans or resetting has to wait until the
// recording threads are done.
inline namespace kernpack {

namespace lzss_task_trace {

namespace {

constexpr uint32_t capacity = 1 << 16;
std::array<span, capacity> kept;
std::atomic<uint32_t> next{0};
std::atomic<uint32_t> lost{0};
std::atomic<uint32_t> joined{0};
thread_local uint32_t number = 0;

}  // namespace

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void reset() {
    next.store(0);
    lost.store(0);
    joined.store(0);
}

void record(const span &s) {
    const uint32_t at = next.fetch_add(1, std::memory_order_relaxed);
    if (at >= capacity) {
        lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    kept[at] = s;
}

// The counter runs on past capacity: after 65540 records this gives 65536, and dropped() 4.
uint32_t count() { return next.load() < capacity ? next.load() : capacity; }
const span *spans() { return kept.data(); }
uint32_t dropped() { return lost.load(); }
uint32_t thread_number() { return number; }
// Thread-local, so it outlives reset() until the thread joins again.
void join_encode() { number = joined.fetch_add(1); }

}  // namespace lzss_task_trace

}  // namespace kernpack

#endif
