// SPDX-License-Identifier: MIT
// Threads that a function starts and that are joined before it returns.
//
// Built on pthreads rather than std::thread so that a thread the system
// cannot give is a smaller count for the caller to work with, not an
// exception: every user of these threads also does the work itself.
#pragma once

#include <pthread.h>

#include <array>
#include <cstdint>

#include "lzss_parallel.h"

inline namespace kernpack {

struct joined_threads {
    // The most an encode runs: its workers, or the monitor beside it.
    static constexpr uint32_t capacity = max_encoder_threads;

    std::array<pthread_t, capacity> ids{};
    uint32_t count = 0;

    joined_threads() = default;
    joined_threads(const joined_threads &) = delete;
    joined_threads &operator=(const joined_threads &) = delete;
    ~joined_threads() { join_threads(this); }

    friend void join_threads(joined_threads *p_threads);
};

// Starts one thread running fn(arg). Returns 1 when it runs, 0 when the
// system gave none or the group is full.
int start_thread(joined_threads *p_threads, void *(*fn)(void *), void *arg);

// Waits for every thread started so far; the group is empty afterwards.
void join_threads(joined_threads *p_threads);

}  // namespace kernpack
