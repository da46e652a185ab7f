// SPDX-License-Identifier: MIT
// A datagram socket of the test's own in place of the service manager's,
// for NOTIFY_SOCKET.
#pragma once

#include <string>

class notify_listener {
  public:
    explicit notify_listener(const std::string &socket_path);
    ~notify_listener();
    notify_listener(const notify_listener &) = delete;
    notify_listener &operator=(const notify_listener &) = delete;

    bool is_open() const { return fd >= 0; }
    // "NOTIFY_SOCKET=<path>", for the program's environment.
    std::string variable() const { return "NOTIFY_SOCKET=" + path; }
    // The next message, or "" when none comes within the bound.
    std::string receive(double timeout_s) const;

  private:
    std::string path;
    int fd = -1;
};
