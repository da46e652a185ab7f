// The real daemon's process calls.
#include <unistd.h>

#include "platform.h"
#include "posix_calls.h"

std::int32_t process_fork() { return static_cast<std::int32_t>(fork()); }

void process_setsid() { setsid(); }

void process_ignore_broken_pipe() { ignore_broken_pipe(); }

void process_sleep(std::uint32_t seconds) { sleep_whole_seconds(seconds); }

void process_system(const char *p_command) { run_shell_command(p_command); }

void process_write_standard_error(const char *p_bytes, std::size_t sz_bytes) {
    write_all_bytes(STDERR_FILENO, p_bytes, sz_bytes);
}
