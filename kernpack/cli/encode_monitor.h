// SPDX-License-Identifier: MIT
// What runs beside the coder during an encode, on a thread of its own: the
// image's checksum first, then the progress display.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "joined_threads.h"

struct encode_monitor {
    const uint8_t *p_buf = nullptr;
    uint32_t sz_buf = 0;
    // Input bytes the coder has done, kept up to date by the coder.
    std::atomic<uint32_t> progress{0};
    uint32_t adler32 = 0;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    bool on_thread = false;
    joined_threads thread;
};

// Starts the checksum of the image and the progress display. Without a
// thread to spare, the checksum is left to stop_encode_monitor and no
// progress is shown.
void start_encode_monitor(encode_monitor *p_monitor, const uint8_t *p_buf, uint32_t sz_buf);

// Takes the progress display away (if it was shown) and returns the
// image's checksum, waiting for it when it is not done yet.
uint32_t stop_encode_monitor(encode_monitor *p_monitor);
