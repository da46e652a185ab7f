// SPDX-License-Identifier: MIT
// libkernpack's container calls as a program of another project uses them,
// through kernpack.h alone: the golden table inspected and unpacked, packs
// equal byte for byte to the program's own, and the progress callback.
#include <gtest/gtest.h>

#include <kernpack.h>

#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "golden_containers.h"
#include "run_program.h"
#include "scratch_dir.h"
#include "test_container.h"
#include "test_wrappers.h"

namespace {

// Checks the container calls from two sides. Each golden row goes through inspect and unpack and
// is held against the status, warnings and image it states; arch_of passes null for a row without
// an architecture, as an empty name would be refused as unknown. Packing is checked against the
// file the kernpack program writes for the same image, by unpacking the result again, and through
// the progress callback. sample_image makes the images to pack, and pack returns just the bytes
// written, so containers can be compared whole.
const char *arch_of(const golden_case &c) { return c.arch.empty() ? nullptr : c.arch.c_str(); }

class GoldenTable : public ::testing::TestWithParam<golden_case> {};

TEST_P(GoldenTable, InspectFindsTheContainerWithoutDecoding) {
    const golden_case &c = GetParam();
    kernpack_info info;
    const kernpack_status status =
        kernpack_inspect(c.file.data(), c.file.size(), arch_of(c), &info);
    // Only errors are compared. A row with a warning has a status above KERNPACK_OK, which comes
    // from decoding the payload, so inspect still gives KERNPACK_OK for it.
    if (c.status < 0) {
        EXPECT_EQ(status, c.status) << kernpack_status_string(status);
        return;
    }
    ASSERT_EQ(status, KERNPACK_OK) << kernpack_status_string(status);
    // The header's fields as stored, and the payload where they say.
    ASSERT_GE(info.container.size, uint64_t{KERNPACK_HEADER_SIZE});
    // With the next check this makes payload.size equal to container.size less
    // KERNPACK_HEADER_SIZE; the assert above keeps that difference from going below zero.
    EXPECT_EQ(info.payload.offset, info.container.offset + KERNPACK_HEADER_SIZE);
    EXPECT_EQ(info.payload.offset + info.payload.size, info.container.offset + info.container.size);
    EXPECT_EQ(info.header.signature, KERNPACK_SIGNATURE);
    // The type is read from the file itself, four bytes into the container, so info.format is
    // checked against the input and not against another field of info.
    const uint8_t *p_type = c.file.data() + info.container.offset + 4;
    EXPECT_EQ(info.format,
              std::memcmp(p_type, "lzvn", 4) == 0 ? KERNPACK_FORMAT_LZVN : KERNPACK_FORMAT_LZSS);
}

TEST_P(GoldenTable, UnpackGivesTheStatusWarningsAndImage) {
    const golden_case &c = GetParam();
    kernpack_info info;
    // The status is not looked at here: rows that expect an error must reach kernpack_unpack too,
    // with their destination sized the same way.
    kernpack_inspect(c.file.data(), c.file.size(), arch_of(c), &info);
    const uint32_t capacity = kernpack_unpack_bound(info.header.uncompressed_size);
    std::vector<uint8_t> dst(capacity);
    kernpack_unpacked result;
    const kernpack_status status =
        kernpack_unpack(dst.data(), capacity, c.file.data(), c.file.size(), arch_of(c), &result);
    EXPECT_EQ(status, c.status) << kernpack_status_string(status);
    if (c.status < 0) {
        // A failed unpack reports no image and no warnings, so a caller cannot take part of dst
        // for a result.
        EXPECT_EQ(result.image_size, 0u);
        EXPECT_EQ(result.warnings, 0u);
        return;
    }
    EXPECT_EQ(result.warnings, c.warnings);
    ASSERT_EQ(result.image_size, c.image.size());
    // Only the first image_size bytes count: dst has the room of kernpack_unpack_bound, which may
    // be more than the image needs.
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + result.image_size), c.image);
    // The checksum is that of the bytes produced, so it must match on rows with a warning as well.
    EXPECT_EQ(result.adler32, reference_adler32(c.image));
}

// The destination must hold the image the header states: one byte less is
// refused before anything is decoded, the header's size itself is enough.
TEST_P(GoldenTable, UnpackNeedsTheStatedSize) {
    const golden_case &c = GetParam();
    kernpack_info info;
    // A refused file states no size to try, and with a stated size of 0 the stated - 1 below would
    // wrap round to 4294967295.
    if (kernpack_inspect(c.file.data(), c.file.size(), arch_of(c), &info) != KERNPACK_OK ||
        info.header.uncompressed_size == 0) {
        return;
    }
    const uint32_t stated = info.header.uncompressed_size;
    std::vector<uint8_t> dst(stated);
    kernpack_unpacked result;
    EXPECT_EQ(
        kernpack_unpack(dst.data(), stated - 1, c.file.data(), c.file.size(), arch_of(c), &result),
        KERNPACK_ERROR_DST_TOO_SMALL);
    // Not an equality, since a status above KERNPACK_OK is a warning and the image is still
    // delivered.
    EXPECT_GE(
        kernpack_unpack(dst.data(), stated, c.file.data(), c.file.size(), arch_of(c), &result),
        KERNPACK_OK);
    EXPECT_LE(result.image_size, stated);
}

// Runs the three tests above once per row. The row's name becomes part of the test's name, so
// gtest needs it unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, GoldenTable, ::testing::ValuesIn(golden_cases()),
                         [](const ::testing::TestParamInfo<golden_case> &info) {
                             return info.param.name;
                         });

// --- packing ---------------------------------------------------------------

bytes sample_image(size_t size) {
    bytes image;
    for (uint32_t i = 0; image.size() < size; ++i) {
        const std::string line =
            "kext " + std::to_string(i % 97) + " at slot " + std::to_string(i) + "\n";
        image.insert(image.end(), line.begin(), line.end());
    }
    // The loop stops at the first line that reaches size, which may overshoot it, so the tail is
    // cut here.
    image.resize(size);
    return image;
}

// The bound gets the same options as the pack, since the room needed depends on the like file. The
// status goes out through p_status, and callers must check it before they use the bytes returned.
bytes pack(const bytes &image, const kernpack_pack_options &options, kernpack_status *p_status) {
    bytes out(kernpack_pack_bound(static_cast<uint32_t>(image.size()), &options));
    uint64_t written = 0;
    *p_status = kernpack_pack(out.data(), out.size(), image.data(),
                              static_cast<uint32_t>(image.size()), &options, &written);
    out.resize(written);
    return out;
}

// The same pack described twice: args for the program, format and like_arch for the library. A
// null like_arch means that no like file is given at all.
struct program_case {
    const char *name;
    std::vector<std::string> args;  // before the names
    kernpack_format format;
    const char *like_arch;
};

// Lets gtest show a failing case by its name instead of the raw bytes of the struct.
void PrintTo(const program_case &c, std::ostream *p_os) { *p_os << c.name; }

class PackAsTheProgram : public ::testing::TestWithParam<program_case> {};

// The like file: a universal file whose x86_64 slice is an LZVN container
// with reserved fields and a name of its own, beside an arm64 slice of
// other bytes.
bytes like_file() {
    container_fields f;
    f.compress_type = "lzvn";
    // Values unlike a plain header's, so that if the library and the program treat these fields
    // differently, the packed files differ too.
    f.reserved_fill = 0x5A;
    f.filename = "kernelcache.release";
    const bytes container = make_container(f, lzvn_end_of_stream);
    // The arm64 slice comes first and holds no container, so a search that stopped at the first
    // slice would fail.
    return make_universal(
        false, {{0x0100000C, 0, 14, to_bytes("arm64 code")}, {0x01000007, 3, 12, container}});
}

TEST_P(PackAsTheProgram, GivesTheSameFileByteForByte) {
    const program_case &c = GetParam();
    scratch_dir dir;
    const bytes image = sample_image(300000);
    const bytes like = like_file();
    write_file(dir.file("image"), image);
    write_file(dir.file("like"), like);
    std::vector<std::string> args = {KERNPACK_BIN, "-e"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(dir.file("image"));
    args.push_back(dir.file("packed"));
    for (std::string &arg : args) {
        // The table is built before the scratch directory exists, so LIKE stands in for the option
        // until its path is known.
        if (arg == "LIKE") {
            arg = "--like=" + dir.file("like");
        }
    }
    const program_result res = run_program(KERNPACK_BIN, args);
    ASSERT_EQ(res.status, 0) << res.err;

    kernpack_pack_options options{};
    options.format = c.format;
    // The program is given no thread count, so this also shows that the bytes do not depend on it.
    options.threads = 3;
    // options holds only pointers to like and to the name, so both must outlive the call to pack.
    if (c.like_arch != nullptr) {
        options.like = like.data();
        options.like_size = like.size();
        options.like_arch = c.like_arch;
    }
    // Starts as an error, so a status that was never set cannot pass for success.
    kernpack_status status = KERNPACK_ERROR_BAD_ARGUMENT;
    const bytes packed = pack(image, options, &status);
    ASSERT_EQ(status, KERNPACK_OK) << kernpack_status_string(status);
    EXPECT_TRUE(packed == read_file(dir.file("packed")));
}

// The first row passes no format, so the program's default and KERNPACK_FORMAT_DEFAULT must agree.
// The last asks for LZSS although the like file's container is LZVN.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PackAsTheProgram,
    ::testing::Values(program_case{"lzss", {}, KERNPACK_FORMAT_DEFAULT, nullptr},
                      program_case{"lzvn", {"--format=lzvn"}, KERNPACK_FORMAT_LZVN, nullptr},
                      program_case{"like_universal",
                                   {"LIKE", "--arch=x86_64"},
                                   KERNPACK_FORMAT_DEFAULT,
                                   "x86_64"},
                      program_case{"like_with_lzss",
                                   {"LIKE", "--arch=x86_64", "--format=lzss"},
                                   KERNPACK_FORMAT_LZSS,
                                   "x86_64"}),
    [](const ::testing::TestParamInfo<program_case> &info) { return info.param.name; });

// What was packed unpacks to the image without a warning, in both formats,
// on every thread count: the same container for each.
TEST(Pack, RoundTripsOnEveryThreadCount) {
    const bytes image = sample_image(200000);
    for (const kernpack_format format : {KERNPACK_FORMAT_LZSS, KERNPACK_FORMAT_LZVN}) {
        bytes first;
        for (const uint32_t threads : {0u, 1u, 2u, 1000u}) {
            kernpack_pack_options options{};
            options.format = format;
            options.threads = threads;
            kernpack_status status = KERNPACK_ERROR_BAD_ARGUMENT;
            const bytes packed = pack(image, options, &status);
            ASSERT_EQ(status, KERNPACK_OK) << format << " on " << threads;
            // The container from the first thread count is the one that the others are compared
            // with.
            if (first.empty()) {
                first = packed;
            }
            EXPECT_TRUE(packed == first) << format << " on " << threads;
        }
        // Exactly the image's size, with no spare room. The status below must be KERNPACK_OK
        // itself, as a warning would also deliver an image.
        bytes back(image.size());
        kernpack_unpacked result;
        EXPECT_EQ(kernpack_unpack(back.data(), static_cast<uint32_t>(back.size()), first.data(),
                                  first.size(), nullptr, &result),
                  KERNPACK_OK);
        EXPECT_TRUE(back == image);
    }
}

// What the callback saw, reached through progress_user. caller must be set before the pack starts,
// because each call compares its own thread with it.
struct progress_record {
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    std::thread::id caller;
    bool other_thread = false;
};

void record_progress(uint32_t done, uint32_t total, void *p_user) {
    auto *p_record = static_cast<progress_record *>(p_user);
    p_record->calls.emplace_back(done, total);
    // Once set, the flag stays set, so one call from another thread is enough to fail the test.
    p_record->other_thread |= std::this_thread::get_id() != p_record->caller;
}

// On the calling thread, never decreasing, never past the image, and the
// last call with the whole image once the container is whole.
TEST(Pack, ProgressComesInOrderAndEndsAtTheImageSize) {
    const bytes image = sample_image(1u << 20);
    for (const kernpack_format format : {KERNPACK_FORMAT_LZSS, KERNPACK_FORMAT_LZVN}) {
        progress_record record;
        record.caller = std::this_thread::get_id();
        kernpack_pack_options options{};
        options.format = format;
        options.threads = 2;
        options.progress = record_progress;
        options.progress_user = &record;
        kernpack_status status = KERNPACK_ERROR_BAD_ARGUMENT;
        pack(image, options, &status);
        ASSERT_EQ(status, KERNPACK_OK);
        // With no calls the loop below would check nothing, and back() on an empty vector is
        // undefined.
        ASSERT_FALSE(record.calls.empty());
        EXPECT_FALSE(record.other_thread);
        // Starting from 0 lets a first call report nothing done, and equal values in a row pass
        // too: 0, 4096, 4096, 1048576 would be in order.
        uint32_t last = 0;
        for (const auto &[done, total] : record.calls) {
            EXPECT_EQ(total, image.size());
            EXPECT_GE(done, last);
            EXPECT_LE(done, total);
            last = done;
        }
        EXPECT_EQ(record.calls.back().first, image.size());
    }
}

// A refused image tells the callback nothing about a whole container.
TEST(Pack, RefusedImageEndsWithoutTheLastCall) {
    bytes noise(5000);
    // A fixed seed gives the same noise on each run. The top byte is used because the low bits of
    // such a generator repeat after short periods, which would make the image compressible.
    uint32_t x = 12345;
    for (uint8_t &b : noise) {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>(x >> 24);
    }
    progress_record record;
    record.caller = std::this_thread::get_id();
    kernpack_pack_options options{};
    options.progress = record_progress;
    options.progress_user = &record;
    kernpack_status status = KERNPACK_OK;
    pack(noise, options, &status);
    // The refusal comes although pack gives the full room of kernpack_pack_bound, so for noise
    // this status does not mean that the caller went below the bound.
    EXPECT_EQ(status, KERNPACK_ERROR_DST_TOO_SMALL);
    // Calls are allowed here, and so is none; each must stay below 5000, the count kept for a
    // finished container.
    for (const auto &call : record.calls) {
        EXPECT_LT(call.first, noise.size());
    }
}

}  // namespace
