// SPDX-License-Identifier: MIT
#include "memory_limit.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

// Multiplies the first field of statm, the total size in pages, by the page size.
uint64_t address_space_in_use() {
    unsigned long pages = 0;
    FILE *p_file = std::fopen("/proc/self/statm", "r");
    if (p_file == nullptr) {
        return 0;
    }
    if (std::fscanf(p_file, "%lu", &pages) != 1) {
        pages = 0;
    }
    std::fclose(p_file);
    return uint64_t{pages} * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

int child_exit_status(pid_t pid) {
    int wstatus = 0;
    if (pid <= 0 || waitpid(pid, &wstatus, 0) != pid) {
        return -1;
    }
    // A child killed by signal 9 gives 137, well clear of the values in child_outcome.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}
