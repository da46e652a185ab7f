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

enum class script_end : std::uint8_t {
    // `value` is its exit status.
    exited,
    // `value` is the signal's number.
    killed,
    // `value` is the errno of the failed start.
    not_started,
};

struct script_outcome {
    script_end end = script_end::exited;
    int value = 0;
};

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no socket or file opened later takes its place.
void process_open_standard_descriptors();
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
// Runs "/bin/sh -c <command>" and returns once it has ended. The child
// starts with every signal at its default disposition and none blocked,
// whatever the daemon ignores or blocks, and with the daemon's environment
// in which those variables replace any of the same name. How it ended, or
// the errno of a start that failed.
script_outcome process_run_script(const std::string &command,
                                  const script_environment &environment);
// Why the script at that path may not be run by a careful daemon, as cron
// and sshd's StrictModes judge it: it must be a regular executable file
// owned by root or by this user, not writable by group or others, and so
// must every directory on its path and on the path it resolves to. Empty
// when it may.
std::string process_check_script(const std::string &script_path);
// The whole file: 0, or the errno that kept it from being read whole. A
// symbolic link is not followed.
int process_read_file(const std::string &path, std::string *p_text);
// Puts the text in place of the file so that a crash leaves the old text
// or the new, never a mixture, as git writes a lock file: a new file beside
// the target, synced, renamed over it, and the directory synced. The
// directory is made (mode 0755) when it is missing. Empty, or the step that
// failed and why; the file is then as it was.
std::string process_replace_file(const std::string &path, const std::string &text);
// All the bytes, given up silently on an error such as a reader that went
// away.
void process_write_standard_error(const char *p_bytes, std::size_t sz_bytes);
