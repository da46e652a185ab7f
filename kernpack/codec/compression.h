// SPDX-License-Identifier: MIT
// The codec of the container's payload: the LZSS stream with its decoder and
// encoder, and the Adler-32 checksum of the image.
#pragma once

#include "adler32.h"
#include "lzss.h"
