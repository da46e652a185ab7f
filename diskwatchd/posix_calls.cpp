#include "posix_calls.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

void sleep_whole_seconds(std::uint32_t seconds) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(seconds);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

namespace {

// What the daemon ignores (a broken pipe) must not be what its child ignores.
bool set_default_signals(posix_spawnattr_t *p_attributes) {
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    return posix_spawnattr_setsigdefault(p_attributes, &defaults) == 0 &&
           posix_spawnattr_setsigmask(p_attributes, &unblocked) == 0 &&
           posix_spawnattr_setflags(p_attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) ==
               0;
}

}  // namespace

void run_shell_command(const char *p_command) {
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return;
    pid_t child = -1;
    char shell_name[] = "sh";
    char option[] = "-c";
    char *arguments[] = {shell_name, option, const_cast<char *>(p_command), nullptr};
    const bool spawned =
        set_default_signals(&attributes) &&
        posix_spawn(&child, "/bin/sh", nullptr, &attributes, arguments, environ) == 0;
    posix_spawnattr_destroy(&attributes);
    if (!spawned)
        return;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

void write_all_bytes(int fd, const char *p_bytes, std::size_t sz_bytes) {
    while (sz_bytes > 0) {
        const ssize_t sz_written = write(fd, p_bytes, sz_bytes);
        if (sz_written < 0 && errno == EINTR)
            continue;
        if (sz_written <= 0)
            return;
        p_bytes += sz_written;
        sz_bytes -= static_cast<std::size_t>(sz_written);
    }
}

void ignore_broken_pipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}
