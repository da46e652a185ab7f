// SPDX-License-Identifier: MIT
#include "daemon.h"

int main() { return start_daemon(daemon_settings{}); }
