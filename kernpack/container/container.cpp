// SPDX-License-Identifier: MIT
// The container header, read and written field by field through the byte
// cursor, so the file's byte order never depends on the host's.
#include "container.h"

#include <array>
#include <cstring>

#include "byte_cursor.h"

// Converts the header between its file form and a host-order record, builds a new one with the
// fixed fields filled in, and recognises a container from a record or from raw bytes. The reader
// and the writer pass one cursor through the same eight fields, so the order of their calls is the
// file layout and must change in both together. A record from make_prelink_header still needs its
// checksum and payload size set before it is written.
inline namespace kernpack {

namespace {

// Carried opaque in every container this program writes; it has the shape
// of a firmware device path to the boot partition.
constexpr std::array<uint8_t, sizeof PRELINK_LZSS_FILE_HEADER::reserved_2> reserved_2_data = {
    0x00, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x06,
    0x00, 0x02, 0x1F, 0x03, 0x01, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x04, 0x01, 0x2A, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x28, 0x40, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7C,
    0x02, 0x00, 0x00, 0x00, 0x00, 0x9F, 0xD1, 0xFD, 0xF5, 0x15, 0x13, 0xE5, 0x48, 0x82, 0x47,
    0x70, 0xC8, 0x96, 0x08, 0x72, 0x93, 0x02, 0x02, 0x7F, 0xFF, 0x04, 0x00,
};

constexpr char image_name[] = "mach_kernel";

}  // namespace

PRELINK_LZSS_FILE_HEADER make_prelink_header(uint32_t uncompressed_size) {
    // The empty braces zero the whole record, which reserved_1, the unset numbers and the tail of
    // the name rely on.
    PRELINK_LZSS_FILE_HEADER fhdr{};
    fhdr.signature = prelink_signature;
    fhdr.compress_type = prelink_compress_type;
    fhdr.uncompressed_size = uncompressed_size;
    // Copies the 11 letters without the terminator; the other 173 bytes of the field are already
    // zero.
    std::memcpy(fhdr.filename, image_name, sizeof image_name - 1);
    std::memcpy(fhdr.reserved_2, reserved_2_data.data(), sizeof fhdr.reserved_2);
    return fhdr;
}

const void *read_prelink_header(const void *p_buf, PRELINK_LZSS_FILE_HEADER *p_hdr) {
    const void *p = p_buf;
    p = read_mem_BE_U32(p, &p_hdr->signature);
    p = read_mem_BE_U32(p, &p_hdr->compress_type);
    p = read_mem_BE_U32(p, &p_hdr->adler32);
    p = read_mem_BE_U32(p, &p_hdr->uncompressed_size);
    p = read_mem_BE_U32(p, &p_hdr->compressed_size);
    // The five numbers end at offset 20; the array sizes then carry the cursor to 128, 200 and
    // finally 384, so resizing an array moves all that follows it.
    p = read_mem_bytes(p, p_hdr->reserved_1, sizeof p_hdr->reserved_1);
    p = read_mem_bytes(p, p_hdr->reserved_2, sizeof p_hdr->reserved_2);
    // All 184 bytes are taken as they stand, so a name that fills the field has no terminating
    // zero.
    p = read_mem_bytes(p, p_hdr->filename, sizeof p_hdr->filename);
    return p;
}

void *write_prelink_header(const PRELINK_LZSS_FILE_HEADER *p_hdr, void *p_buf) {
    void *p = p_buf;
    p = write_mem_BE_U32(p_hdr->signature, p);
    p = write_mem_BE_U32(p_hdr->compress_type, p);
    p = write_mem_BE_U32(p_hdr->adler32, p);
    p = write_mem_BE_U32(p_hdr->uncompressed_size, p);
    p = write_mem_BE_U32(p_hdr->compressed_size, p);
    p = write_mem_bytes(p_hdr->reserved_1, p, sizeof p_hdr->reserved_1);
    p = write_mem_bytes(p_hdr->reserved_2, p, sizeof p_hdr->reserved_2);
    p = write_mem_bytes(p_hdr->filename, p, sizeof p_hdr->filename);
    return p;
}

int is_prelink_compress_type(uint32_t compress_type) {
    return compress_type == prelink_compress_type_lzss ||
           compress_type == prelink_compress_type_lzvn;
}

// Expects host-order values, as read_prelink_header leaves them.
int is_prelink_header(const PRELINK_LZSS_FILE_HEADER &hdr) {
    return hdr.signature == prelink_signature && is_prelink_compress_type(hdr.compress_type);
}

int starts_as_prelink(const uint8_t *p_buf, uint64_t sz_buf) {
    // The cursor helpers check no bounds, so this test is what keeps the two 4-byte reads inside
    // the buffer.
    if (sz_buf < 8) {
        return 0;
    }
    uint32_t signature = 0;
    uint32_t compress_type = 0;
    // The inner call reads the signature and returns p_buf + 4, where the outer call reads the
    // type.
    read_mem_BE_U32(read_mem_BE_U32(p_buf, &signature), &compress_type);
    return signature == prelink_signature && is_prelink_compress_type(compress_type);
}

}  // namespace kernpack
