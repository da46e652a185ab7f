// SPDX-License-Identifier: MIT
// The program's command line, read into what it asks for. Nothing here
// prints; the driver reports.
#pragma once

#include <cstdint>

enum class run_mode { decode, encode, test, list };

// What a command line asks for: a run of one mode, the help or the version,
// or nothing usable (the usage line).
enum class request { run, help, version, usage };

// The payload an encode writes: the default is LZSS, or what the --like
// file holds when one is given.
enum class payload_format { unset, lzss, lzvn };

// A file name that stands for standard input (as the input) or standard
// output (as the output).
constexpr char standard_stream_name[] = "-";

struct command_line {
    request what = request::usage;
    run_mode mode = run_mode::decode;
    // Encoder threads; 0 for every CPU the process may use, also when no
    // count is given.
    uint32_t threads = 0;
    payload_format format = payload_format::unset;
    const char *like_fname = nullptr;  // --like: the file whose shape an encode takes
    const char *arch = nullptr;        // --arch: the universal slice to take
    const char *in_fname = nullptr;
    const char *out_fname = nullptr;  // null for -t and -l
};

// Whether a name given on the command line stands for a standard stream.
bool is_standard_stream(const char *p_fname);

// Options come only before the file names, up to the first argument that
// does not begin with '-' (an empty one included); the last mode option
// wins, -h, --help and --version answer at once, and any other argument
// that begins with '-' is skipped. A lone "-" is a name where the arguments
// from it to the end are exactly the names the mode takes, and is skipped
// elsewhere, as before it named anything. The thread count is --threads=N,
// --threads N, -T N or -TN; 0 means every CPU the process may use, and a
// value that is not a decimal count is a bad command line. --format=F
// (lzss or lzvn), --like=FILE and --arch=NAME (an architecture name of a
// universal file) also take their value as the next argument; a value that
// is not one of those, or an empty one, is a bad command line, and so is
// "-" as both the input and the --like file. Decode and encode take two
// names, test and list one.
command_line read_command_line(int argc, char **argv);
