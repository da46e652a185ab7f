// SPDX-License-Identifier: MIT
#include "pipe_fill.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <utility>

#include <pthread.h>
#include <unistd.h>

// Hands the content and the descriptor to a new thread that writes until everything is out or a
// write fails; the caller must join it and leave write_fd alone, since the thread closes it.
std::thread fill_and_close(int write_fd, std::vector<uint8_t> content) {
    return std::thread([write_fd, content = std::move(content)] {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        size_t at = 0;
        while (at < content.size()) {
            const ssize_t n = write(write_fd, content.data() + at, content.size() - at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            at += static_cast<size_t>(n);
        }
        // Reached after a failed write too, so the reader gets its end of file.
        close(write_fd);
    });
}
