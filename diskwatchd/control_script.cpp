// SPDX-License-Identifier: MIT
#include "control_script.h"

#include "identity_forms.h"
#include "messages.h"
#include "shell_quoting.h"

namespace {

constexpr char action_variable[] = "ACTION";

}  // namespace

// The script's path is the administrator's and reaches the shell as one
// word. The values go only into the environment, never onto the command
// line; ACTION is set for the run only.
script_run start_control_script(const daemon_settings &settings, const script_request &request,
                                const script_device &device) {
    script_run run;
    // This form is for the report lines only, so the path stands unquoted; the command for the
    // shell is built separately below.
    run.command = settings.script_path + " " + request.p_argument;
    run.device = device_text(device.identity);
    const std::string refusal = process_check_script(settings.script_path);
    // The early return leaves the child unset; the refused flag is what keeps
    // finish_control_script from waiting for it.
    if (!refusal.empty()) {
        report_script_refused(run.command, run.device, refusal);
        run.refused = true;
        return run;
    }
    script_environment environment =
        identity_environment(device.identity, device.serial_short, device.storage_devices);
    environment.push_back({action_variable, request.p_action});
    // Only the path is quoted. The argument follows outside the quotes, so the shell sees two
    // words, the script and for example "connect".
    run.child = process_start_script(
        quoted_for_shell(settings.script_path) + " " + request.p_argument, environment);
    return run;
}

void finish_control_script(const daemon_settings &settings, const script_run &run) {
    // The refusal was already reported at the start, and there is no child to wait for.
    if (run.refused) {
        return;
    }
    const script_outcome outcome =
        process_wait_for_script(run.child, settings.script_timeout_seconds);
    // A run gets one report: an overrun replaces the ordinary outcome and names the time limit
    // that was passed.
    if (outcome.overrun != script_overrun::none) {
        report_script_overrun(run.command, run.device, settings.script_timeout_seconds,
                              outcome.overrun);
    } else {
        report_script_outcome(run.command, run.device, outcome);
    }
}

void warn_of_unusable_script(const daemon_settings &settings) {
    const std::string refusal = process_check_script(settings.script_path);
    if (!refusal.empty()) {
        report_unusable_script(settings.script_path, refusal);
    }
}
