// SPDX-License-Identifier: MIT
#include "posix_calls.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// Wraps the POSIX calls a daemon needs around running a shell command: sleeping, spawning and
// waiting, writing, ignoring signals and filling the standard descriptors. run_shell_command
// builds the child's environment and signal state with the local helpers, then blocks until the
// child ends. Ignored signals and open descriptors pass to a spawned program, which is why the
// signal reset and the descriptor filling matter to it.
extern char **environ;

void sleep_whole_seconds(std::uint32_t seconds) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(seconds);
    // The deadline is absolute, so an interruption does not lengthen the sleep: 10 seconds begun
    // at 100 and interrupted at 104 still end at 110. The call returns its error rather than
    // setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

namespace {

// What the daemon ignores (a broken pipe, a hang-up) must not be what its
// child ignores.
bool set_default_signals(posix_spawnattr_t *p_attributes) {
    sigset_t defaults;
    sigfillset(&defaults);
    // The disposition of these two cannot be changed.
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    // The two sets take effect only through the flags set last.
    return posix_spawnattr_setsigdefault(p_attributes, &defaults) == 0 &&
           posix_spawnattr_setsigmask(p_attributes, &unblocked) == 0 &&
           posix_spawnattr_setflags(p_attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) ==
               0;
}

bool is_replaced(const char *p_entry, const script_environment &environment) {
    for (const script_variable &variable : environment) {
        const std::size_t sz_name = std::strlen(variable.p_name);
        // The equals sign keeps a name from matching a longer one: "ID" agrees with the first two
        // characters of "IDLE=1", but the next is "L". The index is within the entry because the
        // whole name matched before it.
        if (std::strncmp(p_entry, variable.p_name, sz_name) == 0 && p_entry[sz_name] == '=') {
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
        p_storage->push_back(std::string(variable.p_name) + "=" + variable.value);
    }
    std::vector<char *> entries;
    // Pointers are taken only once the storage is complete, since a growing vector moves its
    // strings. The storage must then stay unchanged until the spawn is done.
    for (std::string &entry : *p_storage) {
        entries.push_back(entry.data());
    }
    entries.push_back(nullptr);
    return entries;
}

}  // namespace

void run_shell_command(const char *p_command, const script_environment &environment) {
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        return;
    }
    std::vector<std::string> storage;
    std::vector<char *> entries = child_environment(environment, &storage);
    pid_t child = -1;
    char shell_name[] = "sh";
    char option[] = "-c";
    char *arguments[] = {shell_name, option, const_cast<char *>(p_command), nullptr};
    // If the signals cannot be set up, no child is started. The attributes are released either
    // way.
    const bool spawned =
        set_default_signals(&attributes) &&
        posix_spawn(&child, "/bin/sh", nullptr, &attributes, arguments, entries.data()) == 0;
    posix_spawnattr_destroy(&attributes);
    if (!spawned) {
        return;
    }
    int status = 0;
    // Waiting also reaps the child, so no zombie is left; a signal to the caller only restarts the
    // wait.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

void write_all_bytes(int fd, const char *p_bytes, std::size_t sz_bytes) {
    while (sz_bytes > 0) {
        const ssize_t sz_written = write(fd, p_bytes, sz_bytes);
        if (sz_written < 0 && errno == EINTR) {
            continue;
        }
        // A zero result ends the loop as well, since repeating it might make no progress. After a
        // short write of 60 out of 100 bytes, the next one starts at byte 60 with 40 left.
        if (sz_written <= 0) {
            return;
        }
        p_bytes += sz_written;
        sz_bytes -= static_cast<std::size_t>(sz_written);
    }
}

// With SIGPIPE ignored, a write to a reader that went away fails with EPIPE, which write_all_bytes
// takes as its end.
void ignore_broken_pipe_and_hang_up() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

// open gives the lowest free descriptor, so with the lower ones open the
// closed one is the one it takes; the script inherits all three.
void open_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        const int null_fd = open("/dev/null", O_RDWR);
        // The numbers differ when a lower descriptor is still closed, as after a failed open; the
        // copy then goes to the intended place.
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}
