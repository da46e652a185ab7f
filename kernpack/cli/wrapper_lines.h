// SPDX-License-Identifier: MIT
// What the operations print about the wrappers around a container: the
// progress line of each layer passed through, the error when a file holds
// no container to decode, and the texts of a file's fields.
#pragma once

#include <cstdint>
#include <string>

#include "wrappers.h"

// "0x<hex> (<decimal>)", as every size and offset is printed.
std::string hex_and_decimal(uint64_t value);

// The `sz` bytes at `p` as text: printable ASCII as it is, anything else
// (and the backslash) as \xNN.
std::string printable_bytes(const uint8_t *p, uint64_t sz);

// The architecture name of a universal slice, or "cpu type 0x…" when it has
// none.
std::string slice_arch(const universal_slice &slice);

// Finds the container in the `sz_file` bytes at `p_file` (the universal
// slice of `p_arch`, when given and the file has slices) and returns 1 with
// `*p_walk` filled in. Otherwise prints one error line on standard error
// and returns 0: for bytes that are no wrapper, the container header's
// errors (shorter than a header, a wrong signature or compression type);
// for a wrapper, what it holds instead (an encrypted or another payload, no
// slice of that architecture, no slice with a container) or where it is
// broken.
int find_container_or_report(const uint8_t *p_file, uint64_t sz_file, const char *p_arch,
                             wrapper_walk *p_walk);

// The error line of find_container_or_report for a walk that found no
// container.
void report_no_container(const uint8_t *p_file, uint64_t sz_file, const wrapper_walk &walk,
                         const char *p_arch);

// One progress line for each layer of a walk over `p_file` that found its
// container, outermost first: the layer's kind and where the next one, or
// the container, lies in the file. Slices are counted from 1 in every
// line kernpack prints.
void print_layer_lines(const uint8_t *p_file, const wrapper_walk &walk);

// The progress line of a universal file's slice `slice` (counted from 0).
void print_slice_line(const universal_fields &universal, uint32_t slice);
