// SPDX-License-Identifier: MIT
// A universal file written anew with one slice replaced: where every slice
// goes, that the others keep every byte, and each refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "test_wrappers.h"
#include "universal.h"

namespace {

constexpr uint32_t x86_64 = 0x01000007;
constexpr uint32_t arm64 = 0x0100000C;

// Byte i is first + 7 * i modulo 256, so filled(3, 9) is 9, 16, 23. As 7 is odd, the pattern
// repeats only after 256 bytes, and a copy shifted by less than that does not compare equal.
bytes filled(size_t n, uint8_t first) {
    bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(first + i * 7);
    }
    return out;
}

// Copies one range of the file. The caller must pass a range that lies inside it, since nothing is
// checked here.
bytes slice_bytes(const bytes &file, uint64_t offset, uint64_t size) {
    return bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                 file.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

// Parses a file that is expected to be well formed. A failed expectation is recorded but does not
// stop the test, so the fields are returned either way.
universal_fields table_of(const bytes &file) {
    universal_fields fields;
    wrap_malformed bad;
    EXPECT_EQ(read_universal(file.data(), file.size(), &fields, &bad), universal_read::universal);
    return fields;
}

// The new file, written into a buffer of exactly the size the size function
// gives.
bytes replace(const bytes &original, uint32_t index, const bytes &slice) {
    uint64_t sz = 0;
    EXPECT_EQ(universal_replaced_size(original.data(), original.size(), index, slice.size(), &sz),
              universal_write::written);
    // The heap buffer has no spare byte, so a memory checker can catch a write past the promised
    // size. The two functions must agree on that size exactly.
    const auto p_out = std::make_unique<uint8_t[]>(sz);
    uint64_t sz_written = 0;
    EXPECT_EQ(replace_universal_slice(original.data(), original.size(), index, slice.data(),
                                      slice.size(), p_out.get(), sz, &sz_written),
              universal_write::written);
    EXPECT_EQ(sz_written, sz);
    return bytes(p_out.get(), p_out.get() + sz_written);
}

// One replacement and the layout it must give. The offsets need one entry for each slice in the
// table, since the test indexes them by table position.
struct layout_case {
    const char *name;
    bytes original;
    uint32_t index;
    size_t sz_new;
    std::vector<uint64_t> offsets;  // every slice's new offset, in table order
};

void PrintTo(const layout_case &c, std::ostream *p_os) { *p_os << c.name; }

// With alignments of 2^12 and 2^14 the slices start at 0x1000 and 0x4000 in both forms, because
// the table ends at 48 or 72 and the first slice at 0x1190.
bytes two_slices(bool wide) {
    return make_universal(wide, {{x86_64, 3, 12, filled(400, 1)}, {arm64, 0, 14, filled(300, 2)}});
}

// Slices stored out of file order, with a reserved word each.
bytes out_of_order() {
    bytes file = universal_table(
        true, 2,
        {{x86_64, 3, 0x8000, 100, 12, 0x11111111}, {arm64, 2, 0x1000, 200, 12, 0x22222222}});
    // The second table entry comes first in the file, so code that walks the table as if it were
    // in file order would misplace slices.
    put_at(file, 0x1000, filled(200, 3));
    put_at(file, 0x8000, filled(100, 4));
    return file;
}

// A gap wider than the alignment asks, holding bytes of no slice, and bytes
// past the last slice.
bytes with_gap_and_tail() {
    bytes file =
        universal_table(false, 2, {{x86_64, 3, 0x1000, 100, 12}, {arm64, 0, 0x3000, 50, 12}});
    put_at(file, 0x1000, filled(100, 5));
    put_at(file, 0x1100, bytes(0x100, 0xEE));
    put_at(file, 0x3000, filled(50, 6));
    // 0x3032 is 0x3000 + 50, the first byte after the last slice.
    put_at(file, 0x3032, bytes(10, 0xDD));
    return file;
}

// The empty slice has offset 0, which lies inside the header, so it cannot keep its place once it
// receives bytes.
bytes empty_slice_first() {
    bytes file = universal_table(false, 2, {{x86_64, 3, 0, 0, 4}, {arm64, 0, 0x1000, 64, 12}});
    put_at(file, 0x1000, filled(64, 7));
    return file;
}

std::vector<layout_case> layout_cases() {
    // Slices stored after the replaced one are packed again, each at the next multiple of its
    // alignment. Growing the first to 20000 bytes ends it at 0x5E20, which rounds up to 0x8000 for
    // an alignment of 0x4000. In the wide form, 0x3000 bytes end exactly at 0x4000 and the next
    // slice stays, while one byte more moves it to 0x8000. The empty slice goes to 48, where the
    // table ends (8 + 2 * 20), already a multiple of 16.
    return {
        {"grown_first_pushes_the_next_to_its_alignment",
         two_slices(false),
         0,
         20000,
         {0x1000, 0x8000}},
        {"shrunk_first_leaves_the_next_where_it_was", two_slices(false), 0, 10, {0x1000, 0x4000}},
        {"last_replaced", two_slices(false), 1, 5, {0x1000, 0x4000}},
        {"wide_form", two_slices(true), 0, 0x3000, {0x1000, 0x4000}},
        {"wide_form_grown_past_the_next", two_slices(true), 0, 0x3001, {0x1000, 0x8000}},
        {"table_order_is_not_file_order", out_of_order(), 1, 0x8000, {0x9000, 0x1000}},
        {"gap_before_the_replaced_slice_kept", with_gap_and_tail(), 1, 70, {0x1000, 0x3000}},
        {"gap_after_the_replaced_slice_closed", with_gap_and_tail(), 0, 100, {0x1000, 0x2000}},
        {"empty_slice_in_the_table_moved_past_it", empty_slice_first(), 0, 10, {48, 0x1000}},
        {"unaligned_slices_packed",
         make_universal(false, {{x86_64, 3, 0, filled(5, 8)}, {arm64, 0, 0, filled(3, 9)}}),
         0,
         9,
         {48, 57}},
    };
}

class UniversalLayout : public ::testing::TestWithParam<layout_case> {};

// Parses the file before and after the replacement and compares them entry by entry. Only offsets
// may change for the slices that are kept; type, subtype, alignment and reserved word must survive
// for the replaced one too.
TEST_P(UniversalLayout, PlacesEachSliceAndKeepsTheOthersBytes) {
    const layout_case &c = GetParam();
    const bytes new_slice = filled(c.sz_new, 0x40);
    const bytes out = replace(c.original, c.index, new_slice);
    const universal_fields before = table_of(c.original);
    const universal_fields after = table_of(out);
    ASSERT_EQ(after.count, before.count);
    EXPECT_EQ(after.wide, before.wide);
    // Takes the largest end rather than the last entry's, because table order may differ from file
    // order.
    uint64_t end = 0;
    for (uint32_t i = 0; i < before.count; ++i) {
        SCOPED_TRACE("slice " + std::to_string(i));
        const universal_slice &was = before.slices[i];
        const universal_slice &now = after.slices[i];
        EXPECT_EQ(now.cpu_type, was.cpu_type);
        EXPECT_EQ(now.cpu_subtype, was.cpu_subtype);
        EXPECT_EQ(now.align, was.align);
        EXPECT_EQ(now.reserved, was.reserved);
        EXPECT_EQ(now.offset, c.offsets[i]);
        const bytes expected =
            i == c.index ? new_slice : slice_bytes(c.original, was.offset, was.size);
        EXPECT_EQ(slice_bytes(out, now.offset, now.size), expected);
        end = std::max(end, now.offset + now.size);
    }
    // The file ends with its last slice, and the bytes before the replaced
    // slice are the original's but for its own table entry.
    EXPECT_EQ(out.size(), end);
    // The header takes 8 bytes and each entry 32 in the wide form or 20 otherwise, so two entries
    // end at 72 or 48.
    const uint64_t table_end = 8 + before.count * (before.wide ? 32 : 20);
    // The smaller of the old and new offsets bounds what can be unchanged. For the empty slice
    // that is 0, below the table's end, and the inner min makes the length 0 instead of letting
    // the unsigned subtraction wrap. For a slice at 0x3000 behind a 48-byte table, 12240 bytes are
    // compared, gap included.
    const uint64_t kept_to = std::min(c.offsets[c.index], before.slices[c.index].offset);
    EXPECT_EQ(slice_bytes(out, table_end, kept_to - std::min(kept_to, table_end)),
              slice_bytes(c.original, table_end, kept_to - std::min(kept_to, table_end)));
}

INSTANTIATE_TEST_SUITE_P(Layouts, UniversalLayout, ::testing::ValuesIn(layout_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A file laid out as tightly as its alignments allow comes back byte for
// byte when a slice is replaced by its own bytes.
TEST(UniversalWrite, OwnBytesGiveTheSameFile) {
    // The three slices have different alignments, so each replacement makes the later ones be
    // placed afresh. They must land exactly where they were: the second ends at 0x4046, and the
    // third, aligned to 16, starts at 0x4050.
    for (const bool wide : {false, true}) {
        const bytes original = make_universal(wide, {{x86_64, 3, 12, filled(5000, 1)},
                                                     {arm64, 2, 14, filled(70, 2)},
                                                     {7, 3, 4, filled(33, 3)}});
        const universal_fields fields = table_of(original);
        for (uint32_t i = 0; i < fields.count; ++i) {
            SCOPED_TRACE(std::string(wide ? "wide, " : "") + "slice " + std::to_string(i));
            const universal_slice &s = fields.slices[i];
            EXPECT_EQ(replace(original, i, slice_bytes(original, s.offset, s.size)), original);
        }
    }
}

// A request that must be refused, with the result that both the size function and the writing
// function have to return.
struct refusal_case {
    const char *name;
    bytes original;
    uint32_t index;
    uint64_t sz_new;
    universal_write result;
};

void PrintTo(const refusal_case &c, std::ostream *p_os) { *p_os << c.name; }

std::vector<refusal_case> refusal_cases() {
    // The first slice ends at 0x1040, 32 bytes after the second one starts.
    bytes overlapping =
        universal_table(false, 2, {{x86_64, 3, 0x1000, 64, 12}, {arm64, 0, 0x1020, 64, 12}});
    put_at(overlapping, 0x1060, {0});
    bytes huge_alignment =
        universal_table(true, 2, {{x86_64, 3, 0x1000, 64, 12}, {arm64, 0, 0x2000, 64, 64}});
    put_at(huge_alignment, 0x2040, {});
    // Java class files begin with the same four bytes as a universal file. Read as a slice count,
    // the next word is 0x34, or 52, and ten bytes cannot hold a table that long.
    const bytes java = {0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x34, 0x00, 0x10};
    // The limits are hit narrowly. In the 32-bit form, 0x1000 + 0xFFFFF000 is exactly 2^32, so the
    // next slice's offset no longer fits its field. In the wide form the replaced slice ends at
    // 2^64 - 1, which still fits, but rounding that up to the next slice's alignment overflows.
    return {
        {"bare_container", small_container(), 0, 10, universal_write::not_universal},
        {"java_class_file", java, 0, 10, universal_write::not_universal},
        {"overlapping_slices", overlapping, 0, 10, universal_write::not_universal},
        {"index_past_the_count", two_slices(false), 2, 10, universal_write::no_such_slice},
        {"slice_of_4_gib_in_the_32_bit_form", two_slices(false), 1, uint64_t{1} << 32,
         universal_write::too_large},
        {"next_slice_pushed_past_4_gib", two_slices(false), 0, 0xFFFFF000,
         universal_write::too_large},
        {"alignment_of_2_to_the_64", huge_alignment, 0, 10, universal_write::too_large},
        {"wide_form_past_2_to_the_64", two_slices(true), 0, UINT64_MAX - 0x1000,
         universal_write::too_large},
    };
}

class UniversalRefusal : public ::testing::TestWithParam<refusal_case> {};

// The sizes start at 1, so finding 0 afterwards proves that a refusal sets them. The 64-byte
// output is too small for these files as well, yet the expected result is the layout's own
// refusal, so that check has to come before the one on the output's size.
TEST_P(UniversalRefusal, WritesNothing) {
    const refusal_case &c = GetParam();
    uint64_t sz = 1;
    EXPECT_EQ(universal_replaced_size(c.original.data(), c.original.size(), c.index, c.sz_new, &sz),
              c.result);
    EXPECT_EQ(sz, 0u);
    // The slice's bytes are never read when the layout is refused.
    const bytes small_slice(16, 0x33);
    bytes out(64, 0xA5);
    uint64_t sz_written = 1;
    EXPECT_EQ(
        replace_universal_slice(c.original.data(), c.original.size(), c.index, small_slice.data(),
                                c.sz_new, out.data(), out.size(), &sz_written),
        c.result);
    EXPECT_EQ(sz_written, 0u);
    EXPECT_EQ(out, bytes(64, 0xA5));
}

INSTANTIATE_TEST_SUITE_P(Refusals, UniversalRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UniversalWrite, OutputOneByteShortWritesNothing) {
    const bytes original = two_slices(true);
    const bytes slice = filled(900, 9);
    uint64_t sz = 0;
    // Has to stop the test on failure: if sz stayed 0, sz - 1 would wrap to an enormous buffer
    // size.
    ASSERT_EQ(universal_replaced_size(original.data(), original.size(), 0, slice.size(), &sz),
              universal_write::written);
    bytes out(sz - 1, 0xA5);
    uint64_t sz_written = 1;
    EXPECT_EQ(replace_universal_slice(original.data(), original.size(), 0, slice.data(),
                                      slice.size(), out.data(), out.size(), &sz_written),
              universal_write::out_too_small);
    EXPECT_EQ(sz_written, 0u);
    // The output must be untouched from its first byte, so its size has to be checked before even
    // the table is written.
    EXPECT_EQ(out, bytes(sz - 1, 0xA5));
}

}  // namespace
