// SPDX-License-Identifier: MIT
// Whole-file load and save: what the user had on disk must survive every
// failure, and special targets must be written in place, never replaced.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fifo_waits.h"
#include "file_helpers.h"
#include "pipe_fill.h"
#include "private_tmpfs.h"
#include "read_to_end.h"
#include "scratch_dir.h"

namespace {

using bytes = std::vector<uint8_t>;

// Deterministic filler, so a test can build the expected bytes again instead of keeping a copy.
// The first values are 7, 38, 69; at i = 9 the sum 286 wraps to 30, and the sequence repeats after
// 256 bytes. A shorter pattern is a prefix of a longer one, so comparisons must include the
// length, as vector equality does.
bytes pattern(size_t n) {
    bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    return out;
}

// Passes on the saver's own result, which the tests read as 1 for success and 0 for failure. The
// size is narrowed to 32 bits, so content must stay below 4 GiB.
int save(const std::string &path, const bytes &content) {
    return save_binary_file(path.c_str(), content.data(), static_cast<uint32_t>(content.size()));
}

// Uses lstat, so a symbolic link reports itself and not its target. A path that cannot be examined
// gives 0, which matches no file type and none of the permission bits expected here.
mode_t mode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// --- load ---------------------------------------------------------------

TEST(LoadBinaryFile, ZeroByteFileLoads) {
    // The size starts at 99 so that a 0 afterwards proves it was written. An empty file must still
    // yield a non-null buffer, which the caller frees like any other.
    scratch_dir dir;
    write_file(dir.file("empty"), bytes{});
    uint8_t *p_buf = nullptr;
    uint32_t sz = 99;
    ASSERT_EQ(load_binary_file(dir.file("empty").c_str(), &p_buf, &sz), 1);
    EXPECT_EQ(sz, 0u);
    EXPECT_NE(p_buf, nullptr);
    std::free(p_buf);
}

TEST(LoadBinaryFile, LoadsWholeContents) {
    scratch_dir dir;
    // One byte, exactly 4096, and a size that is no multiple of 4096 (24 * 4096 = 98304, leaving
    // 1697), so a short last block is covered too.
    for (const size_t n : {1u, 4096u, 100001u}) {
        const bytes content = pattern(n);
        write_file(dir.file("in"), content);
        uint8_t *p_buf = nullptr;
        uint32_t sz = 0;
        ASSERT_EQ(load_binary_file(dir.file("in").c_str(), &p_buf, &sz), 1);
        EXPECT_EQ(bytes(p_buf, p_buf + sz), content);
        std::free(p_buf);
    }
}

// Seeds both out parameters with values a load would not produce, the address of a local and
// 12345, so that even a reset to null or 0 on the failure path is noticed.
void expect_load_fails_untouched(const std::string &path, const char *why) {
    uint8_t sentinel = 0;
    uint8_t *p_buf = &sentinel;
    uint32_t sz = 12345;
    EXPECT_EQ(load_binary_file(path.c_str(), &p_buf, &sz), 0) << why;
    EXPECT_EQ(p_buf, &sentinel) << why;
    EXPECT_EQ(sz, 12345u) << why;
}

TEST(LoadBinaryFile, FailuresLeaveOutParametersUntouched) {
    scratch_dir dir;
    expect_load_fails_untouched(dir.file("missing"), "missing file");
    expect_load_fails_untouched(dir.path, "directory");
    expect_load_fails_untouched("", "empty name");
}

// Sparse files, so the sizes cost no disk.
TEST(LoadBinaryFile, RefusesTwoGiBAndMore) {
    scratch_dir dir;
    // 1 << 31 is the first size a signed 32-bit integer cannot hold. (1 << 32) + 10 becomes 10
    // when cut to 32 bits, so a limit checked after narrowing would let it through as a ten-byte
    // file.
    for (const off_t size : {off_t{1} << 31, (off_t{1} << 32) + 10}) {
        const std::string path = dir.file("big");
        if (!make_sparse_file(path, size)) {
            GTEST_SKIP() << "this file system cannot hold a sparse file of " << size << " bytes";
        }
        expect_load_fails_untouched(path, "2 GiB or more");
    }
}

// --- load: inputs read to their end ------------------------------------

// A pipe with `content` written into it from another thread, which then
// closes its end.
struct pipe_feed {
    // Stays -1 when no pipe could be made; the tests assert on it before reading, and the
    // destructor then has nothing to close.
    int read_fd = -1;
    std::thread writer;
    explicit pipe_feed(const bytes &content) {
        int fds[2];
        // Close-on-exec keeps a program started meanwhile from inheriting the write end, which
        // would hold back the end of file the reader waits for.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        read_fd = fds[0];
        writer = fill_and_close(fds[1], content);
    }
    // Joins before closing, so the writer must be able to finish by then: either its bytes were
    // read to the end or the read end is already closed. A writer blocked on a full pipe would
    // hang the join.
    ~pipe_feed() {
        if (writer.joinable()) {
            writer.join();
        }
        if (read_fd >= 0) {
            close(read_fd);
        }
    }
};

// Sizes around the steps by which the buffer grows.
TEST(LoadBinaryFile, PipeIsReadToItsEnd) {
    for (const size_t n : {0u, 1u, 65535u, 65536u, 65537u, 300000u}) {
        SCOPED_TRACE(n);
        const bytes content = pattern(n);
        pipe_feed feed(content);
        ASSERT_GE(feed.read_fd, 0);
        uint8_t *p_buf = nullptr;
        uint32_t sz = 99;
        // Going through /proc/self/fd makes the loader open the pipe by name, as it would any
        // path. A pipe reports no useful size in advance, so the length has to come from reading
        // until end of file.
        ASSERT_EQ(load_binary_file(("/proc/self/fd/" + std::to_string(feed.read_fd)).c_str(),
                                   &p_buf, &sz),
                  1);
        EXPECT_EQ(bytes(p_buf, p_buf + sz), content);
        EXPECT_NE(p_buf, nullptr);
        std::free(p_buf);
    }
}

// Opening a FIFO for reading waits for its writer, which comes late here:
// once the load sleeps in its open.
TEST(LoadBinaryFile, FifoWaitsForItsWriter) {
    scratch_dir dir;
    const std::string path = dir.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const bytes content = pattern(100000);
    // Taken here because the load runs on this thread; inside the lambda gettid would name the
    // writer instead.
    const pid_t loader = gettid();
    std::thread writer([&] {
        const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!sleeps_in_fifo_open(loader)) {
            // After 30 seconds the loop records a failure but still goes on to open the FIFO,
            // because the load on the main thread would otherwise wait forever for a writer.
            if (std::chrono::steady_clock::now() > given_up) {
                ADD_FAILURE() << "the load never came to wait in its open of the FIFO";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // 100000 bytes exceed the usual 65536-byte pipe capacity, so this one blocking write
        // completes only while the load is draining the other end.
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    });
    uint8_t *p_buf = nullptr;
    uint32_t sz = 0;
    const int ok = load_binary_file(path.c_str(), &p_buf, &sz);
    // Joined before the first ASSERT: returning from the test with a joinable std::thread would
    // terminate the whole process.
    writer.join();
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(bytes(p_buf, p_buf + sz), content);
    std::free(p_buf);
}

// The limit is the most an input may hold: one byte more is refused, and
// nothing is handed over.
TEST(ReadToEnd, RefusesOneByteOverTheLimit) {
    // Pairs sit on both sides of each limit: 10 bytes fit a limit of 10 and 11 do not, and a limit
    // of 0 still accepts an empty input. The last case leaves far more unread than a pipe usually
    // holds.
    const struct {
        uint32_t limit;
        size_t size;
        int loads;
    } cases[] = {{0, 0, 1},          {0, 1, 0},           {10, 10, 1},
                 {10, 11, 0},        {65536, 65536, 1},   {65536, 65537, 0},
                 {100000, 99999, 1}, {100000, 100001, 0}, {100000, 300000, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
        const bytes content = pattern(c.size);
        pipe_feed feed(content);
        ASSERT_GE(feed.read_fd, 0);
        uint8_t sentinel = 0;
        uint8_t *p_buf = &sentinel;
        uint32_t sz = 12345;
        // A refusal stops reading; the writer then fails on the closed pipe.
        const int ok = read_to_end(feed.read_fd, c.limit, &p_buf, &sz);
        EXPECT_EQ(ok, c.loads);
        if (ok) {
            EXPECT_EQ(bytes(p_buf, p_buf + sz), content);
            std::free(p_buf);
        } else {
            EXPECT_EQ(p_buf, &sentinel);
            EXPECT_EQ(sz, 12345u);
            // The read end has to go before the destructor joins. With 300000 bytes against a
            // limit of 100000 the writer may still be blocked on a full pipe, and closing this end
            // is what releases it. The -1 keeps the destructor from closing the descriptor a
            // second time.
            close(feed.read_fd);
            feed.read_fd = -1;
        }
    }
}

// --- save: regular files ------------------------------------------------

TEST(SaveBinaryFile, NewFileGetsUmaskedModeAndNoTemporaryStays) {
    scratch_dir dir;
    // 0666 with the mask 027 taken away gives the 0640 expected below. The mask belongs to the
    // whole process, so it is put back before the first ASSERT can leave the test.
    const mode_t old_mask = umask(027);
    const int ok = save(dir.file("new"), pattern(1000));
    umask(old_mask);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(read_file(dir.file("new")), pattern(1000));
    EXPECT_EQ(mode_of(dir.file("new")) & 07777, 0640u);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"new"});
}

TEST(SaveBinaryFile, ZeroBytesCreatesOrEmpties) {
    scratch_dir dir;
    EXPECT_EQ(save(dir.file("created"), bytes{}), 1);
    write_file(dir.file("emptied"), pattern(500));
    EXPECT_EQ(save(dir.file("emptied"), bytes{}), 1);
    for (const char *name : {"created", "emptied"}) {
        // Separates a file that was read and is empty from one that could not be read, since the
        // returned bytes alone would look empty for both.
        bool ok = false;
        EXPECT_TRUE(read_file(dir.file(name), &ok).empty()) << name;
        EXPECT_TRUE(ok) << name;
    }
}

TEST(SaveBinaryFile, ReplacesContentsAndKeepsPermissionBits) {
    scratch_dir dir;
    const std::string path = dir.file("out");
    // The old contents are much longer than the five new bytes, so a tail left from them would
    // show. Mode 0751 has execute bits, which a file created with 0666 cannot get under any umask,
    // so they must have been carried over from the old file.
    write_file(path, pattern(9000));
    ASSERT_EQ(chmod(path.c_str(), 0751), 0);
    ASSERT_EQ(save(path, to_bytes("short")), 1);
    EXPECT_EQ(read_file(path), to_bytes("short"));
    EXPECT_EQ(mode_of(path) & 07777, 0751u);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out"});
}

TEST(SaveBinaryFile, TargetThatCannotBeCreatedLeavesNothing) {
    scratch_dir dir;
    ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0755), 0);
    const struct {
        std::string path;
        const char *why;
    } cases[] = {
        {dir.file("missing/out"), "directory does not exist"},
        {dir.file("subdir"), "target is a directory"},
        {dir.file("subdir/"), "target names a directory"},
        {"", "empty name"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(save(c.path, pattern(10)), 0) << c.why;
    }
    // Checks both places a temporary could land, beside the directory and inside it, and that the
    // missing parent was not created on the way.
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"subdir"});
    EXPECT_TRUE(list_dir(dir.file("subdir")).empty());
}

// Root writes through permission bits, so the save runs as an unprivileged
// user in a child. The directory is writable: only the check on the target
// keeps a rename from replacing a file its owner made read-only.
TEST(SaveBinaryFile, ExistingTargetThatCannotBeOpenedStaysUnchanged) {
    scratch_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    const std::string path = dir.file("readonly");
    write_file(path, pattern(300));
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    const pid_t pid = fork();
    // The child reports through its exit status: 0 the save was refused, 1 it claimed success, 3
    // the user could not be changed, 4 the file is writable even so, 5 the directory is out of
    // reach. It leaves by _exit, so destructors and exit handlers stay with the parent.
    if (pid == 0) {
        constexpr uid_t nobody = 65534;
        // Groups go first and the user id last, because after setuid the process no longer has the
        // right to change its groups. When the tests already run unprivileged, the current user
        // serves as it is.
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) {
            _exit(3);
        }
        if (access(path.c_str(), W_OK) == 0) {
            _exit(4);
        }
        // Else the save would fail on the way there, not at the target.
        if (access(dir.path.c_str(), W_OK | X_OK) != 0) {
            _exit(5);
        }
        _exit(save(path, to_bytes("replaced")) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4) {
        GTEST_SKIP() << "cannot run as a user for whom the file is read-only";
    }
    if (WEXITSTATUS(status) == 5) {
        GTEST_SKIP() << "uid 65534 cannot reach " << dir.path
                     << ": a directory above it is closed to that user (TMPDIR?)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "save reported success";
    EXPECT_EQ(read_file(path), pattern(300));
    EXPECT_EQ(mode_of(path) & 07777, 0444u);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"readonly"});
}

TEST(SaveBinaryFile, SymbolicLinksAreFollowedAndKept) {
    scratch_dir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    write_file(dir.file("real/target"), pattern(50));
    // Order matters: "chained" points to the link made by the case before it. Relative targets
    // resolve from the link's own directory, not the working directory. "dangling" names a file
    // that does not exist yet, which the save must create at the far end of the link.
    const struct {
        const char *link;
        std::string points_to;
        const char *file;
    } cases[] = {
        {"absolute", dir.file("real/target"), "real/target"},
        {"relative", "real/target", "real/target"},
        {"chained", "relative", "real/target"},
        {"dangling", "real/created", "real/created"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(symlink(c.points_to.c_str(), dir.file(c.link).c_str()), 0) << c.link;
        // The text differs for each link, so a save that did nothing cannot pass on what the
        // previous case left in the shared target.
        const bytes content = to_bytes(std::string("through ") + c.link);
        EXPECT_EQ(save(dir.file(c.link), content), 1) << c.link;
        EXPECT_TRUE(S_ISLNK(mode_of(dir.file(c.link)))) << c.link;
        std::string seen(256, '\0');
        // readlink writes no terminator, so its return value is the length. A failure is turned
        // into an empty string, which then fails the comparison.
        const ssize_t n = readlink(dir.file(c.link).c_str(), seen.data(), seen.size());
        EXPECT_EQ(seen.substr(0, n < 0 ? 0 : static_cast<size_t>(n)), c.points_to) << c.link;
        EXPECT_EQ(read_file(dir.file(c.file)), content) << c.link;
    }
    EXPECT_EQ(list_dir(dir.file("real")), (std::vector<std::string>{"created", "target"}));
}

// The other names of a hard-linked file keep the old bytes: the save puts a
// new file in place of one name, it does not rewrite the file.
TEST(SaveBinaryFile, HardLinkedTargetIsReplacedNotRewritten) {
    scratch_dir dir;
    write_file(dir.file("name"), pattern(700));
    ASSERT_EQ(link(dir.file("name").c_str(), dir.file("other_name").c_str()), 0);
    ASSERT_EQ(save(dir.file("name"), to_bytes("new bytes")), 1);
    EXPECT_EQ(read_file(dir.file("name")), to_bytes("new bytes"));
    EXPECT_EQ(read_file(dir.file("other_name")), pattern(700));
    struct stat st {};
    ASSERT_EQ(stat(dir.file("other_name").c_str(), &st), 0);
    // The count drops from 2 to 1 because the saved name now belongs to a different inode.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"name", "other_name"}));
}

// A file bind-mounted over the target, in a private mount namespace of a
// child: nothing can be renamed over a mount point, so the save fails, the
// file seen there stays as it was and no temporary is left beside it.
TEST(SaveBinaryFile, MountPointTargetFailsAndStays) {
    scratch_dir dir;
    write_file(dir.file("target"), pattern(100));
    write_file(dir.file("mounted"), pattern(200));
    const pid_t pid = fork();
    if (pid == 0) {
        // The tree is made private before the bind mount, because with shared propagation the
        // mount would also appear in the parent's namespace. It disappears with the child, the
        // last process in that namespace.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(dir.file("mounted").c_str(), dir.file("target").c_str(), nullptr, MS_BIND,
                  nullptr) != 0) {
            _exit(3);
        }
        const int saved = save(dir.file("target"), to_bytes("replaced"));
        const bool kept = read_file(dir.file("target")) == pattern(200);
        const bool clean = list_dir(dir.path) == std::vector<std::string>{"mounted", "target"};
        // The first failed check picks the status; 3 is left out because it already means that the
        // mount could not be set up.
        _exit(saved != 0 ? 1 : !kept ? 2 : !clean ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) {
        GTEST_SKIP() << "cannot bind-mount in a private mount namespace here; needs root or "
                        "CAP_SYS_ADMIN";
    }
    EXPECT_NE(WEXITSTATUS(status), 1) << "the save reported success";
    EXPECT_NE(WEXITSTATUS(status), 2) << "the mounted file was changed";
    EXPECT_NE(WEXITSTATUS(status), 4) << "a file was left beside it";
    // The parent never saw the mount, so it can read the file that was covered as well as the one
    // mounted over it.
    EXPECT_EQ(read_file(dir.file("target")), pattern(100));
    EXPECT_EQ(read_file(dir.file("mounted")), pattern(200));
}

// Does nothing; its address is what lets the test recognise that its own handler is back in place.
void note_signal(int) {}

// The save's handler lives only as long as the save, is never put over a
// signal the caller ignores, and the signal mask comes back as it was.
TEST(SaveBinaryFile, CallersSignalDispositionsAndMaskAreKept) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction own {};
    own.sa_handler = note_signal;
    struct sigaction old_hup {};
    struct sigaction old_term {};
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &old_hup), 0);
    ASSERT_EQ(sigaction(SIGTERM, &own, &old_term), 0);
    sigset_t mask_before;
    // With a null new set the call changes nothing and just reports the current mask.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask_before), 0);

    scratch_dir dir;
    write_file(dir.file("out"), pattern(10));
    const int ok = save(dir.file("out"), pattern(3000));

    struct sigaction hup {};
    struct sigaction term {};
    struct sigaction intr {};
    // One call does two jobs: it puts back the disposition from before the test and hands out the
    // one the save left behind. This happens ahead of the checks, so a failed one cannot leak the
    // test's handlers into later tests.
    sigaction(SIGHUP, &old_hup, &hup);
    sigaction(SIGTERM, &old_term, &term);
    sigaction(SIGINT, nullptr, &intr);
    sigset_t mask_after;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(hup.sa_handler, SIG_IGN);
    EXPECT_EQ(term.sa_handler, note_signal);
    // SIGINT was not set up by this test, so the check relies on the process having started with
    // the default action for it.
    EXPECT_EQ(intr.sa_handler, SIG_DFL);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ}) {
        EXPECT_EQ(sigismember(&mask_after, sig), sigismember(&mask_before, sig)) << sig;
    }
}

// --- save: special targets ----------------------------------------------

TEST(SaveBinaryFile, FifoIsWrittenInPlace) {
    scratch_dir dir;
    const std::string path = dir.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    bytes received;
    // The save's open waits for a reader, and 100000 bytes do not fit the usual pipe capacity, so
    // the reading has to run beside it. The loop ends when the save closes its end; `received` is
    // looked at only after the join.
    std::thread reader([&] {
        const int fd = open(path.c_str(), O_RDONLY);
        uint8_t chunk[4096];
        ssize_t n = 0;
        while (fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0) {
            received.insert(received.end(), chunk, chunk + n);
        }
        if (fd >= 0) {
            close(fd);
        }
    });
    const int ok = save(path, pattern(100000));
    reader.join();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(received, pattern(100000));
    EXPECT_TRUE(S_ISFIFO(mode_of(path)));
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"fifo"});
}

// Nodes of the kernel's memory devices, made here: 1,3 takes every byte,
// 1,7 refuses every write with "no space". Neither may ever be unlinked.
TEST(SaveBinaryFile, DeviceNodesAreWrittenInPlaceAndNeverRemoved) {
    scratch_dir dir;
    const struct {
        const char *name;
        unsigned minor;
        int expected;
    } cases[] = {{"null", 3, 1}, {"full", 7, 0}};
    for (const auto &c : cases) {
        const std::string path = dir.file(c.name);
        if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, c.minor)) != 0) {
            GTEST_SKIP() << "cannot create device nodes here (" << std::strerror(errno)
                         << "); needs root";
        }
        // Tried first because a file system mounted without device support lets a node be made but
        // not opened, which would look like a failed save.
        const int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0) {
            GTEST_SKIP() << "device nodes cannot be opened on this file system ("
                         << std::strerror(errno) << ")";
        }
        close(fd);
        EXPECT_EQ(save(path, pattern(5000)), c.expected) << c.name;
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << c.name << " was removed";
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << c.name;
        // Type and device number together show that the node is still the same device and not a
        // regular file put in its place.
        EXPECT_EQ(st.st_rdev, makedev(1, c.minor)) << c.name;
    }
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"full", "null"}));
}

TEST(SaveBinaryFile, FullDiskKeepsTheOldFile) {
    scratch_dir dir;
    private_tmpfs fs;
    if (!start_private_tmpfs(dir.path, "64k", &fs)) {
        GTEST_SKIP() << fs.why_not;
    }
    const std::string path = fs.root + "/out";
    write_file(path, pattern(20000));
    // 200000 bytes cannot fit in 64 KiB, so the write runs out of space. The later save of 30000
    // bytes needs room beside the old 20000, and gets it only if the failed attempt gave its space
    // back.
    EXPECT_EQ(save(path, pattern(200000)), 0);
    EXPECT_EQ(read_file(path), pattern(20000));
    EXPECT_EQ(list_dir(fs.root), std::vector<std::string>{"out"});
    // With room for both copies the same save goes through.
    EXPECT_EQ(save(path, pattern(30000)), 1);
    EXPECT_EQ(read_file(path), pattern(30000));
    stop_private_tmpfs(&fs);
}

}  // namespace
