// SPDX-License-Identifier: MIT
// The two paths of local_adler32, callable apart so that tests and the
// benchmark reach each of them on any host. Not for the program's own use.
#pragma once

#include <cstdint>

inline namespace kernpack {

uint32_t adler32_portable(const uint8_t *buffer, uint32_t length);
// 1 where the processor runs the vector path (AVX2 on x86), 0 elsewhere.
int adler32_vector_available();
// The vector path where it is available, the portable path elsewhere.
uint32_t adler32_vector(const uint8_t *buffer, uint32_t length);

}  // namespace kernpack
