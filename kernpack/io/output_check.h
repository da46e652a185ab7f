// SPDX-License-Identifier: MIT
// What can be known about an output before an operation starts, so that it
// stops before its work rather than after: whether the output is the input
// itself, and whether the save could create it.
//
// Nothing here prints or writes; callers report.
#pragma once

#include <sys/types.h>

// A file as the kernel knows it, whatever its names.
struct file_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    // A regular file or a block device: bytes that a write there replaces.
    bool holds_data = false;
};

// What `fname` leads to, links followed, or what the descriptor `fd` is
// open on. Returns 0 when there is nothing (yet) or it cannot be examined.
int identify_path(const char *fname, file_identity *p_id);
int identify_descriptor(int fd, file_identity *p_id);

// 1 when both are one regular file or block device, so that writing the one
// would destroy the other. A device that only streams (a terminal, /dev/null)
// or a pipe read and written at once loses nothing and is never the same
// file in this sense.
int same_stored_file(const file_identity &a, const file_identity &b);

// 1 when the save of save_binary_file could create or replace `fname` as
// far as can be told without writing anything: the path leads to a regular
// file that opens for writing, or to a new name, in a directory this process
// may write in; or to something that is written in place (a FIFO, a device,
// a socket, a terminal), whose writes only the save can try. 0 when the save
// is bound to fail: a missing directory or one it may not write in, a
// directory as the target, a target it may not write, a read-only file
// system, an empty name, a path the kernel refuses. A full disk is found
// only by the save.
int output_can_be_created(const char *fname);

// 1 when standard output is open for writing.
int standard_output_is_writable();
