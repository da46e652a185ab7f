// SPDX-License-Identifier: MIT
// A save gives its temporary file a name only for as short a time as it can,
// but a signal that ends the process while that name exists must not leave
// the file behind: the handler installed here removes the name, then lets
// the signal end the process as it would have without it.
//
// The signals: SIGHUP, SIGINT, SIGQUIT, SIGTERM (a terminal, a closed
// session or a kill), SIGPIPE, and SIGXFSZ (raised by a write past the
// file-size limit). A signal the process ignores stays ignored.
#pragma once

#include <array>

#include <signal.h>

constexpr int interrupt_signal_count = 6;

// While it lives, the handler is installed; it puts back what was there.
struct interrupt_scope {
    std::array<bool, interrupt_signal_count> installed{};
    interrupt_scope();
    ~interrupt_scope();
    interrupt_scope(const interrupt_scope &) = delete;
    interrupt_scope &operator=(const interrupt_scope &) = delete;
};

// While it lives, the calling thread holds the signals back, so that a step
// that creates, renames or removes a name is never cut in two; a signal that
// came meanwhile is delivered when it ends.
struct interrupts_held {
    sigset_t previous{};
    interrupts_held();
    ~interrupts_held();
    interrupts_held(const interrupts_held &) = delete;
    interrupts_held &operator=(const interrupts_held &) = delete;
};

// The name that the handler removes, relative to the open directory `dir_fd`,
// until disarm_name_removal. Returns 0, arming nothing, for a name longer
// than the handler can hold. Call both while the signals are held.
int arm_name_removal(int dir_fd, const char *p_name);
void disarm_name_removal();
