// SPDX-License-Identifier: MIT
// The encoder on several threads against the plain reference coder, byte for
// byte, with chunks, warm-ups and checkpoints forced small so that a small
// input crosses many chunk boundaries: trees that agree at once, trees that
// agree only after a while, trees that never agree within a chunk (the fix
// chain that carries them on), flag groups that span two chunks, and short
// capacities that stop the stream in the middle.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compression.h"
#include "input_shapes.h"
#include "lzss_parallel.h"
#include "reference_lzss.h"

namespace {

// Long runs of one byte, most of them longer than a forced chunk, with a
// few random bytes between: a boundary falls inside a run, where the run's
// tree holds one node that its full matches keep replacing, while the trees
// of the bytes between hold strings from before the run.
void long_runs(bytes &out, size_t n, std::mt19937 &rng) {
    const size_t end = out.size() + n;
    while (out.size() < end) {
        const size_t run = std::min<size_t>(end - out.size(), 3000 + rng() % 20000);
        out.insert(out.end(), run, rng() % 2 == 0 ? 0x00 : 'A');
        for (int i = 0; i < 5 && out.size() < end; ++i) {
            out.push_back(static_cast<uint8_t>(rng()));
        }
    }
}

// Words of a small vocabulary between spaces, like text: the space's tree
// is large and the last to agree after a cold start.
void words(bytes &out, size_t n, std::mt19937 &rng) {
    static const std::array<const char *, 12> vocabulary = {
        "the", "kernel", "image", "of", "a", "packed", "boot", "and", "map", "to", "segment", "\n"};
    const size_t end = out.size() + n;
    while (out.size() < end) {
        const std::string word = vocabulary[rng() % vocabulary.size()];
        for (const char c : word + " ") {
            if (out.size() < end) {
                out.push_back(static_cast<uint8_t>(c));
            }
        }
    }
}

// Fixed-layout records with a rising field, like a binary's tables.
void records(bytes &out, size_t n, std::mt19937 &rng) {
    const size_t end = out.size() + n;
    for (uint32_t id = 0; out.size() < end; ++id) {
        const std::array<uint8_t, 12> record = {0x7F,
                                                0x00,
                                                static_cast<uint8_t>(id >> 8),
                                                static_cast<uint8_t>(id),
                                                0x00,
                                                static_cast<uint8_t>(rng() % 3),
                                                0x10,
                                                0x00,
                                                0x00,
                                                0x00,
                                                static_cast<uint8_t>(id & 7),
                                                0x00};
        for (const uint8_t b : record) {
            if (out.size() < end) {
                out.push_back(b);
            }
        }
    }
}

// Pieces of each of the above one after another, so a chunk begins in one
// kind of data and ends in another.
void mixture(bytes &out, size_t n, std::mt19937 &rng) {
    static const std::array<generator, 7> kinds = {
        long_runs, counters_be32, words, records, four_symbols, zeros_and_spaces, random_bytes};
    const size_t end = out.size() + n;
    while (out.size() < end) {
        const size_t piece = std::min<size_t>(end - out.size(), 500 + rng() % 9000);
        kinds[rng() % kinds.size()](out, piece, rng);
    }
}

struct input_case {
    const char *name;
    generator append;
    std::vector<size_t> sizes;
};

void PrintTo(const input_case &c, std::ostream *p_os) { *p_os << c.name; }

// Just over one, two and five chunks of the first layouts below, and sizes
// that give a few dozen of them.
const std::vector<input_case> inputs = {
    {"long_runs", long_runs, {4097, 8210, 90001}},
    // The reference walks counters' chains one node at a time, so they stay
    // small.
    {"counters_be32", counters_be32, {4113, 20483}},
    {"words", words, {4096 + 18, 70003}},
    {"records", records, {5001, 80011}},
    {"four_symbols", four_symbols, {4096 + 17, 25000 + 1, 60000}},
    {"zeros_and_spaces", zeros_and_spaces, {10001, 40000}},
    {"random_bytes", random_bytes, {8193, 30001}},
    {"mixture", mixture, {150001}},
};

// Chunk size, warm-up, checkpoint interval, chunks in flight (0: as many as
// the memory allows, which for chunks this small is all of them; 1: the
// fewest, one per thread and one more, so that slots are given back and
// taken again).
const std::vector<lzss_chunk_layout> layouts = {
    // A worker that starts cold at its chunk's first position: nearly every
    // tree is wrong there and many never agree within the chunk.
    {4096, 0, 1024, 0},
    {4096, 0, 1024, 1},
    {4096, 4096, 512, 1},
    // Sizes that are no multiple of the window, checkpoints that do not
    // divide the chunk.
    {5000, 300, 700, 0},
    // A warm-up that reaches back over several chunks.
    {16384, 20000, 4096, 1},
    // Many checkpoints to a chunk: a carry-on follows a search that is
    // still running, one checkpoint at a time.
    {32768, 4096, 512, 0},
    // The smallest chunk: groups of items span chunk boundaries all the
    // time.
    {min_forced_chunk, 64, 256, 1},
    {min_forced_chunk, 64, 256, 0},
    // Without the worker's placements the carry-ons walk every carried tree
    // in full, and a fix carries a tree it finds equal on for as far as the
    // carry-on before it went.
    {4096, 4096, 512, 1, 0, 0, false},
    {32768, 4096, 512, 0, 0, 0, false},
};

std::vector<uint32_t> thread_counts() { return {1, 2, 3, default_encoder_threads()}; }

bytes make_input(const input_case &c, size_t n) {
    std::mt19937 rng(static_cast<uint32_t>(n * 131 + std::string(c.name).size()));
    bytes out;
    out.reserve(n);
    c.append(out, n, rng);
    return out;
}

constexpr size_t guard_size = 32;
constexpr uint8_t guard_byte = 0xA5;

struct encoding {
    bool is_null;
    bytes written;      // the result's bytes, or the whole capacity when null
    bool guard_intact;  // nothing written at or past dst + dstlen
};

encoding encode(const bytes &input, uint32_t capacity, uint32_t threads,
                const lzss_chunk_layout *p_layout, lzss_schedule_counts *p_counts = nullptr) {
    // The input in a block of exactly its size.
    const auto p_src = std::make_unique<uint8_t[]>(input.size());
    std::copy(input.begin(), input.end(), p_src.get());
    bytes dst(capacity + guard_size, guard_byte);
    const lzss_encode_options options = {threads, p_layout, nullptr, nullptr, p_counts};
    const uint8_t *p_end = compress_lzss_parallel(dst.data(), capacity, p_src.get(),
                                                  static_cast<uint32_t>(input.size()), options);
    const size_t length = p_end == nullptr ? capacity : static_cast<size_t>(p_end - dst.data());
    const bool intact =
        std::all_of(dst.begin() + capacity, dst.end(), [](uint8_t b) { return b == guard_byte; });
    return {p_end == nullptr, bytes(dst.begin(), dst.begin() + length), intact};
}

bytes reference_stream(const bytes &input) {
    const auto capacity =
        static_cast<uint32_t>(compress_bound(static_cast<uint32_t>(input.size())));
    bytes dst(capacity);
    const uint8_t *p_end = reference_compress_lzss(dst.data(), capacity, input.data(),
                                                   static_cast<uint32_t>(input.size()));
    EXPECT_NE(p_end, nullptr);
    dst.resize(p_end == nullptr ? 0 : static_cast<size_t>(p_end - dst.data()));
    return dst;
}

std::string first_difference(const bytes &got, const bytes &want) {
    const auto [p_got, p_want] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return "lengths " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
           ", first difference at offset " + std::to_string(p_got - got.begin());
}

// Every outcome against the reference's stream: the whole stream with room
// to spare and with exactly its length; and null with exactly the stream's
// first `capacity` bytes written for one byte less, for a capacity that
// ends the stream within its first half, and for none at all.
// How the encodes below shared their work, added up.
void add_counts(lzss_schedule_counts *p_sum, const lzss_schedule_counts &counts) {
    p_sum->runs += counts.runs;
    p_sum->splits += counts.splits;
    p_sum->fixes += counts.fixes;
    p_sum->followed += counts.followed;
}

void expect_same_as_reference(const bytes &input, const bytes &want, uint32_t threads,
                              const lzss_chunk_layout *p_layout,
                              lzss_schedule_counts *p_sum = nullptr) {
    const auto length = static_cast<uint32_t>(want.size());
    const auto bound = static_cast<uint32_t>(compress_bound(static_cast<uint32_t>(input.size())));
    lzss_schedule_counts counts{};
    for (const uint32_t capacity : {bound, length}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        const encoding got = encode(input, capacity, threads, p_layout, &counts);
        add_counts(p_sum != nullptr ? p_sum : &counts, counts);
        ASSERT_FALSE(got.is_null);
        ASSERT_TRUE(got.written == want) << first_difference(got.written, want);
        ASSERT_TRUE(got.guard_intact);
    }
    for (const uint32_t capacity : {length - 1, length / 2 - 1, 0u}) {
        SCOPED_TRACE("short capacity " + std::to_string(capacity));
        const encoding got = encode(input, capacity, threads, p_layout, &counts);
        add_counts(p_sum != nullptr ? p_sum : &counts, counts);
        ASSERT_TRUE(got.is_null);
        const bytes prefix(want.begin(), want.begin() + capacity);
        ASSERT_TRUE(got.written == prefix) << first_difference(got.written, prefix);
        ASSERT_TRUE(got.guard_intact);
    }
}

class ParallelEncoder : public ::testing::TestWithParam<input_case> {};

TEST_P(ParallelEncoder, EveryLayoutAndThreadCountGivesTheReferenceStream) {
    const input_case &c = GetParam();
    for (const size_t n : c.sizes) {
        const bytes input = make_input(c, n);
        const bytes want = reference_stream(input);
        for (const lzss_chunk_layout &layout : layouts) {
            for (const uint32_t threads : thread_counts()) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " bytes, chunks of " +
                             std::to_string(layout.chunk_size) + ", warm-up " +
                             std::to_string(layout.warmup) + ", checkpoints every " +
                             std::to_string(layout.checkpoint) + ", slots " +
                             std::to_string(layout.slots) +
                             (layout.keep_placements ? "" : ", no placements") + ", " +
                             std::to_string(threads) + " threads");
                expect_same_as_reference(input, want, threads, &layout);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, ParallelEncoder, ::testing::ValuesIn(inputs),
                         [](const ::testing::TestParamInfo<input_case> &info) {
                             return std::string(info.param.name);
                         });

// With the layout the encoder chooses itself, on an input large enough to
// be shared among the threads. Under the sanitizers a quarter of it still
// gives every thread count its own chunks, where the full size would take
// most of a minute.
#ifdef KERNPACK_SANITIZED
constexpr size_t chosen_layout_input = (512u << 10) + 7;
#else
constexpr size_t chosen_layout_input = (2u << 20) + 7;
#endif

// Two chunks on more threads than that: every idle thread takes the far
// part of a running search, again while two checkpoints' worth is left, so
// that runs begin inside chunks, searches stop short of their chunk's end,
// carry-ons go from one run of a chunk into the next and into the next
// chunk's first run. With no warm-up the trees disagree at every run's
// start, so fixes follow one another from run to run; with a warm-up of a
// window the carried trees hold the worker's nodes, and carry-ons and fixes
// take the worker's results below the trees' tops, the fixes also where a
// carry-on before them put its own records over the worker's. Which
// searches are split depends on timing; every encode must still give the
// reference stream, and over all of them searches were split, fixes ran and
// carried trees followed the worker's.
TEST(ParallelEncoderSplits, SplitSearchesGiveTheReferenceStream) {
    // The space's tree in words does not converge within a few runs even
    // from a warm-up of a window.
    struct split_case {
        input_case input;
        bool fixes_after_window_warmup;
    };
    const std::vector<split_case> cases = {
        {{"words", words, {2 * 32768 + 1001}}, true},
        {{"mixture", mixture, {2 * 32768 - 17}}, false},
        {{"records", records, {2 * 32768 - 5}}, false},
    };
    const std::vector<lzss_chunk_layout> split_layouts = {
        {32768, 0, 256, 0, 0},
        {32768, 2048, 512, 0, 0},
        {32768, lzss::N, 256, 0, 0},
        // Splits only while a quarter of a chunk is left.
        {32768, 1024, 1024, 0, 8192},
    };
    for (const auto &[c, fixes_after_window_warmup] : cases) {
        const bytes input = make_input(c, c.sizes[0]);
        const bytes want = reference_stream(input);
        for (const lzss_chunk_layout &layout : split_layouts) {
            for (const uint32_t threads : thread_counts()) {
                SCOPED_TRACE(std::string(c.name) + ", checkpoints every " +
                             std::to_string(layout.checkpoint) + ", warm-up " +
                             std::to_string(layout.warmup) + ", " + std::to_string(threads) +
                             " threads");
                lzss_schedule_counts sum{};
                expect_same_as_reference(input, want, threads, &layout, &sum);
                if (threads == 1) {
                    EXPECT_EQ(sum.runs, 0u);  // compress_lzss itself
                } else if (threads >= 3) {
                    EXPECT_GT(sum.splits, 0u);
                    if (layout.warmup == 0 ||
                        (layout.warmup == lzss::N && fixes_after_window_warmup)) {
                        EXPECT_GT(sum.fixes, 0u);
                    }
                    if (layout.warmup >= lzss::N) {
                        EXPECT_GT(sum.followed, 0u);
                    }
                }
            }
        }
    }
}

// Where the one-thread stream's first flag group of eight 18-byte matches
// that lies past min_forced_chunk ends, as an input offset; 0 when there is
// none.
uint32_t end_of_first_full_group(const bytes &stream) {
    uint32_t offset = 0;
    for (size_t at = 0; at < stream.size();) {
        const uint8_t flags = stream[at++];
        uint32_t full_matches = 0;
        for (uint32_t item = 0; item < 8 && at < stream.size(); ++item) {
            if ((flags >> item & 1) != 0) {
                offset += 1;
                at += 1;
            } else {
                const uint32_t length = (stream[at + 1] & 0x0F) + lzss::THRESHOLD + 1;
                full_matches += length == lzss::F;
                offset += length;
                at += 2;
            }
        }
        if (full_matches == 8 && offset >= min_forced_chunk) {
            return offset;
        }
    }
    return 0;
}

// A run of one byte is a literal, then 18-byte matches. With the chunk
// size set, from the one-thread parse, to where a group of eight of them
// ends, the first chunk's last group ends exactly on its boundary: its
// write must hand the next chunk the entry right at that chunk's start,
// whether the group was written by the loop over whole groups (the input
// goes on well past it) or by the checked one near the input's end.
TEST(ParallelEncoderChunkBoundary, GroupOfFullMatchesEndingOnTheBoundary) {
    const bytes probe(8 * min_forced_chunk, 'a');
    const uint32_t chunk = end_of_first_full_group(reference_stream(probe));
    ASSERT_NE(chunk, 0u);
    for (const uint32_t length : {4 * chunk + 100, chunk + lzss::F, chunk + lzss::F - 1}) {
        const bytes input(length, 'a');
        const bytes want = reference_stream(input);
        for (const uint32_t slots : {0u, 1u}) {
            const lzss_chunk_layout layout = {chunk, lzss::N, 256, slots};
            for (const uint32_t threads : thread_counts()) {
                SCOPED_TRACE(std::to_string(length) + " bytes in chunks of " +
                             std::to_string(chunk) + ", slots " + std::to_string(slots) + ", " +
                             std::to_string(threads) + " threads");
                expect_same_as_reference(input, want, threads, &layout);
            }
        }
    }
}

TEST(ParallelEncoderChosenLayout, GivesTheReferenceStream) {
    const input_case c = {"mixture", mixture, {}};
    const bytes input = make_input(c, chosen_layout_input);
    const bytes want = reference_stream(input);
    for (const uint32_t threads : thread_counts()) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        expect_same_as_reference(input, want, threads, nullptr);
    }
}

TEST(ParallelEncoderChosenLayout, EmptyInputGivesNull) {
    bytes dst(64, guard_byte);
    const lzss_encode_options options = {4, nullptr, nullptr};
    EXPECT_EQ(compress_lzss_parallel(dst.data(), 64, dst.data(), 0, options), nullptr);
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t b) { return b == guard_byte; }));
}

// The default count is what the process may run on, as nproc counts it:
// checked in a child whose affinity mask is narrowed to one CPU and then to
// two, so the parent's mask is left alone.
TEST(DefaultEncoderThreads, FollowsTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const int available = CPU_COUNT(&all);
    // Every CPU of the mask, but never more than 64.
    EXPECT_EQ(default_encoder_threads(), available < 64 ? static_cast<uint32_t>(available) : 64u);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 0;
        for (int want = 1; want <= std::min(available, 2); ++want) {
            cpu_set_t narrow;
            CPU_ZERO(&narrow);
            for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < want; ++cpu) {
                if (CPU_ISSET(cpu, &all)) {
                    CPU_SET(cpu, &narrow);
                    ++taken;
                }
            }
            if (sched_setaffinity(0, sizeof narrow, &narrow) != 0 ||
                default_encoder_threads() != static_cast<uint32_t>(want)) {
                status = want;
            }
        }
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "wrong count with the mask narrowed to " << WEXITSTATUS(status) << " CPU(s)";
}

}  // namespace
