// SPDX-License-Identifier: MIT
#include "e2e_common.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <sstream>

#include "daemon_process.h"

// Builds the text of a found-device message, with ids as four hex digits (0x46d gives "$046d"),
// splits text into lines, and checks that a starter process exits with 0.
std::string found_text(std::uint16_t vendor, std::uint16_t product) {
    std::array<char, 64> line{};
    std::snprintf(line.data(), line.size(), "Device found: vendor $%04x, product $%04x!",
                  static_cast<unsigned>(vendor), static_cast<unsigned>(product));
    return line.data();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // "a\n\nb" gives three lines; a final newline adds no empty one.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

void expect_starter_succeeds(pid_t starter, const std::string &err_path) {
    // A failed ASSERT returns from this function only; the calling test goes on unless it checks
    // for the failure.
    ASSERT_GT(starter, 0) << "cannot start the daemon";
    int status = 0;
    ASSERT_TRUE(wait_for_status(starter, starter_timeout_s, &status))
        << "the starter did not return; its stderr:\n"
        << read_text_file(err_path);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the starter " << describe_wait_status(status) << "; its stderr:\n"
        << read_text_file(err_path);
}
