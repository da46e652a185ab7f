// SPDX-License-Identifier: MIT
#include "daemon_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Starts a program under controlled conditions, then observes and steers it from outside through
// /proc, wait statuses and copied descriptors. A pid from start_program is a child of this
// process, so it has to go to wait_for_status to be reaped. The process queries keep nothing
// between calls: each scans /proc afresh, and a process that vanishes during a scan is left out of
// the result. Waits with a time limit go through wait_until, which measures them with
// boot_seconds_now.
extern char **environ;

namespace {

// O_TRUNC drops what an earlier run wrote. O_APPEND puts each write at the current end, so two
// descriptors opened separately on one file do not overwrite each other.
constexpr int open_flags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND;
constexpr auto poll_interval = std::chrono::milliseconds(20);

// Whatever the test runner left ignored or blocked must not reach the
// daemon, or the script's inherited masks would say nothing about it.
int set_clean_signals(posix_spawnattr_t *p_attr) {
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // The two flags make the spawn apply the sets; without them the stored sets have no effect.
    return posix_spawnattr_setsigdefault(p_attr, &all) == 0 &&
           posix_spawnattr_setsigmask(p_attr, &none) == 0 &&
           posix_spawnattr_setflags(p_attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
}

int add_standard_streams(posix_spawn_file_actions_t *p_actions, int stdin_fd,
                         const std::string &out_path, const std::string &err_path) {
    // Actions run in the order they are added. The pipe comes first because its read end may
    // itself be number 1 or 2 if the runner had those closed, and the opens would then replace it.
    // The duplicate at 0 survives the exec although the pipe is close-on-exec.
    return posix_spawn_file_actions_adddup2(p_actions, stdin_fd, STDIN_FILENO) == 0 &&
           posix_spawn_file_actions_addopen(p_actions, STDOUT_FILENO, out_path.c_str(), open_flags,
                                            0600) == 0 &&
           posix_spawn_file_actions_addopen(p_actions, STDERR_FILENO, err_path.c_str(), open_flags,
                                            0600) == 0;
}

std::string canonical_path(const std::string &path) {
    char resolved[PATH_MAX];
    // The exe links in /proc hold resolved paths, so a path with symbolic links must be resolved
    // before comparing. One that cannot be resolved is used as given.
    if (realpath(path.c_str(), resolved) == nullptr) {
        return path;
    }
    return resolved;
}

std::string exe_of(const std::string &pid_text) {
    char target[PATH_MAX];
    const std::string link = "/proc/" + pid_text + "/exe";
    // readlink adds no terminating zero, so the string is built from the returned length. It fails
    // for a process that has gone or may not be inspected, which gives an empty result.
    const ssize_t sz_target = readlink(link.c_str(), target, sizeof target - 1);
    if (sz_target < 0) {
        return {};
    }
    return std::string(target, static_cast<std::size_t>(sz_target));
}

bool is_pid_name(const char *p_name) {
    // An empty name would otherwise pass the loop below without a single check.
    if (*p_name == '\0') {
        return false;
    }
    for (; *p_name != '\0'; ++p_name) {
        if (*p_name < '0' || *p_name > '9') {
            return false;
        }
    }
    return true;
}

int parse_hook_call(const std::string &line, hook_call *p_call) {
    std::istringstream fields(line);
    std::string ignored;
    std::string blocked;
    // The masks are read as text because they are hexadecimal without a prefix: "1000" has to
    // become 4096, not one thousand. Fields are split at white space, so a line with fewer than
    // four is rejected.
    if (!(fields >> p_call->argument >> p_call->boot_seconds >> ignored >> blocked)) {
        return 0;
    }
    p_call->ignored_signals = std::strtoull(ignored.c_str(), nullptr, 16);
    p_call->blocked_signals = std::strtoull(blocked.c_str(), nullptr, 16);
    return 1;
}

bool is_local_datagram_socket(int fd) {
    int domain = 0;
    int type = 0;
    socklen_t sz_domain = sizeof domain;
    socklen_t sz_type = sizeof type;
    // getsockopt fails on a descriptor that is not a socket, so plain files and pipes come out as
    // false.
    return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &sz_domain) == 0 &&
           getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &sz_type) == 0 && domain == AF_UNIX &&
           type == SOCK_DGRAM;
}

std::vector<int> descriptor_numbers(pid_t pid) {
    std::vector<int> numbers;
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *p_dir = opendir(path.c_str());
    if (p_dir == nullptr) {
        return numbers;
    }
    while (const dirent *p_entry = readdir(p_dir)) {
        // Skips "." and "..", which are also entries of the directory.
        if (is_pid_name(p_entry->d_name)) {
            numbers.push_back(std::atoi(p_entry->d_name));
        }
    }
    closedir(p_dir);
    return numbers;
}

// Copies of the process's local datagram sockets, made in this process.
int copy_local_datagram_sockets(int pidfd, pid_t pid, std::vector<int> *p_copies) {
    for (const int number : descriptor_numbers(pid)) {
        // The copy refers to the same open socket as the original, so what is done to the socket
        // through it also affects the other process.
        const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, number, 0));
        // These errors mean copying is unavailable or forbidden, so the scan gives up. Any other
        // error concerns this one number, such as a descriptor closed since the listing, and is
        // skipped. Copies already collected stay in `*p_copies` for the caller to close.
        if (copy < 0 && (errno == ENOSYS || errno == EPERM)) {
            return -1;
        }
        if (copy < 0) {
            continue;
        }
        if (is_local_datagram_socket(copy)) {
            p_copies->push_back(copy);
        } else {
            close(copy);
        }
    }
    return 1;
}

// An entry without '=' is its own name, since substr then takes the whole string.
std::string name_of(const std::string &entry) { return entry.substr(0, entry.find('=')); }

bool is_wait_on_descriptors(long number) {
    // Some architectures, arm64 among them, have no poll, select or epoll_wait system call, only
    // the variants that take a signal mask; hence the conditional entries.
    for (const long wait : {
#ifdef SYS_poll
             static_cast<long>(SYS_poll),
#endif
#ifdef SYS_select
             static_cast<long>(SYS_select),
#endif
#ifdef SYS_epoll_wait
             static_cast<long>(SYS_epoll_wait),
#endif
             static_cast<long>(SYS_ppoll), static_cast<long>(SYS_pselect6),
             static_cast<long>(SYS_epoll_pwait)}) {
        if (number == wait) {
            return true;
        }
    }
    return false;
}

// 0 when `uid` may execute `path`; 1 when it cannot become that user; 2
// when the file is out of its reach. Asked in a child that becomes the
// user, since only the kernel knows every directory on the way.
int reach_of(uid_t uid, const std::string &path) {
    const pid_t child = fork();
    if (child == 0) {
        // The groups must go before the user: after setuid the process no longer has the privilege
        // to change them. The uid's number serves as the gid too.
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
            _exit(1);
        }
        // _exit skips the exit handlers and stream buffers inherited from the test runner, which
        // would otherwise run or be flushed a second time.
        _exit(access(path.c_str(), X_OK) == 0 ? 0 : 2);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return 1;
    }
    return WEXITSTATUS(status);
}

// Ours with the given entries in place of those of the same name; the
// entries live in `p_storage`.
std::vector<char *> environment_with(const std::vector<std::string> &entries,
                                     std::vector<std::string> *p_storage) {
    for (char **pp_entry = environ; *pp_entry != nullptr; ++pp_entry) {
        const std::string entry = *pp_entry;
        bool replaced = false;
        for (const std::string &given : entries) {
            // Given "PATH=/x", our own "PATH=/usr/bin" is dropped, because both names are "PATH".
            replaced = replaced || name_of(given) == name_of(entry);
        }
        if (!replaced) {
            p_storage->push_back(entry);
        }
    }
    p_storage->insert(p_storage->end(), entries.begin(), entries.end());
    std::vector<char *> pointers;
    // Pointers are taken only once the storage is complete, as a later push_back could move the
    // strings. The caller must keep the storage alive and unchanged until the spawn is done.
    for (std::string &entry : *p_storage) {
        pointers.push_back(entry.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

pid_t start_program(const std::string &path, const std::string &out_path,
                    const std::string &err_path, const program_start &start) {
    int stdin_pipe[2];
    if (pipe2(stdin_pipe, O_CLOEXEC) != 0) {
        return -1;
    }
    // With no write end open, the program reads end of file at once instead of blocking on its
    // standard input.
    close(stdin_pipe[1]);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    pid_t pid = -1;
    // posix_spawn wants non-const pointers but does not modify the strings. They are borrowed from
    // `path` and `start`, which outlive the call.
    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    for (const std::string &argument : start.arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> storage;
    std::vector<char *> envp = environment_with(start.environment, &storage);
    int ready = set_clean_signals(&attr) &&
                add_standard_streams(&actions, stdin_pipe[0], out_path, err_path);
    // A descriptor duplicated onto itself loses its close-on-exec flag.
    for (const int fd : start.kept_descriptors) {
        ready = ready && posix_spawn_file_actions_adddup2(&actions, fd, fd) == 0;
    }
    // posix_spawn returns the error number itself, and the pid is unspecified after a failure, so
    // it is set back to -1.
    if (!ready || posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(stdin_pipe[0]);
    return pid;
}

int wait_for_status(pid_t pid, double timeout_s, int *p_status) {
    pid_t got = 0;
    const auto ended = [&] {
        got = waitpid(pid, p_status, WNOHANG);
        // 0 means the child is still running, and an interrupted call is retried at the next poll.
        // Any other error, such as the pid not being our child, ends the wait at once and gives 0
        // below.
        return got != 0 && !(got < 0 && errno == EINTR);
    };
    if (wait_until(ended, timeout_s)) {
        return got == pid ? 1 : 0;
    }
    // Reached only on timeout. SIGKILL cannot be caught, so the blocking wait that follows is for
    // the child's end, and it leaves no zombie behind.
    kill(pid, SIGKILL);
    while (waitpid(pid, p_status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    }
    return "gave wait status " + std::to_string(status);
}

std::vector<pid_t> find_processes(const std::string &exe_path) {
    std::vector<pid_t> found;
    const std::string wanted = canonical_path(exe_path);
    DIR *p_proc = opendir("/proc");
    if (p_proc == nullptr) {
        return found;
    }
    while (const dirent *p_entry = readdir(p_proc)) {
        if (is_pid_name(p_entry->d_name) && exe_of(p_entry->d_name) == wanted) {
            found.push_back(static_cast<pid_t>(std::atol(p_entry->d_name)));
        }
    }
    closedir(p_proc);
    return found;
}

void kill_processes(const std::string &exe_path) {
    // Only sends the signal; the processes may still exist for a moment after the return.
    for (const pid_t pid : find_processes(exe_path)) {
        kill(pid, SIGKILL);
    }
}

int hang_up_uevent_socket(pid_t pid) {
    // The pidfd stays bound to this one process, even if its number is reused later.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        return errno == ENOSYS ? -1 : 0;
    }
    std::vector<int> copies;
    int result = copy_local_datagram_sockets(pidfd, pid, &copies);
    close(pidfd);
    if (result > 0) {
        // shutdown acts on the socket, not on the descriptor, so the process sees it although only
        // our copy is used. Two descriptors of the same socket count as two copies and give 0.
        result = copies.size() == 1 && shutdown(copies[0], SHUT_RDWR) == 0 ? 1 : 0;
    }
    // Runs for every result, since copies may have been collected before a failure.
    for (const int copy : copies) {
        close(copy);
    }
    return result;
}

int read_process_ids(pid_t pid, process_ids *p_ids) {
    const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold spaces and parentheses; the fields after it do not.
    const std::size_t name_end = stat.rfind(')');
    // No parenthesis at all, as in the empty text read for a process that has gone.
    if (name_end == std::string::npos) {
        return 0;
    }
    // From "42 (a) b) S 1 42 42" the part after the last parenthesis remains: state S, parent 1,
    // group 42, session 42.
    std::istringstream fields(stat.substr(name_end + 1));
    p_ids->pid = pid;
    return (fields >> p_ids->state >> p_ids->ppid >> p_ids->pgrp >> p_ids->session) ? 1 : 0;
}

bool sleeps_on_descriptors(pid_t pid) {
    process_ids ids{};
    long number = -1;
    std::istringstream call(read_text_file("/proc/" + std::to_string(pid) + "/syscall"));
    // The file starts with the call number while the process is blocked in a system call. For a
    // running process it holds the word "running", so the extraction fails and the answer is
    // false.
    return read_process_ids(pid, &ids) && ids.state == 'S' && (call >> number) &&
           is_wait_on_descriptors(number);
}

int count_open_descriptors(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *p_dir = opendir(path.c_str());
    if (p_dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent *p_entry = readdir(p_dir)) {
        count += is_pid_name(p_entry->d_name) ? 1 : 0;
    }
    closedir(p_dir);
    return count;
}

std::vector<pid_t> child_processes(pid_t pid) {
    std::vector<pid_t> children;
    DIR *p_proc = opendir("/proc");
    if (p_proc == nullptr) {
        return children;
    }
    while (const dirent *p_entry = readdir(p_proc)) {
        // Looks at direct children only. A process that ended since it was listed fails to be read
        // and is skipped.
        process_ids ids{};
        if (is_pid_name(p_entry->d_name) &&
            read_process_ids(static_cast<pid_t>(std::atol(p_entry->d_name)), &ids) &&
            ids.ppid == pid) {
            children.push_back(ids.pid);
        }
    }
    closedir(p_proc);
    return children;
}

std::string read_text_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Reads to the end of the stream instead of asking for the size, which /proc files report as
    // 0. A file that cannot be opened gives the same empty string as an empty one.
    text << in.rdbuf();
    return text.str();
}

std::vector<hook_call> read_hook_calls(const std::string &log_path) {
    std::vector<hook_call> calls;
    const std::string text = read_text_file(log_path);
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        hook_call call;
        // Malformed lines are dropped, so there may be fewer calls than lines in the log.
        if (parse_hook_call(text.substr(start, end - start), &call)) {
            calls.push_back(call);
        }
    }
    return calls;
}

int wait_until(const std::function<bool()> &condition, double timeout_s) {
    const double deadline = boot_seconds_now() + timeout_s;
    // The condition is checked before the deadline, so it runs at least once, even with a timeout
    // of 0, and once more after the last sleep. The wait can therefore overrun by a poll interval
    // and the time the condition takes.
    while (!condition()) {
        if (boot_seconds_now() > deadline) {
            return 0;
        }
        std::this_thread::sleep_for(poll_interval);
    }
    return 1;
}

double boot_seconds_now() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    // 12 s and 500000000 ns become 12.5.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string copy_within_reach_of(uid_t uid, const std::string &path, const std::string &dir,
                                 std::string *p_why_not) {
    namespace fs = std::filesystem;
    const std::string copy = dir + "/" + fs::path(path).filename().string();
    std::error_code error;
    fs::create_directories(dir, error);
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing, error);
    // copy_file resets `error`, so its outcome is the one tested; a directory that could not be
    // made makes the copy fail too. The modes are set explicitly because the umask and the source
    // file's own mode would otherwise decide them.
    if (error || chmod(dir.c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) {
        *p_why_not = "cannot copy " + path + " to " + dir;
        return "";
    }
    // The chmod covers `dir` and the copy but not the directories above, so access is tried as the
    // user.
    switch (reach_of(uid, copy)) {
        case 0:
            return copy;
        case 1:
            *p_why_not = "cannot become uid " + std::to_string(uid) + " here";
            return "";
        default:
            *p_why_not = "uid " + std::to_string(uid) + " cannot reach " + copy +
                         ": a directory above it is closed to that user";
            return "";
    }
}

bool usr_bin_is_the_private_overlay() {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        // The fifth field of a mountinfo line is the mount point. The number of optional fields
        // after it varies, so file system type and source are found by the " - " before them, as
        // in "36 25 0:40 / /usr/bin rw - overlay diskwatchd-e2e rw". The closing space keeps a
        // longer source name from matching.
        fields >> id >> parent >> device >> root >> mount_point;
        if (mount_point == "/usr/bin" &&
            line.find(" - overlay diskwatchd-e2e ") != std::string::npos) {
            return true;
        }
    }
    return false;
}
