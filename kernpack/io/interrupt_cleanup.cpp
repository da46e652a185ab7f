// SPDX-License-Identifier: MIT
#include "interrupt_cleanup.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr std::array<int, interrupt_signal_count> interrupt_signals = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ,
};

// Everything the handler reads is written only while the signals are held
// or before the handler is installed.
std::array<struct sigaction, interrupt_signal_count> previous_actions{};
volatile sig_atomic_t name_armed = 0;
int armed_dir_fd = -1;
std::array<char, 64> armed_name{};

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : interrupt_signals) {
        sigaddset(&set, sig);
    }
    return set;
}

// Only async-signal-safe calls. The previous disposition (the default, for
// the program) is put back and the signal raised again, so the process ends
// with the status that signal gives; it is delivered once this returns and
// the signal mask is restored.
void remove_name_and_reraise(int sig) {
    const int saved_errno = errno;
    if (name_armed) {
        unlinkat(armed_dir_fd, armed_name.data(), 0);
        name_armed = 0;
    }
    for (int i = 0; i < interrupt_signal_count; ++i) {
        if (interrupt_signals[i] == sig) {
            sigaction(sig, &previous_actions[i], nullptr);
        }
    }
    raise(sig);
    errno = saved_errno;
}

}  // namespace

interrupt_scope::interrupt_scope() {
    struct sigaction action {};
    action.sa_handler = remove_name_and_reraise;
    action.sa_mask = interrupt_set();
    for (int i = 0; i < interrupt_signal_count; ++i) {
        struct sigaction old {};
        if (sigaction(interrupt_signals[i], nullptr, &old) != 0 ||
            ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN)) {
            continue;
        }
        previous_actions[i] = old;
        installed[i] = sigaction(interrupt_signals[i], &action, nullptr) == 0;
    }
}

interrupt_scope::~interrupt_scope() {
    for (int i = 0; i < interrupt_signal_count; ++i) {
        if (installed[i]) {
            sigaction(interrupt_signals[i], &previous_actions[i], nullptr);
        }
    }
}

interrupts_held::interrupts_held() {
    const sigset_t set = interrupt_set();
    pthread_sigmask(SIG_BLOCK, &set, &previous);
}

interrupts_held::~interrupts_held() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

int arm_name_removal(int dir_fd, const char *p_name) {
    const size_t len = std::strlen(p_name);
    if (len >= armed_name.size()) {
        return 0;
    }
    std::memcpy(armed_name.data(), p_name, len + 1);
    armed_dir_fd = dir_fd;
    name_armed = 1;
    return 1;
}

void disarm_name_removal() { name_armed = 0; }
