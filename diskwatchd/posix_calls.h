// SPDX-License-Identifier: MIT
// The process calls of the real daemon, over POSIX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "process_calls.h"

// Sleeps until the whole time has passed on the monotonic clock, however
// often another signal interrupts the wait: true. A SIGTERM or SIGINT held
// by hold_stop_signals ends it at once: false.
bool sleep_whole_seconds(std::uint32_t seconds);

// SIGTERM and SIGINT blocked, and noted when they are taken.
void hold_stop_signals();
// true once SIGTERM or SIGINT has been taken or is waiting to be.
bool stop_signal_came();

// Runs "/bin/sh -c <command>" and waits for it. The child starts with every
// signal at its default disposition and none blocked, whatever the caller
// ignores or blocks, with the caller's environment in which the given
// variables replace any of the same name, with no descriptor above 2 and
// in a process group of its own. How it ended, or the errno of a start
// that failed. With a timeout (seconds, 0 for none) the group gets SIGTERM
// once the time is over and SIGKILL if anything of it is still there
// `kill_grace_seconds` later; the outcome says which was sent.
script_outcome run_shell_command(const std::string &command, const script_environment &environment,
                                 std::uint32_t timeout_seconds = 0,
                                 std::uint32_t kill_grace_seconds = 0);

// Why the file may not be run as root by a careful daemon, as cron and
// sshd's StrictModes judge it: it must be a regular executable file owned
// by root or by `uid`, not writable by group or others, and so must every
// directory on its path and on the path it resolves to. Empty when fine.
std::string script_refusal(const std::string &path, unsigned uid);

// Closes every descriptor from `lowest` up.
void close_descriptors_from(int lowest);

// Sends the state to the service manager named by NOTIFY_SOCKET; nothing
// when there is none.
void notify_service_manager(const char *p_state);

// Writes all the bytes to the descriptor, giving up silently on an error
// such as a reader that went away.
void write_all_bytes(int fd, const char *p_bytes, std::size_t sz_bytes);

void ignore_broken_pipe_and_hang_up();

// 0, or the errno that kept the file from being read whole. A symbolic
// link is not followed.
int read_whole_file(const std::string &path, std::string *p_text);

// As git writes a lock file: the text into a new file beside the target,
// synced, renamed over it, and the directory synced. The directory is made
// (mode 0755) when it is missing. Empty, or the step that failed and why;
// the target is then as it was.
std::string replace_file_durably(const std::string &path, const std::string &text);

void open_closed_standard_descriptors();
