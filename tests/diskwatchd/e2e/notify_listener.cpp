// SPDX-License-Identifier: MIT
#include "notify_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

notify_listener::notify_listener(const std::string &socket_path) : path(socket_path) {
    // bind() fails with EADDRINUSE when the path already exists, so a socket file left by an
    // earlier listener has to go first.
    std::remove(path.c_str());
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
}

notify_listener::~notify_listener() {
    if (fd >= 0) {
        close(fd);
    }
    std::remove(path.c_str());
}

// A datagram socket keeps message boundaries, so two notifications waiting together still take two
// calls. A bound of 1.5 becomes 1500 ms for poll(); a socket that never opened gives "" at once.
std::string notify_listener::receive(double timeout_s) const {
    pollfd entry{fd, POLLIN, 0};
    if (fd < 0 || poll(&entry, 1, static_cast<int>(timeout_s * 1000)) != 1) {
        return "";
    }
    char buffer[512];
    const ssize_t sz_message = recv(fd, buffer, sizeof buffer, 0);
    return sz_message > 0 ? std::string(buffer, static_cast<std::size_t>(sz_message)) : "";
}
