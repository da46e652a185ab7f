// SPDX-License-Identifier: MIT
// Atomic replacement of a regular file in an open directory.
#pragma once

#include <cstdint>

#include <sys/stat.h>

// Writes the `sz` bytes at `p_buf` as the file `p_name` in the directory
// `dir_fd`, so that at every moment that name holds either the old file
// whole or the new one whole, and syncs the directory afterwards. `p_old`
// is the file there now (its permission bits are kept, and its owner where
// the caller may give files away), or null for a new file (0666 less the
// umask).
//
// The bytes go to a file without a name (O_TMPFILE) that gets one only once
// they are on disk: a new target directly, an existing one through a
// temporary name that is renamed over it at once. Where the file system
// cannot make such files, they go to a temporary ".kernpack.XXXXXX" in the
// same directory, which a terminating signal removes (interrupt_cleanup.h).
//
// Returns 1 when the new file is in place and the directory synced. Returns
// 0 otherwise, with `*p_unsynced` (when not null) set to 1 if only the
// directory's sync failed, the new file being in place, and to 0 if the old
// file (or no file) is still there and no temporary file is left.
int replace_file_in(int dir_fd, const char *p_name, const struct stat *p_old, const uint8_t *p_buf,
                    uint32_t sz, int *p_unsynced);
