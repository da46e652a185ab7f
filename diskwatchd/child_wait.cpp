// SPDX-License-Identifier: MIT
#include "child_wait.h"

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::int64_t monotonic_milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A process descriptor becomes readable when its process has ended, reaped
// or not, so the wait needs no signal handler and no polling.
bool ends_within(int pidfd, std::uint32_t seconds) {
    const std::int64_t deadline = monotonic_milliseconds() + std::int64_t{seconds} * 1000;
    for (;;) {
        const std::int64_t left = deadline - monotonic_milliseconds();
        if (left <= 0) {
            return false;
        }
        pollfd entry{pidfd, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// State and process group from /proc/<pid>/stat; the command name before
// them may hold spaces and parentheses.
bool is_live_member(const char *p_pid, pid_t group) {
    std::ifstream stat_file(std::string("/proc/") + p_pid + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
        return false;
    }
    std::istringstream fields(stat.substr(name_end + 1));
    char state = 0;
    pid_t parent = 0;
    pid_t member_group = 0;
    return (fields >> state >> parent >> member_group) && member_group == group && state != 'Z';
}

bool has_live_member(pid_t group) {
    DIR *p_proc = opendir("/proc");
    if (p_proc == nullptr) {
        return true;
    }
    bool found = false;
    while (const dirent *p_entry = readdir(p_proc)) {
        if (p_entry->d_name[0] >= '1' && p_entry->d_name[0] <= '9' &&
            is_live_member(p_entry->d_name, group)) {
            found = true;
            break;
        }
    }
    closedir(p_proc);
    return found;
}

constexpr std::uint32_t group_check_milliseconds = 100;

// The shell of "sh -c" may end at SIGTERM while the script it started
// ignores it, so the whole group must be gone, not only the child. The
// child stays unreaped meanwhile: its id, the group's, cannot be reused.
bool group_ends_within(int pidfd, pid_t group, std::uint32_t seconds) {
    const std::int64_t deadline = monotonic_milliseconds() + std::int64_t{seconds} * 1000;
    if (!ends_within(pidfd, seconds)) {
        return false;
    }
    while (has_live_member(group)) {
        if (monotonic_milliseconds() >= deadline) {
            return false;
        }
        usleep(group_check_milliseconds * 1000);
    }
    return true;
}

script_overrun end_overrunning_group(pid_t child, std::uint32_t timeout_seconds,
                                     std::uint32_t kill_grace_seconds) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0) {
        return script_overrun::none;
    }
    script_overrun overrun = script_overrun::none;
    if (!ends_within(pidfd, timeout_seconds)) {
        kill(-child, SIGTERM);
        overrun = script_overrun::terminated;
        if (!group_ends_within(pidfd, child, kill_grace_seconds)) {
            kill(-child, SIGKILL);
            overrun = script_overrun::killed;
        }
    }
    close(pidfd);
    return overrun;
}

}  // namespace

script_overrun wait_for_child(pid_t child, std::uint32_t timeout_seconds,
                              std::uint32_t kill_grace_seconds, int *p_status) {
    const script_overrun overrun =
        timeout_seconds > 0 ? end_overrunning_group(child, timeout_seconds, kill_grace_seconds)
                            : script_overrun::none;
    while (waitpid(child, p_status, 0) < 0 && errno == EINTR) {
    }
    return overrun;
}
