// SPDX-License-Identifier: MIT
// The durable replacement of the state file when something is already
// there under the new file's name: whatever it is (a leftover, another
// user's file, a FIFO, a device node, a socket, a link), the write neither
// waits on it nor goes through it. Files are made in a private mount
// namespace whose /tmp is a fresh tmpfs owned by root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "process_calls.h"

namespace {

// Replaces a state file while something may already occupy the name used for its new version, then
// inspects what is left. SetUp mounts an empty tmpfs over /tmp and stores "old\n" as the state,
// the case's plant puts its obstacle at new_path, and one shared test body makes the call and
// checks the result. Without root or the right to mount, the cases are skipped.
constexpr char dir[] = "/tmp/d";
constexpr char state_path[] = "/tmp/d/state";
// Must stay the name that process_replace_file writes under. If the two drifted apart, a planted
// entry would be left untouched here and the test's last lstat would find it.
constexpr char new_path[] = "/tmp/d/state.new";
constexpr char elsewhere[] = "/tmp/elsewhere";

std::string text_of(const char *p_path) {
    std::ifstream in(p_path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A failed ASSERT only returns from this helper, so a caller that must stop wraps the call in
// ASSERT_NO_FATAL_FAILURE. The flush comes before the check because a write error may not show
// while the text is still buffered.
void write_text(const char *p_path, const char *p_text) {
    std::ofstream out(p_path);
    out << p_text;
    ASSERT_TRUE(out.flush()) << p_path;
}

// The plant is a plain function pointer, so only lambdas without captures fit; what they open is
// handed over through the fixture's static members.
struct planted_case {
    const char *p_name;
    void (*p_plant)();
};

void PrintTo(const planted_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class PlantedNewFile : public ::testing::TestWithParam<planted_case> {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the planted files' cases need root to chown and make device nodes";
        }
        // The order matters: first a mount namespace of its own, then private propagation for the
        // whole tree, and only then the tmpfs, so that the new /tmp does not spread to the rest of
        // the system. A further case in the same process mounts another tmpfs on top and starts
        // empty again.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("diskwatchd-files", "/tmp", "tmpfs", 0, "mode=0755") != 0) {
            GTEST_SKIP() << "no private mount namespace here";
        }
        ASSERT_EQ(mkdir(dir, 0755), 0);
        ASSERT_EQ(mkdir(elsewhere, 0755), 0);
        ASSERT_NO_FATAL_FAILURE(write_text(state_path, "old\n"));
    }

    void TearDown() override {
        if (reader >= 0) {
            close(reader);
        }
        if (listener >= 0) {
            close(listener);
        }
    }

  public:
    // Held open so that a write that opened the FIFO would not wait, and
    // would show instead.
    static inline int reader = -1;
    static inline int listener = -1;
};

TEST_P(PlantedNewFile, NeitherHoldsNorRedirectsTheWrite) {
    ASSERT_NO_FATAL_FAILURE(GetParam().p_plant());
    EXPECT_EQ(process_replace_file(state_path, "new\n"), "");
    struct stat status {};
    // lstat does not follow links: if a planted link had been renamed into place, stat would
    // describe its regular target and hide the mistake.
    ASSERT_EQ(lstat(state_path, &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << "the state is no regular file";
    // Owner and mode show whether a planted file was reused: the other user's file would bring uid
    // 1234 and mode 0444 with it.
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(text_of(state_path), "new\n");
    EXPECT_NE(lstat(new_path, &status), 0) << "something is left under the new file's name";
    // A write that went through the planted link would have changed this text, which is why the
    // plants all create the target, even those without a link.
    EXPECT_EQ(text_of("/tmp/elsewhere/target"), "someone else's\n");
    EXPECT_NE(access("/tmp/elsewhere/dangling", F_OK), 0) << "a link's target was made";
}

void plant_link(const char *p_target) { ASSERT_EQ(symlink(p_target, new_path), 0); }

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedNewFile,
    ::testing::Values(planted_case{"NothingThere",
                                   [] { write_text("/tmp/elsewhere/target", "someone else's\n"); }},
                      planted_case{"LeftoverOfACrash",
                                   [] {
                                       write_text("/tmp/elsewhere/target", "someone else's\n");
                                       // Longer than the new text on purpose: writing "new\n" over
                                       // it without truncating would leave "new\n a rec".
                                       write_text(new_path, "half a rec");
                                   }},
                      planted_case{"ReadOnlyFileOfAnotherUser",
                                   [] {
                                       write_text("/tmp/elsewhere/target", "someone else's\n");
                                       write_text(new_path, "x");
                                       // Root may open this file despite its mode, so reuse would
                                       // not fail by itself; the owner and mode checks have to
                                       // reveal it.
                                       ASSERT_EQ(chown(new_path, 1234, 1234), 0);
                                       ASSERT_EQ(chmod(new_path, 0444), 0);
                                   }},
                      planted_case{"Fifo",
                                   [] {
                                       write_text("/tmp/elsewhere/target", "someone else's\n");
                                       ASSERT_EQ(mkfifo(new_path, 0666), 0);
                                       // Without O_NONBLOCK this open would itself wait for a
                                       // writer.
                                       PlantedNewFile::reader =
                                           open(new_path, O_RDONLY | O_NONBLOCK);
                                       ASSERT_GE(PlantedNewFile::reader, 0);
                                   }},
                      planted_case{"DeviceNode",
                                   [] {
                                       write_text("/tmp/elsewhere/target", "someone else's\n");
                                       ASSERT_EQ(mknod(new_path, S_IFCHR | 0666, makedev(1, 3)), 0);
                                   }},
                      planted_case{"Socket",
                                   [] {
                                       write_text("/tmp/elsewhere/target", "someone else's\n");
                                       PlantedNewFile::listener = socket(AF_UNIX, SOCK_STREAM, 0);
                                       sockaddr_un address{};
                                       address.sun_family = AF_UNIX;
                                       std::strcpy(address.sun_path, new_path);
                                       // bind is what creates the socket's entry in the file
                                       // system. Opening such an entry by name fails, so the
                                       // replacement cannot succeed by simply writing to it.
                                       ASSERT_EQ(bind(PlantedNewFile::listener,
                                                      reinterpret_cast<sockaddr *>(&address),
                                                      sizeof address),
                                                 0);
                                   }},
                      planted_case{"LinkToAnotherFile",
                                   [] {
                                       write_text("/tmp/elsewhere/target", "someone else's\n");
                                       plant_link("/tmp/elsewhere/target");
                                   }},
                      planted_case{"DanglingLink",
                                   [] {
                                       write_text("/tmp/elsewhere/target", "someone else's\n");
                                       // Nothing exists at this target, and symlink does not mind.
                                       // An open that follows the link and may create files would
                                       // make it, which the access check would notice.
                                       plant_link("/tmp/elsewhere/dangling");
                                   }}),
    [](const auto &info) { return std::string(info.param.p_name); });

}  // namespace
