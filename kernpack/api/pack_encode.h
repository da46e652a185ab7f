// SPDX-License-Identifier: MIT
// The payload of a new container encoded, with the image's checksum and,
// when asked for, the progress told to the caller's callback.
#pragma once

#include <cstdint>

#include "kernpack.h"

inline namespace kernpack {

struct payload_job {
    uint32_t compress_type;  // "lzss" or "lzvn"
    const uint8_t *p_image;
    uint32_t sz_image;
    uint8_t *p_dst;  // room for the stream
    uint32_t sz_dst;
    uint32_t threads;  // 1 to KERNPACK_MAX_THREADS
    kernpack_progress_fn progress;
    void *p_progress_user;
};

struct payload_done {
    kernpack_status status;  // KERNPACK_OK, _DST_TOO_SMALL or _NO_MEMORY
    uint32_t sz_stream;
    uint32_t adler32;  // of the image
};

// Encodes the image as the job's stream into its room, on its threads
// (fewer when the memory for as many cannot be had, down to one). With a
// callback, the encoders run on a thread of their own while the calling
// thread computes the checksum and then tells the callback how far they
// are, about ten times a second and once more with the whole image once the
// stream is whole; without a thread to spare, the encode runs on the
// calling thread and only that last call is made.
payload_done encode_payload(const payload_job &job);

}  // namespace kernpack
