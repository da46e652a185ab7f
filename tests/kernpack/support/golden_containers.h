// SPDX-License-Identifier: MIT
// The golden table of kernel files, for libkernpack's container calls and
// the Python module alike: each file (containers of both formats, bare and
// in every wrapper), the slice asked for, the status and warnings an
// unpack gives, and the image it produces. Built by hand with the tests'
// own builders, independent of the code under test.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct golden_case {
    std::string name;
    std::vector<uint8_t> file;
    std::string arch;            // empty: none asked for
    int status;                  // a kernpack_status
    uint32_t warnings;           // KERNPACK_WARNED_* bits, when status >= 0
    std::vector<uint8_t> image;  // when status >= 0
};

std::vector<golden_case> golden_cases();

inline void PrintTo(const golden_case &c, std::ostream *p_os) { *p_os << c.name; }

// The table as files in `dir` for another program: NAME.in (the file),
// NAME.out (the image, for status >= 0) and table.tsv, one line per case:
// name, arch ("-" for none), status, warnings, tab-separated. Returns 0
// when a file cannot be written.
int write_golden_table(const std::string &dir);
