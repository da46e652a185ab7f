// SPDX-License-Identifier: MIT
// Heap buffers for a whole image or container.
#pragma once

#include <cstddef>
#include <cstdint>

// A buffer of `sz` bytes (at least one) from malloc, to be released with
// free(), or null when it cannot be had. Where the kernel gives huge pages
// only on request, the buffer's whole 2 MiB pages are asked for them: an
// image or a container is written once front to back, and in 4 KiB pages
// that is a page fault for every 4 KiB, which on a 32 MiB image costs about
// as much as reading the file.
uint8_t *allocate_large_buffer(size_t sz);
