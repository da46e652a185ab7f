// SPDX-License-Identifier: MIT
// The codec of the container's payload: the LZSS stream with its decoder and
// encoder, and the Adler-32 checksum of the image (declared in codec.h).
#pragma once

#include "codec.h"
#include "lzss.h"
