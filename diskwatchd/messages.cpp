// SPDX-License-Identifier: MIT
#include "messages.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "identity_forms.h"

namespace {

// Every line of the daemon goes out here.
void write_line(line_priority priority, const std::string &text) {
    process_write_standard_error(priority, text.data(), text.size());
}

// strsignal's text is copied into the result at once. Where it gives null, the number stands
// alone; otherwise signal 15 reads like "15 (Terminated)".
std::string signal_name(int number) {
    const char *p_name = strsignal(number);
    return std::to_string(number) + (p_name != nullptr ? std::string(" (") + p_name + ")" : "");
}

}  // namespace

void write_found_line(std::uint16_t vendor_id, std::uint16_t product_id) {
    std::array<char, 64> line{};
    // A 16-bit ID has at most four hex digits, so the line is 43 characters long and fits. The
    // returned length is therefore the number of characters in the buffer.
    const int sz_line =
        std::snprintf(line.data(), line.size(), "Device found: vendor $%04x, product $%04x!\n",
                      static_cast<unsigned>(vendor_id), static_cast<unsigned>(product_id));
    // snprintf returns a negative number on failure; converted to a size it would be huge, so
    // nothing is written then.
    if (sz_line > 0) {
        write_line(line_priority::info,
                   std::string(line.data(), static_cast<std::size_t>(sz_line)));
    }
}

// The fixed lines bring their own newline, unlike the reports below, which add one.
void write_removal_line() { write_line(line_priority::info, removal_line); }

void write_setup_failed_line() { write_line(line_priority::error, setup_failed_line); }

void write_fork_failed_line() { write_line(line_priority::error, fork_failed_line); }

// The IDs go through id_text, so a report shows them with the same digits as the script's
// environment.
std::string device_text(const usb_identity &identity) {
    return "vendor $" + id_text(identity.vendor_id) + ", product $" + id_text(identity.product_id) +
           " at " + identity.devname;
}

// `reason` is expected without a newline, since the line is ended here.
void report_script_refused(const std::string &command, const std::string &device,
                           const std::string &reason) {
    write_line(line_priority::warning,
               "diskwatchd: not running " + command + " for " + device + ": " + reason + "\n");
}

// The meaning of outcome.value depends on outcome.end: an exit status, a signal number or an errno
// value.
void report_script_outcome(const std::string &command, const std::string &device,
                           const script_outcome &outcome) {
    const std::string what = "diskwatchd: " + command + " for " + device;
    switch (outcome.end) {
        case script_end::exited:
            // A run that exits with status 0 is not reported at all.
            if (outcome.value != 0) {
                write_line(line_priority::warning,
                           what + " exited with status " + std::to_string(outcome.value) + "\n");
            }
            break;
        case script_end::killed:
            write_line(line_priority::warning,
                       what + " was killed by signal " + signal_name(outcome.value) + "\n");
            break;
        case script_end::not_started:
            // Built without `what`, because the command stands after "cannot run" here.
            write_line(line_priority::warning, "diskwatchd: cannot run " + command + " for " +
                                                   device + ": " + std::strerror(outcome.value) +
                                                   "\n");
            break;
    }
}

// Its own line says what a run over its time was sent; how it then ended
// follows from that.
void report_script_overrun(const std::string &command, const std::string &device,
                           std::uint32_t timeout_seconds, script_overrun overrun) {
    // With a timeout of 30 the line ends in "ran over 30 s: sent SIGTERM"; the part about SIGKILL
    // follows only when the run had to be killed.
    std::string line = "diskwatchd: " + command + " for " + device;
    line += " ran over ";
    line += std::to_string(timeout_seconds);
    line += " s: sent SIGTERM";
    if (overrun == script_overrun::killed) {
        line += ", then SIGKILL ";
        line += std::to_string(script_kill_grace_seconds);
        line += " s later";
    }
    line += '\n';
    // A notice, below the warning with which report_script_outcome reports a bad end of the same
    // run.
    write_line(line_priority::notice, line);
}

// More text follows `reason` on the same line, so a newline in it would split the message in two.
void report_unusable_script(const std::string &script_path, const std::string &reason) {
    write_line(line_priority::warning, "diskwatchd: control script " + script_path + ": " + reason +
                                           "; no connect or disconnect runs until "
                                           "it is mended\n");
}

// A warning, as the daemon goes on with an empty record; a failed write, below, is an error.
void report_unread_state_file(const std::string &path, const std::string &reason) {
    write_line(line_priority::warning, "diskwatchd: state file " + path + ": " + reason +
                                           "; starting with no device on record\n");
}

void report_unwritten_state_file(const std::string &path, const std::string &failure) {
    write_line(line_priority::error,
               "diskwatchd: cannot write the state file " + path + ": " + failure + "\n");
}
