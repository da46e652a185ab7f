// SPDX-License-Identifier: MIT
// What the operations print about the wrappers around a container: the
// progress line of each layer passed through, the error when a file holds
// no container to decode, and the texts of a file's fields.
#pragma once

#include <cstdint>
#include <string>

#include "kernpack.h"

// "0x<hex> (<decimal>)", as every size and offset is printed.
std::string hex_and_decimal(uint64_t value);

// The `sz` bytes at `p` as text: printable ASCII as it is, anything else
// (and the backslash) as \xNN.
std::string printable_bytes(const uint8_t *p, uint64_t sz);

// The architecture name of a universal slice, or "cpu type 0x…" when it has
// none.
std::string slice_arch(const kernpack_slice &slice);

// The one error line on standard error for an inspection of the `sz_file`
// bytes of a file that found no container to decode (`status` is
// kernpack_inspect's, with the slice of `p_arch`): for bytes that are no
// wrapper, or a container too short for its header, the header's errors
// (shorter than a header, a wrong signature or compression type); for a
// wrapper, what it holds instead (an encrypted or another payload, no slice
// of that architecture, no slice with a container) or where it is broken.
void report_no_container(uint64_t sz_file, kernpack_status status, const kernpack_info &info,
                         const char *p_arch);

// One progress line for each layer of an inspection that found its
// container, outermost first: the layer's kind and where the next one, or
// the container, lies in the file. Slices are counted from 1 in every
// line kernpack prints.
void print_layer_lines(const uint8_t *p_file, const kernpack_info &info);

// The progress line of a universal file's slice `slice` (counted from 0).
void print_slice_line(const kernpack_universal &universal, uint32_t slice);

// The header's errors for the `sz` bytes of a container, which are too
// short for its header or do not begin as one.
void report_header(uint64_t sz);
