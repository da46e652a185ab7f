// SPDX-License-Identifier: MIT
// The real daemon's process calls.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "journal_stream.h"
#include "posix_calls.h"
#include "process_calls.h"

namespace {

bool standard_error_is_journal = false;

}  // namespace

void process_open_standard_descriptors() { open_closed_standard_descriptors(); }

void process_close_inherited_descriptors() { close_descriptors_from(STDERR_FILENO + 1); }

void process_find_journal() {
    standard_error_is_journal = is_journal_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
}

void process_notify_service_manager(const char *p_state) { notify_service_manager(p_state); }

std::int32_t process_fork() { return static_cast<std::int32_t>(fork()); }

void process_setsid() { setsid(); }

void process_ignore_stray_signals() { ignore_broken_pipe_and_hang_up(); }

void process_hold_stop_signals() { hold_stop_signals(); }

bool process_stop_requested() { return stop_signal_came(); }

bool process_sleep(std::uint32_t seconds) { return sleep_whole_seconds(seconds); }

script_outcome process_run_script(const std::string &command, const script_environment &environment,
                                  std::uint32_t timeout_seconds) {
    return run_shell_command(command, environment, timeout_seconds, script_kill_grace_seconds);
}

std::string process_check_script(const std::string &script_path) {
    return script_refusal(script_path, static_cast<unsigned>(geteuid()));
}

int process_read_file(const std::string &path, std::string *p_text) {
    return read_whole_file(path, p_text);
}

std::string process_replace_file(const std::string &path, const std::string &text) {
    return replace_file_durably(path, text);
}

// One write, so that the prefix never parts from its line.
void process_write_standard_error(line_priority priority, const char *p_bytes,
                                  std::size_t sz_bytes) {
    if (!standard_error_is_journal) {
        write_all_bytes(STDERR_FILENO, p_bytes, sz_bytes);
        return;
    }
    const std::string line = journal_line(priority, p_bytes, sz_bytes);
    write_all_bytes(STDERR_FILENO, line.data(), line.size());
}
