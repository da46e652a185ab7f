// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "event_loop.h"

namespace {

constexpr char help_text[] =
    "\n"
    "Runs a control script when a USB mass-storage device arrives or leaves.\n"
    "\n"
    "  -f, --foreground            stay in the starter's process (no fork, no new\n"
    "                              session) and tell a service manager when ready\n"
    "      --script=PATH           the control script, an absolute path\n"
    "                              (default /usr/bin/storagehook.sh)\n"
    "      --delay=SECONDS         wait between the found line and connect\n"
    "                              (default 5; 0 allowed)\n"
    "      --script-timeout=SECONDS\n"
    "                              SIGTERM to a script still running after that\n"
    "                              long, SIGKILL 10 seconds later (default 0: wait\n"
    "                              as long as it runs)\n"
    "  -h, --help                  this text\n"
    "      --version               the version\n";

// Numbering starts at 256, above any character, so these values cannot collide with 'f' and 'h' or
// with the '?' and ':' that getopt_long returns for errors.
enum long_only_option : int {
    script_option = 256,
    delay_option,
    script_timeout_option,
    version_option,
};

// With a null flag pointer, getopt_long returns the last field of the matching entry, which the
// switch in read_command_line tests. The all-zero entry marks the end of the table and must stay
// last.
constexpr option long_options[] = {
    {"foreground", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"script", required_argument, nullptr, script_option},
    {"delay", required_argument, nullptr, delay_option},
    {"script-timeout", required_argument, nullptr, script_timeout_option},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

// Whole seconds in decimal digits only: no sign, no space, no unit.
bool read_seconds(const char *p_text, std::uint32_t *p_seconds) {
    // An empty value, as in "--delay=", would skip the loop below and be taken for 0.
    if (*p_text == '\0') {
        return false;
    }
    std::uint64_t value = 0;
    for (; *p_text != '\0'; ++p_text) {
        if (*p_text < '0' || *p_text > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(*p_text - '0');
        // Testing after each digit keeps the value within 32 bits before the next multiplication,
        // so the 64-bit sum cannot wrap however long the text is. 4294967295 is accepted;
        // 4294967296 is refused at its last digit. The caller's setting is written only after the
        // whole text has passed.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
    }
    *p_seconds = static_cast<std::uint32_t>(value);
    return true;
}

// The daemon's working directory is wherever it was started, so only an
// absolute path names one file.
bool read_script_path(const char *p_text, std::string *p_path) {
    if (p_text[0] != '/') {
        return false;
    }
    *p_path = p_text;
    return true;
}

// false when the text did not reach the stream whole: a full disk, a closed
// descriptor.
bool write_to(std::FILE *p_stream, const char *p_text) {
    const bool written = std::fputs(p_text, p_stream) >= 0;
    // fputs may only fill the stream's buffer, so a full disk can first show at the flush. The
    // flush stands first in the condition and therefore runs even when fputs has failed.
    return std::fflush(p_stream) == 0 && written && std::ferror(p_stream) == 0;
}

}  // namespace

// Settings are written as options are met, so after a mistake some may already have changed. When
// an option is repeated, the last good value stays.
command_line_request read_command_line(int argc, char **argv, daemon_settings *p_settings) {
    bool mistake = false;
    bool help = false;
    bool version = false;
    // Silences getopt's own messages; run_command_line answers a mistake with the usage line
    // instead.
    opterr = 0;
    // 0 starts getopt afresh, whatever an earlier call left behind.
    optind = 0;
    for (;;) {
        // The "+" stops the scan at the first argument that is not an option instead of reordering
        // argv. The ":" makes a missing value come back as ':' rather than '?'; both end in the
        // default case.
        const int option = getopt_long(argc, argv, "+:fh", long_options, nullptr);
        if (option == -1) {
            break;
        }
        switch (option) {
            case 'f':
                p_settings->foreground = true;
                break;
            case 'h':
                help = true;
                break;
            case script_option:
                // With |= a later good value cannot clear an earlier mistake, and the scan goes on
                // to the end.
                mistake |= !read_script_path(optarg, &p_settings->script_path);
                break;
            case delay_option:
                mistake |= !read_seconds(optarg, &p_settings->connect_delay_seconds);
                break;
            case script_timeout_option:
                mistake |= !read_seconds(optarg, &p_settings->script_timeout_seconds);
                break;
            case version_option:
                version = true;
                break;
            default:
                mistake = true;
                break;
        }
    }
    // A stray argument leaves optind short of argc: "diskwatchd -f now --help" stops at "now" with
    // optind 2 and argc 4, so it is a mistake and the help is never seen.
    if (mistake || optind < argc) {
        return command_line_request::mistake;
    }
    if (help) {
        return command_line_request::help;
    }
    return version ? command_line_request::version : command_line_request::run;
}

int run_command_line(int argc, char **argv) {
    daemon_settings settings;
    switch (read_command_line(argc, argv, &settings)) {
        case command_line_request::help:
            // A failed usage line skips the help text and gives status 1.
            return write_to(stdout, usage_line) && write_to(stdout, help_text) ? 0 : 1;
        case command_line_request::version:
            return write_to(stdout, "diskwatchd " DISKWATCHD_VERSION "\n") ? 0 : 1;
        case command_line_request::mistake:
            write_to(stderr, usage_line);
            return 1;
        case command_line_request::run:
            break;
    }
    return start_daemon(settings);
}
