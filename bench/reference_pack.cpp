// SPDX-License-Identifier: MIT
// A plain packer for the benchmark's whole-command comparison: the image
// loaded whole, its checksum summed byte by byte, the reference coder of the
// test tree, and the container made by the tests' writer and written with
// one write, as kernpack -e writes it. Prints nothing on success.
//
//   kernpack_reference_pack in_fname out_fname
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "reference_lzss.h"
#include "test_container.h"

namespace {

using bytes = std::vector<uint8_t>;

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
