// SPDX-License-Identifier: MIT
// The daemon as a service: what its command line asks for, readiness, the
// priority of every line it writes, and a script that runs over its time.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "command_line.h"

namespace {

// Drives the daemon's entry points against a scripted bus and a scripted clock, then compares what
// was recorded with exact expectations. A test first lays down devices, timed events and faults,
// because the call into run_command_line, start_daemon or watch_bus comes back when the whole run
// is over. The record is then read through one of three views: the plain log of calls and output,
// the same output with its times, or the written lines with their priorities. Most tests are
// tables of cases, so a new behaviour is usually a new row. The exact comparisons make an extra or
// reordered call fail as surely as an absent one.
const std::string usage =
    "usage: diskwatchd [-f|--foreground] [--script=PATH] [--delay=SECONDS] "
    "[--script-timeout=SECONDS]\n";

// One command line and everything it must lead to. The program name is not among the arguments;
// the test puts it in front.
struct command_line_case {
    const char *p_name;
    std::vector<std::string> arguments;
    // What run_command_line returns: 0 for a run, help or the version, 1 for a mistake in the
    // arguments.
    int status;
    // What standard output starts with; it is empty when this is.
    std::string out_start;
    // Compared as a whole, unlike out_start, so a refused command line must print the usage text
    // and nothing before or after it.
    std::string err;
    // The process calls and the output on a bus with the sandisk in it.
    texts record;
};

// GoogleTest finds this through the argument's type when it prints a parameter. Without it a
// failure would show the bytes of the struct instead of the case's name.
void PrintTo(const command_line_case &item, std::ostream *p_out) { *p_out << item.p_name; }

// The fixture is already a test class, so the parameter comes in through WithParamInterface.
// TestWithParam would bring a second ::testing::Test base and make the class ambiguous.
class DaemonCommandLine : public DaemonOnBus,
                          public ::testing::WithParamInterface<command_line_case> {};

// The plug is the test's own doing, made before the run, so this is what a command line that
// touches nothing leaves behind.
const texts no_record{"plug 1-1"};
// The order is part of the expectation. Inherited descriptors go before the standard ones are
// opened, and setsid comes after the fork because it fails for a process group leader, which the
// forked child is not. The foreground cases have the same steps without fork and setsid.
const texts start_of_background{
    "plug 1-1", "close inherited descriptors", "open standard descriptors", "find journal", "fork",
    "setsid",   "ignore stray signals",        "hold stop signals"};

// Joins the fixed start with what a case expects from "re-read" on, so the background cases spell
// out just the part that their options change.
texts background_run(const texts &from_re_read) {
    texts record = start_of_background;
    record.insert(record.end(), from_re_read.begin(), from_re_read.end());
    return record;
}

using timed = std::vector<timed_output>;

// The "stderr " in front is the log's mark for output; scripted_lines gives the same line without
// it. Objects in one file are initialised in order of definition, so this must stay above
// sandisk_connected and sandisk_found, which copy it.
const std::string found = "stderr Device found: vendor $0781, product $5567!\n";

// Help, the version and every mistake end before the descriptors, the fork
// and the bus: no daemon, nothing recorded but the plug.
TEST_P(DaemonCommandLine, PrintsOrRunsAsAsked) {
    const command_line_case &item = GetParam();
    // The command line cannot name another state file: the default's is
    // there, empty, in the scripted bus's memory.
    scripted_write_file(default_state_path, empty_state);
    // Plugged before the start, so the daemon meets the device when it first reads the bus and the
    // record opens with "plug 1-1".
    scripted_plug(sandisk);
    // Owns the characters that argv points to. It has to be complete before the first pointer is
    // taken, since a later insertion could move the strings and leave the pointers dangling.
    std::vector<std::string> storage{"diskwatchd"};
    storage.insert(storage.end(), item.arguments.begin(), item.arguments.end());
    std::vector<char *> argv;
    for (std::string &argument : storage) {
        argv.push_back(argument.data());
    }
    // The terminator that argv[argc] must be. It is not counted: {"-f", "--delay=0"} gives three
    // strings with the program name, four entries in argv and an argc of 3.
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = run_command_line(static_cast<int>(argv.size() - 1), argv.data());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, item.status);
    // Every string starts with the empty one, so starts_with alone would let unexpected output
    // pass in a case that must print nothing.
    if (item.out_start.empty()) {
        EXPECT_EQ(out, "");
    } else {
        EXPECT_TRUE(out.starts_with(item.out_start)) << out;
    }
    EXPECT_EQ(err, item.err);
    EXPECT_EQ(scripted_log_texts(), item.record);
}

// The run with no options: a delay of 5 s between the found line and the script, and the script's
// default path. ScriptTimeoutAlone expects the same, as a timeout that is not exceeded leaves no
// trace.
const texts sandisk_connected{"re-read", found, "sleep 5",
                              "system /usr/bin/storagehook.sh connect"};

// The delay's bounds are those of 32 bits without a sign: 4294967295 is taken, 4294967296 refused.
// Digits are read as decimal, so "007" after "7" sleeps 7 s. A plain script path goes to the shell
// as it is; one with a space, quote, "$" or ";" is put in single quotes, each inner quote becoming
// '\'' so that "it's" turns into 'it'\''s'. A mistake wins over help and the version, whichever
// comes first. Background records hold no "notify READY=1".
INSTANTIATE_TEST_SUITE_P(
    Arguments, DaemonCommandLine,
    ::testing::Values(
        command_line_case{"NoArguments", {}, 0, "", "", background_run(sandisk_connected)},
        command_line_case{"Help", {"--help"}, 0, usage + "\nRuns a control script", "", no_record},
        command_line_case{"ShortHelp", {"-h"}, 0, usage + "\nRuns a control script", "", no_record},
        command_line_case{"Version",
                          {"--version"},
                          0,
                          "diskwatchd " DISKWATCHD_EXPECTED_VERSION "\n",
                          "",
                          no_record},
        command_line_case{
            "HelpBesideOtherOptions", {"-f", "--delay=2", "--help"}, 0, usage, "", no_record},
        command_line_case{
            "Foreground",
            {"--foreground"},
            0,
            "",
            "",
            {"plug 1-1", "close inherited descriptors", "open standard descriptors", "find journal",
             "ignore stray signals", "hold stop signals", "re-read", "notify READY=1", found,
             "sleep 5", "system /usr/bin/storagehook.sh connect"}},
        command_line_case{
            "ShortForegroundWithDelay",
            {"-f", "--delay=0"},
            0,
            "",
            "",
            {"plug 1-1", "close inherited descriptors", "open standard descriptors", "find journal",
             "ignore stray signals", "hold stop signals", "re-read", "notify READY=1", found,
             "sleep 0", "system /usr/bin/storagehook.sh connect"}},
        command_line_case{"DelayAsSeparateArgument",
                          {"--delay", "12"},
                          0,
                          "",
                          "",
                          background_run({"re-read", found, "sleep 12",
                                          "system /usr/bin/storagehook.sh connect"})},
        command_line_case{"LastDelayCounts",
                          {"--delay=7", "--delay=007"},
                          0,
                          "",
                          "",
                          background_run({"re-read", found, "sleep 7",
                                          "system /usr/bin/storagehook.sh connect"})},
        command_line_case{"LargestDelay",
                          {"--delay=4294967295"},
                          0,
                          "",
                          "",
                          background_run({"re-read", found, "sleep 4294967295",
                                          "system /usr/bin/storagehook.sh connect"})},
        command_line_case{"ScriptUnderEtc",
                          {"--script=/etc/diskwatchd/storage-hook"},
                          0,
                          "",
                          "",
                          background_run({"re-read", found, "sleep 5",
                                          "system /etc/diskwatchd/storage-hook connect"})},
        command_line_case{"ScriptPathTheShellWouldSplit",
                          {"--script=/usr/local/lib/my hooks/it's $HOME;.sh"},
                          0,
                          "",
                          "",
                          background_run({"re-read", found, "sleep 5",
                                          "system '/usr/local/lib/my hooks/it'\\''s $HOME;.sh' "
                                          "connect"})},
        command_line_case{"ScriptTimeoutAlone",
                          {"--script-timeout=30"},
                          0,
                          "",
                          "",
                          background_run(sandisk_connected)},
        command_line_case{"UnknownOption", {"--verbose"}, 1, "", usage, no_record},
        command_line_case{"UnknownShortOption", {"-x"}, 1, "", usage, no_record},
        command_line_case{"StrayArgument", {"connect"}, 1, "", usage, no_record},
        command_line_case{"StrayArgumentAfterDashes", {"-f", "--", "x"}, 1, "", usage, no_record},
        command_line_case{"StrayArgumentBesideHelp", {"--help", "x"}, 1, "", usage, no_record},
        command_line_case{
            "BadValueBesideVersion", {"--version", "--delay=x"}, 1, "", usage, no_record},
        command_line_case{"ValueForAFlag", {"--foreground=yes"}, 1, "", usage, no_record},
        command_line_case{"DelayMissing", {"--delay"}, 1, "", usage, no_record},
        command_line_case{"DelayEmpty", {"--delay="}, 1, "", usage, no_record},
        command_line_case{"DelayNegative", {"--delay=-1"}, 1, "", usage, no_record},
        command_line_case{"DelayWithSign", {"--delay=+5"}, 1, "", usage, no_record},
        command_line_case{"DelayWithUnit", {"--delay=5s"}, 1, "", usage, no_record},
        command_line_case{"DelayFraction", {"--delay=2.5"}, 1, "", usage, no_record},
        command_line_case{"DelayWithSpace", {"--delay= 5"}, 1, "", usage, no_record},
        command_line_case{"DelayTooLarge", {"--delay=4294967296"}, 1, "", usage, no_record},
        command_line_case{"TimeoutNotANumber", {"--script-timeout=ten"}, 1, "", usage, no_record},
        command_line_case{"TimeoutNegative", {"--script-timeout=-30"}, 1, "", usage, no_record},
        command_line_case{"ScriptRelative", {"--script=storagehook.sh"}, 1, "", usage, no_record},
        command_line_case{"ScriptEmpty", {"--script="}, 1, "", usage, no_record}),
    [](const auto &info) { return std::string(info.param.p_name); });

class UnwritableOutput : public DaemonOnBus, public ::testing::WithParamInterface<const char *> {};

// Help and the version that never reached their reader are a failure:
// here standard output is closed, so the first write fails.
TEST_P(UnwritableOutput, MakesHelpAndTheVersionEndWithStatus1) {
    // A child does the work because the closed descriptor would otherwise be lost to the test
    // runner, which still has its own results to print.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(STDOUT_FILENO);
        char program[] = "diskwatchd";
        // A copy, because the parameter is a const string and argv needs characters that may be
        // written.
        std::string option = GetParam();
        char *argv[] = {program, option.data(), nullptr};
        // Neither returns into the test runner nor flushes stdio. The failed write must therefore
        // already show in run_command_line's result: text left in a buffer would be dropped here
        // without a word.
        _exit(run_command_line(2, argv));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only for a child that exited; one ended by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// The cases go by their index, since a test name cannot hold the dashes of the options.
INSTANTIATE_TEST_SUITE_P(Requests, UnwritableOutput,
                         ::testing::Values("--help", "-h", "--version"));

// ---- readiness -----------------------------------------------------------

using Readiness = DaemonOnBus;

// Ready once the present devices are read, before their passes; events
// after that are no reason to say it again.
TEST_F(Readiness, ComesOnceAfterThePresentDevicesAreReadInTheForeground) {
    scripted_plug(sandisk);
    // Comes long after the sandisk's pass, so it is an event seen while watching and not a device
    // present at the start.
    scripted_at(100, [] { scripted_plug(kingston); });
    daemon_settings settings = test_settings();
    settings.foreground = true;
    EXPECT_EQ(start_daemon(settings), 0);
    const texts log = scripted_log_texts();
    const auto ready = std::find(log.begin(), log.end(), "notify READY=1");
    ASSERT_NE(ready, log.end());
    // Stepping back is possible because the plug is logged before anything the daemon does, so the
    // notice is never the first entry.
    EXPECT_EQ(*std::prev(ready), "re-read");
    // The found line opens the sandisk's pass, with the delay and the script still to come. A
    // service manager is thus not kept waiting for them.
    EXPECT_EQ(*std::next(ready), found);
    EXPECT_EQ(std::count(log.begin(), log.end(), "notify READY=1"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "fork"), 0);
    // Shows that the kingston was handled too. Without this, a single notice could also mean that
    // the later event was never seen.
    EXPECT_EQ(count_output(connect_run), 2u);
}

TEST_F(Readiness, IsNotSentWhenTheBusCannotBeOpenedOrWhenForking) {
    scripted_plug(sandisk);
    scripted_fail_open(true);
    daemon_settings settings = test_settings();
    settings.foreground = true;
    // A bus that cannot be opened ends a foreground start with status 1 instead of leaving a
    // daemon that watches nothing.
    EXPECT_EQ(start_daemon(settings), 1);
    scripted_reset();
    scripted_plug(sandisk);
    // The settings are left as test_settings gives them, which means a start in the background.
    EXPECT_EQ(start_daemon(test_settings()), 0);
    const texts log = scripted_log_texts();
    EXPECT_EQ(std::count(log.begin(), log.end(), "notify READY=1"), 0);
}

// A mode and what the log must hold once the stop has come.
struct stop_case {
    const char *p_name;
    bool foreground;
    // Everything after the first connect run, without the plug entries. Being compared whole, it
    // also rules out a found line, a sleep or a second script.
    texts tail;
};

void PrintTo(const stop_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class StopNotice : public DaemonOnBus, public ::testing::WithParamInterface<stop_case> {};

// SIGTERM while the connect runs: the run ends first, then the service
// manager hears of the stop, and nothing else is started.
TEST_P(StopNotice, FollowsTheRunningScriptOnlyInTheForeground) {
    scripted_plug(sandisk);
    // A second device still waiting for its pass. If the daemon went on after the signal, the
    // kingston's found line and connect would appear in the tail.
    scripted_plug(kingston);
    // The 1 picks the first run of the connect command, so the signal arrives while the sandisk's
    // script is running.
    scripted_during_command(connect_command, 1, [] { scripted_stop(); });
    daemon_settings settings = test_settings();
    settings.foreground = GetParam().foreground;
    EXPECT_EQ(start_daemon(settings), 0);
    const texts log = scripted_log_texts();
    const auto connect = std::find(log.begin(), log.end(), connect_run);
    ASSERT_NE(connect, log.end());
    texts tail;
    for (auto item = std::next(connect); item != log.end(); ++item) {
        // Plug entries tell what the scripted bus did, not the daemon, and so say nothing about
        // how it stops.
        if (!item->starts_with("plug ")) {
            tail.push_back(*item);
        }
    }
    EXPECT_EQ(tail, GetParam().tail);
}

// The signal is logged in both modes. What differs is the notice, which has no service manager to
// go to once the daemon has forked.
INSTANTIATE_TEST_SUITE_P(
    Modes, StopNotice,
    ::testing::Values(stop_case{"Foreground", true, {"stop signal", "notify STOPPING=1"}},
                      stop_case{"Background", false, {"stop signal"}}),
    [](const auto &info) { return std::string(info.param.p_name); });

// ---- priorities ----------------------------------------------------------

using LinePriorities = DaemonOnBus;

// Pairs keep the order of writing and compare in one step. The priority becomes a plain number so
// that it can stand beside literals and print readably; the text carries no "<6>" in front.
std::vector<std::pair<int, std::string>> priorities_and_lines() {
    std::vector<std::pair<int, std::string>> written;
    for (const scripted_line &line : scripted_lines()) {
        written.emplace_back(static_cast<int>(line.priority), line.text);
    }
    return written;
}

// Syslog's numbers: 3 error, 5 notice, 6 information.
TEST_F(LinePriorities, FoundAndRemovalAreInformationOverrunANoticeFailuresErrors) {
    daemon_settings settings = test_settings();
    // Below the 60 s that the disconnect takes, so that run goes over its time. The removal at 100
    // starts it, SIGTERM follows at 130, and the failing wait at 300 adds the last line.
    settings.script_timeout_seconds = 30;
    scripted_command_takes(disconnect_command, 1, 60);
    scripted_plug(sandisk);
    scripted_at(100, [] { scripted_unplug("1-1"); });
    scripted_at(300, [] { scripted_fail_next_wait(); });
    EXPECT_EQ(watch_bus(settings), 0);
    // The connect at 5 adds no line of its own, as a script that ends well is not reported.
    const std::vector<std::pair<int, std::string>> expected{
        {6, "Device found: vendor $0781, product $5567!\n"},
        {6, "Device removed!\n"},
        {5,
         "diskwatchd: /usr/bin/storagehook.sh disconnect for vendor $0781, product $5567 at "
         "/dev/bus/usb/001/002 ran over 30 s: sent SIGTERM\n"},
        {3, "diskwatchd: cannot watch the USB bus\n"}};
    EXPECT_EQ(priorities_and_lines(), expected);
}

TEST_F(LinePriorities, AFailedForkIsAnError) {
    // What fork returns when no process can be made. The line must still reach standard error, and
    // the start must end with 1.
    scripted_set_fork_result(-1);
    EXPECT_EQ(start_daemon(test_settings()), 1);
    const std::vector<std::pair<int, std::string>> expected{
        {3, "diskwatchd: cannot start in the background\n"}};
    EXPECT_EQ(priorities_and_lines(), expected);
}

// A fault to set up and the single report it must cause.
struct report_case {
    const char *p_name;
    // Called before the device is plugged and the daemon started, so it can also arrange faults
    // that show while the records are being read.
    std::function<void()> setup;
    // The priority and the start of the one line written besides the found
    // line; none at all where it is empty.
    int priority;
    // Compared as a beginning, which keeps the cases independent of the rest of the message.
    std::string line_start;
};

void PrintTo(const report_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class ReportPriority : public DaemonOnBus, public ::testing::WithParamInterface<report_case> {};

// 4, a warning, for a script refused, not started, failed or killed and for
// records that cannot be read; 3, an error, for records that cannot be
// kept; no line for a start with no records at all, as after every reboot.
TEST_P(ReportPriority, OfEveryReport) {
    GetParam().setup();
    scripted_plug(sandisk);
    run_daemon();
    std::vector<std::pair<int, std::string>> reports;
    for (const scripted_line &line : scripted_lines()) {
        // The found line comes with every plugged device and its priority is checked above, so it
        // is left out here.
        if (!line.text.starts_with("Device found")) {
            // Cutting to the expected length compares just the beginning. A line is cut but never
            // dropped: in NoStateFile an unwanted one would become an empty text, still count as
            // an entry and fail against the empty expectation.
            reports.emplace_back(static_cast<int>(line.priority),
                                 line.text.substr(0, GetParam().line_start.size()));
        }
    }
    std::vector<std::pair<int, std::string>> expected;
    if (!GetParam().line_start.empty()) {
        expected.emplace_back(GetParam().priority, GetParam().line_start);
    }
    EXPECT_EQ(reports, expected);
}

// The two unreadable state files differ by errno alone: EACCES is reported with 4, while ENOENT
// means that there are no records yet and is passed over in silence.
INSTANTIATE_TEST_SUITE_P(
    Reports, ReportPriority,
    ::testing::Values(
        report_case{"RefusedScript", [] { scripted_refuse_script("it is not executable"); }, 4,
                    "diskwatchd: not running "},
        report_case{"ScriptNotStarted",
                    [] {
                        // The number beside script_end depends on it. Here it is the errno of the
                        // start that failed.
                        scripted_command_ends(connect_command, 1, {script_end::not_started, E2BIG});
                    },
                    4, "diskwatchd: cannot run "},
        report_case{"ScriptFailed",
                    [] {
                        // Here the number is the script's exit status; any but 0 counts as a
                        // failure.
                        scripted_command_ends(connect_command, 1, {script_end::exited, 3});
                    },
                    4, "diskwatchd: /usr/bin/storagehook.sh connect for "},
        report_case{"ScriptKilled",
                    [] {
                        // Here the number is the signal that ended the script.
                        scripted_command_ends(connect_command, 1, {script_end::killed, SIGSEGV});
                    },
                    4, "diskwatchd: /usr/bin/storagehook.sh connect for "},
        report_case{"StateFileUnreadable",
                    [] { scripted_make_unreadable(test_state_path, EACCES); }, 4,
                    "diskwatchd: state file "},
        report_case{"StateFileDamaged", [] { scripted_write_file(test_state_path, "x\n"); }, 4,
                    "diskwatchd: state file "},
        report_case{"NoStateFile", [] { scripted_make_unreadable(test_state_path, ENOENT); }, 0,
                    ""},
        report_case{"StateFileNotWritten",
                    [] { scripted_fail_file_writes("cannot create the new file"); }, 3,
                    "diskwatchd: cannot write the state file "}),
    [](const auto &info) { return std::string(info.param.p_name); });

// ---- the script timeout --------------------------------------------------

struct timeout_case {
    const char *p_name;
    // In seconds; 0 sets no limit.
    std::uint32_t timeout;
    // How long the sandisk's connect would run, and whether it ignores
    // SIGTERM.
    std::uint64_t connect_seconds;
    // Makes SIGTERM without effect on the first connect, so that the run ends by itself or by
    // SIGKILL.
    bool ignores_sigterm;
    // The output and script runs with the second at which each is recorded, on the scripted clock,
    // so no real time passes.
    timed expected;
};

void PrintTo(const timeout_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class ScriptTimeout : public DaemonOnBus, public ::testing::WithParamInterface<timeout_case> {};

// The kingston arrives while the sandisk's connect runs: its pass comes
// after that connect has ended, however it ended, and then the sandisk's
// removal at 200.
TEST_P(ScriptTimeout, EndsTheRunThenGoesOnInOrder) {
    const timeout_case &item = GetParam();
    daemon_settings settings = test_settings();
    settings.script_timeout_seconds = item.timeout;
    // Applies to the first connect alone. The kingston's takes no time, which leaves the gaps in
    // the expected times to the sandisk's run and the delay.
    scripted_command_takes(connect_command, 1, item.connect_seconds);
    if (item.ignores_sigterm) {
        scripted_command_ignores_sigterm(connect_command, 1);
    }
    scripted_plug(sandisk);
    // Falls after the sandisk's connect has begun at 5 and before it ends in any of the cases, the
    // earliest end being 25.
    scripted_at(7, [] { scripted_plug(kingston); });
    // Later than the last connect of every case, which starts at 70 at the latest, so the removal
    // never overlaps a running script.
    scripted_at(200, [] { scripted_unplug("1-1"); });
    ASSERT_EQ(watch_bus(settings), 1);
    EXPECT_EQ(timed_outputs(), item.expected);
}

const std::string sandisk_found = found;
const std::string kingston_found = "stderr Device found: vendor $0951, product $1666!\n";
// Has no line end because the text goes on when SIGKILL was needed too; each case adds its own
// ending.
const std::string overran =
    "stderr diskwatchd: /usr/bin/storagehook.sh connect for vendor $0781, product $5567 at "
    "/dev/bus/usb/001/002 ran over 20 s: sent SIGTERM";

// The connect starts at 5, so a timeout of 20 falls at 25, and a run of exactly 20 s is not over
// its time. The grace is 10 s: a script that ignores SIGTERM and takes 28 s ends by itself at 33,
// one that would take 600 s is killed at 35. The line about the overrun is written when the run
// has ended, at 33 or 35, not when SIGTERM is sent. The kingston's found line follows at once and
// its connect 5 s later.
INSTANTIATE_TEST_SUITE_P(Runs, ScriptTimeout,
                         ::testing::Values(timeout_case{"NoTimeoutWaitsAsLongAsItRuns",
                                                        0,
                                                        60,
                                                        true,
                                                        {{0, sandisk_found},
                                                         {5, connect_run},
                                                         {65, kingston_found},
                                                         {70, connect_run},
                                                         {200, removed_write},
                                                         {200, disconnect_run}}},
                                           timeout_case{"EndsWithinTheTimeout",
                                                        20,
                                                        20,
                                                        false,
                                                        {{0, sandisk_found},
                                                         {5, connect_run},
                                                         {25, kingston_found},
                                                         {30, connect_run},
                                                         {200, removed_write},
                                                         {200, disconnect_run}}},
                                           timeout_case{"EndedBySigterm",
                                                        20,
                                                        60,
                                                        false,
                                                        {{0, sandisk_found},
                                                         {5, connect_run},
                                                         {25, overran + "\n"},
                                                         {25, kingston_found},
                                                         {30, connect_run},
                                                         {200, removed_write},
                                                         {200, disconnect_run}}},
                                           timeout_case{"IgnoresSigtermButEndsWithinTheGrace",
                                                        20,
                                                        28,
                                                        true,
                                                        {{0, sandisk_found},
                                                         {5, connect_run},
                                                         {33, overran + "\n"},
                                                         {33, kingston_found},
                                                         {38, connect_run},
                                                         {200, removed_write},
                                                         {200, disconnect_run}}},
                                           timeout_case{
                                               "IgnoresSigtermAndIsKilled",
                                               20,
                                               600,
                                               true,
                                               {{0, sandisk_found},
                                                {5, connect_run},
                                                {35, overran + ", then SIGKILL 10 s later\n"},
                                                {35, kingston_found},
                                                {40, connect_run},
                                                {200, removed_write},
                                                {200, disconnect_run}}}),
                         [](const auto &info) { return std::string(info.param.p_name); });

}  // namespace
