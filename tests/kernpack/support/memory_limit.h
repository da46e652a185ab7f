// SPDX-License-Identifier: MIT
// For the tests of the encoders' retry on fewer workers, which encode in a
// child under an address-space limit: the address space a process holds,
// and what the child found, as its exit status.
#pragma once

#include <sys/types.h>

#include <cstdint>

// From /proc/self/statm; 0 when it cannot be read.
uint64_t address_space_in_use();

enum child_outcome : int {
    as_expected = 0,
    parallel_not_short_of_memory = 1,
    retry_failed = 2,
    retry_stream_differs = 3,
    limit_not_set = 4,
};

// Waits for the child and returns its exit status, or 128 plus the number
// of the signal that ended it (-1 when it cannot be waited for).
int child_exit_status(pid_t pid);
