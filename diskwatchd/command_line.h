// SPDX-License-Identifier: MIT
// The daemon's command line: read whole before anything forks or opens the
// bus, so that a mistake never leaves a daemon running.
#pragma once

#include "daemon_settings.h"

enum class command_line_request { run, help, version, mistake };

inline constexpr char usage_line[] =
    "usage: diskwatchd [-f|--foreground] [--script=PATH] [--delay=SECONDS] "
    "[--script-timeout=SECONDS]\n";

// Fills `p_settings` from the arguments; any mistake (an unknown option, a
// bad value, a stray argument) outweighs a request for help or the version.
command_line_request read_command_line(int argc, char **argv, daemon_settings *p_settings);

// The help text or the version (status 1 when it cannot be written), the
// usage line and status 1, or the daemon's run: the exit status for main.
int run_command_line(int argc, char **argv);
