// SPDX-License-Identifier: MIT
// The process calls of the real daemon, over POSIX.
#pragma once

#include <cstddef>
#include <cstdint>

#include "process_calls.h"

// Sleeps until the whole time has passed on the monotonic clock, however
// often a signal interrupts the wait.
void sleep_whole_seconds(std::uint32_t seconds);

// Runs "/bin/sh -c <command>" and waits for it. The child starts with every
// signal at its default disposition and none blocked, whatever the caller
// ignores or blocks, and with the caller's environment in which the given
// variables replace any of the same name. Its exit status is not read.
void run_shell_command(const char *p_command, const script_environment &environment);

// Writes all the bytes to the descriptor, giving up silently on an error
// such as a reader that went away.
void write_all_bytes(int fd, const char *p_bytes, std::size_t sz_bytes);

void ignore_broken_pipe_and_hang_up();

void open_closed_standard_descriptors();
