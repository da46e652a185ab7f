// SPDX-License-Identifier: MIT
// Every public call given what a careless or hostile caller gives: null
// buffers with and without a length, destinations one byte short,
// overlapping buffers, thread counts 0, 1 and 1000, unknown enum values,
// and containers cut at every byte or damaged in every byte. Each gives a
// status and never a read or write outside its buffers (the sanitized pass
// runs these too).
#include <gtest/gtest.h>

#include <kernpack.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "golden_containers.h"
#include "scratch_dir.h"
#include "test_container.h"
#include "test_wrappers.h"

namespace {

// Checks that the library answers bad input with a status, in three steps. A table of call_case
// rows makes one call each on shared globals, with null, overlapping or unknown arguments. The
// stream and pack tests learn a result's exact size from a call with the bound's room, then repeat
// the call with that size and with one byte less, on the repetitive image text_image makes. The
// last tests cut and flip golden files, and look up names and versions at and beyond their limits.
bytes text_image(size_t size) {
    bytes image(size);
    for (size_t i = 0; i < size; ++i) {
        // The phrase has 34 characters with its closing space, so the index never reaches the
        // terminating zero and the image repeats every 34 bytes.
        image[i] = static_cast<uint8_t>("the kernel text, again and again. "[i % 34]);
    }
    return image;
}

// One call and the status it must give. The arguments are inside the lambda, so calls of different
// signatures fit in one table.
struct call_case {
    const char *name;
    std::function<kernpack_status()> call;
    kernpack_status expected;
};

// Results and room shared by the rows. They are globals because the lambdas capture nothing and
// run after null_cases() has returned, when its locals would be gone.
uint32_t n = 0;
uint64_t written = 0;
kernpack_info info;
kernpack_unpacked unpacked;
// The rows count their overlaps in this buffer. In lzss_decompress_overlap the source is bytes 0
// to 10 and the destination 10 to 29, so they share byte 10 alone; in lzss_decompress_adjacent
// they are 0 to 7 and 8 to 63 and share none.
uint8_t buffer[64];

// Null with a length of 0 is a valid empty buffer, and the call goes on to its usual work; null
// with a length is a bad argument. The formats differ on empty input: no bytes are a whole LZSS
// stream, but not an LZVN one, which needs its end marker, so even an empty LZVN stream needs
// room. For the architecture, null is accepted while an empty or misspelt name is refused.
std::vector<call_case> null_cases() {
    return {
        // Null with a length of 0: an empty input, or no room.
        {"lzss_decompress_empty",
         [] { return kernpack_lzss_decompress(nullptr, 0, nullptr, 0, &n); }, KERNPACK_OK},
        {"lzss_compress_empty",
         [] { return kernpack_lzss_compress(nullptr, 0, nullptr, 0, 1, &n); }, KERNPACK_OK},
        {"lzvn_decompress_empty",
         [] { return kernpack_lzvn_decompress(nullptr, 0, nullptr, 0, &n); },
         KERNPACK_ERROR_STREAM_INVALID},
        {"lzvn_compress_empty_no_room",
         [] { return kernpack_lzvn_compress(nullptr, 0, nullptr, 0, 1, &n); },
         KERNPACK_ERROR_DST_TOO_SMALL},
        {"inspect_empty", [] { return kernpack_inspect(nullptr, 0, nullptr, &info); },
         KERNPACK_ERROR_NOT_CONTAINER},
        {"unpack_empty", [] { return kernpack_unpack(nullptr, 0, nullptr, 0, nullptr, &unpacked); },
         KERNPACK_ERROR_NOT_CONTAINER},
        {"pack_empty_image",
         [] { return kernpack_pack(buffer, sizeof buffer, nullptr, 0, nullptr, &written); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        {"pack_no_room", [] { return kernpack_pack(nullptr, 0, buffer, 8, nullptr, &written); },
         KERNPACK_ERROR_DST_TOO_SMALL},
        // Null with a length.
        {"lzss_decompress_null_src",
         [] { return kernpack_lzss_decompress(buffer, 8, nullptr, 8, &n); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        {"lzss_decompress_null_dst",
         [] { return kernpack_lzss_decompress(nullptr, 8, buffer, 8, &n); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        {"lzvn_compress_null_src",
         [] { return kernpack_lzvn_compress(buffer, 8, nullptr, 8, 1, &n); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        {"inspect_null_src", [] { return kernpack_inspect(nullptr, 400, nullptr, &info); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        {"unpack_null_dst",
         [] { return kernpack_unpack(nullptr, 8, buffer, sizeof buffer, nullptr, &unpacked); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        {"pack_null_image",
         [] { return kernpack_pack(buffer, sizeof buffer, nullptr, 8, nullptr, &written); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        // Null results.
        {"lzss_compress_null_size",
         [] { return kernpack_lzss_compress(buffer, 8, nullptr, 0, 1, nullptr); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        {"lzvn_decompress_null_size",
         [] { return kernpack_lzvn_decompress(buffer, 8, nullptr, 0, nullptr); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        {"inspect_null_info", [] { return kernpack_inspect(buffer, 8, nullptr, nullptr); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        {"unpack_null_result",
         [] { return kernpack_unpack(buffer, 8, buffer + 8, 8, nullptr, nullptr); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        {"pack_null_written",
         [] { return kernpack_pack(buffer, 32, buffer + 32, 8, nullptr, nullptr); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        // Source and destination overlapping, wholly or in part.
        {"lzss_compress_in_place",
         [] { return kernpack_lzss_compress(buffer, 64, buffer, 64, 1, &n); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        {"lzss_decompress_overlap",
         [] { return kernpack_lzss_decompress(buffer + 10, 20, buffer, 11, &n); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        {"lzvn_compress_overlap",
         [] { return kernpack_lzvn_compress(buffer, 20, buffer + 19, 8, 1, &n); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        {"lzvn_decompress_in_place",
         [] { return kernpack_lzvn_decompress(buffer, 64, buffer, 64, &n); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        {"unpack_in_place",
         [] { return kernpack_unpack(buffer, 64, buffer, 64, nullptr, &unpacked); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        {"pack_in_place", [] { return kernpack_pack(buffer, 64, buffer, 64, nullptr, &written); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        // Next to each other is no overlap.
        {"lzss_decompress_adjacent",
         [] { return kernpack_lzss_decompress(buffer + 8, 56, buffer, 8, &n); }, KERNPACK_OK},
        // Names and values that are none of the calls'.
        {"inspect_unknown_arch", [] { return kernpack_inspect(buffer, 8, "x86-64", &info); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        {"unpack_unknown_arch",
         [] { return kernpack_unpack(buffer, 8, buffer + 8, 8, "", &unpacked); },
         KERNPACK_ERROR_BAD_ARGUMENT},
        {"pack_unknown_format",
         [] {
             // The braces zero the other members, and bytes 0 to 31 and 32 to 39 do not overlap,
             // so the format is the one thing wrong with this call.
             kernpack_pack_options options{};
             // The cast is needed because no enumerator has this value; it reaches the library as
             // a C caller's stray integer would.
             options.format = static_cast<kernpack_format>(3);
             return kernpack_pack(buffer, 32, buffer + 32, 8, &options, &written);
         },
         KERNPACK_ERROR_BAD_ARGUMENT},
    };
}

// A std::function has nothing readable to print, so a failing row is shown by its name.
void PrintTo(const call_case &c, std::ostream *p_os) { *p_os << c.name; }

class HostileCall : public ::testing::TestWithParam<call_case> {};

TEST_P(HostileCall, GivesItsStatus) {
    // Rows write into the buffer, so it is filled again before each one; otherwise a status could
    // depend on which rows ran earlier.
    std::memset(buffer, 'a', sizeof buffer);
    EXPECT_EQ(GetParam().call(), GetParam().expected);
}

// null_cases() runs when the tests are registered, which only builds the lambdas; the library is
// called later, inside GivesItsStatus.
INSTANTIATE_TEST_SUITE_P(Arguments, HostileCall, ::testing::ValuesIn(null_cases()),
                         [](const ::testing::TestParamInfo<call_case> &info) {
                             return std::string(info.param.name);
                         });

// The parameterised suite is registered as Arguments/HostileCall, so this plain test can use the
// bare name beside it.
TEST(HostileCall, NullChecksumIsOne) {
    // 1 is where Adler-32 starts, and so the sum of no bytes. The call returns a checksum and has
    // no status to give, so null with a length gets the same 1.
    EXPECT_EQ(kernpack_adler32(nullptr, 0), 1u);
    EXPECT_EQ(kernpack_adler32(nullptr, 100), 1u);
    // The low half, 0x0398, is 920: 1 plus the nine character codes, which add up to 919. The high
    // half, 0x11E6, is 4582, the total of the running low sums 88, 193, 300 and so on up to 920.
    EXPECT_EQ(kernpack_adler32("Wikipedia", 9), 0x11E60398u);
}

using compress_fn = kernpack_status (*)(void *, uint32_t, const void *, uint32_t, uint32_t,
                                        uint32_t *);
using decompress_fn = kernpack_status (*)(void *, uint32_t, const void *, uint32_t, uint32_t *);

// Puts both raw formats behind the same signatures, so each RawStreams test runs the same steps on
// them. The destination and its room come first, then the source and its length; compress also
// takes a thread count before the size it gives back.
struct stream_format {
    const char *name;
    compress_fn compress;
    decompress_fn decompress;
    uint64_t (*bound)(uint32_t);
};

// Both RawStreams tests loop over this table, so a row added here is covered by both.
const stream_format formats[] = {
    {"lzss", kernpack_lzss_compress, kernpack_lzss_decompress, kernpack_lzss_compress_bound},
    {"lzvn", kernpack_lzvn_compress, kernpack_lzvn_decompress, kernpack_lzvn_compress_bound},
};

// Room for exactly the stream, and the image, is enough; one byte less is
// too small, and the bytes written stay inside the room given (guarded by
// the sanitizer's redzones: each buffer is a vector of exactly that size).
TEST(RawStreams, OneByteShortIsTooSmall) {
    const bytes image = text_image(20000);
    const auto sz_image = static_cast<uint32_t>(image.size());
    for (const stream_format &f : formats) {
        // The first pass gets room for the worst case, to learn the stream's real size in
        // sz_stream.
        bytes stream(f.bound(sz_image));
        uint32_t sz_stream = 0;
        ASSERT_EQ(f.compress(stream.data(), static_cast<uint32_t>(stream.size()), image.data(),
                             sz_image, 1, &sz_stream),
                  KERNPACK_OK)
            << f.name;
        bytes exact(sz_stream);
        uint32_t sz = 0;
        // Two threads here against one above: the room that is just enough must not depend on the
        // thread count.
        EXPECT_EQ(f.compress(exact.data(), sz_stream, image.data(), sz_image, 2, &sz), KERNPACK_OK)
            << f.name;
        // stream still has the bound's length, so the comparison runs over exact and looks only at
        // the first sz_stream bytes.
        EXPECT_TRUE(std::equal(exact.begin(), exact.end(), stream.begin())) << f.name;
        bytes short_stream(sz_stream - 1);
        EXPECT_EQ(f.compress(short_stream.data(), sz_stream - 1, image.data(), sz_image, 1, &sz),
                  KERNPACK_ERROR_DST_TOO_SMALL)
            << f.name;

        bytes back(sz_image);
        EXPECT_EQ(f.decompress(back.data(), sz_image, exact.data(), sz_stream, &sz), KERNPACK_OK)
            << f.name;
        EXPECT_EQ(sz, sz_image) << f.name;
        EXPECT_TRUE(back == image) << f.name;
        bytes short_back(sz_image - 1);
        EXPECT_EQ(f.decompress(short_back.data(), sz_image - 1, exact.data(), sz_stream, &sz),
                  KERNPACK_ERROR_DST_TOO_SMALL)
            << f.name;
        // Room that is too small is still filled: the call reports 19999 bytes for the image of
        // 20000, and they are the image's beginning. Only the status tells a cut image from a
        // whole one.
        EXPECT_EQ(sz, sz_image - 1) << f.name;
        EXPECT_TRUE(std::equal(short_back.begin(), short_back.end(), image.begin())) << f.name;
    }
}

// The thread count changes nothing in the stream: 0 (every CPU), 1 and
// 1000 (taken as the most there are).
TEST(RawStreams, ThreadCountsGiveOneStream) {
    const bytes image = text_image(300000);
    const auto sz_image = static_cast<uint32_t>(image.size());
    for (const stream_format &f : formats) {
        bytes first;
        for (const uint32_t threads : {0u, 1u, 1000u}) {
            bytes stream(f.bound(sz_image));
            uint32_t sz = 0;
            ASSERT_EQ(f.compress(stream.data(), static_cast<uint32_t>(stream.size()), image.data(),
                                 sz_image, threads, &sz),
                      KERNPACK_OK);
            // Cut to the bytes written, so that comparing the vectors compares the streams'
            // lengths as well as their contents.
            stream.resize(sz);
            if (first.empty()) {
                first = stream;
            }
            EXPECT_TRUE(stream == first) << f.name << " on " << threads;
        }
    }
}

// A container for any image is at most the bound; one byte less than the
// container itself is too small, bare and in a universal file.
TEST(Pack, OneByteShortIsTooSmall) {
    const bytes image = text_image(5000);
    // With a single slice there is no architecture to choose, so like_arch can stay null below.
    const bytes universal =
        make_universal(true, {{0x01000007, 3, 12, honest_container(to_bytes("abcdefgh"))}});
    for (const bool wrapped : {false, true}) {
        kernpack_pack_options options{};
        if (wrapped) {
            options.like = universal.data();
            options.like_size = universal.size();
        }
        // The options go to the bound too, because the universal file around the container takes
        // room of its own.
        const uint64_t bound = kernpack_pack_bound(static_cast<uint32_t>(image.size()), &options);
        bytes out(bound);
        uint64_t sz = 0;
        ASSERT_EQ(kernpack_pack(out.data(), bound, image.data(),
                                static_cast<uint32_t>(image.size()), &options, &sz),
                  KERNPACK_OK);
        ASSERT_LE(sz, bound);
        bytes exact(sz);
        // sz goes in by value as the room and comes back as the size written. The two must be
        // equal, as the next buffer is sized from the value that came back.
        EXPECT_EQ(kernpack_pack(exact.data(), sz, image.data(), static_cast<uint32_t>(image.size()),
                                &options, &sz),
                  KERNPACK_OK);
        bytes short_out(sz - 1);
        // Starts at 1, so the 0 expected below must have been written by the failing call.
        uint64_t sz_short = 1;
        EXPECT_EQ(kernpack_pack(short_out.data(), sz - 1, image.data(),
                                static_cast<uint32_t>(image.size()), &options, &sz_short),
                  KERNPACK_ERROR_DST_TOO_SMALL)
            << (wrapped ? "universal" : "bare");
        EXPECT_EQ(sz_short, 0u);
    }
}

// Like files that cannot be packed like: signed wrappers, and files without
// a container; kernpack_pack_bound gives 0 for them.
TEST(Pack, LikeFilesRefused) {
    const bytes container = honest_container(to_bytes("abcdefgh"));
    // The first three rows carry a whole container, and it is the wrapper around it that makes
    // them a bad argument. The last two have none to find: "complzss" is only the first eight
    // bytes of a header.
    const struct {
        const char *name;
        bytes like;
        kernpack_status expected;
    } cases[] = {
        {"im4p", make_im4p({.payload = container}), KERNPACK_ERROR_BAD_ARGUMENT},
        {"img4", make_img4(make_im4p({.payload = container}), true), KERNPACK_ERROR_BAD_ARGUMENT},
        {"encrypted_im4p", make_im4p({.payload = container, .has_keybag = true}),
         KERNPACK_ERROR_BAD_ARGUMENT},
        {"no_container", to_bytes("just some bytes"), KERNPACK_ERROR_NOT_CONTAINER},
        {"short_container", to_bytes("complzss"), KERNPACK_ERROR_NOT_CONTAINER},
    };
    const bytes image = text_image(5000);
    for (const auto &c : cases) {
        kernpack_pack_options options{};
        // options keeps a pointer into the row's bytes, so cases must stay alive until both calls
        // are done.
        options.like = c.like.data();
        options.like_size = c.like.size();
        // The bound returns a size and no status, so 0 is how it reports a refusal.
        EXPECT_EQ(kernpack_pack_bound(static_cast<uint32_t>(image.size()), &options), 0u) << c.name;
        // Twice the size of the image, so the status comes from the like file and not from a lack
        // of room.
        bytes out(10000);
        uint64_t sz = 0;
        EXPECT_EQ(kernpack_pack(out.data(), out.size(), image.data(),
                                static_cast<uint32_t>(image.size()), &options, &sz),
                  c.expected)
            << c.name;
    }
}

// Every cut of every golden file, and every byte of each flipped: a status
// from the set the calls give, an image inside the room, no fault.
TEST(DamagedFiles, CutAndFlippedGiveAStatus) {
    for (const golden_case &c : golden_cases()) {
        // A file of n bytes gives 2n variants of up to n bytes each, so the work grows with the
        // square of the size; at 1200 bytes that is already 2400 variants, each inspected and
        // unpacked.
        if (c.file.size() > 1200) {
            continue;
        }
        std::vector<bytes> variants;
        // The cuts run from an empty file to one that lacks its last byte; the whole file is not
        // among them.
        for (size_t cut = 0; cut < c.file.size(); ++cut) {
            variants.emplace_back(c.file.begin(), c.file.begin() + cut);
        }
        for (size_t at = 0; at < c.file.size(); ++at) {
            bytes flipped = c.file;
            // The value is not zero, so the byte always changes: 0x00 becomes 0xA5 and 0x63
            // becomes 0xC6. Each variant starts from a fresh copy, so just one byte in it is
            // damaged.
            flipped[at] ^= 0xA5;
            variants.push_back(flipped);
        }
        for (const bytes &file : variants) {
            // A copy of exactly its size, so a read past it is caught.
            const bytes exact(file);
            // Hides the global of the same name that the table's rows use.
            kernpack_info info;
            const kernpack_status found =
                kernpack_inspect(exact.data(), exact.size(), nullptr, &info);
            // Errors lie below KERNPACK_OK and warnings above it, so two comparisons cover the
            // whole set. inspect decodes nothing and must stop at KERNPACK_OK, while unpack may go
            // up to KERNPACK_WARNING_CHECKSUM.
            ASSERT_GE(found, KERNPACK_ERROR_BAD_ARGUMENT) << c.name;
            ASSERT_LE(found, KERNPACK_OK) << c.name;
            // A damaged header can state any 32-bit size, up to 4294967295, so only a size below
            // 100000 is used for the room. Everything else gets 256 bytes, which the unpack must
            // then respect. info is read only when inspect succeeded.
            const uint32_t capacity = found == KERNPACK_OK && info.header.uncompressed_size < 100000
                                          ? kernpack_unpack_bound(info.header.uncompressed_size)
                                          : 256;
            bytes dst(capacity);
            kernpack_unpacked result;
            const kernpack_status status =
                kernpack_unpack(dst.data(), capacity, exact.data(), exact.size(), nullptr, &result);
            ASSERT_GE(status, KERNPACK_ERROR_BAD_ARGUMENT) << c.name;
            ASSERT_LE(status, KERNPACK_WARNING_CHECKSUM) << c.name;
            // Checked for errors as well as successes, so no outcome may report more bytes than
            // dst can hold.
            ASSERT_LE(result.image_size, capacity) << c.name;
        }
    }
}

// --- names and versions ----------------------------------------------------

TEST(Names, EveryStatusHasItsOwnText) {
    std::vector<std::string> seen;
    // Steps through the enum by number, so the statuses must follow one another without a gap; a
    // gap would come out as "unknown status" and fail.
    for (int s = KERNPACK_ERROR_BAD_ARGUMENT; s <= KERNPACK_WARNING_CHECKSUM; ++s) {
        const std::string text = kernpack_status_string(static_cast<kernpack_status>(s));
        EXPECT_NE(text, "unknown status") << s;
        // Looks only at the texts already seen, which is enough to find a duplicate, as the later
        // of two equal texts meets the earlier one.
        EXPECT_EQ(std::find(seen.begin(), seen.end(), text), seen.end()) << text;
        seen.push_back(text);
    }
    // 3 and -9 belong to no status. A status added with either value would need another number
    // here.
    EXPECT_EQ(std::string(kernpack_status_string(static_cast<kernpack_status>(3))),
              "unknown status");
    EXPECT_EQ(std::string(kernpack_status_string(static_cast<kernpack_status>(-9))),
              "unknown status");
    EXPECT_EQ(std::string(kernpack_field_string(KERNPACK_FIELD_IM4P_PAYLOAD)), "IM4P payload");
    EXPECT_EQ(std::string(kernpack_fault_string(KERNPACK_FAULT_INDEFINITE_LENGTH)),
              "indefinite length");
    EXPECT_EQ(std::string(kernpack_field_string(static_cast<kernpack_field>(99))), "unknown field");
    EXPECT_EQ(std::string(kernpack_fault_string(static_cast<kernpack_fault>(-1))), "unknown fault");
    // Names match by exact case. Null is not a known name here, although inspect and unpack accept
    // null in place of an architecture.
    EXPECT_TRUE(kernpack_arch_known("arm64e"));
    EXPECT_FALSE(kernpack_arch_known("ARM64"));
    EXPECT_FALSE(kernpack_arch_known(nullptr));
}

TEST(Names, VersionOfTheHeaderAndTheLibrary) {
    // Two decimal digits each for minor and patch: 1.2.3 would be 10203. Versions compare in order
    // as numbers as long as both stay below 100.
    EXPECT_EQ(KERNPACK_VERSION_NUMBER, KERNPACK_VERSION_MAJOR * 10000 +
                                           KERNPACK_VERSION_MINOR * 100 + KERNPACK_VERSION_PATCH);
    // The macros are fixed when this test is compiled, while the functions answer for the library
    // it is linked with, so a header and a library that do not belong together fail here.
    EXPECT_EQ(kernpack_version_number(), unsigned{KERNPACK_VERSION_NUMBER});
    EXPECT_EQ(std::string(kernpack_version_string()), KERNPACK_EXPECTED_VERSION);
    EXPECT_EQ(std::string(KERNPACK_VERSION_STRING), std::to_string(KERNPACK_VERSION_MAJOR) + "." +
                                                        std::to_string(KERNPACK_VERSION_MINOR) +
                                                        "." +
                                                        std::to_string(KERNPACK_VERSION_PATCH));
}

}  // namespace
