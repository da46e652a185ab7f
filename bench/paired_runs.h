// SPDX-License-Identifier: MIT
// Paired runs: two encoders run in turn, one run of each after the other,
// so that a machine whose load comes and goes weighs on both alike; the
// medians of each, and the load average before and after each set.
#pragma once

#include <vector>

#include "bench_data.h"

// For each set: LZVN on one thread beside zlib's level 1, LZVN on all
// threads beside one, and the LZSS encoder on all threads beside one (what
// the machine gives a parallel encoder at that moment), `rounds` pairs
// each. Returns 0, or 1 when an encoder failed.
int run_paired(const std::vector<data_set> &sets, int rounds);
