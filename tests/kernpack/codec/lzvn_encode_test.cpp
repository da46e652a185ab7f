// SPDX-License-Identifier: MIT
// The LZVN encoder on one thread and on several: every stream checked by the
// plain walk of the test support, instruction by instruction (valid forms,
// exactly the image, the end of stream, no previous distance carried into a
// chunk), and the same bytes at every thread count; on the benchmark's data
// sets, on small chunks that put many boundaries in small inputs, at every
// short capacity, and with the workers' memory short.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_data.h"
#include "input_shapes.h"
#include "lzss_parallel.h"
#include "lzvn.h"
#include "lzvn_walk.h"
#include "memory_limit.h"
#include "run_program.h"
#include "sanitized_build.h"
#include "test_container.h"

namespace {

constexpr bool sanitized = sanitized_build;
constexpr uint8_t guard_byte = 0xA5;
constexpr size_t guard_size = 64;

std::vector<uint32_t> thread_counts() { return {1, 2, 3, default_encoder_threads()}; }

struct encoded {
    bytes stream;  // empty for a null result
    lzvn_encode_status status;
    bool guard_intact;
};

// Encodes an exact-size copy of `image` (a read past its end shows under the
// sanitizer) into `capacity` bytes followed by a guard region.
encoded encode(const bytes &image, uint64_t capacity, uint32_t threads, uint32_t chunk = 0,
               std::atomic<uint32_t> *p_progress = nullptr) {
    const auto p_src = std::make_unique<uint8_t[]>(image.size());
    std::copy(image.begin(), image.end(), p_src.get());
    bytes dst(capacity + guard_size, guard_byte);
    lzvn_encode_status status = lzvn_encode_status::done;
    lzvn_encode_options options = {threads, p_progress, &status};
    options.chunk_size = chunk;
    const uint8_t *p_end =
        compress_lzvn_parallel(dst.data(), static_cast<uint32_t>(capacity), p_src.get(),
                               static_cast<uint32_t>(image.size()), options);
    const bool intact = std::all_of(dst.begin() + static_cast<ptrdiff_t>(capacity), dst.end(),
                                    [](uint8_t b) { return b == guard_byte; });
    dst.resize(p_end == nullptr ? 0 : static_cast<size_t>(p_end - dst.data()));
    return encoded{dst, status, intact};
}

uint64_t worst_case(const bytes &image, uint32_t chunk) {
    if (chunk == 0) {
        return lzvn_compress_bound(static_cast<uint32_t>(image.size()));
    }
    // Each chunk of literals: the bytes, 2 per 271 and 2 for the rest.
    const uint64_t chunks = (image.size() + chunk - 1) / chunk;
    return image.size() + 2 * (image.size() / 271 + 1) + 2 * chunks + 8;
}

// Every thread count gives the same stream, and the walk accepts it.
void expect_valid_everywhere(const bytes &image, uint32_t chunk) {
    const uint32_t walk_chunk = chunk != 0 ? chunk : lzvn_chunk_size;
    bytes first;
    for (const uint32_t threads : thread_counts()) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        const encoded e = encode(image, worst_case(image, chunk), threads, chunk);
        ASSERT_EQ(e.status, lzvn_encode_status::done);
        ASSERT_FALSE(e.stream.empty());
        EXPECT_TRUE(e.guard_intact);
        if (first.empty()) {
            first = e.stream;
            EXPECT_EQ(check_lzvn_stream(first, image, walk_chunk), "");
            if (chunk == 0) {
                EXPECT_LE(first.size(), lzvn_compress_bound(static_cast<uint32_t>(image.size())));
            }
        } else {
            EXPECT_TRUE(e.stream == first) << "the stream differs from the one on 1 thread";
        }
    }
}

struct named_image {
    std::string name;
    bytes image;
};

// The benchmark's data sets, smaller: an image crosses several chunks, and
// under the sanitizers a few.
std::vector<named_image> bench_images() {
    const uint32_t mib = sanitized ? 1u << 18 : 1u << 20;
    std::vector<named_image> images;
    for (const data_set &set : {make_elf_image(4 * mib), make_doc_text(2 * mib),
                                make_zeros(4 * mib), make_random(mib), make_counters(mib)}) {
        images.push_back({set.name, set.bytes});
    }
    return images;
}

TEST(LzvnParallelEncoder, BenchmarkSetsGiveOneValidStreamAtEveryThreadCount) {
    std::string missing;
    for (const named_image &n : bench_images()) {
        SCOPED_TRACE(n.name);
        if (n.image.empty()) {
            missing += " " + n.name;
            continue;
        }
        expect_valid_everywhere(n.image, 0);
    }
    if (!missing.empty()) {
        GTEST_SKIP() << "no files on this machine for the sets:" << missing;
    }
}

// Shapes from the test support and a few of its own, cut into chunks of a
// few KiB, so that every boundary case happens within a small input: a
// chunk that starts inside a run, a match that would cross the boundary,
// repeats that reach back into the chunk before, a last chunk of one byte,
// and enough chunks that workers take runs of several, going on with their
// chains within a run and warming them up at its start or where they took
// half of another worker's run.
TEST(LzvnParallelEncoder, SmallChunksGiveOneValidStreamAtEveryThreadCount) {
    std::mt19937 rng(27);
    const std::vector<std::pair<const char *, generator>> shapes = {
        {"random", random_bytes},
        {"counters", counters_be32},
        {"four symbols", four_symbols},
        {"zeros and spaces", zeros_and_spaces}};
    for (const uint32_t chunk : {1024u, 4096u, 5000u}) {
        for (const auto &[name, shape] : shapes) {
            SCOPED_TRACE(::testing::Message() << name << ", chunks of " << chunk);
            bytes image;
            shape(image, 41 * chunk + 1, rng);
            expect_valid_everywhere(image, chunk);
        }
        SCOPED_TRACE(::testing::Message() << "runs and repeats, chunks of " << chunk);
        bytes mixed(3 * chunk + 7, 'r');
        random_bytes(mixed, 70000, rng);
        const bytes block(mixed.end() - 3000, mixed.end());
        for (int k = 0; k < 12; ++k) {
            mixed.insert(mixed.end(), block.begin(), block.end());
            mixed.push_back(static_cast<uint8_t>(k));
        }
        expect_valid_everywhere(mixed, chunk);
    }
}

// Fewer runs than workers: most workers start by taking the far half of a
// run, and what is left is cut again and again until single chunks go to
// whoever is free. Every schedule must give the one-thread stream, so each
// thread count runs a few times.
TEST(LzvnParallelEncoder, WorkersWithoutARunTakeHalfOfAnother) {
    std::mt19937 rng(29);
    bytes image;
    four_symbols(image, 9 * 1024 + 1, rng);
    const encoded one = encode(image, worst_case(image, 1024), 1, 1024);
    ASSERT_EQ(one.status, lzvn_encode_status::done);
    EXPECT_EQ(check_lzvn_stream(one.stream, image, 1024), "");
    for (const uint32_t threads : {2u, 5u, 10u}) {
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(::testing::Message() << threads << " threads, round " << round);
            const encoded e = encode(image, worst_case(image, 1024), threads, 1024);
            ASSERT_EQ(e.status, lzvn_encode_status::done);
            EXPECT_TRUE(e.stream == one.stream) << "the stream differs from the one on 1 thread";
        }
    }
}

// Each chunk's matches reach back into the data before it: a block repeated
// at a distance longer than a chunk costs next to nothing after its first
// time.
TEST(LzvnParallelEncoder, ChunksMatchIntoTheDataBeforeThem) {
    std::mt19937 rng(5);
    bytes block;
    random_bytes(block, 40000, rng);
    bytes image;
    for (int k = 0; k < 6; ++k) {
        image.insert(image.end(), block.begin(), block.end());
    }
    for (const uint32_t threads : {1u, 3u}) {
        const encoded e = encode(image, worst_case(image, 4096), threads, 4096);
        ASSERT_EQ(e.status, lzvn_encode_status::done);
        EXPECT_LT(e.stream.size(), block.size() + block.size() / 10);
    }
}

TEST(LzvnEncode, SmallInputs) {
    const std::vector<named_image> images = {
        {"empty", {}},
        {"one byte", {'x'}},
        {"three bytes", {'a', 'b', 'c'}},
        {"four equal", {7, 7, 7, 7}},
        {"short text", bytes(std::begin("kernel kernel kernel"), std::end("kernel kernel kernel"))},
        {"zeros", bytes(100000, 0)},
    };
    for (const named_image &n : images) {
        SCOPED_TRACE(n.name);
        expect_valid_everywhere(n.image, 0);
    }
    // The empty image is the end of stream alone.
    const encoded e = encode({}, 8, 1);
    EXPECT_EQ(e.stream, (bytes{0x06, 0, 0, 0, 0, 0, 0, 0}));
}

// The stream depends on the input alone, so a repack gives the same bytes
// anywhere: pinned here by its length and Adler-32, on an image of every
// shape across three chunks. The test also runs on a big-endian and on a
// 32-bit host; a change to the encoder's choices changes the pin on purpose.
TEST(LzvnEncode, TheStreamIsTheSameOnEveryHost) {
    std::mt19937 rng(2027);
    bytes image;
    for (const generator shape : {random_bytes, counters_be32, four_symbols, zeros_and_spaces}) {
        shape(image, 150000, rng);
    }
    const bytes block(image.begin() + 1000, image.begin() + 40000);
    image.insert(image.end(), block.begin(), block.end());
    const encoded e = encode(image, lzvn_compress_bound(static_cast<uint32_t>(image.size())), 2);
    ASSERT_EQ(e.status, lzvn_encode_status::done);
    EXPECT_EQ(e.stream.size(), 388237u);
    EXPECT_EQ(reference_adler32(e.stream), 1425810255u);
}

// An image whose stream does not fit: null, a refusal and no lack of
// memory, and nothing written past the room given, at every capacity short
// of the stream; exactly the room it needs suffices.
TEST(LzvnParallelEncoder, ShortCapacitiesAreRefused) {
    std::mt19937 rng(9);
    bytes image;
    four_symbols(image, 5000, rng);
    random_bytes(image, 3000, rng);
    for (const uint32_t threads : {1u, 3u}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        const encoded whole = encode(image, worst_case(image, 1024), threads, 1024);
        ASSERT_EQ(whole.status, lzvn_encode_status::done);
        const encoded exact = encode(image, whole.stream.size(), threads, 1024);
        EXPECT_EQ(exact.stream, whole.stream);
        // Every capacity on one thread; on three, whose threads start anew
        // for each, a sample and the last ones.
        const uint64_t step = threads == 1 ? 1 : 13;
        for (uint64_t capacity = 0; capacity < whole.stream.size();
             capacity += capacity + 16 >= whole.stream.size() ? 1 : step) {
            const encoded e = encode(image, capacity, threads, 1024);
            EXPECT_TRUE(e.stream.empty());
            EXPECT_EQ(e.status, lzvn_encode_status::refused);
            EXPECT_TRUE(e.guard_intact);
            if (HasFailure()) {
                FAIL() << "at capacity " << capacity;
            }
        }
    }
    EXPECT_EQ(encode({}, 7, 1).status, lzvn_encode_status::refused);
}

TEST(LzvnParallelEncoder, ProgressReachesTheWholeImage) {
    std::mt19937 rng(3);
    bytes image;
    counters_be32(image, 20000, rng);
    for (const uint32_t threads : {1u, 3u}) {
        std::atomic<uint32_t> progress{0};
        const encoded e = encode(image, worst_case(image, 1024), threads, 1024, &progress);
        ASSERT_EQ(e.status, lzvn_encode_status::done);
        EXPECT_EQ(progress.load(), image.size());
    }
}

// The one-thread call, the call with a thread count (0: the default) and
// the options' call are one encoder.
TEST(LzvnParallelEncoder, EveryEntryPointGivesTheSameStream) {
    std::mt19937 rng(11);
    bytes image;
    four_symbols(image, 3 * lzvn_chunk_size / 2, rng);
    const auto size = static_cast<uint32_t>(image.size());
    const encoded expected = encode(image, lzvn_compress_bound(size), 2);
    ASSERT_FALSE(expected.stream.empty());
    bytes dst(lzvn_compress_bound(size));
    const auto room = static_cast<uint32_t>(dst.size());
    const uint8_t *p_end = compress_lzvn(dst.data(), room, image.data(), size);
    ASSERT_NE(p_end, nullptr);
    EXPECT_TRUE(bytes(dst.cbegin(), dst.cbegin() + (p_end - dst.data())) == expected.stream);
    for (const uint32_t threads : {0u, 1u, 5u, 1000u}) {
        p_end = compress_lzvn_threads(dst.data(), room, image.data(), size, threads);
        ASSERT_NE(p_end, nullptr);
        EXPECT_TRUE(bytes(dst.cbegin(), dst.cbegin() + (p_end - dst.data())) == expected.stream)
            << threads << " threads";
    }
}

TEST(LzvnEncoderRetry, FewerWorkersWhenTheirMemoryCannotBeHad) {
    if (sanitized) {
        GTEST_SKIP() << "the sanitizers reserve terabytes of address space, so no allocation "
                        "can be made to fail by an address-space limit";
    }
    if (program_runs_emulated()) {
        GTEST_SKIP() << "qemu-user keeps an emulated address-space limit to itself";
    }
    std::mt19937 rng(1);
    bytes image;
    four_symbols(image, 2 << 20, rng);
    const encoded expected = encode(image, lzvn_compress_bound(2 << 20), 1);
    ASSERT_FALSE(expected.stream.empty());
    bytes dst(expected.stream.size());
    const pid_t pid = fork();
    if (pid == 0) {
        // Room for one worker, not for two, once the heap has given back
        // what the test freed before.
        malloc_trim(0);
        const uint64_t limit = address_space_in_use() + 3 * lzvn_worker_memory() / 2;
        const rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (setrlimit(RLIMIT_AS, &rl) != 0) {
            _exit(limit_not_set);
        }
        lzvn_encode_status status = lzvn_encode_status::done;
        const lzvn_encode_options options = {8, nullptr, &status};
        const auto sz_src = static_cast<uint32_t>(image.size());
        const auto sz_dst = static_cast<uint32_t>(dst.size());
        if (compress_lzvn_parallel(dst.data(), sz_dst, image.data(), sz_src, options) != nullptr ||
            status != lzvn_encode_status::no_memory) {
            _exit(parallel_not_short_of_memory);
        }
        const uint8_t *p_end =
            compress_lzvn_retrying(dst.data(), sz_dst, image.data(), sz_src, options);
        if (p_end == nullptr || status != lzvn_encode_status::done) {
            _exit(retry_failed);
        }
        if (static_cast<size_t>(p_end - dst.data()) != expected.stream.size() ||
            std::memcmp(dst.data(), expected.stream.data(), expected.stream.size()) != 0) {
            _exit(retry_stream_differs);
        }
        _exit(as_expected);
    }
    EXPECT_EQ(child_exit_status(pid), as_expected) << "above 128: ended by that signal";
}

// A stream that does not fit is a refusal whatever the thread count: fewer
// workers would not help.
TEST(LzvnEncoderRetry, RefusalIsNotALackOfMemory) {
    std::mt19937 rng(2);
    bytes image;
    random_bytes(image, 1 << 20, rng);
    for (const uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        bytes dst(64);
        lzvn_encode_status status = lzvn_encode_status::done;
        const lzvn_encode_options options = {threads, nullptr, &status};
        EXPECT_EQ(
            compress_lzvn_retrying(dst.data(), static_cast<uint32_t>(dst.size()), image.data(),
                                   static_cast<uint32_t>(image.size()), options),
            nullptr);
        EXPECT_EQ(status, lzvn_encode_status::refused);
    }
}

}  // namespace
