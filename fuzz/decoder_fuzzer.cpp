// SPDX-License-Identifier: MIT
// decompress_lzss on any stream and any capacity.
//
// Input: two bytes of output capacity (little-endian, 0 to 65535), then the
// stream. Both buffers are exact-sized heap blocks, so a write past the
// capacity or a read past the stream is reported by the address sanitizer
// at the faulting byte. The count must stay within the capacity, and the
// bytes must be those of the plain reference decoder of the test tree.
#include <cstring>

#include "compression.h"
#include "fuzz_support.h"
#include "reference_lzss.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const split_input in = split_param(data, size);
    const uint32_t capacity = in.param;
    const uint32_t sz_stream = static_cast<uint32_t>(in.sz_rest);
    const heap_bytes p_stream = copy_exact(in.p_rest, sz_stream);
    const heap_bytes p_out = make_exact_buffer(capacity);

    const uint32_t count = decompress_lzss(p_out.get(), capacity, p_stream.get(), sz_stream);
    if (count > capacity) {
        fuzz_fail("decoder count exceeds the capacity");
    }

    const heap_bytes p_expected = make_exact_buffer(capacity);
    const uint32_t expected =
        reference_decompress_lzss(p_expected.get(), capacity, p_stream.get(), sz_stream);
    if (count != expected) {
        fuzz_fail("decoder count differs from the reference decoder");
    }
    if (count != 0 && std::memcmp(p_out.get(), p_expected.get(), count) != 0) {
        fuzz_fail("decoded bytes differ from the reference decoder");
    }
    return 0;
}
