// SPDX-License-Identifier: MIT
// The Adler-32 checksum that the container carries for its image.
#pragma once

#include <cstdint>

// Adler-32 (RFC 1950: initial value 1, modulus 65521) of the `length` bytes
// at `buffer`. A length of 0 reads nothing and yields 1. Takes the vector
// path where the processor has it, the portable one elsewhere; both give
// the same result. Reads nothing past buffer + length.
uint32_t local_adler32(const uint8_t *buffer, uint32_t length);
