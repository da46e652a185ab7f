// SPDX-License-Identifier: MIT
#include "encode_progress.h"

#include "report.h"

namespace {

// A run shorter than this shows nothing; after it the percentage changes
// at most this often.
constexpr auto quiet_time = std::chrono::seconds(1);
constexpr auto update_interval = std::chrono::milliseconds(200);

}  // namespace

void start_percent_display(percent_display *p_display) {
    p_display->wanted = progress_percent_wanted();
    p_display->start = std::chrono::steady_clock::now();
}

void show_encode_progress(uint32_t done, uint32_t total, void *p_arg) {
    auto &d = *static_cast<percent_display *>(p_arg);
    // The last call comes with the whole image, just before the display
    // is erased.
    if (!d.wanted || total == 0 || done == total) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - d.start < quiet_time || (d.shown != 0 && now - d.shown_at < update_interval)) {
        return;
    }
    const auto percent = static_cast<uint32_t>(uint64_t{done} * 100 / total);
    if (percent != d.last_percent) {
        show_progress_percent(percent, &d.shown);
        d.last_percent = percent;
        d.shown_at = now;
    }
}

void stop_percent_display(percent_display *p_display) { erase_progress_percent(&p_display->shown); }
