// SPDX-License-Identifier: MIT
// The real daemon as an administrator runs it: its command line, readiness
// for a service manager, journal priorities, a control script that runs
// over its time, ACTION, and descriptors that reach no script. Every case
// runs through run_in_namespace.sh on a mocked bus; the scripts the cases
// write go into its private overlay of /usr/bin.
#include "daemon_process.h"
#include "e2e_common.h"
#include "usb_testbed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The script's clock has steps of 10 ms and lines are seen by polling.
constexpr double observation_slack_s = 1.0;

// The two drives differ in vendor and product, so a line in either log tells which drive it is
// about. The hook bodies of the time-out cases compare ID_VENDOR_ID with 0781 and rely on this
// value.
const usb_device_desc flash_drive{"1-1", 0x0781, 0x5567, {mass_storage_class}};
const usb_device_desc sentinel_drive{"1-3", 0x0951, 0x1666, {mass_storage_class}};

// Compared byte for byte, newline included, with standard error after a wrong argument. For the
// help options it is just the start of standard output.
const std::string usage =
    "usage: diskwatchd [-f|--foreground] [--script=PATH] [--delay=SECONDS] "
    "[--script-timeout=SECONDS]\n";

// found_text leaves the newline out, while the cases compare standard error as a whole, so it is
// added here.
std::string found_line(const usb_device_desc &desc) { return found_text(desc) + "\n"; }

// Gives each case a testbed and watches the daemon from outside through two files, its standard
// error and the log the hook script appends to. A case writes the hook, starts the program, plugs
// or unplugs devices, and polls those files. After a plug it waits for the hook's line before the
// next step, because the daemon works on its own time.
class ServiceCase : public ::testing::Test {
  protected:
    // GoogleTest calls TearDown even when this skips or fails, so p_bed must stay null until the
    // testbed exists.
    void SetUp() override {
        const char *p_work = std::getenv("DISKWATCHD_E2E_WORK");
        // The second variable only has to be present. Its value is not used here, as the cases log
        // to a file of their own under the work directory.
        if (p_work == nullptr || std::getenv("DISKWATCHD_E2E_HOOK_LOG") == nullptr) {
            GTEST_SKIP() << "run through run_in_namespace.sh, which gives the case a private "
                            "/usr/bin";
        }
        // This has to come before write_hook can run, which puts a file into /usr/bin. A fatal
        // failure here keeps the body of the case from starting.
        ASSERT_TRUE(usr_bin_is_the_private_overlay()) << "/usr/bin is not the private overlay";
        work = p_work;
        err_path = work + "/service.err";
        out_path = work + "/service.out";
        log_path = work + "/service-hook.log";
        // The hook appends and the waits count lines, so a line left by an earlier case would pass
        // for a call made in this one.
        std::remove(log_path.c_str());
        std::remove(err_path.c_str());
        p_bed = umockdev_testbed_new();
        ASSERT_TRUE(umockdev_in_mock_environment()) << "not running under umockdev-wrapper";
    }

    void TearDown() override {
        // A background daemon is no longer a child whose pid the case knows, so it is looked up by
        // program path. It is ended before the hook and the testbed it works with go away.
        kill_processes(DISKWATCHD_PATH);
        std::remove(hook_path);
        if (p_bed != nullptr) {
            g_object_unref(p_bed);
        }
    }

    // The body follows a line that logs "<argument> <ACTION> <vendor>
    // <seconds since boot>" for each call.
    void write_hook(const std::string &body) const {
        // The log line comes before the body, so a line in the log means that a call has begun,
        // not that it has ended. The time-out cases need this to notice a hook that hangs.
        std::ofstream hook(hook_path);
        // "read" puts the first field of /proc/uptime into up and the rest into _. A connect of
        // the flash drive logs, for example, "connect add 0781 512.34".
        hook << "#!/bin/sh\n"
                "read -r up _ </proc/uptime\n"
                "echo \"$1 $ACTION $ID_VENDOR_ID $up\" >>'"
             << log_path << "'\n"
             << body;
        ASSERT_TRUE(hook.flush());
        // Closed before the daemon can run the script, since Linux may refuse with ETXTBSY to
        // execute a file that is still open for writing.
        hook.close();
        // A file made by ofstream has no execute permission, so it is granted here.
        ASSERT_EQ(chmod(hook_path, 0755), 0);
    }

    // Reads the log afresh on each call, which makes it usable as a polling condition.
    std::vector<std::string> hook_lines() const { return lines_of(read_text_file(log_path)); }

    std::string daemon_stderr() const { return read_text_file(err_path); }

    // Starts the program in the background; the starter must end with 0.
    void start_background(const program_start &start) {
        // The macro is needed because a fatal assertion inside a helper returns from that helper
        // alone; without it the case would go on without a daemon.
        ASSERT_NO_FATAL_FAILURE(expect_starter_succeeds(
            start_program(DISKWATCHD_PATH, out_path, err_path, start), err_path));
        // The starter's exit does not show that the daemon is listening yet. Waiting for the
        // monitor makes sure that a device plugged after this call is announced to it by an event.
        ASSERT_TRUE(wait_until([this] { return has_uevent_listener(p_bed) != 0; }, step_timeout_s))
            << "the daemon never listened; its stderr: " << daemon_stderr();
    }

    // Takes the whole of standard error since the start, not just the newest line. It waits for
    // the length and then compares, so wrong text that is long enough fails at once with both
    // strings shown instead of running into the time-out.
    void expect_stderr_becomes(const std::string &expected, double timeout_s) const {
        ASSERT_TRUE(
            wait_until([&] { return daemon_stderr().size() >= expected.size(); }, timeout_s))
            << "stderr stopped at \"" << daemon_stderr() << "\", expected \"" << expected << "\"";
        ASSERT_EQ(daemon_stderr(), expected);
    }

    // Waits for at least this many calls and accepts more. A case that needs the exact number
    // checks the size of hook_lines() afterwards.
    void wait_for_hook_lines(std::size_t count) const {
        ASSERT_TRUE(wait_until([&] { return hook_lines().size() >= count; }, step_timeout_s))
            << "the script logged " << hook_lines().size() << " calls, expected " << count;
    }

    static constexpr char hook_path[] = "/usr/bin/diskwatchd-service-hook";
    // Owned by the case: created in SetUp and released in TearDown, null in between only if SetUp
    // ended early.
    UMockdevTestbed *p_bed = nullptr;
    std::string work;
    std::string err_path;
    std::string out_path;
    std::string log_path;
};

// ---- the command line ----------------------------------------------------

struct command_line_case {
    // Becomes the end of the test's name, so it must be unique within the suite and hold just
    // letters, digits and underscores.
    const char *p_name;
    std::vector<std::string> arguments;
    int status;
    // Standard output starts with this and holds each of `out_holds`.
    std::string out_start;
    std::vector<std::string> out_holds;
    // The complete standard error, unlike the two fields for standard output, which describe parts
    // of it.
    std::string err;
};

// GoogleTest finds this overload by the argument's namespace and prints the name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const command_line_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class ProgramCommandLine : public ServiceCase,
                           public ::testing::WithParamInterface<command_line_case> {};

// A storage device is on the bus: had a daemon started, it would be
// found. None is, and the program leaves no process behind.
TEST_P(ProgramCommandLine, PrintsAndEndsWithoutADaemon) {
    const command_line_case &item = GetParam();
    plug_usb_device(p_bed, flash_drive);
    program_start start;
    start.arguments = item.arguments;
    const pid_t program = start_program(DISKWATCHD_PATH, out_path, err_path, start);
    ASSERT_GT(program, 0);
    int status = 0;
    ASSERT_TRUE(wait_for_status(program, step_timeout_s, &status)) << "it did not end";
    // WEXITSTATUS has a meaning only after a normal exit, so death by a signal has to stop the
    // case here.
    ASSERT_TRUE(WIFEXITED(status))
        << "it " << describe_wait_status(status) << "; its stderr: " << daemon_stderr();
    EXPECT_EQ(WEXITSTATUS(status), item.status);
    const std::string out = read_text_file(out_path);
    EXPECT_TRUE(out.starts_with(item.out_start)) << out;
    // Any text starts with an empty string, so the check above would accept everything for an
    // empty out_start. In that case the output must be empty too.
    if (item.out_start.empty()) {
        EXPECT_EQ(out, "");
    }
    for (const std::string &text : item.out_holds) {
        EXPECT_NE(out.find(text), std::string::npos) << "no \"" << text << "\" in " << out;
    }
    EXPECT_EQ(daemon_stderr(), item.err);
    // The started process has been waited for above, so a process found here would be a daemon
    // that it left behind.
    EXPECT_EQ(find_processes(DISKWATCHD_PATH), std::vector<pid_t>{});
    EXPECT_EQ(has_uevent_listener(p_bed), 0);
}

// Help and version go to standard output with status 0; a wrong argument gives status 1, the usage
// on standard error and nothing on standard output. The mixed cases fix which side wins: "-f -h"
// prints the help and starts nothing, while "--version x" is an error in spite of the valid
// option. DelayTooLarge uses 99999999999, which does not fit into 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ProgramCommandLine,
    ::testing::Values(
        command_line_case{
            "Help",
            {"--help"},
            0,
            usage,
            {"-f, --foreground", "--script=PATH", "/usr/bin/storagehook.sh", "--delay=SECONDS",
             "--script-timeout=SECONDS", "-h, --help", "--version"},
            ""},
        command_line_case{"ShortHelp", {"-h"}, 0, usage, {}, ""},
        command_line_case{"HelpWithForeground", {"-f", "-h"}, 0, usage, {}, ""},
        command_line_case{
            "Version", {"--version"}, 0, "diskwatchd " DISKWATCHD_EXPECTED_VERSION "\n", {}, ""},
        command_line_case{"UnknownOption", {"--daemon"}, 1, "", {}, usage},
        command_line_case{"UnknownShortOption", {"-d"}, 1, "", {}, usage},
        command_line_case{"StrayArgument", {"start"}, 1, "", {}, usage},
        command_line_case{"StrayArgumentAfterForeground", {"--foreground", "x"}, 1, "", {}, usage},
        command_line_case{"VersionWithStrayArgument", {"--version", "x"}, 1, "", {}, usage},
        command_line_case{"DelayNotANumber", {"--delay=five"}, 1, "", {}, usage},
        command_line_case{"DelayNegative", {"--delay=-5"}, 1, "", {}, usage},
        command_line_case{"DelayMissing", {"--delay"}, 1, "", {}, usage},
        command_line_case{"DelayTooLarge", {"--delay=99999999999"}, 1, "", {}, usage},
        command_line_case{"TimeoutWithUnit", {"--script-timeout=30s"}, 1, "", {}, usage},
        command_line_case{"TimeoutEmpty", {"--script-timeout="}, 1, "", {}, usage},
        command_line_case{"ScriptRelative", {"--script=hook.sh"}, 1, "", {}, usage},
        command_line_case{"ScriptMissing", {"--script"}, 1, "", {}, usage},
        command_line_case{"FlagWithValue", {"--foreground=1"}, 1, "", {}, usage}),
    [](const auto &info) { return std::string(info.param.p_name); });

// ---- the foreground and readiness ----------------------------------------

// A datagram socket of the test's own stands in for the service manager's.
struct notify_socket {
    std::string path;
    // Stays or becomes -1 when there is no bound socket, which the case checks before it starts
    // the daemon.
    int fd = -1;
    explicit notify_socket(const std::string &socket_path) : path(socket_path) {
        // bind fails with EADDRINUSE if the path exists, even if no process uses the old socket
        // any more.
        std::remove(path.c_str());
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and the last byte of sun_path is never written, so the path always
        // ends in a null byte.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // A failed socket() ends here as well, because bind on -1 fails. Both failures leave fd at
        // -1.
        if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~notify_socket() {
        if (fd >= 0) {
            close(fd);
        }
        // Closing a bound Unix socket does not remove its file.
        std::remove(path.c_str());
    }
    // The next message, or "" when none comes in time.
    std::string receive(double timeout_s) const {
        pollfd entry{fd, POLLIN, 0};
        // poll takes milliseconds and returns the number of ready entries. With one entry,
        // anything but 1 is a time-out or an error, and both give "".
        if (poll(&entry, 1, static_cast<int>(timeout_s * 1000)) != 1) {
            return "";
        }
        char buffer[512];
        // On a datagram socket one recv takes exactly one message, so READY=1 and STOPPING=1
        // cannot run together even if both are waiting.
        const ssize_t sz_message = recv(fd, buffer, sizeof buffer, 0);
        // The bytes arrive without a terminating null, so the length is passed along.
        return sz_message > 0 ? std::string(buffer, static_cast<std::size_t>(sz_message)) : "";
    }
};

using ForegroundService = ServiceCase;

// READY=1 comes once the monitor listens and the present drive has been
// read, before its wait is over; the process is the one started, in the
// starter's session; SIGTERM ends it cleanly after STOPPING=1.
TEST_F(ForegroundService, IsReadyOnceTheBusIsReadAndStopsCleanlyOnSigterm) {
    ASSERT_NO_FATAL_FAILURE(write_hook(""));
    plug_usb_device(p_bed, flash_drive);
    notify_socket manager(work + "/notify");
    ASSERT_GE(manager.fd, 0);
    program_start start;
    // No --delay is given, so the daemon's default wait lies between reading the drive and running
    // the hook. READY=1 has to arrive within that gap for the empty hook log below to hold.
    start.arguments = {"--foreground", std::string("--script=") + hook_path};
    start.environment = {"NOTIFY_SOCKET=" + manager.path};
    const pid_t daemon = start_program(DISKWATCHD_PATH, out_path, err_path, start);
    ASSERT_GT(daemon, 0);

    EXPECT_EQ(manager.receive(step_timeout_s), "READY=1");
    EXPECT_NE(has_uevent_listener(p_bed), 0) << "ready before the monitor listened";
    EXPECT_EQ(hook_lines(), std::vector<std::string>{}) << "ready only after the connect";

    ASSERT_NO_FATAL_FAILURE(expect_stderr_becomes(found_line(flash_drive), step_timeout_s));
    // This wait spans the daemon's default delay, so step_timeout_s has to be longer than that
    // delay.
    ASSERT_NO_FATAL_FAILURE(wait_for_hook_lines(1));
    process_ids ids{};
    ASSERT_TRUE(read_process_ids(daemon, &ids));
    // The single process found is the one started, which shows that the program did not fork
    // itself into the background.
    EXPECT_EQ(find_processes(DISKWATCHD_PATH), std::vector<pid_t>{daemon});
    EXPECT_EQ(ids.session, getsid(0)) << "no new session in the foreground";
    EXPECT_EQ(ids.ppid, getpid());

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_EQ(manager.receive(step_timeout_s), "STOPPING=1");
    int status = 0;
    ASSERT_TRUE(wait_for_status(daemon, step_timeout_s, &status)) << "SIGTERM did not end it";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "it " << describe_wait_status(status) << "; its stderr: " << daemon_stderr();
}

// ---- journal priorities --------------------------------------------------

struct journal_case {
    const char *p_name;
    // "file": the daemon's standard error; "other": another file.
    const char *p_stream;
    // Expected before each line of the daemon. "<6>" is the syslog level for informational
    // messages in the form the journal reads.
    std::string prefix;
};

void PrintTo(const journal_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class JournalLines : public ServiceCase, public ::testing::WithParamInterface<journal_case> {};

// Builds the form systemd uses for JOURNAL_STREAM, the device and inode numbers in decimal with a
// colon between, for example "2049:131". Gives "" if the file cannot be examined.
std::string stream_of(const std::string &path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return "";
    }
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

TEST_P(JournalLines, CarryTheirPriorityOnlyOnTheJournal) {
    const journal_case &item = GetParam();
    const std::string other = work + "/not-the-journal";
    // Both files must exist before the start, because their inode numbers go into the daemon's
    // environment. The daemon's standard error has to be this same file; a new one at the same
    // path could have another inode.
    std::ofstream(err_path).flush();
    std::ofstream(other).flush();
    program_start start;
    start.arguments = {"--delay=0", std::string("--script=") + hook_path};
    // An empty p_stream matches neither branch, and the case then adds no JOURNAL_STREAM to the
    // environment.
    if (std::strcmp(item.p_stream, "file") == 0) {
        start.environment = {"JOURNAL_STREAM=" + stream_of(err_path)};
    } else if (std::strcmp(item.p_stream, "other") == 0) {
        start.environment = {"JOURNAL_STREAM=" + stream_of(other)};
    }
    ASSERT_NO_FATAL_FAILURE(write_hook(""));
    ASSERT_NO_FATAL_FAILURE(start_background(start));
    const usb_plugged_device plugged = plug_usb_device(p_bed, flash_drive);
    ASSERT_NO_FATAL_FAILURE(
        expect_stderr_becomes(item.prefix + found_line(flash_drive), step_timeout_s));
    ASSERT_NO_FATAL_FAILURE(wait_for_hook_lines(1));
    unplug_usb_device(p_bed, plugged);
    // The expected text holds both lines so far, each with its own prefix, since a priority
    // applies to one line.
    ASSERT_NO_FATAL_FAILURE(expect_stderr_becomes(
        item.prefix + found_line(flash_drive) + item.prefix + removed_text + "\n", step_timeout_s));
    std::remove(other.c_str());
}

// The last case shows that a set JOURNAL_STREAM is not enough: the numbers must be those of the
// daemon's own standard error.
INSTANTIATE_TEST_SUITE_P(Streams, JournalLines,
                         ::testing::Values(journal_case{"Journal", "file", "<6>"},
                                           journal_case{"NoJournalStream", "", ""},
                                           journal_case{"StreamOfAnotherFile", "other", ""}),
                         [](const auto &info) { return std::string(info.param.p_name); });

// ---- the script timeout --------------------------------------------------

struct timeout_case {
    const char *p_name;
    // The flash drive's connect after its log line; the sentinel's ends
    // at once.
    std::string body;
    // The end of the overrun line, after "ran over 2 s: ".
    std::string sent;
    // Seconds from the connect's start to the line, at the least.
    double at_least_s;
};

void PrintTo(const timeout_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class ScriptTimeoutOfTheDaemon : public ServiceCase,
                                 public ::testing::WithParamInterface<timeout_case> {};

// Takes the text after the last space, so "connect add 0781 512.34" gives 512.34. Text that is no
// number counts as 0.
double seconds_in(const std::string &hook_line) {
    return std::atof(hook_line.substr(hook_line.rfind(' ') + 1).c_str());
}

// The sentinel is plugged while the flash drive's connect hangs; it is
// found only after the line about the overrun, and then connected.
TEST_P(ScriptTimeoutOfTheDaemon, EndsTheScriptThenGoesOnWithTheNextDevice) {
    const timeout_case &item = GetParam();
    // The guard follows the log line, so the sentinel's call is still logged although it ends
    // before the body.
    ASSERT_NO_FATAL_FAILURE(write_hook("[ \"$ID_VENDOR_ID\" = 0781 ] || exit 0\n" + item.body));
    ASSERT_NO_FATAL_FAILURE(start_background(
        {{"--delay=0", "--script-timeout=2", std::string("--script=") + hook_path}, {}, {}}));
    plug_usb_device(p_bed, flash_drive);
    // The logged line proves that the flash drive's connect is running, so the sentinel arrives
    // while the daemon is busy with it.
    ASSERT_NO_FATAL_FAILURE(wait_for_hook_lines(1));
    plug_usb_device(p_bed, sentinel_drive);
    // The line names the device by its IDs and its node, which the mocked
    // bus may leave empty; the part after it is fixed.
    const std::string overrun_start =
        std::string("diskwatchd: ") + hook_path + " connect for vendor $0781, product $5567 at ";
    // The 2 is the value of --script-timeout above; the two change together.
    const std::string overrun_end = " ran over 2 s: " + item.sent;
    // The slower case needs 2 s to the time-out and 10 s more to SIGKILL before the sentinel can
    // be found, hence the extra 10 s.
    ASSERT_TRUE(
        wait_until([&] { return lines_of(daemon_stderr()).size() >= 3; }, step_timeout_s + 10))
        << "stderr stopped at \"" << daemon_stderr() << "\"";
    const std::vector<std::string> lines = lines_of(daemon_stderr());
    ASSERT_EQ(lines.size(), 3u) << daemon_stderr();
    EXPECT_EQ(lines[0] + "\n", found_line(flash_drive));
    EXPECT_TRUE(lines[1].starts_with(overrun_start) && lines[1].ends_with(overrun_end)) << lines[1];
    EXPECT_EQ(lines[2] + "\n", found_line(sentinel_drive));
    // Taken after the third line was noticed, so it may be later than the overrun line itself.
    // That is why it serves for a lower bound only.
    const double line_seen = boot_seconds_now();
    ASSERT_NO_FATAL_FAILURE(wait_for_hook_lines(2));
    const std::vector<std::string> calls = hook_lines();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].starts_with("connect add 0781 ")) << calls[0];
    EXPECT_TRUE(calls[1].starts_with("connect add 0951 ")) << calls[1];
    // Both times count seconds since boot. If the hook logged 100.00 and at_least_s is 12, the
    // lines must not be seen before 111.0, with one second allowed for slack.
    EXPECT_GE(line_seen, seconds_in(calls[0]) + item.at_least_s - observation_slack_s);
}

// A signal ignored through trap '' stays ignored in the programs the shell starts, so SIGTERM
// stops neither the shell nor its sleep. SIGKILL then comes at 2 + 10 = 12 s, while the plain
// sleep ends with the SIGTERM at 2 s.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptTimeoutOfTheDaemon,
    ::testing::Values(timeout_case{"Sleeps", "sleep 300\n", "sent SIGTERM", 2.0},
                      timeout_case{"IgnoresSigterm", "trap '' TERM\nsleep 300\n",
                                   "sent SIGTERM, then SIGKILL 10 s later", 12.0}),
    [](const auto &info) { return std::string(info.param.p_name); });

// ---- ACTION and descriptors ----------------------------------------------

using ScriptEnvironment = ServiceCase;

// Tries the numbers 0 to 1023 one by one. readlink fails for a closed one, which is skipped, so
// the result holds targets without their numbers.
std::vector<std::string> descriptor_targets(const std::string &fd_dir) {
    std::vector<std::string> targets;
    for (int fd = 0; fd < 1024; ++fd) {
        char target[4096];
        const std::string link = fd_dir + "/" + std::to_string(fd);
        const ssize_t sz_target = readlink(link.c_str(), target, sizeof target - 1);
        if (sz_target > 0) {
            // readlink writes no terminating null, so its return value gives the length.
            targets.emplace_back(target, static_cast<std::size_t>(sz_target));
        }
    }
    return targets;
}

// The starter leaves a file open at descriptor 7: the daemon closes it at
// start and no script sees it, nor any socket of the daemon's.
TEST_F(ScriptEnvironment, NamesTheActionAndHoldsNoDescriptorOfTheStarterOrTheDaemon) {
    const std::string marker = work + "/left-open-by-the-starter";
    const int held = open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // dup2 does not copy the close-on-exec flag, so descriptor 7 can pass into a started program
    // although held itself cannot.
    ASSERT_EQ(dup2(held, 7), 7);
    close(held);
    const std::string targets_path = work + "/script-descriptors";
    // $$ is the shell's pid, so each readlink looks at the script's descriptors and not at its
    // own. A closed number prints nothing. The list stops at 9 because common shells keep
    // descriptors for their own use from 10 upwards.
    ASSERT_NO_FATAL_FAILURE(
        write_hook("for fd in 3 4 5 6 7 8 9; do readlink /proc/$$/fd/$fd; "
                   "done >>'" +
                   targets_path + "'\n"));
    program_start start;
    start.arguments = {"--delay=0", std::string("--script=") + hook_path};
    start.kept_descriptors = {7};
    ASSERT_NO_FATAL_FAILURE(start_background(start));
    close(7);
    const std::vector<pid_t> daemons = find_processes(DISKWATCHD_PATH);
    ASSERT_EQ(daemons.size(), 1u);
    for (const std::string &target :
         descriptor_targets("/proc/" + std::to_string(daemons[0]) + "/fd")) {
        // The marker must still exist at this point: for a deleted file /proc adds " (deleted)" to
        // the path, and the comparison would no longer match.
        EXPECT_NE(target, marker) << "the daemon kept the starter's descriptor";
    }

    const usb_plugged_device plugged = plug_usb_device(p_bed, flash_drive);
    ASSERT_NO_FATAL_FAILURE(wait_for_hook_lines(1));
    unplug_usb_device(p_bed, plugged);
    ASSERT_NO_FATAL_FAILURE(wait_for_hook_lines(2));
    const std::vector<std::string> calls = hook_lines();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].starts_with("connect add 0781 ")) << calls[0];
    // unplug_usb_device deletes idVendor before it sends the event, so the vendor shown here
    // cannot have been read from that attribute at removal.
    EXPECT_TRUE(calls[1].starts_with("disconnect remove 0781 ")) << calls[1];
    EXPECT_EQ(read_text_file(targets_path), "") << "the script had descriptors above 2";
    std::remove(targets_path.c_str());
    std::remove(marker.c_str());
}

}  // namespace
