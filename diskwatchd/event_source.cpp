// SPDX-License-Identifier: MIT
#include "event_source.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// udevd takes a connection that sends nothing and closes as nothing at
// all. A full backlog (EAGAIN) still means that it listens.
bool udevd_answers(const char *p_control_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(p_control_path) >= sizeof address.sun_path) {
        return false;
    }
    std::strcpy(address.sun_path, p_control_path);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    const bool answers =
        connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ||
        errno == EAGAIN || errno == EINPROGRESS;
    close(fd);
    return answers;
}

const char *uevent_source_name(const char *p_control_path) {
    return udevd_answers(p_control_path) ? "udev" : "kernel";
}
