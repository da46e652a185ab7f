// SPDX-License-Identifier: MIT
// The encoder on several threads: the same stream as compress_lzss, byte for
// byte, on every input, host and thread count.
//
// The tree work does not depend on the parse: every input position gets one
// deletion, one store and one insertion, whether the stream sends a literal
// or a match there, so the match found at each position is fixed by the
// input alone. So the matches of all positions are found first, on every
// thread, and the stream is parsed from them afterwards. The words:
//
// chunk       The input is cut into chunks of equal size (lzss_chunk_layout),
//             the unit of memory and of the stream's writes; as many chunks
//             are in flight at a time as fit in the memory, and at least one
//             more than there are workers, so the memory does not grow with
//             the input, and a chunk slow to search does not hold back the
//             ones behind it.
// run         One worker's search over consecutive positions of one chunk:
//             at first a chunk's whole span. A thread with nothing else to
//             do takes the far part of the running search with most left,
//             from one of the chunk's checkpoints on, as a run of its own
//             (a split); the running search learns of its nearer end at its
//             next checkpoint. So threads are not left waiting for the one
//             slowest search, whatever made it slow: its data or another
//             process on its CPU.
// warm-up     A run's worker starts cold (empty trees, the real window)
//             `warmup` positions before its run, so that most of its trees
//             are the true ones when the run begins. The input's first run
//             starts from the true state and needs none.
// record      The match found at one position (match_record): its window
//             position and length, or none shorter than 3.
// checkpoint  Every `checkpoint` positions into its chunk the worker takes a
//             snapshot of its trees' links.
// carry-on    The 256 trees are independent: each changes only through the
//             positions with its own first byte, and a copy of a tree that
//             equals the true tree once stays equal. The worker of the run
//             before, whose trees are true at the boundary, carries the trees
//             that differ on into the run, records their matches over the
//             worker's, and drops each tree at the first checkpoint where the
//             worker's snapshot of it is the same. The carry-ons of all
//             runs run side by side; each starts once the run before is
//             searched and follows the run's own search checkpoint by
//             checkpoint. Where the two copies hold the same nodes they
//             differ only in a few nodes at the top, so the carry-on takes
//             the worker's match and the place the worker's search hung
//             each position wherever the top cannot change them, and walks
//             only the top (lzss_top.h).
// unverified  A tree that the carry-on never saw agree within the run: its
//             copy in the carry-on is true at the run's end, the worker's
//             may not be.
// fix         Where the run before left trees unverified, their true copies
//             are carried on into this run too, and their records replace
//             those made from the wrong start (or, where the fix finds the
//             worker's copy equal first, the worker's records come back). A fix waits for the one
//             before it, so fixes follow each other run by run; they happen only where trees do not
//             converge within a run.
// entry       The parse point where a chunk's first item starts
//             (parse_point). An item that starts in one chunk ends at most
//             F - 1 positions into the next, so the entry lies at one of F
//             entry offsets into its chunk.
// summary     A chunk's exit (where the parse leaves it, after how many items)
//             for each of its F entry offsets, from its records alone; taken
//             only when a thread would otherwise wait, it gives the next
//             chunk its entry before this one is written.
// write       A chunk whose entry is known writes the flag groups whose first
//             item lies in it (their later items may lie in the next chunk)
//             at the output offset its entry gives; its exit is the next
//             chunk's entry.
//
// The stream is compress_lzss's because every record is the match that the
// one-thread encoder's trees give at that position: it comes from a tree the
// worker holds and that was seen equal to the true one, or from the true
// tree itself in a carry-on or a fix. Where the runs begin and end changes
// only which copy of a tree gives a record, never the record. The parse and
// its flag groups are those of the one-thread encoder, greedy from the
// input's start, over the same matches.
#pragma once

#include <atomic>
#include <cstdint>

// lzss_encode_status: how an encode ended.
#include "lzss_encode.h"

inline namespace kernpack {

// More workers than this gain nothing on images of a realistic size and
// only cost memory.
constexpr uint32_t max_encoder_threads = 64;

// How many workers an encode uses unless told: the CPUs this process may
// run on (its affinity mask, as nproc counts them), at most
// max_encoder_threads, at least 1.
uint32_t default_encoder_threads();

// How the input is cut into chunks. Chosen from the input's size and the
// number of workers unless given; tests and the fuzzer give small ones so
// that chunk boundaries, carry-ons and fixes all happen on small inputs. chunk_size is at least
// min_forced_chunk and checkpoint at least 1.
struct lzss_chunk_layout {
    uint32_t chunk_size;  // input positions per chunk
    uint32_t warmup;      // positions a run's worker searches before its run
    uint32_t checkpoint;  // positions between snapshots of the trees
    // Chunks whose records are held at once: 0 for as many as the memory
    // allows; never fewer than one per worker and one more.
    uint32_t slots;
    // A search is split for an idle thread only while at least this many of
    // its positions are left, never below two checkpoints' worth, and each
    // part gets at least half of it.
    uint32_t split = 0;
    // Nor where the largest tree near every point it could be cut at has
    // more positions than this (0: wherever).
    uint32_t costly_tree = 0;
    // Whether the search keeps, beside each record, where it placed the
    // position (2 bytes more per position), so that carry-ons and fixes
    // follow its search below the trees' tops.
    bool keep_placements = true;
};

// A flag group of items that starts in one chunk ends in the next one.
constexpr uint32_t min_forced_chunk = 1024;

// The layout the encoder chooses for an input of srclen bytes on `threads`
// threads, for the benchmark's tools; a chunk size of 0 when it would
// encode on one thread.
lzss_chunk_layout chosen_encoder_layout(uint32_t srclen, uint32_t threads);

// How an encode on several threads shared its work out, for the tests and
// the benchmark.
struct lzss_schedule_counts {
    uint32_t runs;    // searches, those of split-off far parts included
    uint32_t splits;  // searches that gave their far part to an idle thread
    uint32_t fixes;   // runs whose neighbour left trees unverified
    // Positions at which a carry-on or fix took the worker's results below
    // a carried tree's top.
    uint32_t followed;
};

struct lzss_encode_options {
    uint32_t threads;                   // 1 runs compress_lzss itself
    const lzss_chunk_layout *p_layout;  // null: chosen
    // Where the encoder keeps the number of input bytes whose stream it has
    // written, for a progress display on another thread; or null.
    std::atomic<uint32_t> *p_progress;
    // Where the encoder says how it ended; or null.
    lzss_encode_status *p_status = nullptr;
    // Where the encoder says how it shared the work (all 0 on one thread);
    // or null.
    lzss_schedule_counts *p_counts = nullptr;
};

// compress_lzss with the work spread over options.threads threads (the
// calling thread is one of them), under the same contract: the result and
// every byte written are those of compress_lzss(dst, dstlen, src, srclen),
// and null also when the working memory cannot be had, which
// *options.p_status tells apart. An input too small
// to pay for the threads is encoded on the calling thread alone. If fewer
// threads can be started than asked for, the work is shared among those
// that run.
//
// Working memory beyond the input and the output is at most 8 MiB per
// worker, whatever the input's size.
uint8_t *compress_lzss_parallel(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen,
                                const lzss_encode_options &options);

// compress_lzss_parallel that, when the working memory for options.threads
// workers cannot be had, tries again with half as many, down to one thread
// (about 78 KiB): an input that one thread can encode always encodes.
// *options.p_status says no_memory only when even that fails.
uint8_t *compress_lzss_retrying(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen,
                                const lzss_encode_options &options);

}  // namespace kernpack
