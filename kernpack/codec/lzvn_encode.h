// SPDX-License-Identifier: MIT
// One chunk of the LZVN encoder: its matches found by hash chains over the
// 64 KiB before each position (and, for three-byte matches nearby, the
// newest position of each three-byte prefix), with one lazy step, and its
// instructions.
//
// Every input position from the warm-up on is put into the tables, whatever
// the parse sends there, and a chain is walked only as far as the distance
// reaches. So what a chunk's search sees depends only on the input: a
// worker that starts cold max_distance bytes before its chunk finds exactly
// the matches that a worker which has just encoded the chunk before finds,
// and each chunk is encoded on its own, by any worker, into the same bytes.
#pragma once

#include <cstdint>

inline namespace kernpack {

// A worker's match finder: the newest position of each hash, and for each
// position of the last 64 KiB the step back to the one before it with the
// same hash.
struct lzvn_matcher;

// A matcher from the heap, or null when its memory cannot be had. Its
// tables start empty; the first chunk it encodes clears them, on the thread
// that encodes it.
lzvn_matcher *make_lzvn_matcher();
void free_lzvn_matcher(lzvn_matcher *p_matcher);

// The matcher's size in bytes.
uint64_t lzvn_matcher_size();

// The stream bytes of `count` literals sent as literal instructions alone.
uint64_t lzvn_literal_size(uint64_t count);

// The most a chunk of `count` input bytes takes in the stream: it is sent
// as literals where its instructions would take more.
inline uint64_t lzvn_chunk_bound(uint32_t count) { return lzvn_literal_size(count); }

// The longest stream of `sz_src` bytes cut into chunks of `chunk_size`.
uint64_t lzvn_stream_bound(uint32_t sz_src, uint32_t chunk_size);

// Encodes the input bytes [begin, end) of the `sz_src` at `p_src` as
// instructions into `p_out`, which holds lzvn_chunk_bound(end - begin)
// bytes, and returns how many it wrote. The chunk starts with no previous
// distance; its matches may reach back before `begin` and never past `end`.
// The matcher must be empty or hold exactly the positions before `begin`
// that the chunk before it left there; otherwise it is warmed up first.
uint32_t encode_lzvn_chunk(lzvn_matcher *p_matcher, const uint8_t *p_src, uint32_t sz_src,
                           uint32_t begin, uint32_t end, uint8_t *p_out);

}  // namespace kernpack
