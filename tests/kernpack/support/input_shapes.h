// SPDX-License-Identifier: MIT
// Generated inputs that both the sequential and the parallel encoder tests
// compare with the reference coder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

using bytes = std::vector<uint8_t>;

// Each shape appends `n` bytes drawn from `rng`.
using generator = void (*)(bytes &out, size_t n, std::mt19937 &rng);

void random_bytes(bytes &out, size_t n, std::mt19937 &rng);
// 0, 1, 2, ... as 4-byte big-endian values, starting anywhere: every new
// string is greater than the ones before, so the trees become long right
// chains and a descent walks all of them; a cold worker's chains are the
// true ones at once.
void counters_be32(bytes &out, size_t n, std::mt19937 &rng);
// Four symbols: matches that end at every one of the 17 compared bytes,
// both inside and beyond the first eight, and many equally long matches
// among which only the trees' exact shapes decide.
void four_symbols(bytes &out, size_t n, std::mt19937 &rng);
// Zeros and spaces, the two bytes of the starting window, so the zero copy
// entries and the zero lookahead take part in the ties.
void zeros_and_spaces(bytes &out, size_t n, std::mt19937 &rng);
