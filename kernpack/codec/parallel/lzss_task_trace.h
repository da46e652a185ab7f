// SPDX-License-Identifier: MIT
// A timeline of the parallel encoder's tasks, for the benchmark's schedule
// breakdown only. Built in with -DKERNPACK_TASK_TRACE (the CMake option
// TRACE_ENCODER_TASKS); otherwise every hook below is an empty inline
// function and the encoder carries no trace at all.
#pragma once

#include <cstdint>

inline namespace kernpack {

namespace lzss_task_trace {

// What a traced span of one thread's time was spent on.
enum class span_kind : uint8_t { warmup, search, carry, fix, summary, write, wait };

struct span {
    span_kind kind;
    uint32_t chunk;
    // Input positions: a summary's or write's chunk; a search's, carry-on's
    // or fix's run (a warm-up's: the run it warms up for).
    uint32_t begin;
    uint32_t end;
    uint32_t thread;    // in the order the threads joined the encode
    uint64_t begin_ns;  // CLOCK_MONOTONIC
    uint64_t end_ns;
    uint32_t positions;  // carry and fix: input positions carried; else 0
    // Carry and fix, once done: the trees carried past the run's first
    // position, those left unverified at its end, and the first byte of the
    // tree carried furthest.
    uint16_t trees;
    uint16_t left;
    uint8_t longest_tree;
};

#ifdef KERNPACK_TASK_TRACE

uint64_t now_ns();
// Forgets every span kept so far.
void reset();
// Keeps one span; spans past the buffer's capacity are dropped and counted.
void record(const span &s);
// The spans kept since the last reset, in no particular order.
uint32_t count();
const span *spans();
uint32_t dropped();
// Called by each thread as it joins an encode: numbers it from 0 in the
// order of joining (reset() starts again at 0).
void join_encode();
uint32_t thread_number();

#else

inline uint64_t now_ns() { return 0; }
inline void record(const span &) {}
inline void join_encode() {}
inline uint32_t thread_number() { return 0; }

#endif

}  // namespace lzss_task_trace

}  // namespace kernpack
