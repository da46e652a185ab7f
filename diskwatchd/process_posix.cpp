// The daemon's process calls over POSIX.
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
#include "journal_stream.h"

extern char **environ;

namespace {

volatile std::sig_atomic_t stop_signal = 0;

bool standard_error_is_journal = false;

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

// false on an error such as a reader that went away.
bool write_all_bytes(int fd, const char *p_bytes, std::size_t sz_bytes) {
    while (sz_bytes > 0) {
        const ssize_t sz_written = write(fd, p_bytes, sz_bytes);
        if (sz_written < 0 && errno == EINTR) {
            continue;
        }
        if (sz_written <= 0) {
            return false;
        }
        p_bytes += sz_written;
        sz_bytes -= static_cast<std::size_t>(sz_written);
    }
    return true;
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

script_outcome process_run_script(const std::string &command, const script_environment &environment,
                                  std::uint32_t timeout_seconds, std::uint32_t kill_grace_seconds) {
    posix_spawnattr_t attributes;
    const int initialised = posix_spawnattr_init(&attributes);
    if (initialised != 0) {
        return {script_end::not_started, initialised};
    }
    posix_spawn_file_actions_t actions;
    const int actions_initialised = posix_spawn_file_actions_init(&actions);
    if (actions_initialised != 0) {
        posix_spawnattr_destroy(&attributes);
        return {script_end::not_started, actions_initialised};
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
        return {script_end::not_started, spawn_error};
    }
    int status = 0;
    const script_overrun overrun =
        wait_for_child(child, timeout_seconds, kill_grace_seconds, &status);
    if (WIFSIGNALED(status)) {
        return {script_end::killed, WTERMSIG(status), overrun};
    }
    return {script_end::exited, WEXITSTATUS(status), overrun};
}

namespace {

// Writable by group or others is refused even with the sticky bit: in such
// a directory another user may still place a file of their own.
std::string judged(const std::string &path, const struct stat &status, unsigned uid,
                   const char *p_kind) {
    if (status.st_uid != 0 && status.st_uid != uid) {
        return std::string(p_kind) + path + " is owned by uid " + std::to_string(status.st_uid);
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::string(p_kind) + path + " is writable by group or others";
    }
    return {};
}

std::string directories_refusal(const std::string &path, unsigned uid) {
    std::string directory = path;
    while (directory.size() > 1) {
        const std::size_t slash = directory.rfind('/');
        directory = slash == 0 || slash == std::string::npos ? "/" : directory.substr(0, slash);
        struct stat status {};
        if (stat(directory.c_str(), &status) != 0) {
            return "directory " + directory + ": " + std::strerror(errno);
        }
        const std::string refusal = judged(directory, status, uid, "directory ");
        if (!refusal.empty()) {
            return refusal;
        }
    }
    return {};
}

}  // namespace

std::string process_check_script(const std::string &path) {
    const auto uid = static_cast<unsigned>(geteuid());
    if (path.empty() || path[0] != '/') {
        return "the path is not absolute";
    }
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return std::strerror(errno);
    }
    struct stat status {};
    if (stat(resolved, &status) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return "it is not a regular file";
    }
    if (access(resolved, X_OK) != 0) {
        return "it is not executable";
    }
    std::string refusal = judged(resolved, status, uid, "");
    if (refusal.empty()) {
        refusal = directories_refusal(path, uid);
    }
    if (refusal.empty()) {
        refusal = directories_refusal(resolved, uid);
    }
    return refusal;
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

namespace {

struct owned_fd {
    int fd = -1;
    explicit owned_fd(int value) : fd(value) {}
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;
    ~owned_fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

std::string directory_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string failed_step(const char *p_step, int error) {
    return std::string(p_step) + ": " + std::strerror(error);
}

}  // namespace

int process_read_file(const std::string &path, std::string *p_text) {
    p_text->clear();
    const owned_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.fd < 0) {
        return errno;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t sz_read = read(file.fd, buffer, sizeof buffer);
        if (sz_read < 0 && errno == EINTR) {
            continue;
        }
        if (sz_read < 0) {
            return errno;
        }
        if (sz_read == 0) {
            return 0;
        }
        p_text->append(buffer, static_cast<std::size_t>(sz_read));
    }
}

// The new file has a fixed name of its own, truncated if a crash left it
// behind, since only one daemon writes there.
std::string process_replace_file(const std::string &path, const std::string &text) {
    const std::string directory = directory_of(path);
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        return failed_step("cannot make its directory", errno);
    }
    const std::string new_path = path + ".new";
    {
        const owned_fd file(
            open(new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (file.fd < 0) {
            return failed_step("cannot create the new file", errno);
        }
        if (!write_all_bytes(file.fd, text.data(), text.size()) || fsync(file.fd) != 0) {
            const int error = errno;
            unlink(new_path.c_str());
            return failed_step("cannot write the new file", error);
        }
    }
    if (rename(new_path.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(new_path.c_str());
        return failed_step("cannot rename the new file over the old", error);
    }
    const owned_fd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0 || fsync(dir.fd) != 0) {
        return failed_step("cannot sync its directory", errno);
    }
    return {};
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

void process_notify_service_manager(const char *p_state) { sd_notify(0, p_state); }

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
