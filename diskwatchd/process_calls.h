// SPDX-License-Identifier: MIT
// The few process calls the daemon makes. The program has them over POSIX
// (process_posix.cpp); the policy's tests have them on the fake clock of
// their scripted host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One variable that the control script gets in its environment on top of
// the daemon's own, in place of any of the same name.
struct script_variable {
    std::string name;
    std::string value;
    friend bool operator==(const script_variable &, const script_variable &) = default;
};
using script_environment = std::vector<script_variable>;

// How long a script that ran over its time has after SIGTERM.
inline constexpr std::uint32_t script_kill_grace_seconds = 10;

enum class script_end : std::uint8_t {
    // `value` is its exit status.
    exited,
    // `value` is the signal's number.
    killed,
    // `value` is the errno of the failed start.
    not_started,
};

// What a script that ran over its time was sent before it ended.
enum class script_overrun : std::uint8_t { none, terminated, killed };

struct script_outcome {
    script_end end = script_end::exited;
    int value = 0;
    script_overrun overrun = script_overrun::none;
};

// Syslog's priorities, as the journal reads them from a line's "<N>".
enum class line_priority : std::uint8_t { error = 3, warning = 4, notice = 5, info = 6 };

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no socket or file opened later takes its place.
void process_open_standard_descriptors();
// Closes every descriptor above 2 that the starter left open, before the
// daemon opens any of its own.
void process_close_inherited_descriptors();
// Decides once whether standard error is the journal, whose lines then
// carry their priority.
void process_find_journal();
// Takes NOTIFY_SOCKET out of the environment, keeping it for the
// notifications: a notify-aware program that a script starts must not speak
// for the service. JOURNAL_STREAM stays, since the script's standard error
// is that same stream.
void process_keep_notify_socket();
// Tells the service manager named by NOTIFY_SOCKET at start "READY=1" or
// "STOPPING=1"; nothing when there was none.
void process_notify_service_manager(const char *p_state);
// 0 in the new process, its id in the starting one, negative on failure.
std::int32_t process_fork();
void process_setsid();
// A write to a standard stream whose reader went away must fail instead of
// ending the process, and a stray hang-up must not end it either.
void process_ignore_stray_signals();
// SIGTERM and SIGINT no longer end the process where they land: they are
// taken only while it sleeps or waits for events, and asked about after
// each run of the script, so that a stop never cuts a run short.
void process_hold_stop_signals();
// true once SIGTERM or SIGINT has been taken or is waiting to be.
bool process_stop_requested();
// Returns after the whole time has passed on the monotonic clock, however
// often other signals break into the wait: true; at once when SIGTERM or
// SIGINT comes: false.
bool process_sleep(std::uint32_t seconds);
// A run of the script that has started, or the errno of a start that
// failed.
struct script_child {
    std::int32_t pid = 0;
    int error = 0;
};

// Starts "/bin/sh -c <command>". The child starts with every signal at its
// default disposition and none blocked, whatever the daemon ignores or
// blocks, with the daemon's environment in which those variables replace
// any of the same name, with no descriptor above 2 and in a process group
// of its own.
script_child process_start_script(const std::string &command,
                                  const script_environment &environment);
// Returns once the started script has ended, and how it ended (a child that
// never started: not_started with its errno). With a timeout (seconds, 0
// for none) the group gets SIGTERM once the time is over and SIGKILL if
// anything of it is still there `kill_grace_seconds` later; the outcome
// says which was sent.
script_outcome process_wait_for_script(
    const script_child &child, std::uint32_t timeout_seconds,
    std::uint32_t kill_grace_seconds = script_kill_grace_seconds);
// Both in one.
script_outcome process_run_script(const std::string &command, const script_environment &environment,
                                  std::uint32_t timeout_seconds,
                                  std::uint32_t kill_grace_seconds = script_kill_grace_seconds);
// Why the script at that path may not be run by a careful daemon, as cron
// and sshd's StrictModes judge it: it must be a regular executable file
// owned by root or by this user, not writable by group or others, and so
// must every directory on its path and on the path it resolves to. Empty
// when it may.
std::string process_check_script(const std::string &script_path);
// The whole file, of at most `sz_limit` bytes: 0, or the errno that kept it
// from being read whole (EFBIG beyond the limit). A symbolic link is not
// followed, and nothing but a regular file is read (EINVAL), so that a FIFO
// or a device never holds the caller.
int process_read_file(const std::string &path, std::string *p_text,
                      std::size_t sz_limit = SIZE_MAX);

enum class state_read : std::uint8_t { whole, missing, refused };
// The daemon's own file, trusted no more than its script: it is read only
// when it is a regular file of at most `sz_limit` bytes, owned by root or
// by this user and not writable by group or others, in directories of
// which the same holds, none of them a symbolic link. missing when it or
// its directory is not there, as after a reboot; refused with the reason
// otherwise.
state_read process_read_state_file(const std::string &path, std::size_t sz_limit,
                                   std::string *p_text, std::string *p_reason);
// Puts the text in place of the file so that a crash leaves the old text
// or the new, never a mixture, as git writes a lock file: a new file beside
// the target, synced, renamed over it, and the directory synced. The new
// file is made afresh, whatever a crash or anyone else left under its name,
// so that nothing there can hold or redirect the write. The directory is
// made (mode 0755) when it is missing. Empty, or the step that failed and
// why; the file is then as it was.
std::string process_replace_file(const std::string &path, const std::string &text);
// One whole line in one write, with its priority's prefix when standard
// error is the journal; given up silently on an error such as a reader that
// went away.
void process_write_standard_error(line_priority priority, const char *p_bytes,
                                  std::size_t sz_bytes);
