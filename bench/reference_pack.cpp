// SPDX-License-Identifier: MIT
// A plain packer for the benchmark's whole-command comparison: the image
// loaded whole, its checksum summed byte by byte, the reference coder of the
// test tree, and the container made by the tests' writer and written with
// one write, as kernpack -e writes it. Prints nothing on success.
//
//   kernpack_reference_pack in_fname out_fname
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "reference_lzss.h"
#include "test_container.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr std::array<uint8_t, 72> device_path_block = {
    0x00, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x06,
    0x00, 0x02, 0x1F, 0x03, 0x01, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x04, 0x01, 0x2A, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x28, 0x40, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7C,
    0x02, 0x00, 0x00, 0x00, 0x00, 0x9F, 0xD1, 0xFD, 0xF5, 0x15, 0x13, 0xE5, 0x48, 0x82, 0x47,
    0x70, 0xC8, 0x96, 0x08, 0x72, 0x93, 0x02, 0x02, 0x7F, 0xFF, 0x04, 0x00,
};

uint32_t plain_adler32(const bytes &data) {
    uint32_t a = 1;
    uint32_t b = 0;
    for (const uint8_t c : data) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s in_fname out_fname\n", argv[0]);
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || image.empty()) {
        std::fprintf(stderr, "cannot read a non-empty image from %s\n", argv[1]);
        return 1;
    }
    const auto size = static_cast<uint32_t>(image.size());
    bytes payload(size);
    const uint8_t *p_end = reference_compress_lzss(payload.data(), size, image.data(), size);
    if (p_end == nullptr) {
        std::fprintf(stderr, "the image does not compress\n");
        return 1;
    }
    payload.resize(static_cast<size_t>(p_end - payload.data()));
    const container_fields fields = {
        .adler32 = plain_adler32(image),
        .uncompressed_size = size,
        .compressed_size = static_cast<uint32_t>(payload.size()),
        .reserved_2 = bytes(device_path_block.begin(), device_path_block.end()),
        .filename = "mach_kernel"};
    const bytes out = make_container(fields, payload);
    std::ofstream file(argv[2], std::ios::binary);
    file.write(reinterpret_cast<const char *>(out.data()),
               static_cast<std::streamsize>(out.size()));
    file.close();
    return file ? 0 : 1;
}
