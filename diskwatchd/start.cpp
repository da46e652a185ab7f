#include <cstring>

#include "daemon.h"

// The starter gets its status at once; the daemon goes on in a session of
// its own with the standard streams it was given.
int start_daemon() {
    const std::int32_t pid = process_fork();
    if (pid < 0) {
        process_write_standard_error(fork_failed_line, std::strlen(fork_failed_line));
        return 1;
    }
    if (pid > 0)
        return 0;
    process_setsid();
    // A reader of standard error that went away must not end the daemon.
    process_ignore_broken_pipe();
    return listen_for_device_attachment() != 0 ? 0 : 1;
}
