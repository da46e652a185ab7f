// SPDX-License-Identifier: MIT
// Whether a descriptor is the journal's stream, and the lines written to it.
#pragma once

#include <cstddef>
#include <string>

#include "process_calls.h"

// True when `p_journal_stream` (JOURNAL_STREAM's "<device>:<inode>", both
// decimal; null when unset) names the file open on `fd`. A service
// manager sets it for the stream it gave; a descriptor redirected since
// then is another file and does not count.
bool is_journal_stream(const char *p_journal_stream, int fd);

// The line with its priority's "<N>" in front, which the journal takes off
// again and keeps as the line's priority.
std::string journal_line(line_priority priority, const char *p_bytes, std::size_t sz_bytes);
