// SPDX-License-Identifier: MIT
// What an output path leads to, found the way the kernel walks it, so that a
// save writes where the shell pointed it.
#pragma once

#include <string>

#include <sys/stat.h>

#include "owned_fd.h"

enum class output_kind {
    // A regular file, or nothing yet: replaced or created whole in `dir`.
    replace,
    // Anything else that takes bytes, written through (`dir`, `name`): a
    // FIFO, a device, a terminal, a socket, or a file that is only open, as
    // a descriptor (/dev/fd/N, /dev/stdout, /proc/self/fd/N), and has no
    // name of its own any more to replace.
    in_place,
};

struct output_target {
    output_kind kind = output_kind::replace;
    // The directory that holds the last step of the path, opened for
    // reading where that is allowed (it is synced after a replacement).
    owned_fd dir;
    std::string name;
    // Whether something is there now, and what, links followed.
    bool exists = false;
    struct stat st {};
};

// Returns 1 with `*p_target` filled in, or 0 when the path leads nowhere a
// save may write: an empty name, a directory, a directory that is missing or
// cannot be searched, a chain of symbolic links longer than the kernel
// follows, or anything else the kernel refuses for that path.
int locate_output(const char *fname, output_target *p_target);
