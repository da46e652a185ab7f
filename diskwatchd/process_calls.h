// SPDX-License-Identifier: MIT
// The few process calls the daemon makes. The program has them over POSIX
// (process_posix.cpp); the tests have them on the scripted bus's fake clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One variable that the control script gets in its environment on top of
// the daemon's own, in place of any of the same name.
struct script_variable {
    const char *p_name;
    std::string value;
};
using script_environment = std::vector<script_variable>;

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no socket or file opened later takes its place.
void process_open_standard_descriptors();
// 0 in the new process, its id in the starting one, negative on failure.
std::int32_t process_fork();
void process_setsid();
// A write to a standard stream whose reader went away must fail instead of
// ending the process, and a stray hang-up must not end it either.
void process_ignore_stray_signals();
// Returns after the whole time has passed, signals or not.
void process_sleep(std::uint32_t seconds);
// Runs "/bin/sh -c <command>" with the daemon's environment and those
// variables, and returns once it has ended. Its status is not read.
void process_run_script(const char *p_command, const script_environment &environment);
void process_write_standard_error(const char *p_bytes, std::size_t sz_bytes);
