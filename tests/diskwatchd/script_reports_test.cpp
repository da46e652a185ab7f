// SPDX-License-Identifier: MIT
// A script that fails the check is not run, and the records still pair;
// a start that fails and an end other than status 0 are each one line.
#include <cerrno>
#include <csignal>
#include <ostream>
#include <string>

#include "bus_fixture.h"

namespace {

// Runs the daemon on the scripted bus with a script that is refused or ends in a chosen way, and
// compares the whole output in order, so a surplus line fails as surely as a lacking one. Plugs,
// refusals and outcomes are set up before the daemon runs; later changes come from callbacks at
// scripted times. A refusal stands until another text replaces it, and the empty text lifts it.
const std::string sandisk_text = "vendor $0781, product $5567 at /dev/bus/usb/001/002";

TEST_F(DaemonOnBus, ARefusedScriptIsNotRunButItsRecordsStillPair) {
    // This text has to come back unaltered after the colon of both refusal lines.
    scripted_refuse_script("/usr/bin/storagehook.sh is writable by group or others");
    scripted_plug(sandisk);
    scripted_at(100, [] { scripted_unplug("1-1"); });
    run_daemon();
    EXPECT_EQ(
        scripted_output(),
        (texts{found_write(sandisk),
               "stderr diskwatchd: not running /usr/bin/storagehook.sh connect for " +
                   sandisk_text + ": /usr/bin/storagehook.sh is writable by group or others\n",
               removed_write,
               "stderr diskwatchd: not running /usr/bin/storagehook.sh disconnect for " +
                   sandisk_text + ": /usr/bin/storagehook.sh is writable by group or others\n"}));
    EXPECT_TRUE(scripted_script_runs().empty());
    // The removal is reported although no connect ran, so a refused connect still puts the
    // interface on record; the refused disconnect must take it off again.
    EXPECT_EQ(recorded_interface_count(), 0u);
}

// The check is made before each run, so a script mended meanwhile runs.
TEST_F(DaemonOnBus, TheCheckIsMadeAgainBeforeEachRun) {
    scripted_refuse_script("No such file or directory");
    scripted_plug(sandisk);
    // Time 50 lies between the connect's refused check, a few seconds after the plug, and the
    // unplug at 100, so the disconnect alone finds the script mended.
    scripted_at(50, [] { scripted_refuse_script(""); });
    scripted_at(100, [] { scripted_unplug("1-1"); });
    run_daemon();
    EXPECT_EQ(scripted_output(),
              (texts{found_write(sandisk),
                     "stderr diskwatchd: not running /usr/bin/storagehook.sh connect for " +
                         sandisk_text + ": No such file or directory\n",
                     removed_write, disconnect_run}));
}

// A script that would be refused shows at start, before the bus is read,
// and the daemon starts all the same; each run is refused as before.
TEST_F(DaemonOnBus, AScriptThatWouldBeRefusedIsOneWarningAtStart) {
    scripted_refuse_script("No such file or directory");
    scripted_plug(sandisk);
    daemon_settings settings = test_settings();
    settings.foreground = true;
    // Called directly because the warning belongs to the start; the result 0 shows that a refused
    // script does not make the start fail.
    EXPECT_EQ(start_daemon(settings), 0);
    const std::string warning =
        "diskwatchd: control script /usr/bin/storagehook.sh: No such file or directory; no "
        "connect or disconnect runs until it is mended\n";
    // Ends the test before element 0 of an empty list is read.
    ASSERT_FALSE(scripted_lines().empty());
    EXPECT_EQ(static_cast<int>(scripted_lines()[0].priority), 4);
    EXPECT_EQ(scripted_lines()[0].text, warning);
    // find_record gives -1 for an absent record, so this line proves the order only; that the
    // warning was written at all is settled by the comparisons around it.
    EXPECT_LT(find_record("stderr " + warning), find_record("re-read"));
    EXPECT_EQ(scripted_output(),
              (texts{"stderr " + warning, found_write(sandisk),
                     "stderr diskwatchd: not running /usr/bin/storagehook.sh connect for " +
                         sandisk_text + ": No such file or directory\n"}));
}

struct outcome_case {
    const char *p_name;
    // What value means depends on end: an exit status, a signal number or, for a script not
    // started, an errno.
    script_outcome outcome;
    // The line after the connect, "" for none.
    std::string line;
};

void PrintTo(const outcome_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class ScriptOutcome : public DaemonOnBus, public ::testing::WithParamInterface<outcome_case> {};

TEST_P(ScriptOutcome, IsOneLineUnlessTheScriptEndedWithStatusZero) {
    // Applies to the first connect, which is also the sole run here since nothing is unplugged.
    scripted_command_ends(connect_command, 1, GetParam().outcome);
    scripted_plug(sandisk);
    run_daemon();
    texts expected{found_write(sandisk), connect_run};
    // With status 0 no entry is added at all; an empty one would make the lists differ.
    if (!GetParam().line.empty()) {
        expected.push_back("stderr " + GetParam().line);
    }
    EXPECT_EQ(scripted_output(), expected);
}

// Has to stay below sandisk_text: objects at namespace scope are initialised in the order of their
// definitions within a file.
const std::string connect_for = "/usr/bin/storagehook.sh connect for " + sandisk_text;

// Each kind of end has its own wording. Status 127 gets no special text, since the shell did run.
// A signal is given by number and name, 9 and Killed, and a failed start by the errno's text, so
// E2BIG reads "Argument list too long".
INSTANTIATE_TEST_SUITE_P(
    Ends, ScriptOutcome,
    ::testing::Values(
        outcome_case{"StatusZero", {script_end::exited, 0}, ""},
        outcome_case{"StatusThree",
                     {script_end::exited, 3},
                     "diskwatchd: " + connect_for + " exited with status 3\n"},
        outcome_case{"ShellFoundNoScript",
                     {script_end::exited, 127},
                     "diskwatchd: " + connect_for + " exited with status 127\n"},
        outcome_case{"Killed",
                     {script_end::killed, SIGKILL},
                     "diskwatchd: " + connect_for + " was killed by signal 9 (Killed)\n"},
        outcome_case{"EnvironmentTooLarge",
                     {script_end::not_started, E2BIG},
                     "diskwatchd: cannot run " + connect_for + ": Argument list too long\n"},
        outcome_case{"NoShell",
                     {script_end::not_started, ENOENT},
                     "diskwatchd: cannot run " + connect_for + ": No such file or directory\n"},
        outcome_case{"ShellNotPermitted",
                     {script_end::not_started, EACCES},
                     "diskwatchd: cannot run " + connect_for + ": Permission denied\n"}),
    [](const auto &info) { return std::string(info.param.p_name); });

}  // namespace
