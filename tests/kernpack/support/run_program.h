// SPDX-License-Identifier: MIT
// Runs a program as a user would and captures what it says.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct program_result {
    // The exit status, or 128 + signal number when a signal ended it.
    int status = -1;
    bool signalled = false;
    std::string out;
    std::string err;
};

struct run_options {
    // Working directory; the current one when empty.
    std::string cwd;
    // RLIMIT_AS for the program in bytes, 0 for none. Under an emulator it
    // is put on the emulator, which holds the program.
    uint64_t address_space_limit = 0;
    // Run as the unprivileged user and group 65534 ("nobody"), with no
    // supplementary groups; only a root caller can. `exe` must be within that
    // user's reach (program_copy_for_nobody). When the switch or the start
    // fails the status is 127 and standard error says why.
    bool as_nobody = false;
    // "NAME=value" entries added to the program's environment (a library to
    // preload and its settings); under an emulator they are handed to it for
    // the program.
    std::vector<std::string> environment;
    // Descriptors the program gets besides the standard three, as pairs of
    // (its number in the program, a descriptor of the caller), the way a
    // shell hands over a redirection or a process substitution.
    std::vector<std::pair<int, int>> descriptors;
    // Descriptors the program starts without, standard ones included, as a
    // shell's `>&-` leaves them.
    std::vector<int> closed;
};

// True in a build for another machine, whose programs run_program starts
// under an emulator (qemu-user). The emulator's own mappings then share any
// address-space limit with the program, so a limit cannot be set to let one
// allocation of the program through and fail the next.
bool program_runs_emulated();

// Executes `exe` with the argument vector `argv` (argv[0] included, so the
// name the program sees can differ from its path), with an empty standard
// input. The program starts with every signal at its default action and none
// blocked, as from an interactive shell, whatever the test runner left
// ignored (a non-interactive shell's background job ignores SIGINT and
// SIGQUIT) or blocked.
program_result run_program(const std::string &exe, const std::vector<std::string> &argv,
                           const run_options &options = {});

// A copy of `exe` that uid 65534 may execute, in a directory of its own: a
// build under a home of mode 0700 is out of that user's reach. Made once per
// `exe` and test program, and removed at its end. Empty, with the reason in
// `*p_why_not`, where the caller is not root, the switch to uid 65534 is
// refused, or the copy is out of its reach as well (a TMPDIR it cannot enter).
std::string program_copy_for_nobody(const std::string &exe, std::string *p_why_not);
