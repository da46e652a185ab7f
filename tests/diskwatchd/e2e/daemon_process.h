// SPDX-License-Identifier: MIT
// Starting the real daemon and watching it from outside: its process, its
// output files and the calls of the recording control script.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct process_ids {
    pid_t pid;
    pid_t ppid;
    pid_t pgrp;
    pid_t session;
    char state;
};

// One line of the recording control script's log.
struct hook_call {
    std::string argument;
    double boot_seconds;
    std::uint64_t ignored_signals;
    std::uint64_t blocked_signals;
};

// What a start may add to the program's own name and our environment.
struct program_start {
    std::vector<std::string> arguments;
    // "NAME=value", in place of any variable of that name.
    std::vector<std::string> environment;
    // Descriptors of ours that the program gets at the same numbers.
    std::vector<int> kept_descriptors;
};

// Starts `path` with default signal dispositions, an empty signal mask, an
// empty pipe as standard input and the two files as standard output and
// error. Returns the pid, or -1.
pid_t start_program(const std::string &path, const std::string &out_path,
                    const std::string &err_path, const program_start &start = {});

// Waits for a child of ours to end and stores its wait status: 1. If it has
// not ended within `timeout_s`, kills and reaps it: 0.
int wait_for_status(pid_t pid, double timeout_s, int *p_status);

// A wait status in words ("exited with status 127", "ended by signal 9"),
// for a failure message beside what the program printed.
std::string describe_wait_status(int status);

// Live processes whose executable is the file at `exe_path`.
std::vector<pid_t> find_processes(const std::string &exe_path);

// SIGKILL to each of them: what a case leaves of the daemon it started.
void kill_processes(const std::string &exe_path);

int read_process_ids(pid_t pid, process_ids *p_ids);

// Whether the process sleeps in a wait on descriptors (poll, ppoll, select,
// epoll), as the daemon does between events once it has nothing left to do;
// false while it runs, sleeps otherwise, or cannot be looked at.
bool sleeps_on_descriptors(pid_t pid);

// Entries of /proc/<pid>/fd; -1 when the process cannot be looked at.
int count_open_descriptors(pid_t pid);

// Shuts down the one local datagram socket of the process, which under
// umockdev is its uevent monitor; the process keeps its descriptor. 1 when
// done, 0 when there is not exactly one such socket, -1 when this kernel
// does not let us reach another process's descriptors.
int hang_up_uevent_socket(pid_t pid);

// Live processes (zombies included) whose parent is `pid`.
std::vector<pid_t> child_processes(pid_t pid);

std::string read_text_file(const std::string &path);

// The complete lines of the script's log; a line still being written is left out.
std::vector<hook_call> read_hook_calls(const std::string &log_path);

// Polls `condition` until it holds (1) or `timeout_s` has passed (0).
int wait_until(const std::function<bool()> &condition, double timeout_s);

// The clock of /proc/uptime, which the recording script reads.
double boot_seconds_now();

// A build under a home of mode 0700 is out of an unprivileged user's reach:
// copies `path` into `dir` (made open to all if missing) and returns the
// copy, once `uid` may execute it. Empty, with the reason in `*p_why_not`,
// when the copy fails or a directory above `dir` is closed to that user.
std::string copy_within_reach_of(uid_t uid, const std::string &path, const std::string &dir,
                                 std::string *p_why_not);

// Whether /usr/bin is the private overlay that run_in_namespace.sh mounts:
// only then may a test write the control script there, never into the
// machine's own /usr/bin.
bool usr_bin_is_the_private_overlay();
