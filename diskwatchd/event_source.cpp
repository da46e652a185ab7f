// SPDX-License-Identifier: MIT
#include "event_source.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The listener's credentials are those it had when it called listen(),
// which a connection, once accepted into the backlog, reports.
std::int32_t listener_pid(int fd) {
    ucred credentials{};
    socklen_t sz_credentials = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &sz_credentials) != 0) {
        return 0;
    }
    return credentials.pid;
}

}  // namespace

// udevd takes a connection that sends nothing and closes as nothing at
// all. A full backlog (EAGAIN) still means that it listens.
udevd_presence look_for_udevd(const char *p_control_path) {
    udevd_presence presence;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(p_control_path) >= sizeof address.sun_path) {
        return presence;
    }
    std::strcpy(address.sun_path, p_control_path);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return presence;
    }
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    presence.answers = connected || errno == EAGAIN || errno == EINPROGRESS;
    if (connected) {
        presence.pid = listener_pid(fd);
    }
    close(fd);
    struct stat status {};
    if (presence.answers && stat(p_control_path, &status) == 0) {
        presence.socket_device = status.st_dev;
        presence.socket_inode = status.st_ino;
    }
    return presence;
}

bool is_same_udevd(const udevd_presence &before, const udevd_presence &now) {
    return before.answers && now.answers && before.socket_device == now.socket_device &&
           before.socket_inode == now.socket_inode &&
           (before.pid == 0 || now.pid == 0 || before.pid == now.pid);
}

bool udevd_answers(const char *p_control_path) { return look_for_udevd(p_control_path).answers; }

const char *uevent_source_name(const char *p_control_path) {
    return udevd_answers(p_control_path) ? "udev" : "kernel";
}
