// SPDX-License-Identifier: MIT
// The LZVN stream of the "lzvn" container's payload: its decoder, and its
// encoder on one thread and on several.
//
// A stream is a sequence of instructions, each led by one opcode byte. An
// instruction copies L literal bytes from the stream to the output, then a
// match of M bytes from D bytes back in the output (1 <= D <= bytes written
// so far; a match may overlap its own output and is copied byte by byte in
// order). The one state carried between instructions is the previous match
// distance, 0 at the start. By the opcode byte b:
//
//   small distance     LLMMMDDD DDDDDDDD      L 0..3, M 3..10, D 0..1535
//   medium distance    101LLMMM, LE16 v       L 0..3, M 3..34, D = v >> 2
//   large distance     LLMMM111, LE16 D       L 0..3, M 3..10, D 0..65535
//   previous distance  LLMMM110               L 1..3, M 3..10, D the previous
//   small literal      1110LLLL               L 1..15
//   large literal      E0, n                  L = n + 16
//   small match        1111MMMM               M 1..15 at the previous distance
//   large match        F0, n                  M = n + 16 at the previous distance
//   no operation       0E or 16
//   end of stream      06 and 7 zero bytes
//   undefined          1E 26 2E 36 3E, 70-7F, D0-DF
//
// (with L = b >> 6 and M = ((b >> 3) & 7) + 3 in the distance forms; bytes
// that would give a previous distance with L = 0, or M above 8, 6 and 4 for
// L = 1, 2 and 3, are the end of stream, no-operation, undefined, medium
// distance and literal opcodes).
//
// The decoder and the encoders never read or write outside the buffers they
// are given, whatever the stream or the input holds. Every function may run
// on several threads at once on different buffers.
#pragma once

#include <atomic>
#include <cstdint>

inline namespace kernpack {

namespace lzvn {

// The farthest a match reaches back.
constexpr uint32_t max_distance = 65535;
// The end-of-stream instruction: its opcode and seven zero bytes.
constexpr uint8_t end_of_stream_opcode = 0x06;
constexpr uint32_t end_of_stream_size = 8;

}  // namespace lzvn

// Why a decode stopped.
enum class lzvn_stop : uint8_t {
    end_of_stream,     // the end-of-stream instruction: the stream is whole
    undefined_opcode,  // an opcode byte that no instruction has
    bad_distance,      // a match at distance 0, before the first output byte, or at the
                       // previous distance before any was set
    truncated,         // the stream's bytes end inside an instruction, its literals, or
                       // before an end-of-stream instruction
    output_full,       // an instruction would write at or past p_dst + sz_dst
};

struct lzvn_decode_result {
    uint32_t sz_out;  // bytes written to the output
    uint32_t sz_in;   // stream bytes consumed: through the end-of-stream instruction when the
                      // stream ended there, else up to the start of the instruction where it
                      // stopped
    lzvn_stop stop;
};

// Decodes the stream of `sz_src` bytes at `p_src` into `p_dst`, instruction
// by instruction, until its end-of-stream instruction or the first
// instruction that cannot be carried out; `stop` says which. Bytes after the
// end-of-stream instruction are not read.
//
// An instruction is checked in this order: a defined opcode (else
// undefined_opcode), its bytes and literals all in the stream (else
// truncated), its distance (else bad_distance), then its room in the output. When it does
// not fit (output_full), its bytes that fit are written, so sz_out is then
// sz_dst and the output holds the stream's first sz_dst bytes. On every stop
// the first sz_out bytes of p_dst are the output so far; bytes after them,
// up to sz_dst, may have been overwritten (the fast loop copies in blocks).
//
// Never writes at or past p_dst + sz_dst and never reads past
// p_src + sz_src.
lzvn_decode_result decompress_lzvn(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src,
                                   uint32_t sz_src);

// The longest stream that compress_lzvn writes for `sz_src` bytes: every
// chunk of the input (lzvn_chunk_size) sent as literals, then the end of
// stream. Counted in 64 bits, as it passes 2^32 for inputs near that size.
uint64_t lzvn_compress_bound(uint32_t sz_src);

// The input is cut into chunks of this many bytes, whatever the thread count
// and the machine; a chunk's matches may reach back into the data before it,
// and its first instruction using the previous distance comes after one that
// set it within the chunk, so each chunk is encoded on its own.
constexpr uint32_t lzvn_chunk_size = 1u << 18;

// Encodes the `sz_src` bytes at `p_src` as one stream, ending with the
// end-of-stream instruction, into `p_dst`, on the calling thread, and
// returns the position just past the last byte written. An empty input is
// the end-of-stream instruction alone. Null when the stream does not fit in
// `sz_dst` bytes (lzvn_compress_bound(sz_src) always suffice) or the working
// state cannot be had.
//
// The stream depends on the input alone: it is the same on every host and
// for every thread count of compress_lzvn_threads. Every stream written
// decodes with decompress_lzvn to exactly the input.
//
// Never writes at or past p_dst + sz_dst and never reads past
// p_src + sz_src. After a null result the bytes written are not usable.
uint8_t *compress_lzvn(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src, uint32_t sz_src);

// compress_lzvn with the chunks spread over `threads` threads (the calling
// thread is one of them; 0 means one per CPU the process may run on, more
// than max_encoder_threads are taken as that many), under the same contract
// and with the same stream, byte for byte. When the working memory for that
// many cannot be had, it tries again on half as many, down to one thread.
uint8_t *compress_lzvn_threads(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src,
                               uint32_t sz_src, uint32_t threads);

// Why an encode gave null: its stream did not fit in the room given, or the
// working memory could not be had (fewer workers need less).
enum class lzvn_encode_status : uint8_t { done, refused, no_memory };

struct lzvn_encode_options {
    // 0 is taken as 1, more than max_encoder_threads as that many.
    uint32_t threads;
    // Where the encoder keeps the number of input bytes whose stream it has
    // written, for a progress display on another thread; or null.
    std::atomic<uint32_t> *p_progress;
    // Where the encoder says how it ended; or null.
    lzvn_encode_status *p_status = nullptr;
    // 0: lzvn_chunk_size, as every stream the program writes. Tests and the
    // fuzzers give smaller ones, so that chunk boundaries happen on small
    // inputs; the stream then also depends on this size, and may need more
    // room than lzvn_compress_bound.
    uint32_t chunk_size = 0;
};

// The encoder on options.threads threads, under compress_lzvn's contract:
// null also when the memory for that many workers cannot be had, which
// *options.p_status tells apart from a stream that does not fit. If fewer
// threads can be started than asked for, the work is shared among those
// that run.
//
// Working memory beyond the input and the output is about 2.4 MiB per
// worker, whatever the input's size (lzvn_worker_memory).
uint8_t *compress_lzvn_parallel(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src,
                                uint32_t sz_src, const lzvn_encode_options &options);

// compress_lzvn_parallel that, when the working memory for options.threads
// workers cannot be had, tries again with half as many, down to one thread:
// an input that one thread can encode always encodes, to the same stream.
// *options.p_status says no_memory only when even one thread's state cannot
// be had.
uint8_t *compress_lzvn_retrying(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src,
                                uint32_t sz_src, const lzvn_encode_options &options);

// The working memory one worker takes, in bytes.
uint64_t lzvn_worker_memory();

}  // namespace kernpack
