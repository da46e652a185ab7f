// SPDX-License-Identifier: MIT
#include "joined_threads.h"

// Starts threads into a fixed array whose first `count` ids are those still to be joined.
inline namespace kernpack {

int start_thread(joined_threads *p_threads, void *(*fn)(void *), void *arg) {
    if (p_threads->count == joined_threads::capacity) {
        return 0;
    }
    if (pthread_create(&p_threads->ids[p_threads->count], nullptr, fn, arg) != 0) {
        return 0;
    }
    // Counted only after creation succeeds, so an unset id is never joined.
    ++p_threads->count;
    return 1;
}

void join_threads(joined_threads *p_threads) {
    // Counts down to 0, so the destructor's call after an explicit one joins nothing twice.
    while (p_threads->count != 0) {
        pthread_join(p_threads->ids[--p_threads->count], nullptr);
    }
}

}  // namespace kernpack
