// SPDX-License-Identifier: MIT
// What the end-to-end programs share: the interface classes of the devices
// they plug, the bounds they wait within, the daemon's lines as they expect
// them, and the check that a starter ended well.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::uint8_t mass_storage_class = 0x08;
inline constexpr std::uint8_t hid_class = 0x03;

// Generous bounds so that a loaded machine does not fail a case; they are
// no measure of speed.
inline constexpr double starter_timeout_s = 20.0;
inline constexpr double step_timeout_s = 30.0;

inline const std::string removed_text = "Device removed!";

// The line the daemon writes for a mass-storage interface of a device with
// these IDs, without its newline.
std::string found_text(std::uint16_t vendor, std::uint16_t product);

// The text's lines without their newlines; an unfinished last line counts.
std::vector<std::string> lines_of(const std::string &text);

// The starter of a daemon in the background (`start_program`'s pid, or -1)
// must end by itself with status 0; a failure shows the daemon's standard
// error, which went to `err_path`. For ASSERT_NO_FATAL_FAILURE.
void expect_starter_succeeds(pid_t starter, const std::string &err_path);
