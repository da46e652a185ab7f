// SPDX-License-Identifier: MIT
// The program's command line, read into what it asks for. Nothing here
// prints; the driver reports.
#pragma once

#include <cstdint>

enum class run_mode { decode, encode, test, list };

// What a command line asks for: a run of one mode, the help or the version,
// or nothing usable (the usage line).
enum class request { run, help, version, usage };

struct command_line {
    request what = request::usage;
    run_mode mode = run_mode::decode;
    // Encoder threads; 0 until a count is given, then at least 1.
    uint32_t threads = 0;
    const char *in_fname = nullptr;
    const char *out_fname = nullptr;  // null for -t and -l
};

// Options come only before the file names, up to the first argument that
// does not begin with '-' (an empty one included); the last mode option
// wins, -h, --help and --version answer at once, and any other argument
// that begins with '-' is skipped. The thread count is --threads=N,
// --threads N, -T N or -TN; 0 means every CPU the process may use, and a
// value that is not a decimal count is a bad command line. Decode and
// encode take two names, test and list one.
command_line read_command_line(int argc, char **argv);
