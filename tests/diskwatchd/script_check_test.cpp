// SPDX-License-Identifier: MIT
// The script check on real files, in a private mount namespace whose /tmp
// is a fresh tmpfs owned by root (so that only what the case makes can be
// at fault); how a run of the shell ended; the durable replacement of a
// file; and a stop signal during the whole-second sleep.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "process_calls.h"

namespace {

// Runs the real process calls against files, child processes and signals, with no scripted bus.
// Each check case builds a small tree under /tmp, and the text process_check_script returns for
// it, empty for acceptance, must match the case's text exactly. Whatever would last beyond a test,
// such as a changed uid, held signals or the stop flag, is confined to a forked child that answers
// by its exit status and, for the check, a pipe. The remaining tests call the process functions
// directly and compare what they return.
constexpr unsigned daemon_uid = 0;
// The expected refusals spell this number out as "uid 1234", so both change together.
constexpr unsigned other_uid = 1234;

struct check_case {
    const char *p_name;
    // Run in the private /tmp; it makes /tmp/d/storagehook.sh or not.
    void (*p_make)();
    // The user the check runs as, not the owner of the files; p_make sets the owners.
    unsigned uid;
    std::string refusal;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// check_case.
void PrintTo(const check_case &item, std::ostream *p_out) { *p_out << item.p_name; }

// A failed ASSERT here returns from this helper only; the caller carries on, and the test body has
// to look for the failure.
void make_file(const char *p_path, mode_t mode, uid_t owner = 0) {
    std::ofstream(p_path) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(p_path, mode), 0);
    ASSERT_EQ(chown(p_path, owner, 0), 0);
}

void make_dir(const char *p_path, mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(mkdir(p_path, 0755), 0);
    // mkdir's mode is cut by the umask: under 022 a wanted 0775 would become 0755 and the
    // group-writable case would test nothing. chmod is not cut.
    ASSERT_EQ(chmod(p_path, mode), 0);
    ASSERT_EQ(chown(p_path, owner, 0), 0);
}

void safe_script() {
    make_dir("/tmp/d", 0755);
    make_file("/tmp/d/storagehook.sh", 0755);
}

class ScriptCheck : public ::testing::TestWithParam<check_case> {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the script check's cases need root to own and chown files";
        }
        // The order matters: first a namespace of its own, then private propagation, since a mount
        // under a shared root would otherwise show outside too, then the tmpfs. Each case mounts a
        // new one over the last, so mkdir of /tmp/d does not meet an earlier case's directory. The
        // mode replaces the tmpfs default of 01777, which the sticky-directory case expects to be
        // refused.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("diskwatchd-check", "/tmp", "tmpfs", 0, "mode=0755") != 0) {
            GTEST_SKIP() << "no private mount namespace here";
        }
    }
};

// The check judges for the user it runs as, so a case of another user runs
// it in a child that has become that user.
std::string refusal_as(unsigned uid, const std::string &path) {
    // SetUp skips unless the process is root, so uid 0 is judged right here and uid 1234 goes
    // through the fork.
    if (uid == geteuid()) {
        return process_check_script(path);
    }
    int ends[2];
    if (pipe(ends) != 0) {
        return "(no pipe)";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        // The group goes first: once setuid has given up root, setgid to another group would fail.
        // The child leaves by _exit so that it neither returns into the test runner nor flushes
        // output buffers copied from the parent.
        if (setgid(uid) != 0 || setuid(uid) != 0) {
            _exit(1);
        }
        const std::string refusal = process_check_script(path);
        // An accepted script writes zero bytes, which equals the size of the empty text, so the
        // child still exits with 0.
        _exit(write(ends[1], refusal.data(), refusal.size()) == static_cast<ssize_t>(refusal.size())
                  ? 0
                  : 1);
    }
    // The parent's own write end must be closed before the loop, or read would never report the
    // end of the pipe and the test would hang.
    close(ends[1]);
    std::string refusal;
    char buffer[256];
    for (ssize_t sz_read; (sz_read = read(ends[0], buffer, sizeof buffer)) > 0;) {
        refusal.append(buffer, static_cast<std::size_t>(sz_read));
    }
    close(ends[0]);
    int status = 0;
    // A child that failed must not pass for an acceptance, as the text read from it would be empty
    // too. The bracketed text returned instead matches no expected refusal.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return "(the check as uid " + std::to_string(uid) + " did not run)";
    }
    return refusal;
}

TEST_P(ScriptCheck, RefusesWhatAnotherUserCouldHaveChanged) {
    const check_case &item = GetParam();
    // Turns a failed ASSERT inside p_make into an end of this test, so the check does not judge a
    // half-built tree.
    ASSERT_NO_FATAL_FAILURE(item.p_make());
    EXPECT_EQ(refusal_as(item.uid, "/tmp/d/storagehook.sh"), item.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptCheck,
    ::testing::Values(
        check_case{"Safe", safe_script, daemon_uid, ""},
        check_case{"Missing", [] { make_dir("/tmp/d", 0755); }, daemon_uid,
                   "No such file or directory"},
        check_case{"NotExecutable",
                   [] {
                       make_dir("/tmp/d", 0755);
                       make_file("/tmp/d/storagehook.sh", 0644);
                   },
                   daemon_uid, "it is not executable"},
        check_case{"ADirectory",
                   [] {
                       make_dir("/tmp/d", 0755);
                       // Mode 0755 has the execute bits set, so it is the file type and not the
                       // mode that is refused.
                       make_dir("/tmp/d/storagehook.sh", 0755);
                   },
                   daemon_uid, "it is not a regular file"},
        check_case{"GroupWritable",
                   [] {
                       make_dir("/tmp/d", 0755);
                       make_file("/tmp/d/storagehook.sh", 0775);
                   },
                   daemon_uid, "/tmp/d/storagehook.sh is writable by group or others"},
        check_case{"OthersWritable",
                   [] {
                       make_dir("/tmp/d", 0755);
                       make_file("/tmp/d/storagehook.sh", 0757);
                   },
                   daemon_uid, "/tmp/d/storagehook.sh is writable by group or others"},
        check_case{"OwnedByAnotherUser",
                   [] {
                       make_dir("/tmp/d", 0755);
                       make_file("/tmp/d/storagehook.sh", 0755, other_uid);
                   },
                   daemon_uid, "/tmp/d/storagehook.sh is owned by uid 1234"},
        check_case{"OwnedByTheDaemonsOwnUser",
                   [] {
                       // The same owner that OwnedByAnotherUser has refused for root is accepted
                       // here, because the check itself runs as uid 1234.
                       make_dir("/tmp/d", 0755, other_uid);
                       make_file("/tmp/d/storagehook.sh", 0755, other_uid);
                   },
                   other_uid, ""},
        check_case{"DirectoryGroupWritable",
                   [] {
                       make_dir("/tmp/d", 0775);
                       make_file("/tmp/d/storagehook.sh", 0755);
                   },
                   daemon_uid, "directory /tmp/d is writable by group or others"},
        check_case{"StickyWorldWritableDirectory",
                   [] {
                       // The sticky bit is no excuse: although it limits who may rename or delete
                       // entries, the directory is refused like a plain group-writable one.
                       make_dir("/tmp/d", 01777);
                       make_file("/tmp/d/storagehook.sh", 0755);
                   },
                   daemon_uid, "directory /tmp/d is writable by group or others"},
        check_case{"DirectoryOfAnotherUser",
                   [] {
                       make_dir("/tmp/d", 0755, other_uid);
                       make_file("/tmp/d/storagehook.sh", 0755);
                   },
                   daemon_uid, "directory /tmp/d is owned by uid 1234"},
        check_case{"LinkIntoAnUnsafeDirectory",
                   [] {
                       make_dir("/tmp/d", 0755);
                       make_dir("/tmp/open", 01777);
                       make_file("/tmp/open/real.sh", 0755);
                       // The link and its directory /tmp/d are in order; the refusal names
                       // /tmp/open, so the place the link leads to is judged as well.
                       ASSERT_EQ(symlink("/tmp/open/real.sh", "/tmp/d/storagehook.sh"), 0);
                   },
                   daemon_uid, "directory /tmp/open is writable by group or others"},
        check_case{"LinkToASafeScript",
                   [] {
                       make_dir("/tmp/d", 0755);
                       make_dir("/tmp/safe", 0755);
                       make_file("/tmp/safe/real.sh", 0755);
                       // On Linux a symbolic link's own mode reads 0777, so acceptance shows that
                       // the link's mode is not held against it.
                       ASSERT_EQ(symlink("/tmp/safe/real.sh", "/tmp/d/storagehook.sh"), 0);
                   },
                   daemon_uid, ""}),
    [](const auto &info) { return std::string(info.param.p_name); });

// ---- how a run ended ---------------------------------------------------------

TEST(ShellCommandOutcome, TellsTheStatusTheSignalOrTheFailedStart) {
    const script_outcome exited = process_run_script("exit 3", {}, 0);
    EXPECT_EQ(exited.end, script_end::exited);
    EXPECT_EQ(exited.value, 3);
    // The shell kills itself, as $$ is its own process id. The value is then the bare signal
    // number, 9, not the 137 a shell would show.
    const script_outcome killed = process_run_script("kill -KILL $$", {}, 0);
    EXPECT_EQ(killed.end, script_end::killed);
    EXPECT_EQ(killed.value, SIGKILL);
    const script_outcome missing = process_run_script("/nonexistent/storagehook.sh connect", {}, 0);
    // The shell did start and only its command was missing, so this counts as an exit with the
    // shell's own status 127, not as a failed start.
    EXPECT_EQ(missing.end, script_end::exited);
    EXPECT_EQ(missing.value, 127);
    // Far more than the kernel takes for one exec.
    const script_outcome too_big =
        process_run_script("true", {{"STORAGE_DEVICES", std::string(8u << 20, 'x')}}, 0);
    // The value is now an errno. One variable of 8 << 20 = 8,388,608 bytes is beyond the 32 pages
    // Linux allows a single string, so exec itself fails.
    EXPECT_EQ(too_big.end, script_end::not_started);
    EXPECT_EQ(too_big.value, E2BIG);
}

// ---- the durable replacement ---------------------------------------------------

std::string scratch_dir() {
    const char *p_tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(p_tmp != nullptr ? p_tmp : "/tmp") + "/dwstate.XXXXXX";
    // mkdtemp overwrites the six X in place, so pattern holds the real name afterwards. Failure
    // gives an empty string, which callers must test before building paths on it.
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

TEST(DurableReplace, PutsTheNewTextInPlaceAndLeavesNothingBeside) {
    const std::string dir = scratch_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/sub/state";
    // The directory sub does not exist yet, so the first call has to create it; the second finds
    // both directory and file there.
    EXPECT_EQ(process_replace_file(path, "first\n"), "");
    EXPECT_EQ(process_replace_file(path, "second\n"), "");
    std::string text;
    EXPECT_EQ(process_read_file(path, &text), 0);
    EXPECT_EQ(text, "second\n");
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
    struct stat status {};
    ASSERT_EQ(stat((dir + "/sub").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(process_read_file(dir + "/missing", &text), ENOENT);
    // rmdir takes only empty directories, hence file first, then sub, then the scratch directory.
    unlink(path.c_str());
    rmdir((dir + "/sub").c_str());
    rmdir(dir.c_str());
}

// A new file that cannot be made leaves the old one as it was.
TEST(DurableReplace, AFailedStepKeepsTheOldText) {
    const std::string dir = scratch_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/state";
    ASSERT_EQ(process_replace_file(path, "old\n"), "");
    // A directory under the temporary name blocks the new file even for root, whom a permission
    // bit would not stop.
    ASSERT_EQ(mkdir((path + ".new").c_str(), 0755), 0);
    const std::string failure = process_replace_file(path, "new\n");
    EXPECT_EQ(failure.rfind("cannot create the new file: ", 0), 0u) << failure;
    std::string text;
    EXPECT_EQ(process_read_file(path, &text), 0);
    EXPECT_EQ(text, "old\n");
    rmdir((path + ".new").c_str());
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// ---- a stop signal during the sleep -------------------------------------------

// Whether the process sleeps in sigtimedwait, as the whole-second sleep does.
bool sleeps_in_sigtimedwait(pid_t pid) {
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    // While a process is running, the file holds a word instead of a number; the read then fails
    // and the answer is false.
    return (call >> number) && number == SYS_rt_sigtimedwait;
}

// Run in a child, since the held signals and the flag last for the process.
// The signal comes once the child sleeps, not before.
TEST(StopSignals, EndTheSleepAtOnceAndAreNotedAfterwards) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Held before the sleep, SIGTERM stays pending for sigtimedwait to take; unheld, its
        // default action would end the child.
        process_hold_stop_signals();
        const bool whole = process_sleep(30);
        _exit(!whole && process_stop_requested() ? 0 : 1);
    }
    const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!sleeps_in_sigtimedwait(child) && std::chrono::steady_clock::now() < given_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // EXPECT and not ASSERT, so that after a failure the child is still signalled and reaped.
    EXPECT_TRUE(sleeps_in_sigtimedwait(child)) << "the child never came to its sleep";
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(StopSignals, ComingDuringAScriptAreSeenAfterIt) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        process_hold_stop_signals();
        // $PPID is the process that started the shell, here the forked child. The signal is sent
        // before the script's exit, so it is there while the script still runs, and the outcome
        // must nevertheless be a plain exit with 0.
        const script_outcome outcome = process_run_script("kill -TERM $PPID; exit 0", {}, 0);
        _exit(outcome.end == script_end::exited && outcome.value == 0 && process_stop_requested()
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
