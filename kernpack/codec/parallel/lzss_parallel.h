// SPDX-License-Identifier: MIT
// The encoder on several threads: the same stream as compress_lzss, byte for
// byte, on every input, host and thread count.
#pragma once

#include <atomic>
#include <cstdint>

// More workers than this gain nothing on images of a realistic size and
// only cost memory.
constexpr uint32_t max_encoder_threads = 64;

// How many workers an encode uses unless told: the CPUs this process may
// run on (its affinity mask, as nproc counts them), at most
// max_encoder_threads, at least 1.
uint32_t default_encoder_threads();

// How the input is cut into chunks. Chosen from the input's size and the
// number of workers unless given; tests and the fuzzer give small ones so
// that chunk boundaries, carry-ons and the fallback all happen on small
// inputs. chunk_size is at least min_forced_chunk and checkpoint at least 1.
struct lzss_chunk_layout {
    uint32_t chunk_size;  // input positions per chunk
    uint32_t warmup;      // positions a chunk's worker searches before its chunk
    uint32_t checkpoint;  // positions between snapshots of the trees
};

// A flag group of items that starts in one chunk ends in the next one.
constexpr uint32_t min_forced_chunk = 1024;

struct lzss_encode_options {
    uint32_t threads;                   // 1 runs compress_lzss itself
    const lzss_chunk_layout *p_layout;  // null: chosen
    // Where the encoder keeps the number of input bytes whose stream it has
    // written, for a progress display on another thread; or null.
    std::atomic<uint32_t> *p_progress;
};

// compress_lzss with the work spread over options.threads threads (the
// calling thread is one of them), under the same contract: the result and
// every byte written are those of compress_lzss(dst, dstlen, src, srclen),
// and null also when the working memory cannot be had. An input too small
// to pay for the threads is encoded on the calling thread alone. If fewer
// threads can be started than asked for, the work is shared among those
// that run.
//
// Working memory beyond the input and the output is at most 8 MiB per
// worker, whatever the input's size.
uint8_t *compress_lzss_parallel(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen,
                                const lzss_encode_options &options);
