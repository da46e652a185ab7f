// SPDX-License-Identifier: MIT
// The file an encode is told to look like (--like): its container's
// compression type, reserved fields and name, and its universal wrapper
// when it has one.
#pragma once

#include "encode.h"
#include "input_file.h"

struct like_file {
    input_bytes bytes;  // the universal file's slices are copied from here
    encode_shape shape;
};

// Reads `like_fname` ("-": standard input; a regular file is mapped),
// reports "Loaded like file" as progress and finds its container, in the
// slice of `p_arch` when it is given and the file is universal. Returns 1
// with the shape of that container filled in; returns 0 after one line on
// standard error when the file cannot be read, is an IM4P or an IMG4 (those
// are signed: kernpack writes bare containers and universal files only), or
// holds no container to take the shape of (the decode operation's errors).
int read_like_file(const char *like_fname, const char *p_arch, like_file *p_like);
