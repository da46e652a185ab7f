// SPDX-License-Identifier: MIT
// The container header read and written through the byte cursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "container.h"

namespace {

// Gives the returned cursor a byte type, so it can be compared with a position in the buffer.
const uint8_t *after(const void *p_cursor) { return static_cast<const uint8_t *>(p_cursor); }

TEST(ContainerHeader, ReadsEveryFieldAtItsOffset) {
    std::vector<uint8_t> buf(384);
    // Five big-endian words. 0x80000001 has its top bit set and 0x102 has two different low bytes,
    // so a sign or byte order mistake changes the result.
    const uint8_t numbers[20] = {'c',  'o',  'm',  'p',  'l',  'z',  's',  's',  0x12, 0x34,
                                 0x56, 0x78, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x02};
    std::copy(std::begin(numbers), std::end(numbers), buf.begin());
    // Each remaining byte holds its own offset modulo 256, so a field's first and last elements
    // reveal where it was read from. For example, reserved_2 begins at 20 + 108 = 128 and ends at
    // 199.
    for (size_t i = 20; i < buf.size(); ++i) {
        buf[i] = static_cast<uint8_t>(i);
    }
    PRELINK_LZSS_FILE_HEADER hdr{};
    EXPECT_EQ(after(read_prelink_header(buf.data(), &hdr)), buf.data() + 384);
    EXPECT_EQ(hdr.signature, 0x636F6D70u);      // "comp"
    EXPECT_EQ(hdr.compress_type, 0x6C7A7373u);  // "lzss"
    EXPECT_EQ(hdr.adler32, 0x12345678u);
    EXPECT_EQ(hdr.uncompressed_size, 0x80000001u);
    EXPECT_EQ(hdr.compressed_size, 0x102u);
    EXPECT_EQ(hdr.reserved_1[0], 20);
    EXPECT_EQ(hdr.reserved_1[107], 127);
    EXPECT_EQ(hdr.reserved_2[0], 128);
    EXPECT_EQ(hdr.reserved_2[71], 199);
    EXPECT_EQ(static_cast<uint8_t>(hdr.filename[0]), 200);
    // The last name byte sits at offset 383, which wraps to 127. The cast keeps the comparison
    // unsigned: as a signed char, the 200 checked just above would be -56.
    EXPECT_EQ(static_cast<uint8_t>(hdr.filename[183]), 383 & 0xFF);
}

// Every field lands at its offset, big-endian, and nothing past the 384
// bytes is touched.
TEST(ContainerHeader, WritesEveryFieldAtItsOffset) {
    PRELINK_LZSS_FILE_HEADER hdr{};
    hdr.signature = 0x636F6D70;
    hdr.compress_type = 0x6C7A7373;
    hdr.adler32 = 0x12345678;
    hdr.uncompressed_size = 0x80000001;
    hdr.compressed_size = 0x102;
    // Each run gets its own fill value, so a run that is misplaced or has the wrong length lowers
    // one of the counts below.
    std::fill(std::begin(hdr.reserved_1), std::end(hdr.reserved_1), 0xA1);
    std::fill(std::begin(hdr.reserved_2), std::end(hdr.reserved_2), 0xA2);
    std::fill(std::begin(hdr.filename), std::end(hdr.filename), 'n');
    std::vector<uint8_t> buf(384 + 16, 0xEE);
    EXPECT_EQ(after(write_prelink_header(&hdr, buf.data())), buf.data() + 384);

    const std::vector<uint8_t> numbers = {'c',  'o',  'm',  'p',  'l',  'z',  's',
                                          's',  0x12, 0x34, 0x56, 0x78, 0x80, 0x00,
                                          0x00, 0x01, 0x00, 0x00, 0x01, 0x02};
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 20), numbers);
    // A count equal to the length of the range means that every byte in it matches. The ranges
    // meet at 128, 200 and 384, leaving no byte of the header unchecked.
    EXPECT_EQ(std::count(buf.begin() + 20, buf.begin() + 128, 0xA1), 108);
    EXPECT_EQ(std::count(buf.begin() + 128, buf.begin() + 200, 0xA2), 72);
    EXPECT_EQ(std::count(buf.begin() + 200, buf.begin() + 384, 'n'), 184);
    EXPECT_EQ(std::count(buf.begin() + 384, buf.end(), 0xEE), 16);
}

// Both compression types are a container's; nothing else is, and fewer than
// 8 bytes never are.
TEST(ContainerHeader, KnowsBothCompressionTypes) {
    // The rejected rows differ in the last letter, in case, in the byte order of each word, or in
    // length. The nine-byte row is accepted because only the first eight bytes decide.
    const struct {
        std::string first_bytes;
        int is_container;
    } table[] = {
        {"complzss", 1}, {"complzvn", 1}, {"complzsS", 0}, {"complzvm", 0},  {"compzzzz", 0},
        {"Complzss", 0}, {"pmocsszl", 0}, {"complzs", 0},  {"complzssX", 1}, {"", 0},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.first_bytes);
        const std::vector<uint8_t> bytes(row.first_bytes.begin(), row.first_bytes.end());
        EXPECT_EQ(starts_as_prelink(bytes.data(), bytes.size()), row.is_container);
        // Parsing consumes a full 384-byte header, so the eight bytes are copied into a zeroed one
        // first. Shorter rows have no complete pair of words to parse and are checked through
        // starts_as_prelink alone.
        if (bytes.size() >= 8) {
            std::vector<uint8_t> header(384);
            std::copy(bytes.begin(), bytes.begin() + 8, header.begin());
            PRELINK_LZSS_FILE_HEADER hdr{};
            read_prelink_header(header.data(), &hdr);
            EXPECT_EQ(is_prelink_header(hdr), row.is_container);
        }
    }
    EXPECT_EQ(prelink_compress_type_lzvn, 0x6C7A766Eu);
    // Two names for one value: the unsuffixed constant must go on meaning lzss.
    EXPECT_EQ(prelink_compress_type_lzss, prelink_compress_type);
}

}  // namespace
