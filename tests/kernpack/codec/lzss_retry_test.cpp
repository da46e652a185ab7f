// SPDX-License-Identifier: MIT
// The encoder's status, and the retry on fewer workers when their memory
// cannot be had: in a child whose address space leaves room for one
// thread's state but not for the workers' records.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lzss_parallel.h"
#include "memory_limit.h"
#include "reference_lzss.h"
#include "run_program.h"
#include "sanitized_build.h"

namespace {

// The first test forks a child that caps its own address space, shows that the plain parallel call
// then fails for lack of memory, and requires the retrying call to give the reference encoder's
// exact bytes under the same cap. The child reports through its exit code, which the parent reads
// after waiting for it. The second test checks that a stream too big for its room and an empty
// input both count as refusals. In both, the options carry a pointer to one local status, which
// each call through them overwrites.
constexpr bool sanitized = sanitized_build;

using bytes = std::vector<uint8_t>;

// Whole lines are appended until the size is reached, then the last is cut to fit: a size of 20
// takes two 19-byte lines and keeps one byte of the second. The result depends on the size alone.
bytes records_image(size_t size) {
    bytes image;
    for (uint32_t i = 0; image.size() < size; ++i) {
        const std::string record =
            "record " + std::to_string(i) + " of slot " + std::to_string(i % 37) + "\n";
        image.insert(image.end(), record.begin(), record.end());
    }
    image.resize(size);
    return image;
}

// A null result becomes an empty vector, so the caller has to check for one before comparing.
bytes reference_stream(const bytes &input) {
    bytes dst(input.size() * 2);
    const uint8_t *p_end =
        reference_compress_lzss(dst.data(), static_cast<uint32_t>(dst.size()), input.data(),
                                static_cast<uint32_t>(input.size()));
    dst.resize(p_end == nullptr ? 0 : static_cast<size_t>(p_end - dst.data()));
    return dst;
}

TEST(EncoderRetry, FewerWorkersWhenTheirMemoryCannotBeHad) {
    if (sanitized) {
        GTEST_SKIP() << "the sanitizers reserve terabytes of address space, so no allocation "
                        "can be made to fail by an address-space limit";
    }
    if (program_runs_emulated()) {
        GTEST_SKIP() << "qemu-user keeps an emulated address-space limit to itself";
    }
    const bytes input = records_image(2 << 20);
    const bytes expected = reference_stream(input);
    ASSERT_FALSE(expected.empty());
    // Allocated before the fork, like the input and the expected stream, so the capped child needs
    // no room for them.
    bytes dst(input.size());
    // Chunks of 256 KiB on 8 workers: their records alone take megabytes,
    // one thread's state some 79 KiB.
    const lzss_chunk_layout layout = {256 * 1024, 4 * 4096, 64 * 1024, 0};
    const pid_t pid = fork();
    if (pid == 0) {
        // The cap is 1 MiB above what is already mapped, so it has to be worked out in the child,
        // just before it is set.
        const uint64_t limit = address_space_in_use() + (1 << 20);
        const rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (setrlimit(RLIMIT_AS, &rl) != 0) {
            _exit(limit_not_set);
        }
        lzss_encode_status status = lzss_encode_status::done;
        const lzss_encode_options options = {8, &layout, nullptr, &status};
        const auto srclen = static_cast<uint32_t>(input.size());
        const auto dstlen = static_cast<uint32_t>(dst.size());
        // This proves that the cap bites. Were the workers' memory still to be had, the retry
        // below would succeed without ever having to retry.
        if (compress_lzss_parallel(dst.data(), dstlen, input.data(), srclen, options) != nullptr ||
            status != lzss_encode_status::no_memory) {
            _exit(parallel_not_short_of_memory);
        }
        const uint8_t *p_end =
            compress_lzss_retrying(dst.data(), dstlen, input.data(), srclen, options);
        if (p_end == nullptr || status != lzss_encode_status::done) {
            _exit(retry_failed);
        }
        const auto length = static_cast<size_t>(p_end - dst.data());
        if (length != expected.size() || std::memcmp(dst.data(), expected.data(), length) != 0) {
            _exit(retry_stream_differs);
        }
        _exit(as_expected);
    }
    // A failed fork gives -1, and waitpid would take that as any child.
    ASSERT_GT(pid, 0);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus)) << "the child ended by signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), as_expected);
}

// A null result for an input that is empty or whose stream does not fit is
// a refusal, whatever the thread count; fewer workers would not help.
TEST(EncoderRetry, RefusalIsNotALackOfMemory) {
    const bytes input = records_image(1 << 20);
    const lzss_chunk_layout layout = {64 * 1024, 4096, 16 * 1024, 0};
    for (const uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        bytes dst(64);
        lzss_encode_status status = lzss_encode_status::done;
        const lzss_encode_options options = {threads, &layout, nullptr, &status};
        EXPECT_EQ(
            compress_lzss_retrying(dst.data(), static_cast<uint32_t>(dst.size()), input.data(),
                                   static_cast<uint32_t>(input.size()), options),
            nullptr);
        EXPECT_EQ(status, lzss_encode_status::refused);
        // The call above left the status at refused, so without this reset the next check would
        // pass even if the second call never wrote it.
        status = lzss_encode_status::done;
        EXPECT_EQ(compress_lzss_retrying(dst.data(), static_cast<uint32_t>(dst.size()),
                                         input.data(), 0, options),
                  nullptr);
        EXPECT_EQ(status, lzss_encode_status::refused);
    }
}

}  // namespace
