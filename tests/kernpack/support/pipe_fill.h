// SPDX-License-Identifier: MIT
// A pipe filled from another thread, as a program or a reader under test
// finds a pipe whose writer is still at work.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

// Writes `content` into `write_fd` on a thread of its own, then closes it.
// SIGPIPE is blocked on that thread: a reader that stops early makes the
// write fail there instead of ending the test.
std::thread fill_and_close(int write_fd, std::vector<uint8_t> content);
