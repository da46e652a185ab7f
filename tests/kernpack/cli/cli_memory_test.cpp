// SPDX-License-Identifier: MIT
// The encoder under an address-space limit: its workers' memory is the part
// that grows with their number, and an image that one thread can encode
// must encode whatever the count asked for.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli_messages.h"
#include "run_program.h"
#include "sanitized_build.h"
#include "scratch_dir.h"

namespace {

constexpr bool sanitized = sanitized_build;

using bytes = std::vector<uint8_t>;

constexpr uint64_t mib = uint64_t{1} << 20;

// Large enough to be shared among several workers, and with long repeats,
// so that each run is quick.
bytes sample_image() {
    bytes image;
    for (uint32_t i = 0; image.size() < 2 * mib; ++i) {
        const std::string record = "entry " + std::to_string(i) +
                                   ": kernel extension loaded at slot " + std::to_string(i % 61) +
                                   "\n";
        image.insert(image.end(), record.begin(), record.end());
    }
    return image;
}

// Every MiB where the workers' memory runs out, then a few steps up to where
// all of it fits.
std::vector<uint64_t> limits() {
    std::vector<uint64_t> out;
    for (uint64_t limit = 4 * mib; limit <= 40 * mib; limit += mib) {
        out.push_back(limit);
    }
    for (const uint64_t limit : {48 * mib, 56 * mib, 64 * mib}) {
        out.push_back(limit);
    }
    return out;
}

program_result encode_under(uint64_t limit, const std::string &threads, const std::string &in,
                            const std::string &out) {
    run_options options;
    options.address_space_limit = limit;
    return run({"-e", "--threads=" + threads, in, out}, options);
}

// A failure for lack of memory is the program failing to start or an
// allocation or load error; never the refusal of an image that does not
// shrink.
bool is_memory_failure(const program_result &res) {
    return res.status != 0 &&
           (res.err.rfind("Error allocating ", 0) == 0 ||
            res.err.rfind("Error loading input file", 0) == 0 || res.status == 127);
}

// From a limit under which nothing runs up to one that holds every worker,
// a step at a time: wherever one thread encodes, more threads encode too
// and give the same container; wherever they fail, they say it is memory.
TEST(EncodeUnderMemoryLimit, EncodesWheneverOneThreadDoes) {
    if (sanitized) {
        GTEST_SKIP() << "the sanitizers reserve terabytes of address space, so the program cannot "
                        "run under an address-space limit";
    }
    if (program_runs_emulated()) {
        GTEST_SKIP() << "under qemu-user the address-space limit also holds the emulator's own "
                        "mappings, so the program's memory cannot be narrowed step by step";
    }
    scratch_dir dir;
    const bytes image = sample_image();
    const std::string in = dir.file("image");
    const std::string out = dir.file("image.prelink");
    write_file(in, image);
    ASSERT_EQ(run({"-e", "--threads=1", in, out}).status, 0);
    const bytes expected = read_file(out);

    uint64_t one_thread_from = 0;  // the smallest limit under which one thread encodes
    for (const uint64_t limit : limits()) {
        SCOPED_TRACE(std::to_string(limit / mib) + " MiB");
        if (one_thread_from == 0) {
            const program_result one = encode_under(limit, "1", in, out);
            if (one.status == 0) {
                one_thread_from = limit;
            } else {
                EXPECT_TRUE(is_memory_failure(one)) << one.err;
            }
        }
        for (const char *threads : {"2", "8"}) {
            SCOPED_TRACE(std::string("--threads=") + threads);
            const program_result res = encode_under(limit, threads, in, out);
            if (one_thread_from != 0) {
                ASSERT_EQ(res.status, 0) << res.err;
                EXPECT_EQ(res.err, "");
                EXPECT_TRUE(same_bytes(read_file(out), expected));
            } else {
                EXPECT_TRUE(is_memory_failure(res)) << res.err;
            }
        }
    }
    ASSERT_NE(one_thread_from, 0u) << "one thread never encoded the image within 64 MiB";
    RecordProperty("one_thread_encodes_from_mib", std::to_string(one_thread_from / mib));
}

}  // namespace
