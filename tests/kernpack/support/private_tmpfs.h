// SPDX-License-Identifier: MIT
// A tiny tmpfs that only this test can see, to get a real "No space left on
// device" without touching the machine's own mounts.
//
// A forked helper enters a private mount namespace and mounts the tmpfs on
// `mount_dir`; the test reaches it through /proc/<helper>/root, which resolves
// paths inside the helper's namespace. The mount vanishes with the helper.
#pragma once

#include <string>

#include <sys/types.h>

struct private_tmpfs {
    pid_t pid = -1;
    int release_fd = -1;
    // Where the test sees the tmpfs; empty when it could not be set up.
    std::string root;
    // Why not, for GTEST_SKIP.
    std::string why_not;
};

// Mounts a tmpfs of `size` (e.g. "64k") on the existing directory
// `mount_dir`. Returns 1 with `p_fs->root` set, or 0 with `p_fs->why_not`.
int start_private_tmpfs(const std::string &mount_dir, const char *size, private_tmpfs *p_fs);
void stop_private_tmpfs(private_tmpfs *p_fs);
