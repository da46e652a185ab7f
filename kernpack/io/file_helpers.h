// SPDX-License-Identifier: MIT
// Whole-file load and save.
//
// Nothing here prints; callers report failures themselves.
#pragma once

#include <cstdint>

// Reads the whole file at `fname` into a new heap buffer (release it with
// free()). Returns 1 and stores the buffer and its length through `pp_buf`
// and `p_sz`; returns 0 and stores nothing when the file cannot be opened,
// is a directory, holds 2 GiB or more, cannot be allocated or is read short.
// A regular file or a block device is sized by seeking and read at once;
// anything else (a pipe, a FIFO, /dev/stdin on a pipe, a terminal, a
// character device) is read to its end, under the same limit. A FIFO waits
// for a writer, as opening one for reading does. A zero-byte file loads as a
// one-byte allocation with length 0.
int load_binary_file(const char *fname, uint8_t **pp_buf, uint32_t *p_sz);

// Reads standard input from where it stands to its end, whatever it is (a
// pipe, a terminal, a file the shell opened), under the same limit; returns
// and stores as load_binary_file does.
int load_standard_input(uint8_t **pp_buf, uint32_t *p_sz);

// Writes the `sz` bytes at `p_buf` to `fname`. Returns 1 only when every
// byte reached its place (and, for a file, the disk); returns 0 otherwise.
//
// What the path leads to, links followed as the kernel follows them,
// decides how:
// - A regular file, or nothing yet, is replaced or created atomically in the
//   directory the path really ends in (replace_file.h): on failure or
//   interruption the target stays exactly as it was and no temporary file
//   is left. A replaced file keeps its permission bits; a new one gets 0666
//   less the umask. A symbolic link is followed and stays a link. An
//   existing target that cannot be opened for writing fails unchanged. When
//   only the final sync of the directory fails, `*p_unsynced` (when not
//   null) is set to 1: the new file is in place but may not be on disk.
//   A regular file named through a descriptor (/dev/fd/N, /dev/stdout) is
//   replaced where it has its name.
// - Anything else (a device, a FIFO, a socket, a terminal, or a deleted file
//   still open as a descriptor) is written in place and never removed
//   (write_in_place.h).
// - A directory, or a path the kernel refuses, fails and creates nothing.
int save_binary_file(const char *fname, const uint8_t *p_buf, uint32_t sz,
                     int *p_unsynced = nullptr);

// Writes the `sz` bytes at `p_buf` to standard output where it stands, as a
// pipe takes them: whatever is behind it is never replaced, truncated or
// removed. A regular file there is synced. Returns 1 when every byte was
// written (and synced).
int save_standard_output(const uint8_t *p_buf, uint32_t sz);
