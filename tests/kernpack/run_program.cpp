/*
 * Runs a program in a child process, collects what it prints on both output streams and turns the
 * way it ended into one status. run_program makes the pipes and forks; the child goes into
 * exec_child and does not come back, while the parent empties the pipes in drain and only then
 * waits. That order matters, since a child blocked on a full pipe would never exit.
 */
#include "run_program.h"

#include <array>
#include <cerrno>

#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int exec_failed_status = 127;
constexpr uid_t nobody = 65534;

[[noreturn]] void exec_child(const std::string &exe, const std::vector<std::string> &argv,
                             const run_options &options, int in_fd, int out_fd, int err_fd) {
    dup2(in_fd, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    // Groups and group id are changed while the process still has the right to; setuid gives that
    // right up.
    if (options.as_nobody && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) {
        _exit(exec_failed_status);
    }
    if (options.address_space_limit != 0) {
        const rlimit limit{options.address_space_limit, options.address_space_limit};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(exec_failed_status);
        }
    }
    // A relative `exe` is looked up from the new directory, because chdir comes first.
    if (options.cwd.empty() || chdir(options.cwd.c_str()) == 0) {
        execv(exe.c_str(), args.data());
    }
    _exit(exec_failed_status);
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
            // A closed stream is marked by fd -1, which poll skips. A hang-up also sets revents,
            // and the read then returns 0.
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

}  // namespace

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
    // With both ends closed here, the child reads end of file on its standard input. The write
    // ends of the output pipes must go too, or drain would never see theirs.
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    drain(out_pipe[0], err_pipe[0], &res);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        res.signalled = WIFSIGNALED(status);
        // A program ended by SIGKILL, signal 9, gives 137.
        res.status = res.signalled ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    return res;
}
