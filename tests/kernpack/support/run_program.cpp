// SPDX-License-Identifier: MIT
#include "run_program.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scratch_dir.h"

namespace {

constexpr int exec_failed_status = 127;
constexpr uid_t nobody = 65534;

// The file to execute, the argument vector it gets, and what it adds to the
// environment.
struct launch {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> environment;
};

#ifdef KERNPACK_TEST_EMULATOR
// In a build for another machine (the s390x one runs under qemu-user) the
// program under test is started through the emulator, which is told the name
// the program is to see as argv[0]. qemu keeps the address-space limit of an
// emulated setrlimit to itself, so a limit is put on the emulator from
// outside, by prlimit running on the host. The emulator also sets the
// program's added environment itself (-E), so that a library preloaded for
// the program is not loaded into the emulator.
launch make_launch(const std::string &exe, const std::vector<std::string> &argv,
                   const run_options &options) {
    launch l;
    if (options.address_space_limit != 0) {
        l.path = "/usr/bin/prlimit";
        l.args = {"prlimit", "--as=" + std::to_string(options.address_space_limit), "--"};
    } else {
        l.path = KERNPACK_TEST_EMULATOR;
    }
    l.args.insert(l.args.end(), {KERNPACK_TEST_EMULATOR, "-L", KERNPACK_TEST_EMULATOR_ROOT});
    for (const std::string &entry : options.environment) {
        l.args.insert(l.args.end(), {"-E", entry});
    }
    l.args.insert(l.args.end(), {"-0", argv.empty() ? exe : argv[0], exe});
    if (!argv.empty()) {
        l.args.insert(l.args.end(), argv.begin() + 1, argv.end());
    }
    return l;
}
#else
launch make_launch(const std::string &exe, const std::vector<std::string> &argv,
                   const run_options &options) {
    return launch{exe, argv, options.environment};
}
#endif

// dup2 clears close-on-exec, except when both numbers are the same.
void hand_over(const std::vector<std::pair<int, int>> &descriptors) {
    for (const auto &[target, source] : descriptors) {
        if (target == source) {
            fcntl(target, F_SETFD, 0);
        } else {
            dup2(source, target);
        }
    }
}

int limit_address_space(uint64_t address_space_limit) {
    if (address_space_limit == 0) {
        return 1;
    }
    // A 32-bit rlim_t cannot hold a limit past 4 GiB, which such a process
    // could not reach anyway.
    const rlim_t value = address_space_limit < RLIM_INFINITY
                             ? static_cast<rlim_t>(address_space_limit)
                             : RLIM_INFINITY;
    const rlimit limit{value, value};
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// SIGKILL, SIGSTOP and the C library's own signals refuse the change, which
// leaves them as they must be anyway.
void default_signals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        sigaction(number, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

int become_nobody() {
    return setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0;
}

// A failed start says why on the program's standard error, so that a test
// shows more than the status.
[[noreturn]] void give_up(const char *p_step, const std::string &subject) {
    const std::string line =
        std::string("run_program: ") + p_step + subject + ": " + std::strerror(errno) + "\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    _exit(exec_failed_status);
}

[[noreturn]] void exec_child(const std::string &exe, const std::vector<std::string> &argv,
                             const run_options &options, int in_fd, int out_fd, int err_fd) {
    default_signals();
    dup2(in_fd, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    hand_over(options.descriptors);
    for (const int fd : options.closed) {
        close(fd);
    }
    const launch l = make_launch(exe, argv, options);
    std::vector<char *> args;
    for (const std::string &arg : l.args) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    // The added entries come first: a name that is also inherited is looked
    // up where it appears first.
    std::vector<char *> env;
    for (const std::string &entry : l.environment) {
        env.push_back(const_cast<char *>(entry.c_str()));
    }
    for (char **p_entry = environ; *p_entry != nullptr; ++p_entry) {
        env.push_back(*p_entry);
    }
    env.push_back(nullptr);
    if (options.as_nobody && !become_nobody()) {
        give_up("cannot become uid ", std::to_string(nobody));
    }
    if (!limit_address_space(options.address_space_limit)) {
        give_up("cannot limit the address space to ", std::to_string(options.address_space_limit));
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
        give_up("cannot enter ", options.cwd);
    }
    execve(l.path.c_str(), args.data(), env.data());
    give_up("cannot execute ", l.path);
}

// Reads both pipes until both are closed, so neither can fill and block.
void drain(int out_fd, int err_fd, program_result *p_res) {
    std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    std::array<std::string *, 2> sinks{&p_res->out, &p_res->err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            std::array<char, 4096> chunk{};
            const ssize_t n = read(fds[i].fd, chunk.data(), chunk.size());
            if (n > 0) {
                sinks[i]->append(chunk.data(), static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

enum class nobody_check { may_execute, switch_refused, out_of_reach, not_asked };

// Asked in a child that becomes uid 65534, since only the kernel knows
// every directory on the way.
nobody_check ask_nobody_to_reach(const std::string &path) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (!become_nobody()) {
            _exit(1);
        }
        _exit(access(path.c_str(), X_OK) == 0 ? 0 : 2);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return nobody_check::not_asked;
    }
    switch (WEXITSTATUS(status)) {
        case 0:
            return nobody_check::may_execute;
        case 1:
            return nobody_check::switch_refused;
        default:
            return nobody_check::out_of_reach;
    }
}

struct nobody_copy {
    std::string path;
    std::string why_not;
};

nobody_copy make_copy_for_nobody(const std::string &exe, const scratch_dir &dir) {
    if (geteuid() != 0) {
        return {"", "needs root to run the program as uid 65534"};
    }
    bool read_ok = false;
    const std::vector<uint8_t> bytes = read_file(exe, &read_ok);
    const std::string copy = dir.file(exe.substr(exe.rfind('/') + 1));
    write_file(copy, bytes);
    if (dir.path.empty() || !read_ok || chmod(dir.path.c_str(), 0755) != 0 ||
        chmod(copy.c_str(), 0755) != 0 || read_file(copy) != bytes) {
        return {"", "cannot copy " + exe + " for uid 65534 to " + dir.path};
    }
    switch (ask_nobody_to_reach(copy)) {
        case nobody_check::may_execute:
            return {copy, ""};
        case nobody_check::switch_refused:
            return {"", "cannot become uid 65534 here (a user namespace without it?)"};
        case nobody_check::out_of_reach:
            return {"", "uid 65534 cannot reach " + copy + ": a directory above it is closed " +
                            "to that user (TMPDIR?)"};
        case nobody_check::not_asked:
            break;
    }
    return {"", "cannot start a process to ask whether uid 65534 reaches " + copy};
}

}  // namespace

std::string program_copy_for_nobody(const std::string &exe, std::string *p_why_not) {
    // Removed, with every copy in it, when the test program ends.
    static const scratch_dir dir;
    static std::map<std::string, nobody_copy> copies;
    auto found = copies.find(exe);
    if (found == copies.end()) {
        found = copies.emplace(exe, make_copy_for_nobody(exe, dir)).first;
    }
    *p_why_not = found->second.why_not;
    return found->second.path;
}

bool program_runs_emulated() {
#ifdef KERNPACK_TEST_EMULATOR
    return true;
#else
    return false;
#endif
}

program_result run_program(const std::string &exe, const std::vector<std::string> &argv,
                           const run_options &options) {
    program_result res;
    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        return res;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        exec_child(exe, argv, options, in_pipe[0], out_pipe[1], err_pipe[1]);
    }
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    drain(out_pipe[0], err_pipe[0], &res);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        res.signalled = WIFSIGNALED(status);
        res.status = res.signalled ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    return res;
}
