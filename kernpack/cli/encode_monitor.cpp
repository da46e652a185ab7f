// SPDX-License-Identifier: MIT
#include "encode_monitor.h"

#include <chrono>

#include "kernpack.h"
#include "report.h"

namespace {

// A run shorter than this shows nothing; after it the percentage changes
// about this often.
constexpr auto quiet_time = std::chrono::seconds(1);
// The wait between two looks at the coder's count; a stop cuts it short.
constexpr auto update_interval = std::chrono::milliseconds(200);

// Waits up to `time` for the stop; true when it came.
bool stopped_within(encode_monitor &m, std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> held(m.lock);
    // The predicate is tested before the wait and after each wakeup, so a stop requested earlier
    // returns true at once and a spurious wakeup does not end the wait.
    return m.wake.wait_for(held, time, [&] { return m.stopping; });
}

void show_progress(encode_monitor &m) {
    if (!progress_percent_wanted() || stopped_within(m, quiet_time)) {
        return;
    }
    uint32_t shown = 0;
    // No percentage equals this value, so the first pass prints even 0.
    uint32_t last_percent = UINT32_MAX;
    do {
        const uint64_t done = m.progress.load(std::memory_order_relaxed);
        // `done` is 64 bits wide, so the product cannot overflow: 1500 of 6000 bytes give 150000 /
        // 6000 = 25. The caller has ruled out a zero `sz_buf`.
        const auto percent = static_cast<uint32_t>(done * 100 / m.sz_buf);
        if (percent != last_percent) {
            show_progress_percent(percent, &shown);
            last_percent = percent;
        }
    } while (!stopped_within(m, update_interval));
    erase_progress_percent(&shown);
}

void *monitor_thread(void *p_arg) {
    encode_monitor &m = *static_cast<encode_monitor *>(p_arg);
    // Written without the lock: stop_encode_monitor reads it only after joining this thread.
    m.adler32 = local_adler32(m.p_buf, m.sz_buf);
    if (m.sz_buf != 0) {
        show_progress(m);
    }
    return nullptr;
}

}  // namespace

void start_encode_monitor(encode_monitor *p_monitor, const uint8_t *p_buf, uint32_t sz_buf) {
    p_monitor->p_buf = p_buf;
    p_monitor->sz_buf = sz_buf;
    p_monitor->on_thread = start_thread(&p_monitor->thread, monitor_thread, p_monitor) == 1;
}

uint32_t stop_encode_monitor(encode_monitor *p_monitor) {
    if (!p_monitor->on_thread) {
        return local_adler32(p_monitor->p_buf, p_monitor->sz_buf);
    }
    {
        // Setting the flag under the lock keeps it from falling between the waiter's test and its
        // sleep, where the notification would be lost.
        std::lock_guard<std::mutex> held(p_monitor->lock);
        p_monitor->stopping = true;
    }
    p_monitor->wake.notify_all();
    join_threads(&p_monitor->thread);
    return p_monitor->adler32;
}
