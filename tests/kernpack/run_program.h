// Runs a program as a user would and captures what it says.
#pragma once

#include <string>
#include <vector>

struct program_result {
    // The exit status, or 128 + signal number when a signal ended it.
    int status = -1;
    bool signalled = false;
    std::string out;
    std::string err;
};

// Executes `exe` with the argument vector `argv` (argv[0] included, so the
// name the program sees can differ from its path) in directory `cwd` (the
// current one when empty), with an empty standard input.
program_result run_program(const std::string &exe, const std::vector<std::string> &argv,
                           const std::string &cwd = "");
