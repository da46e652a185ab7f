// SPDX-License-Identifier: MIT
// The texts the kernpack program prints, built the way it builds them, and a
// way to run the built program, for tests that check its output exactly.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "run_program.h"

extern const std::string kernpack_bin;

// Printed before anything else on every run.
extern const std::string banner;

// What a bad command line gets, with the program's name as invoked.
std::string usage_line(const std::string &argv0);

std::string loaded(const std::string &path, size_t size);
// The progress of a decode: payload read, bytes produced.
std::string decompressing(size_t payload_size, size_t image_size);
// The two parts of an encode's progress line, which a refusal cuts after the
// first.
std::string compressing(size_t image_size);
std::string compressed(size_t payload_size);
std::string wrote(const std::string &path, size_t size);
// "0x<hex> (<decimal>)", as the wrappers' lines and the listing show sizes
// and offsets.
std::string hex_dec(uint64_t value);

// What a test of a container whose header does not match its payload warns.
std::string compressed_size_warning(uint32_t actual, uint32_t header);
std::string decompressed_size_warning(uint32_t actual, uint32_t header);
std::string checksum_warning(uint32_t actual, uint32_t header);

// Runs the built program with `args` after its own path as argv[0]; as uid
// 65534, from a copy within that user's reach.
program_result run(const std::vector<std::string> &args, const run_options &options = {});

// Whether run() can start the program as uid 65534 here; if not, why, for
// GTEST_SKIP.
bool runs_as_nobody(std::string *p_why_not);

// Multi-megabyte outputs are compared without printing them: on a mismatch
// only the lengths and the first differing offset are shown.
::testing::AssertionResult same_bytes(const std::vector<uint8_t> &actual,
                                      const std::vector<uint8_t> &expected);
