// SPDX-License-Identifier: MIT
// Whether a reader sleeps in its open of a FIFO, waiting for a writer: a
// test whose writer is to come late waits for that state, not for a time.
#pragma once

#include <sys/types.h>

#include <vector>

// `task` is a process, or a thread of this one by its id. Where the kernel
// does not say where a task sleeps, any sleep counts.
bool sleeps_in_fifo_open(pid_t task);

// The processes this one started and has not reaped yet.
std::vector<pid_t> children_of_this_process();
