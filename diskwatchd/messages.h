// SPDX-License-Identifier: MIT
// Every line the daemon writes, with the priority the journal keeps for
// it: the found and removal lines, and one line for each thing an
// administrator must know of.
#pragma once

#include <cstdint>
#include <string>

#include "process_calls.h"
#include "usb_bus.h"

inline constexpr char removal_line[] = "Device removed!\n";
inline constexpr char setup_failed_line[] = "diskwatchd: cannot watch the USB bus\n";
inline constexpr char fork_failed_line[] = "diskwatchd: cannot start in the background\n";

void write_found_line(std::uint16_t vendor_id, std::uint16_t product_id);
void write_removal_line();
void write_setup_failed_line();
void write_fork_failed_line();

// "vendor $0781, product $5567 at /dev/bus/usb/001/004"
std::string device_text(const usb_identity &identity);

// A run of "<script> <argument>" for a device, and how it went.
void report_script_refused(const std::string &command, const std::string &device,
                           const std::string &reason);
void report_script_outcome(const std::string &command, const std::string &device,
                           const script_outcome &outcome);
void report_script_overrun(const std::string &command, const std::string &device,
                           std::uint32_t timeout_seconds, script_overrun overrun);
// At start: the script will be refused at each run until it is mended.
void report_unusable_script(const std::string &script_path, const std::string &reason);

void report_unread_state_file(const std::string &path, const std::string &reason);
void report_unwritten_state_file(const std::string &path, const std::string &failure);
