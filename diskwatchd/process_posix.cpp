// SPDX-License-Identifier: MIT
// The daemon's process calls over POSIX; its files are in process_files.cpp.
#include "process_calls.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "child_wait.h"
#include "descriptor_io.h"
#include "journal_stream.h"

extern char **environ;

namespace {

volatile std::sig_atomic_t stop_signal = 0;

bool standard_error_is_journal = false;

constexpr char notify_socket_variable[] = "NOTIFY_SOCKET";
// The service manager's socket, taken out of the environment at start.
std::string notify_socket;

void note_stop_signal(int number) { stop_signal = number; }

// Without SA_RESTART or any other flag.
void set_disposition(int number, void (*p_handler)(int)) {
    struct sigaction action {};
    action.sa_handler = p_handler;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
}

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

timespec monotonic_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Zero once the deadline has passed.
timespec time_left(const timespec &deadline) {
    const timespec now = monotonic_now();
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000L;
        --left.tv_sec;
    }
    return left.tv_sec < 0 ? timespec{} : left;
}

}  // namespace

// sigtimedwait takes a held stop signal the moment it comes, so none can
// slip in between a look at the flag and the wait; its time-out is the end
// of the wait, and only another signal's interruption waits again for what
// is left.
bool process_sleep(std::uint32_t seconds) {
    timespec deadline = monotonic_now();
    deadline.tv_sec += static_cast<time_t>(seconds);
    const sigset_t signals = stop_signals();
    for (;;) {
        if (stop_signal != 0) {
            return false;
        }
        const timespec left = time_left(deadline);
        if (left.tv_sec == 0 && left.tv_nsec == 0) {
            return true;
        }
        const int taken = sigtimedwait(&signals, nullptr, &left);
        if (taken > 0) {
            stop_signal = taken;
        } else if (errno == EAGAIN) {
            return true;
        }
    }
}

// No SA_RESTART: a wait that a stop signal breaks into returns, so that the
// caller can look at the flag.
void process_hold_stop_signals() {
    set_disposition(SIGTERM, note_stop_signal);
    set_disposition(SIGINT, note_stop_signal);
    const sigset_t signals = stop_signals();
    sigprocmask(SIG_BLOCK, &signals, nullptr);
}

bool process_stop_requested() {
    if (stop_signal != 0) {
        return true;
    }
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 &&
        (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1)) {
        const sigset_t signals = stop_signals();
        const timespec none{};
        const int taken = sigtimedwait(&signals, nullptr, &none);
        stop_signal = taken > 0 ? taken : SIGTERM;
    }
    return stop_signal != 0;
}

namespace {

// What the daemon ignores (a broken pipe, a hang-up) must not be what its
// child ignores. A group of its own lets a timeout end whatever the script
// started, and keeps a terminal's Ctrl-C for the daemon.
bool set_child_attributes(posix_spawnattr_t *p_attributes) {
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    return posix_spawnattr_setsigdefault(p_attributes, &defaults) == 0 &&
           posix_spawnattr_setsigmask(p_attributes, &unblocked) == 0 &&
           posix_spawnattr_setpgroup(p_attributes, 0) == 0 &&
           posix_spawnattr_setflags(p_attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                      POSIX_SPAWN_SETPGROUP) == 0;
}

bool is_replaced(const char *p_entry, const script_environment &environment) {
    for (const script_variable &variable : environment) {
        const std::size_t sz_name = variable.name.size();
        if (std::strncmp(p_entry, variable.name.c_str(), sz_name) == 0 && p_entry[sz_name] == '=') {
            return true;
        }
    }
    return false;
}

// The entries live in `p_storage`; the result points into it and ends with
// a null.
std::vector<char *> child_environment(const script_environment &environment,
                                      std::vector<std::string> *p_storage) {
    for (char **pp_entry = environ; pp_entry != nullptr && *pp_entry != nullptr; ++pp_entry) {
        if (!is_replaced(*pp_entry, environment)) {
            p_storage->emplace_back(*pp_entry);
        }
    }
    for (const script_variable &variable : environment) {
        p_storage->push_back(variable.name + "=" + variable.value);
    }
    std::vector<char *> entries;
    for (std::string &entry : *p_storage) {
        entries.push_back(entry.data());
    }
    entries.push_back(nullptr);
    return entries;
}

}  // namespace

script_child process_start_script(const std::string &command,
                                  const script_environment &environment) {
    posix_spawnattr_t attributes;
    const int initialised = posix_spawnattr_init(&attributes);
    if (initialised != 0) {
        return {0, initialised};
    }
    posix_spawn_file_actions_t actions;
    const int actions_initialised = posix_spawn_file_actions_init(&actions);
    if (actions_initialised != 0) {
        posix_spawnattr_destroy(&attributes);
        return {0, actions_initialised};
    }
    std::vector<std::string> storage;
    std::vector<char *> entries = child_environment(environment, &storage);
    pid_t child = -1;
    char shell_name[] = "sh";
    char option[] = "-c";
    std::string command_text = command;
    char *arguments[] = {shell_name, option, command_text.data(), nullptr};
    // Nothing the daemon holds open, nor anything its starter left, is
    // the script's business.
    int spawn_error = set_child_attributes(&attributes) && posix_spawn_file_actions_addclosefrom_np(
                                                               &actions, STDERR_FILENO + 1) == 0
                          ? 0
                          : EINVAL;
    if (spawn_error == 0) {
        spawn_error =
            posix_spawn(&child, "/bin/sh", &actions, &attributes, arguments, entries.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawn_error != 0) {
        return {0, spawn_error};
    }
    return {static_cast<std::int32_t>(child), 0};
}

script_outcome process_wait_for_script(const script_child &child, std::uint32_t timeout_seconds,
                                       std::uint32_t kill_grace_seconds) {
    if (child.error != 0) {
        return {script_end::not_started, child.error};
    }
    int status = 0;
    const script_overrun overrun =
        wait_for_child(static_cast<pid_t>(child.pid), timeout_seconds, kill_grace_seconds, &status);
    if (WIFSIGNALED(status)) {
        return {script_end::killed, WTERMSIG(status), overrun};
    }
    return {script_end::exited, WEXITSTATUS(status), overrun};
}

script_outcome process_run_script(const std::string &command, const script_environment &environment,
                                  std::uint32_t timeout_seconds, std::uint32_t kill_grace_seconds) {
    return process_wait_for_script(process_start_script(command, environment), timeout_seconds,
                                   kill_grace_seconds);
}

void process_ignore_stray_signals() {
    set_disposition(SIGPIPE, SIG_IGN);
    set_disposition(SIGHUP, SIG_IGN);
}

// open gives the lowest free descriptor, so with the lower ones open the
// closed one is the one it takes; the script inherits all three.
void process_open_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

void process_close_inherited_descriptors() {
    if (close_range(static_cast<unsigned>(STDERR_FILENO + 1), ~0u, 0) == 0) {
        return;
    }
    const long highest = sysconf(_SC_OPEN_MAX);
    for (long fd = STDERR_FILENO + 1; fd < highest; ++fd) {
        close(static_cast<int>(fd));
    }
}

void process_find_journal() {
    standard_error_is_journal = is_journal_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
}

// sd_notify reads the socket from the environment, and with its first
// argument set takes it out again: the value is there only for the call.
void process_keep_notify_socket() {
    const char *p_socket = std::getenv(notify_socket_variable);
    if (p_socket != nullptr) {
        notify_socket = p_socket;
        unsetenv(notify_socket_variable);
    }
}

void process_notify_service_manager(const char *p_state) {
    if (notify_socket.empty()) {
        return;
    }
    setenv(notify_socket_variable, notify_socket.c_str(), 1);
    sd_notify(1, p_state);
}

std::int32_t process_fork() { return static_cast<std::int32_t>(fork()); }

void process_setsid() { setsid(); }

// A line that cannot be written is dropped: the daemon goes on without it.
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
