// SPDX-License-Identifier: MIT
// The percentage of the image done, shown on standard error during a long
// encode when it is a terminal: fed by libkernpack's progress callback,
// which comes on the encoding thread about ten times a second.
#pragma once

#include <chrono>
#include <cstdint>

struct percent_display {
    bool wanted = false;  // standard error is a terminal
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point shown_at;
    uint32_t shown = 0;  // characters on the terminal now
    uint32_t last_percent = UINT32_MAX;
};

// Starts the clock; a run shorter than about a second shows nothing.
void start_percent_display(percent_display *p_display);

// The callback (a kernpack_progress_fn, `p_display` its user data): the
// percentage, at most about five times a second, once the run has taken
// a second.
void show_encode_progress(uint32_t done, uint32_t total, void *p_display);

// Takes the percentage away again, if it was shown, leaving the cursor
// where it began.
void stop_percent_display(percent_display *p_display);
