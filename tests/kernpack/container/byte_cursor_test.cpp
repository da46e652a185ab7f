// SPDX-License-Identifier: MIT
// Byte-cursor helpers.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <vector>

#include "byte_cursor.h"

namespace {

// Each value sits one byte into the buffer, so an aligned wide load would
// not pass by luck.
constexpr std::array<uint8_t, 5> comp_at_1 = {0xEE, 0x63, 0x6F, 0x6D, 0x70};

// Casts the untyped cursor the helpers return to a byte pointer, so that a test can compare it
// with a position in its buffer and count the distance in bytes.
const uint8_t *after(const void *p_cursor) { return static_cast<const uint8_t *>(p_cursor); }

// Every read starts again from the same p, so each expected value is built from 0x63 onwards. The
// four bytes 63 6F 6D 70 give 0x636F6D70 big-endian and 0x706D6F63 little-endian, while the 16-bit
// reads use only 63 6F. The returned cursor must move by the width read, whatever the byte order.
TEST(ByteCursorRead, ValuesAndAdvance) {
    const uint8_t *p = comp_at_1.data() + 1;
    uint32_t u32 = 0;
    EXPECT_EQ(after(read_mem_BE_U32(p, &u32)), p + 4);
    EXPECT_EQ(u32, 0x636F6D70u);
    EXPECT_EQ(after(read_mem_LE_U32(p, &u32)), p + 4);
    EXPECT_EQ(u32, 0x706D6F63u);
    uint16_t u16 = 0;
    EXPECT_EQ(after(read_mem_BE_U16(p, &u16)), p + 2);
    EXPECT_EQ(u16, 0x636Fu);
    EXPECT_EQ(after(read_mem_LE_U16(p, &u16)), p + 2);
    EXPECT_EQ(u16, 0x6F63u);
    uint8_t u8 = 0;
    EXPECT_EQ(after(read_mem_U8(p, &u8)), p + 1);
    EXPECT_EQ(u8, 0x63u);
}

// Three of the four bytes have their top bit set. If a byte were widened as a signed value, 0xFE
// would become 0xFFFFFFFE, and combining it into the big-endian result would give 0xFFFFFFFE
// instead of 0xFF8001FE.
TEST(ByteCursorRead, HighBitsDoNotSignExtend) {
    const std::array<uint8_t, 4> ff = {0xFF, 0x80, 0x01, 0xFE};
    uint32_t u32 = 0;
    read_mem_BE_U32(ff.data(), &u32);
    EXPECT_EQ(u32, 0xFF8001FEu);
    read_mem_LE_U32(ff.data(), &u32);
    EXPECT_EQ(u32, 0xFE0180FFu);
    uint16_t u16 = 0;
    read_mem_BE_U16(ff.data(), &u16);
    EXPECT_EQ(u16, 0xFF80u);
    read_mem_LE_U16(ff.data(), &u16);
    EXPECT_EQ(u16, 0x80FFu);
}

// One write helper with its input and expected output. The value is held as 32 bits for every
// width so that one function pointer type fits all helpers. The size of stored doubles as the
// number of bytes the cursor must advance.
struct write_case {
    const char *name;
    void *(*p_write)(uint32_t, void *);
    uint32_t value;
    std::vector<uint8_t> stored;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const write_case &c, std::ostream *p_os) { *p_os << c.name; }

class ByteCursorWrite : public ::testing::TestWithParam<write_case> {};

// Writes at index 1 of a buffer filled with 0xCC, so that a stray store on either side shows up. A
// four-byte case fills indexes 1 to 4 and checks 0 and 5 as guards. A new case may store at most
// six bytes, or the upper guard falls outside the buffer.
TEST_P(ByteCursorWrite, StoresBytesAndAdvances) {
    const write_case &c = GetParam();
    std::array<uint8_t, 8> buf{};
    buf.fill(0xCC);
    const uint8_t *p_end = after(c.p_write(c.value, buf.data() + 1));
    EXPECT_EQ(p_end, buf.data() + 1 + c.stored.size());
    EXPECT_EQ(
        std::vector<uint8_t>(buf.begin() + 1, buf.begin() + 1 + static_cast<long>(c.stored.size())),
        c.stored);
    EXPECT_EQ(buf[0], 0xCC);
    EXPECT_EQ(buf[1 + c.stored.size()], 0xCC);
}

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// write_case. The last argument turns each case's name into part of the test's name, so names must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Helpers, ByteCursorWrite,
    ::testing::Values(write_case{"BE_U32_lzss",
                                 [](uint32_t v, void *p) { return write_mem_BE_U32(v, p); },
                                 0x6C7A7373,
                                 {0x6C, 0x7A, 0x73, 0x73}},
                      write_case{"LE_U32",
                                 [](uint32_t v, void *p) { return write_mem_LE_U32(v, p); },
                                 0x6C7A7373,
                                 {0x73, 0x73, 0x7A, 0x6C}},
                      write_case{"BE_U16",
                                 [](uint32_t v, void *p) {
                                     return write_mem_BE_U16(static_cast<uint16_t>(v), p);
                                 },
                                 0x1234,
                                 {0x12, 0x34}},
                      write_case{"LE_U16",
                                 [](uint32_t v, void *p) {
                                     return write_mem_LE_U16(static_cast<uint16_t>(v), p);
                                 },
                                 0x1234,
                                 {0x34, 0x12}},
                      write_case{"U8",
                                 [](uint32_t v, void *p) {
                                     return write_mem_U8(static_cast<uint8_t>(v), p);
                                 },
                                 0x9A,
                                 {0x9A}}),
    [](const ::testing::TestParamInfo<write_case> &info) { return std::string(info.param.name); });

// The count is signed, so a negative one has to be handled like zero and not turn into a huge
// length. Both helpers then return the cursor they would have advanced, unmoved: the source for a
// read, the destination for a write.
TEST(ByteCursorCopy, ZeroOrNegativeCountCopiesNothing) {
    std::array<uint8_t, 4> src = {1, 2, 3, 4};
    std::array<uint8_t, 4> dst = {9, 9, 9, 9};
    for (const int32_t n : {0, -1}) {
        EXPECT_EQ(read_mem_bytes(src.data(), dst.data(), n), src.data());
        EXPECT_EQ(write_mem_bytes(src.data(), dst.data(), n), dst.data());
    }
    EXPECT_EQ(dst, (std::array<uint8_t, 4>{9, 9, 9, 9}));
    // A count of 3 replaces three of the nines and leaves the fourth, which shows that the copy
    // stops at the count.
    EXPECT_EQ(after(write_mem_bytes(src.data(), dst.data(), 3)), dst.data() + 3);
    EXPECT_EQ(dst, (std::array<uint8_t, 4>{1, 2, 3, 9}));
}

// The header's field sequence: five numbers end at 20, the three byte runs
// at exactly 384.
TEST(ByteCursorChain, HeaderFieldsEndAt20And384) {
    // The contents stay zero because only cursor positions matter here. The 16 bytes beyond 384
    // keep the final position inside the buffer.
    std::vector<uint8_t> buf(400);
    const void *p = buf.data();
    uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
        p = read_mem_BE_U32(p, &value);
    }
    EXPECT_EQ(after(p), buf.data() + 20);
    std::array<uint8_t, 184> sink{};
    // From 20 the cursor goes to 128, 200 and then 384. The sink is as large as the longest run,
    // and each run overwrites it from the start.
    for (const int32_t n : {108, 72, 184}) {
        p = read_mem_bytes(p, sink.data(), n);
    }
    EXPECT_EQ(after(p), buf.data() + 384);
}

}  // namespace
