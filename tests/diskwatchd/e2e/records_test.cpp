// SPDX-License-Identifier: MIT
// The real daemon and its records across a start: a state file it cannot
// trust (of every kind, owner and mode, and every kind of damage) is one
// line and no record, and the daemon is ready and stops as always; a FIFO
// where the new file goes neither holds nor redirects the write; and a
// crash on either side of a connect's start loses no connect and repeats
// it at most once. Every case runs through run_in_namespace.sh on a mocked
// bus, with /run/diskwatchd a tmpfs of the run's own; its script goes into
// the private overlay of /usr/bin.
#include "daemon_process.h"
#include "e2e_common.h"
#include "notify_listener.h"
#include "usb_testbed.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The expected messages in the table of cases below spell these paths out in full, so changing
// state_dir or state_path means changing those texts too.
constexpr char state_dir[] = "/run/diskwatchd";
constexpr char state_path[] = "/run/diskwatchd/state";
constexpr char new_path[] = "/run/diskwatchd/state.new";
constexpr char elsewhere_dir[] = "/run/diskwatchd-elsewhere";
constexpr char hook_path[] = "/usr/bin/storagehook.sh";

const usb_device_desc flash_drive{"1-1", 0x0781, 0x5567, {mass_storage_class}};
// The hook script logs only its argument and the vendor ID, so the two drives need different
// vendors for their lines to be told apart: "connect 0781" and "connect 0951".
const usb_device_desc sentinel_drive{"1-3", 0x0951, 0x1666, {mass_storage_class}};

const std::string header = "diskwatchd state 1\n";
// A stick that is not on the bus: a record of it that is taken up gives
// its removal line and disconnect.
const std::string absent_record =
    "/sys/devices/absent/1-9\t5\tGONE1\t/sys/devices/absent/1-9/1-9:1.0\tID_VENDOR_ID=abcd\t"
    "ID_MODEL_ID=0001\tID_SERIAL_SHORT=GONE1\tDEVPATH=/devices/absent/1-9\t"
    "DEVNAME=/dev/bus/usb/001/005\tBUSNUM=001\tDEVNUM=005\tSTORAGE_DEVICES=/dev/sdz";
const std::string good_state = header + absent_record + "\n";

// The mode is set with chmod() because a new file's mode is subject to the umask, and truncating
// an existing file leaves its mode alone. A failed ASSERT only returns from this function, so
// callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.flush()) << "cannot write " << path;
    out.close();
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// mkdir() applies the umask, so 0777 under a umask of 022 would come out as 0755; chmod() then
// gives the exact mode that the permission cases depend on. A path that already exists is a
// failure.
void make_dir(const std::string &path, mode_t mode) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The directory and file as run_in_namespace.sh leaves them, and nothing
// else of ours in /run.
void reset_run_dirs() {
    // A directory that is not there is no error for remove_all(), and one that could not be
    // removed shows up when make_dir() finds it existing. remove_all() deletes a symbolic link
    // itself and not its target, so elsewhere_dir is removed on its own after the symlink cases.
    std::error_code error;
    std::filesystem::remove_all(state_dir, error);
    std::filesystem::remove_all(elsewhere_dir, error);
    ASSERT_NO_FATAL_FAILURE(make_dir(state_dir, 0755));
    ASSERT_NO_FATAL_FAILURE(write_file(state_path, header));
}

class Records : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *p_work = std::getenv("DISKWATCHD_E2E_WORK");
        if (p_work == nullptr || !usr_bin_is_the_private_overlay()) {
            GTEST_SKIP() << "run through run_in_namespace.sh, which gives the case a private "
                            "/usr/bin and /run/diskwatchd";
        }
        work = p_work;
        log_path = work + "/records-hook.log";
        // The script appends, so lines of an earlier case would otherwise count in this one's
        // exact comparisons.
        std::remove(log_path.c_str());
        ASSERT_NO_FATAL_FAILURE(reset_run_dirs());
        ASSERT_NO_FATAL_FAILURE(write_file(
            hook_path, "#!/bin/sh\necho \"$1 $ID_VENDOR_ID\" >>'" + log_path + "'\n", 0755));
        p_bed = umockdev_testbed_new();
        ASSERT_TRUE(umockdev_in_mock_environment()) << "not running under umockdev-wrapper";
    }

    void TearDown() override {
        // A case that stopped at a failed ASSERT leaves its daemon running. It is killed before
        // the bed it watches and the directory it writes to are taken away.
        kill_processes(DISKWATCHD_PATH);
        // GoogleTest calls TearDown() even when SetUp() returned early, and then there may be no
        // bed yet.
        if (p_bed != nullptr) {
            g_object_unref(p_bed);
        }
        reset_run_dirs();
    }

    // The daemon in the foreground with the delay at 0; its standard error
    // goes to a file of that name in the work directory.
    pid_t start(const std::string &err_name, const std::vector<std::string> &environment) const {
        program_start start;
        start.arguments = {"--foreground", "--delay=0"};
        start.environment = environment;
        return start_program(DISKWATCHD_PATH, work + "/records.out", work + "/" + err_name, start);
    }

    std::string stderr_of(const std::string &err_name) const {
        return read_text_file(work + "/" + err_name);
    }

    std::vector<std::string> hook_lines() const { return lines_of(read_text_file(log_path)); }

    // Reads the whole log again on each poll and asks only whether the line is there, not how
    // often. It therefore proves a new run only if the same line was not logged earlier in the
    // case.
    void wait_for_hook_line(const std::string &line) const {
        ASSERT_TRUE(wait_until(
            [&] {
                const std::vector<std::string> lines = hook_lines();
                return std::find(lines.begin(), lines.end(), line) != lines.end();
            },
            step_timeout_s))
            << "the script never logged \"" << line << "\"; it logged:\n"
            << read_text_file(log_path);
    }

    // SIGTERM: STOPPING=1, then status 0.
    void stop(pid_t daemon, const notify_listener &manager) const {
        // receive() takes the next queued message, so the caller must have read READY=1 already,
        // or that would be compared with STOPPING=1 here. The daemon must also have been started
        // with "records.err", which the failure text quotes.
        ASSERT_EQ(kill(daemon, SIGTERM), 0);
        EXPECT_EQ(manager.receive(step_timeout_s), "STOPPING=1");
        int status = 0;
        ASSERT_TRUE(wait_for_status(daemon, step_timeout_s, &status)) << "SIGTERM did not end it";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "it " << describe_wait_status(status)
            << "; its stderr: " << stderr_of("records.err");
    }

    UMockdevTestbed *p_bed = nullptr;
    std::string work;
    std::string log_path;
};

// ---- a state file that cannot be trusted ------------------------------------

struct state_case {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char *p_name;
    // Runs in the test body, after SetUp() has left a state file with just the header. A plain
    // function pointer, so the lambdas in the table cannot capture anything.
    void (*p_make)();
    // Why it is refused; empty when no line is due.
    std::string reason;
    // When true, the test expects the removal line and "disconnect abcd" before the sentinel's
    // connect, and no refusal.
    bool record_taken_up = false;
};

// GoogleTest finds this by its name and uses it to show the parameter; without it, a failure would
// print the struct as raw bytes.
void PrintTo(const state_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class UntrustedStateFile : public Records, public ::testing::WithParamInterface<state_case> {};

// The line comes before READY=1; the sentinel's found line shows that the
// reconcile after it reported nothing for the absent stick.
TEST_P(UntrustedStateFile, IsOneLineAndNoRecordAndTheDaemonRunsAsAlways) {
    const state_case &item = GetParam();
    ASSERT_NO_FATAL_FAILURE(item.p_make());
    // Bound before the daemon starts, so that READY=1 has a socket to arrive at.
    notify_listener manager(work + "/records-notify");
    ASSERT_TRUE(manager.is_open());
    const pid_t daemon = start("records.err", {manager.variable()});
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(manager.receive(step_timeout_s), "READY=1") << stderr_of("records.err");
    const std::string line = item.reason.empty()
                                 ? ""
                                 : "diskwatchd: state file /run/diskwatchd/state: " + item.reason +
                                       "; starting with no device on record\n";
    // With an empty reason, standard error must still be empty here. A record that is taken up
    // causes a removal line of its own, so that case is compared only after the sentinel's
    // connect.
    if (!item.record_taken_up) {
        EXPECT_EQ(stderr_of("records.err"), line) << "the line came after READY=1";
    }

    plug_usb_device(p_bed, sentinel_drive);
    ASSERT_NO_FATAL_FAILURE(wait_for_hook_line("connect 0951"));
    if (item.record_taken_up) {
        EXPECT_EQ(stderr_of("records.err"),
                  removed_text + "\n" + found_text(sentinel_drive) + "\n");
        // The vendor abcd is on no device of the bed: it can only come from the record's
        // ID_VENDOR_ID, which shows that the script was given the recorded values.
        EXPECT_EQ(hook_lines(), (std::vector<std::string>{"disconnect abcd", "connect 0951"}));
    } else {
        // Compared as a whole, so a second complaint or a removal line for the absent stick fails
        // the case just as a missing line does.
        EXPECT_EQ(stderr_of("records.err"), line + found_text(sentinel_drive) + "\n");
        EXPECT_EQ(hook_lines(), std::vector<std::string>{"connect 0951"});
    }
    ASSERT_NO_FATAL_FAILURE(stop(daemon, manager));
}

// Rewrites the file in place with mode 0644. Cases that need another owner or mode must therefore
// change it after this call, since the chmod() in here would undo an earlier one.
void replace_state(const std::string &text) {
    ASSERT_NO_FATAL_FAILURE(write_file(state_path, text));
}

const std::string damaged_line_2 = "line 2 is damaged";

// Each maker starts from what reset_run_dirs() leaves: a directory of mode 0755 and a header-only
// file of mode 0644. The cases about owners, modes and links use good_state, so a daemon that
// missed the check would take the record up, log "disconnect abcd" and fail the comparison.
INSTANTIATE_TEST_SUITE_P(
    Files, UntrustedStateFile,
    ::testing::Values(
        // The fixture's record is one the daemon takes up when it may.
        state_case{"ATrustedFileIsTakenUp", [] { replace_state(good_state); }, "", true},
        state_case{"Missing", [] { ASSERT_EQ(unlink(state_path), 0); }, ""},
        state_case{"DirectoryMissing",
                   [] {
                       // rmdir() takes only an empty directory, so the file goes first.
                       ASSERT_EQ(unlink(state_path), 0);
                       ASSERT_EQ(rmdir(state_dir), 0);
                   },
                   ""},
        state_case{"Fifo",
                   [] {
                       ASSERT_EQ(unlink(state_path), 0);
                       // Opening a FIFO for reading blocks until a writer comes, unless O_NONBLOCK
                       // is given. A daemon held there would never send READY=1, and the case
                       // would fail at that wait.
                       ASSERT_EQ(mkfifo(state_path, 0644), 0);
                   },
                   "it is not a regular file"},
        state_case{"DeviceNode",
                   [] {
                       ASSERT_EQ(unlink(state_path), 0);
                       ASSERT_EQ(mknod(state_path, S_IFCHR | 0644, makedev(1, 3)), 0);
                   },
                   "it is not a regular file"},
        state_case{"SymbolicLink",
                   [] {
                       ASSERT_NO_FATAL_FAILURE(make_dir(elsewhere_dir, 0755));
                       // The target is a regular file with good contents and mode, in a directory
                       // of mode 0755, so the link is all there is to refuse.
                       ASSERT_NO_FATAL_FAILURE(
                           write_file(std::string(elsewhere_dir) + "/state", good_state));
                       ASSERT_EQ(unlink(state_path), 0);
                       ASSERT_EQ(symlink("/run/diskwatchd-elsewhere/state", state_path), 0);
                   },
                   "it is a symbolic link"},
        state_case{"OwnedByAnotherUser",
                   [] {
                       replace_state(good_state);
                       // The uid has to match the one in the expected reason.
                       ASSERT_EQ(chown(state_path, 1234, 1234), 0);
                   },
                   "/run/diskwatchd/state is owned by uid 1234"},
        state_case{"GroupWritable",
                   [] {
                       replace_state(good_state);
                       // 0664 sets the group's write bit alone; WorldWritable uses 0646, which
                       // sets only the one for others. Together they show that each bit is enough
                       // for a refusal.
                       ASSERT_EQ(chmod(state_path, 0664), 0);
                   },
                   "/run/diskwatchd/state is writable by group or others"},
        state_case{"WorldWritable",
                   [] {
                       replace_state(good_state);
                       ASSERT_EQ(chmod(state_path, 0646), 0);
                   },
                   "/run/diskwatchd/state is writable by group or others"},
        state_case{"DirectoryGroupWritable",
                   [] {
                       replace_state(good_state);
                       // The file keeps its mode 0644, but whoever may write to the directory can
                       // replace the file, so its own mode proves nothing.
                       ASSERT_EQ(chmod(state_dir, 0775), 0);
                   },
                   "directory /run/diskwatchd is writable by group or others"},
        // The worst case: anyone could have put the file there.
        state_case{"DirectoryWorldWritableAndFileOfAnotherUser",
                   [] {
                       // Directory and file are both wrong here, and the single expected line
                       // names the directory: its fault has to be the one reported.
                       replace_state(good_state);
                       ASSERT_EQ(chown(state_path, 1234, 1234), 0);
                       ASSERT_EQ(chmod(state_dir, 0777), 0);
                   },
                   "directory /run/diskwatchd is writable by group or others"},
        state_case{"DirectoryOfAnotherUser",
                   [] {
                       replace_state(good_state);
                       ASSERT_EQ(chown(state_dir, 1234, 1234), 0);
                   },
                   "directory /run/diskwatchd is owned by uid 1234"},
        state_case{"SymlinkedDirectory",
                   [] {
                       // The target directory is writable by everyone, yet the expected reason is
                       // the link, so the link must be reported ahead of the mode behind it.
                       ASSERT_NO_FATAL_FAILURE(make_dir(elsewhere_dir, 0777));
                       ASSERT_NO_FATAL_FAILURE(
                           write_file(std::string(elsewhere_dir) + "/state", good_state));
                       // symlink() fails on a name that exists, so the real directory has to be
                       // emptied and removed before the link can take its place.
                       ASSERT_EQ(unlink(state_path), 0);
                       ASSERT_EQ(rmdir(state_dir), 0);
                       ASSERT_EQ(symlink(elsewhere_dir, state_dir), 0);
                   },
                   "directory /run/diskwatchd is a symbolic link"},
        state_case{"Oversized",
                   [] { replace_state(good_state + std::string(2u << 20, '#') + "\n"); },
                   "it is larger than 1048576 bytes"},
        state_case{"NamesItDoesNotWrite",
                   [] {
                       // The additions follow a record that is good by itself, so they alone
                       // damage the line. The whole record must be refused: dropping just the
                       // extra names would still give a "disconnect abcd".
                       replace_state(header + absent_record +
                                     "\tPATH=/tmp/evilbin\tLD_PRELOAD=/tmp/evil.so\t"
                                     "BASH_ENV=/tmp/evil.sh\n");
                   },
                   damaged_line_2},
        state_case{"NewlineInAValue",
                   [] {
                       std::string record = absent_record;
                       record.replace(record.find("ID_SERIAL_SHORT=GONE1"), 21,
                                      "ID_SERIAL_SHORT=GONE1%0Atouch /tmp/x");
                       replace_state(header + record + "\n");
                   },
                   damaged_line_2},
        state_case{"ForbiddenByte",
                   [] {
                       std::string record = absent_record;
                       // find() stops at the first GONE1, which is the record's third field and
                       // not the value of ID_SERIAL_SHORT. The escape ends before N, which is no
                       // hex digit, so five bytes replace five and only the content changes.
                       record.replace(record.find("GONE1"), 5, "GO\x1bNE");
                       replace_state(header + record + "\n");
                   },
                   damaged_line_2},
        state_case{"TruncatedLine",
                   [] { replace_state(header + absent_record.substr(0, 80) + "\n"); },
                   damaged_line_2},
        state_case{"CutShort", [] { replace_state(header + absent_record); },
                   "it is not a state file of this daemon, or it is cut short"}),
    [](const auto &info) { return std::string(info.param.p_name); });

// ---- a FIFO where the new file goes -------------------------------------------

// Opened for writing, it would wait for a reader for ever: no connect, and
// SIGTERM held until then.
TEST_F(Records, AFifoWhereTheNewFileGoesNeitherHoldsNorRedirectsTheWrite) {
    ASSERT_EQ(mkfifo(new_path, 0644), 0);
    // Plugged before the daemon starts, so its connect, and the record that goes with it, falls to
    // the start itself while the FIFO is in the way.
    const usb_plugged_device plugged = plug_usb_device(p_bed, flash_drive);
    notify_listener manager(work + "/records-notify");
    ASSERT_TRUE(manager.is_open());
    const pid_t daemon = start("records.err", {manager.variable()});
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(manager.receive(step_timeout_s), "READY=1") << stderr_of("records.err");
    ASSERT_NO_FATAL_FAILURE(wait_for_hook_line("connect 0781"));
    ASSERT_NO_FATAL_FAILURE(stop(daemon, manager));
    struct stat status {};
    // lstat() does not follow links, so a symbolic link to a regular file would not pass for one.
    ASSERT_EQ(lstat(state_path, &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // A record begins with the device's syspath and a tab. Searching with the tab keeps a longer
    // path, such as one ending in 1-10, from matching 1-1.
    EXPECT_NE(read_text_file(state_path).find(plugged.syspath + "\t"), std::string::npos)
        << read_text_file(state_path);
    // The name must be gone after the write, whatever stood there before.
    EXPECT_NE(lstat(new_path, &status), 0) << "the FIFO is still there";
    // The exact comparison also demands that the daemon says nothing about the FIFO.
    EXPECT_EQ(stderr_of("records.err"), found_text(flash_drive) + "\n");
}

// ---- a crash around a connect's start ----------------------------------------

struct crash_case {
    const char *p_name;
    const char *p_moment;
    // The script was started before the crash, and runs on without it.
    bool started_before_the_crash;
    // How often the flash drive's connect may have run in all.
    std::size_t most_connects;
};

void PrintTo(const crash_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class CrashAroundTheConnect : public Records, public ::testing::WithParamInterface<crash_case> {};

// SIGKILL from the preload, then a start without it: the sentinel's
// connect shows that the start's own passes are over.
TEST_P(CrashAroundTheConnect, LosesNoConnectAndRepeatsItAtMostOnce) {
    const crash_case &item = GetParam();
    plug_usb_device(p_bed, flash_drive);
    // umockdev-wrapper works through LD_PRELOAD too. The crash library is added to that list,
    // since replacing it would take the daemon off the mocked bus.
    const char *p_preload = std::getenv("LD_PRELOAD");
    const std::string preload =
        std::string(p_preload != nullptr ? p_preload : "") + ":" + DISKWATCHD_CRASH_AT_SPAWN_PATH;
    // This run gets its own error file and no NOTIFY_SOCKET, so nothing it writes can mix with
    // what is expected of the second daemon.
    const pid_t crashing = start(
        "crashed.err",
        {"LD_PRELOAD=" + preload, std::string("DISKWATCHD_E2E_CRASH_AT_SPAWN=") + item.p_moment});
    ASSERT_GT(crashing, 0);
    int status = 0;
    ASSERT_TRUE(wait_for_status(crashing, step_timeout_s, &status))
        << "the daemon did not crash; its stderr: " << stderr_of("crashed.err");
    // A daemon that merely exited, say because it could not start, would otherwise pass for the
    // crash and leave the case testing nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "it " << describe_wait_status(status) << "; its stderr: " << stderr_of("crashed.err");
    // The script outlives the daemon that started it. Its line is awaited before the restart, so
    // that this run is sure to be in the log when the connects are counted. In the other case no
    // script was started, and waiting would only time out.
    if (item.started_before_the_crash) {
        ASSERT_NO_FATAL_FAILURE(wait_for_hook_line("connect 0781"));
    }

    notify_listener manager(work + "/records-notify");
    ASSERT_TRUE(manager.is_open());
    const pid_t daemon = start("records.err", {manager.variable()});
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(manager.receive(step_timeout_s), "READY=1") << stderr_of("records.err");
    plug_usb_device(p_bed, sentinel_drive);
    ASSERT_NO_FATAL_FAILURE(wait_for_hook_line("connect 0951"));
    // Stopped before the log is read, so the count is taken with no daemon left to start another
    // script.
    ASSERT_NO_FATAL_FAILURE(stop(daemon, manager));
    const std::vector<std::string> lines = hook_lines();
    const auto connects =
        static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "connect 0781"));
    EXPECT_GE(connects, 1u) << "the connect was lost";
    EXPECT_LE(connects, item.most_connects) << "the connect was repeated more than once";
    // The drive stays plugged throughout, so a disconnect would mean that the restarted daemon
    // took it for gone.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "disconnect 0781"), 0);
    RecordProperty("connects", static_cast<int>(connects));
}

// Crashing before the start leaves no run behind, so the restart must supply the only connect: 0 +
// 1 = 1. Crashing after it leaves one run, and the restart may add another: 1 + 0 or 1 + 1, hence
// at most 2.
INSTANTIATE_TEST_SUITE_P(Moments, CrashAroundTheConnect,
                         ::testing::Values(crash_case{"JustBeforeTheStart", "before", false, 1},
                                           crash_case{"JustAfterTheStart", "after", true, 2}),
                         [](const auto &info) { return std::string(info.param.p_name); });

}  // namespace
