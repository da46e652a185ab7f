// SPDX-License-Identifier: MIT
// The real daemon's process calls.
#include <unistd.h>

#include "posix_calls.h"
#include "process_calls.h"

void process_open_standard_descriptors() { open_closed_standard_descriptors(); }

std::int32_t process_fork() { return static_cast<std::int32_t>(fork()); }

void process_setsid() { setsid(); }

void process_ignore_stray_signals() { ignore_broken_pipe_and_hang_up(); }

void process_sleep(std::uint32_t seconds) { sleep_whole_seconds(seconds); }

void process_run_script(const char *p_command, const script_environment &environment) {
    run_shell_command(p_command, environment);
}

void process_write_standard_error(const char *p_bytes, std::size_t sz_bytes) {
    write_all_bytes(STDERR_FILENO, p_bytes, sz_bytes);
}
