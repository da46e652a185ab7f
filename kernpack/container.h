// The compressed kernel image container ("mach_kernel.prelink"): a 384-byte
// header, every number big-endian, followed at once by the LZSS payload.
//
//   offset  size  field
//        0     4  signature          "comp"
//        4     4  compress_type      "lzss"
//        8     4  adler32            of the uncompressed image
//       12     4  uncompressed_size
//       16     4  compressed_size    payload length
//       20   108  reserved_1
//      128    72  reserved_2
//      200   184  filename           zero-padded
//      384     -  payload
#pragma once

#include <array>
#include <cstdint>

constexpr uint32_t prelink_header_size = 384;
constexpr uint32_t prelink_signature = 0x636F6D70;      // "comp"
constexpr uint32_t prelink_compress_type = 0x6C7A7373;  // "lzss"
// Room beyond uncompressed_size for a stream that produces more than its
// header says, so such a stream can be decoded and reported.
constexpr uint32_t decomp_extra_room = 0x10000;

// Host-order copy of the header; it never goes to or from a file as a block.
struct PRELINK_LZSS_FILE_HEADER {
    uint32_t signature;
    uint32_t compress_type;
    uint32_t adler32;
    uint32_t uncompressed_size;
    uint32_t compressed_size;
    std::array<uint8_t, 108> reserved_1;
    std::array<uint8_t, 72> reserved_2;
    std::array<char, 184> filename;
};

// Reads the header field by field from the first 384 bytes at `p_buf`
// (which must hold them) and returns the cursor just past it.
const void *read_prelink_header(const void *p_buf, PRELINK_LZSS_FILE_HEADER *p_hdr);

// Writes the header field by field, big-endian, into the first 384 bytes at
// `p_buf` (which must hold them) and returns the cursor just past it, where
// the payload begins.
void *write_prelink_header(const PRELINK_LZSS_FILE_HEADER *p_hdr, void *p_buf);

// The last step of both operations: saves the `sz` bytes at `p_buf` to
// `out_fname` and reports the outcome, "Wrote output file" on standard
// output or the write error on standard error. Returns 1 when written.
int save_output_file(const char *out_fname, const uint8_t *p_buf, uint32_t sz);

// Decodes the container of `sz_buf` bytes at `p_buf` (borrowed, only read)
// and writes the raw image to `out_fname`. Prints its progress on standard
// output and its errors and warnings on standard error. Returns 1 when the
// output file was written (size and checksum disagreements are warnings),
// 0 when the input is shorter than a header, the signature or compression
// type is wrong, the decode buffer cannot be allocated or the write fails;
// on 0 no output file has been created or changed. Reads nothing past
// p_buf + sz_buf.
int decode_lzss_prelink_file(const uint8_t *p_buf, uint32_t sz_buf, const char *out_fname);
