// SPDX-License-Identifier: MIT
// udevd's events are followed only when udevd answers on its control
// socket; a file it left behind when it died does not count.
#include "event_source.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// A directory of its own for each case, removed with what it holds.
class ControlSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *p_tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(p_tmp != nullptr ? p_tmp : "/tmp") + "/udevd-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = dir + "/control";
    }

    void TearDown() override {
        if (fd >= 0) {
            close(fd);
        }
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }

    void bind_socket(int type, bool listening) {
        fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        if (listening) {
            ASSERT_EQ(listen(fd, 4), 0);
        }
    }

    std::string dir;
    std::string path;
    int fd = -1;
};

TEST_F(ControlSocket, AListeningUdevdIsFollowed) {
    ASSERT_NO_FATAL_FAILURE(bind_socket(SOCK_SEQPACKET, true));
    EXPECT_TRUE(udevd_answers(path.c_str()));
    EXPECT_STREQ(uevent_source_name(path.c_str()), "udev");
}

TEST_F(ControlSocket, NoFileMeansTheKernel) {
    EXPECT_FALSE(udevd_answers(path.c_str()));
    EXPECT_STREQ(uevent_source_name(path.c_str()), "kernel");
}

TEST_F(ControlSocket, AnEmptyFileLeftBehindMeansTheKernel) {
    std::ofstream(path).flush();
    EXPECT_FALSE(udevd_answers(path.c_str()));
    EXPECT_STREQ(uevent_source_name(path.c_str()), "kernel");
}

// The socket of a udevd that died: bound once, nobody listening now.
TEST_F(ControlSocket, ASocketNobodyListensOnMeansTheKernel) {
    ASSERT_NO_FATAL_FAILURE(bind_socket(SOCK_SEQPACKET, false));
    EXPECT_FALSE(udevd_answers(path.c_str()));
    close(fd);
    fd = -1;
    EXPECT_FALSE(udevd_answers(path.c_str()));
}

TEST(ControlSocketPath, OneTooLongForASocketAddressMeansTheKernel) {
    const std::string long_path = "/run/" + std::string(200, 'x');
    EXPECT_FALSE(udevd_answers(long_path.c_str()));
}

}  // namespace
